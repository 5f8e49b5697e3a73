// Framebuffers on a real device, and their records as the kernel reads them.
#pragma once

#include <cstring>

#include "encoders/common/zvka_framebuffer.h"
#include "resources/zvka_texture.h"
#include "tests/command/command_fixture.h"

// By its offset in the record, so that the record's own layout is checked too.
template <class Value, class Record>
Value fieldAt(const Record& record, size_t offset) {
    // Copying through bytes lets offset be unaligned for Value and needs no cast to a type that
    // the record does not hold there. Nothing checks the range: offset plus the size of Value has
    // to stay within the record.
    Value value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&record) + offset, sizeof value);
    return value;
}

class FramebufferFixture : public CommandFixture {
protected:
    using Load = NVXLoadAction;
    using Store = NVXStoreAction;
    using Format = NVXPixelFormat;

    static NVXTextureDescriptor target(Format format, uint64_t samples = 1, uint64_t layers = 1) {
        using enum NVXTextureType;
        // Indexed by whether there are several samples, then several layers: four samples and one
        // layer give types[1][0], Type2DMultisample.
        const NVXTextureType types[2][2] = {{Type2D, Type2DArray}, {Type2DMultisample, Type2DMultisampleArray}};
        return {.textureType = types[samples > 1][layers > 1],
                .pixelFormat = format,
                .width = 256,
                .height = 128,
                .sampleCount = samples,
                .arrayLength = layers,
                .resourceOptions = NVXResourceOptions::StorageModePrivate,
                .usage = NVXTextureUsage::RenderTarget};
    }
    static NVXTextureDescriptor uncompressed(NVXTextureDescriptor descriptor) {
        descriptor.allowGPUOptimizedContents = false;
        return descriptor;
    }
    static NVXTextureDescriptor memoryless(NVXTextureDescriptor descriptor) {
        descriptor.resourceOptions = NVXResourceOptions::StorageModeMemoryless;
        return descriptor;
    }

    void attach(NVXRenderPassAttachmentDescriptor& attachment, const NVXTextureDescriptor& texture, Load load,
                Store store, const std::optional<NVXTextureDescriptor>& resolveTexture = {}) {
        // A failed assertion returns from attach alone, which is why attach returns nothing; the
        // test itself goes on with the attachment half filled.
        attachment.texture = device().newTextureWithDescriptor(texture);
        ASSERT_TRUE(attachment.texture);
        // Set to null when no resolve texture is given, so attaching again drops an earlier
        // target.
        attachment.resolveTexture = resolveTexture ? device().newTextureWithDescriptor(*resolveTexture) : nullptr;
        attachment.loadAction = load;
        attachment.storeAction = store;
    }
    static uint64_t addressOf(const Ref<NVXTexture>& texture) { return ZVKTexture::implOf(*texture).gpuAddress; }

    // Null when it cannot be built.
    std::unique_ptr<Framebuffer> build(const FramebufferDriverConfig& config,
                                       Framebuffer::Commands commands = Framebuffer::Commands::Several) {
        // Made once and shared by later builds of the same test; a test that makes it beforehand
        // keeps its allocations out of the build.
        if (!commandBuffer) commandBuffer = newCommandBuffer();
        core().setupDeferred();
        auto framebuffer = std::make_unique<Framebuffer>(core());
        // The size is that of target(), whatever size the attached textures have.
        return framebuffer->init(commandBuffer->impl(), config, 256, 128, commands) ? std::move(framebuffer) : nullptr;
    }
    std::unique_ptr<Framebuffer> build() { return build(FramebufferDriverConfig(pass)); }

    static ZVKRenderCommandRec recordOf(const Framebuffer& framebuffer, PlaceInPass place, uint16_t access,
                                        Framebuffer::DepthReadWriteWAState* readWrite = nullptr) {
        // Zeroed first, so a field that neither call writes reads as 0.
        ZVKRenderCommandRec record{};
        framebuffer.assignRenderRegisters(record, place, readWrite);
        framebuffer.assignCommandFields(record, place, access, false);
        return record;
    }

    NVXRenderPassDescriptor pass;
    // These name parts of pass, so pass has to be declared before them; tests empty it with pass =
    // {} and go on through the same names.
    NVXRenderPassColorAttachmentDescriptor& color = pass.colorAttachments[0];
    NVXRenderPassDepthAttachmentDescriptor& depth = pass.depthAttachment;
    NVXRenderPassStencilAttachmentDescriptor& stencil = pass.stencilAttachment;
    Ref<ZVKW9XFamilyCommandBuffer> commandBuffer;
};
