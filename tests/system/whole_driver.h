// The pieces of an application's frame, for the tests that drive the whole driver through the loaded module.
#pragma once

#include <gtest/gtest.h>
#include <nuvra/nuvra.h>

#include <algorithm>
#include <vector>

#include "testing/device_fixture.h"

namespace WholeDriver {

// Builds the functions, pipelines, target and pass of a small frame, and encodeFrame() puts them
// together into a whole one. Pipelines get their functions from newFunction(), which makes a
// library holding a single function and looks it up by name, giving null if there is no library.
// The helpers pass failure on as null and do not assert, so callers must check what they get.
// encodeFrame() does so step by step, leaves out what depends on a missing piece and records the
// result in a FrameOutcome.
inline Ref<NVXFunction> newFunction(NVXDevice& device, const NVXFunctionDescription& description) {
    const Ref<NVXLibrary> library = device.newLibraryWithDescription({{description}});
    return library ? library->newFunctionWithName(description.name) : nullptr;
}

// A kernel that reads buffers 0 and 1 and writes buffer 2.
inline Ref<NVXComputePipelineState> newComputePipeline(NVXDevice& device, const char* name = "k",
                                                       Ref<NVXError>* error = nullptr) {
    NVXComputePipelineDescriptor descriptor;
    descriptor.computeFunction =
        newFunction(device, {.name = name, .buffers = {{.index = 0}, {.index = 1}, {.index = 2, .written = true}}});
    // The error is written only by the pipeline call below. A null pipeline with an untouched
    // error therefore means that the function could not be made.
    if (!descriptor.computeFunction) return nullptr;
    return device.newComputePipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, error);
}

// Vertices from buffers 0 and 1, a fragment function that reads buffer 0; RGBA8 colour.
inline Ref<NVXRenderPipelineState> newRenderPipeline(NVXDevice& device, Ref<NVXError>* error = nullptr) {
    NVXRenderPipelineDescriptor descriptor;
    // The vertex output and the fragment side use the same name, "color"; rename them together.
    descriptor.vertexFunction = newFunction(device, {.name = "v",
                                                     .type = NVXFunctionType::Vertex,
                                                     .buffers = {{.index = 0}, {.index = 1}},
                                                     .outputs = {{{"color"}}}});
    descriptor.fragmentFunction = newFunction(
        device, {.name = "f", .type = NVXFunctionType::Fragment, .buffers = {{.index = 0}}, .fragment = {{{"color"}}}});
    if (!descriptor.vertexFunction || !descriptor.fragmentFunction) return nullptr;
    // This has to agree with the pixel format in newRenderTarget(), as the pipeline is used in
    // passes that draw into such a target.
    descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    return device.newRenderPipelineStateWithDescriptor(&descriptor, NVXPipelineOption::None, nullptr, error);
}

inline Ref<NVXTexture> newRenderTarget(NVXDevice& device, uint32_t width = 256, uint32_t height = 128) {
    return device.newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                            .pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                            .width = width,
                                            .height = height,
                                            .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                            .usage = NVXTextureUsage::RenderTarget});
}

inline NVXRenderPassDescriptor passInto(const Ref<NVXTexture>& target) {
    NVXRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    // Load keeps what the target already holds, so repeated passes into one target draw over each
    // other's results and none starts from a cleared image.
    pass.colorAttachments[0].loadAction = NVXLoadAction::Load;
    pass.colorAttachments[0].storeAction = NVXStoreAction::Store;
    return pass;
}

// What one frame came to. Whatever failed is nil or says so; the rest of the frame went on without it.
struct FrameOutcome {
    bool hasDevice = false;
    // Held weakly, so that keeping an outcome does not keep its device alive.
    Weak<NVXDevice> device;
    Ref<NVXError> deviceError;
    bool hasTexture = false, pixelsCameBack = false;
    bool hasComputePipeline = false, hasRenderPipeline = false;
    Ref<NVXError> computeError, renderError;
    bool hasIndices = false, hasTarget = false;
    bool committed = false;
    // Stays at this value, with committed false, when the frame ends early for want of a device, a
    // queue or a command buffer.
    NVXCommandBufferStatus status = NVXCommandBufferStatus::NotEnqueued;
    Ref<NVXError> commandBufferError;
};

// A frame like an application's: a compressed texture written and read back, a compute and a render pipeline, a
// dispatch, a render pass with indexed draws, a mipmap blit, and a commit that is waited for. The device is the
// harness's, made here.
inline FrameOutcome encodeFrame(Testing::DeviceHarness& harness, NVXFamilyMember member = NVXFamilyMember::W9A) {
    FrameOutcome outcome;
    NVXDevice* device = harness.createDevice(member, &outcome.deviceError);
    outcome.hasDevice = device != nullptr;
    // Every other field keeps its default here, and deviceError is the only one that may say why.
    if (!device) return outcome;
    outcome.device = device;

    // Seven levels are the full chain for 64 by 64: 64, 32, 16, 8, 4, 2, 1.
    const Ref<NVXTexture> image = device->newTextureWithDescriptor(
        {.width = 64, .height = 64, .mipmapLevelCount = 7, .usage = NVXTextureUsage::ShaderRead});
    outcome.hasTexture = image != nullptr;
    if (image) {
        std::vector<uint8_t> pixels(64 * 64 * 4), back(pixels.size());
        // Makes vertical stripes eight pixels wide, the same in every row. The pixel at x = 20 is
        // in stripe 2 and gets the bytes 60, 61, 62, 63. The largest value is 7 * 30 + 3 = 213, so
        // nothing wraps.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i / 4 % 64 / 8 * 30 + i % 4);
        image->replaceRegion(NVXRegionMake2D(0, 0, 64, 64), 0, 0, pixels.data(), 256, 0);
        image->getBytes(back.data(), 256, 0, NVXRegionMake2D(0, 0, 64, 64), 0, 0);
        // Remains false when there is no texture, so read it together with hasTexture.
        outcome.pixelsCameBack = back == pixels;
    }

    const Ref<NVXComputePipelineState> compute = newComputePipeline(*device, "k", &outcome.computeError);
    const Ref<NVXRenderPipelineState> render = newRenderPipeline(*device, &outcome.renderError);
    outcome.hasComputePipeline = compute != nullptr;
    outcome.hasRenderPipeline = render != nullptr;
    const Ref<NVXBuffer> data = device->newBufferWithLength(65536, {});
    const Ref<NVXBuffer> indices = device->newBufferWithLength(4096, {});
    const Ref<NVXTexture> target = newRenderTarget(*device, 128, 64);
    // The draws below are skipped for a missing pipeline but not for missing indices, whose null
    // pointer is passed on as it is; this flag tells the caller which case it was.
    outcome.hasIndices = indices != nullptr;
    outcome.hasTarget = target != nullptr;

    const Ref<NVXCommandQueue> queue = device->newCommandQueue();
    const Ref<NVXCommandBuffer> commandBuffer = queue ? queue->commandBuffer() : nullptr;
    // By now the texture, pipeline, index and target results are filled in, so an early return
    // still reports them.
    if (!commandBuffer) return outcome;
    if (const Ref<NVXComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder()) {
        // Without a pipeline the encoder is still opened, given its buffers and ended, but nothing
        // is dispatched.
        if (compute) encoder->setComputePipelineState(compute.get());
        for (uint64_t index = 0; index < 3; ++index) encoder->setBuffer(data.get(), 1024 * index, ~0ull, index);
        if (compute) encoder->dispatchThreadgroups({16, 4, 1}, {32, 2, 1});
        encoder->endEncoding();
    }
    // passInto() would otherwise describe a pass with no texture to draw into.
    if (target) {
        if (const Ref<NVXRenderCommandEncoder> encoder =
                commandBuffer->renderCommandEncoderWithDescriptor(passInto(target))) {
            if (render) {
                encoder->setRenderPipelineState(render.get());
                encoder->setVertexBuffer(data.get(), 0, ~0ull, 0);
                encoder->setVertexBuffer(data.get(), 4096, ~0ull, 1);
                encoder->setFragmentBuffer(data.get(), 8192, 0);
                encoder->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 36, NVXIndexType::UInt16, indices.get(), 0);
                // Twelve 32-bit indices from byte 512 end at byte 560, clear of the 72 bytes that
                // the first draw reads.
                encoder->drawIndexedPrimitives(NVXPrimitiveType::TriangleStrip, 12, NVXIndexType::UInt32, indices.get(),
                                               512, 2, 3, 0);
            }
            encoder->endEncoding();
        }
    }
    if (image) {
        if (const Ref<NVXBlitCommandEncoder> encoder = commandBuffer->blitCommandEncoder()) {
            // Level 0 was written by replaceRegion() above; the blit fills the six smaller levels
            // from it.
            encoder->generateMipmapsForTexture(image.get());
            encoder->endEncoding();
        }
    }
    // The commit happens whatever was left out above, so even a command buffer without any
    // dispatch or draw goes through it.
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    outcome.committed = true;
    // Read after the wait, so status and error describe the finished command buffer.
    outcome.status = commandBuffer->status();
    outcome.commandBufferError = commandBuffer->error();
    return outcome;
}

}  // namespace WholeDriver
