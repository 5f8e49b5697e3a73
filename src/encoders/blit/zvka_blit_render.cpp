// Render blits of the legacy back end: one screen-aligned rectangle drawn into one target by a fast render command,
// shaded by a driver blit fragment program.
#include <bit>
#include <cstring>

#include "device/core/zvka_utility_programs.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_image_state.h"
#include "encoders/blit/zvka_blit_program_keys.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/common/zvka_program_emission.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "hardware/zvka_fragment_command.h"
#include "programs/zvka_driver_fragment_variant.h"
#include "programs/zvka_driver_programs.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

using Block = ISPPFEncoderGen2::PrimitiveBlock;

// Two texture coordinates and the slice coordinate, or nothing but the position.
constexpr uint64_t kTextureVaryingLayout = 0x8888888800600014, kPlainVaryingLayout = 0x8888888800200004;
// Stream bytes of the two-triangle blocks, with and without texture coordinates. A downsample
// block is measured by its own size() instead.
constexpr uint32_t kTextureBlockBytes = 180, kPlainBlockBytes = 108;
// The mask picks the state bits that come from the fragment program, and the other two are or-ed
// in beside them. They share no bit with the mask, so neither side can alter the other's; the
// downsample adds bit 23.
constexpr uint32_t kStateMask = 0xE6600000, kStateBits = 0x40200, kDownsampleStateBits = 0x840200;
constexpr std::array<uint32_t, 4> kRasterizerWords{0x07200F00, 0x0E000000, 0x07200F00, 0x0E000000};
constexpr uint32_t kPassInfoMask = 0x1FFFF;
constexpr uint32_t kControlWord = 0x4388, kTriangleControlWord = 0x4288;
constexpr uint32_t kQuadVertices = 4, kTriangleVertices = 3;
// Triangles (0, 1, 2) and (3, 2, 1).
constexpr std::array<uint8_t, 6> kQuadIndices{0x40, 0x41, 0x42, 0x43, 0x42, 0x41};
// Three bytes of x, three of y and four zero bytes.
constexpr uint32_t kPositionBytes = 10;
// Bit 8 lies just above the byte that holds the sample count in the descriptor.
constexpr uint32_t kInterchangeDescriptorBit = 0x100;

// 24-bit fixed point, in 256ths of a pixel, with the rasteriser's offset.
constexpr uint32_t fixedPosition(uint32_t pixel) { return (256 * pixel + 0x100000) & 0xFFFFFF; }

// The fragment front end reads floats rotated left by one bit.
uint32_t varyingWord(float value) { return std::rotl(std::bit_cast<uint32_t>(value), 1); }

// Copied as bytes, so the record need not be aligned to a word.
void storeWord(uint8_t* at, uint32_t word) { std::memcpy(at, &word, sizeof word); }

// Fills in the image and the sampler and leaves the rest of the table zero. A caller that also
// needs a source address has to set it afterwards.
BlitFragmentArgumentTable sourceArguments(const Texture& source, uint32_t slice, bool linearFiltering) {
    BlitFragmentArgumentTable arguments{};
    arguments.image = blitImageState(source, slice);
    arguments.sampler = blitSamplerState(linearFiltering);
    return arguments;
}

}  // namespace

// What distinguishes the two render blits.
struct BlitDispatchContext::RenderBlit {
    // References and pointers into the caller's objects: the description is good for the duration
    // of the encode call and owns nothing.
    NVXResource& destinationResources;
    const Texture& destination;
    NVXResource* sourceResources;
    uint32_t depthPlane;  // of the destination
    FramebufferDriverConfig::ColorActions actions;
    uint32_t width, height;                       // of the framebuffer
    // In the order x, y, width, height, in pixels of the framebuffer.
    std::optional<std::array<uint32_t, 4>> area;  // the whole framebuffer without it
    BlitFlags flags;

    // Without a program the command only clears.
    bool drawsProgram = false;
    // Becomes part of the fragment program's key. Each entry point packs it in its own way, so its
    // bits have meaning only together with the function that built it.
    uint32_t descriptor = 0;
    BlitFragmentArgumentTable arguments{};
    BlitFragmentDriverTable driver{};
    std::span<const uint8_t> inlineData;  // replaces the argument table's source address

    // Also chooses the varying layout and the block's size, so it must agree with what the
    // fragment program reads.
    bool hasTextureCoordinates = false;
    std::array<float, 4> textureRectangle{};  // s0, t0, s1, t1
    float sliceCoordinate = 0;
    // Pixel corners with the far edges exclusive: x1 is x0 plus the width.
    std::array<uint32_t, 4> positions{};  // x0, y0, x1, y1

    // A downsample draws into every attachment the one triangle (x0, y0), (x1, y0), (x0, y1), which covers the
    // framebuffer.
    bool downsample = false;
    // The attachments are the same image, repeated.
    uint32_t attachmentCount = 1;
};

// Clears or copies by texture sampling. Without a source the target is cleared to clearValue and
// no program is drawn. With a source but no region the whole source is stretched over a cleared
// target. With both, the target's old content is loaded and the rectangle is drawn over the region
// alone.
void BlitDispatchContext::renderTexture(NVXResource& destinationResources, const Texture& destination,
                                        NVXResource* sourceResources, const Texture* source, BlitFlags flags,
                                        uint32_t slice, const BlitRegion* region, uint32_t clearValue) {
    const auto dstW = destination.baseWidth(), dstH = destination.baseHeight(), dstD = destination.baseDepth();
    RenderBlit blit{
        .destinationResources = destinationResources,
        .destination = destination,
        .sourceResources = sourceResources,
        .depthPlane = slice,
        .actions = {.clearValue = clearValue, .clear = !source || !region, .load = region != nullptr, .store = true},
        .width = dstW,
        .height = dstH,
        .area = {},
        .flags = flags};
    // A clear keeps the area empty, which later widens to the whole framebuffer.
    if (source && region) {
        blit.area = std::array{region->destinationX, region->destinationY, region->width, region->height};
    }
    if (source) {
        const auto srcW = static_cast<float>(source->baseWidth()), srcH = static_cast<float>(source->baseHeight());
        const auto srcD = static_cast<float>(source->baseDepth());
        // Without a region the same slice index serves for reading and writing.
        const uint32_t sourceSlice = region ? region->sourceSlice : slice;
        blit.drawsProgram = true;
        // Four samples give 0x40, and 0x140 from an interchange source. The mask keeps the sample
        // count inside its byte: 16 samples would otherwise give 0x100, which is the interchange
        // bit.
        blit.descriptor =
            (source->isInterchange() ? kInterchangeDescriptorBit : 0) | ((destination.sampleCount * 16) & 0xFF);
        // A volume is sampled at the slice coordinate, which counts its planes from the first: its state stays there.
        const uint32_t addressedSlice = source->textureType == NVXTextureType::Type3D ? 0 : sourceSlice;
        blit.arguments = sourceArguments(*source, addressedSlice, flags.has(eZVKBlitFlags::LinearFiltering));
        blit.hasTextureCoordinates = true;
        if (region) {
            // Pixel edges divided by the source's size. Columns 64 to 192 of a source 256 wide
            // give s from 0.25 to 0.75.
            blit.textureRectangle = {float(region->sourceX) / srcW, float(region->sourceY) / srcH,
                                     float(region->sourceX + region->width) / srcW,
                                     float(region->sourceY + region->height) / srcH};
            // The half aims at the middle of the plane, away from the border with its neighbour:
            // plane 2 of 4 gives 2.5 / 4 = 0.625.
            blit.sliceCoordinate = (float(region->sourceSlice) + 0.5f) / srcD;
            blit.positions = {region->destinationX, region->destinationY, region->destinationX + region->width,
                              region->destinationY + region->height};
        } else {
            // The full 0 to 1 range covers the source whatever its size, so source and target may
            // differ in size here.
            blit.textureRectangle = {0, 0, 1, 1};
            blit.sliceCoordinate = (float(slice) + 0.5f) / static_cast<float>(dstD);
            blit.positions = {0, 0, dstW, dstH};
        }
    }
    encodeRenderBlit(blit);
}

// Draws a rectangle with a copy program chosen by the config. The source is a texture, a GPU
// address or a few inline bytes. The target is loaded first, so pixels outside the rectangle keep
// their content.
void BlitDispatchContext::render3D(NVXResource& destinationResources, const Texture& destination,
                                   NVXResource* sourceResources, const Texture* source, uint64_t sourceAddress,
                                   std::span<const uint8_t> inlineData, const Blit3DConfig& config, BlitFlags flags) {
    RenderBlit blit{.destinationResources = destinationResources,
                    .destination = destination,
                    .sourceResources = sourceResources,
                    .depthPlane = config.destinationSlice,
                    .actions = {.clearValue = 0, .clear = false, .load = true, .store = true},
                    .width = config.framebufferWidth,
                    .height = config.framebufferHeight,
                    .area = std::array{config.destinationX, config.destinationY, config.width, config.height},
                    .flags = flags};
    const std::array<uint8_t, 4>& keyFlags = config.keyFlags;
    blit.drawsProgram = true;
    // From the low end: program kind in bits 0 to 3, sample count in 4 to 7, then flags 3, 0, 1
    // and 2 in bits 9 to 12, and the format from bit 13. Format 5, flag 0 set, four samples and
    // kind 3 give 0xA000 + 0x400 + 0x40 + 3 = 0xA443.
    blit.descriptor = (config.format & 31) << 13 | uint32_t(keyFlags[2] & 1) << 12 | uint32_t(keyFlags[1] & 1) << 11 |
                      uint32_t(keyFlags[0] & 1) << 10 | uint32_t(keyFlags[3] & 1) << 9 |
                      (config.sampleCount & 15) << 4 | (config.programKind & 15);
    // This replaces the whole argument table, so the source address below has to be stored after
    // it.
    if (source) blit.arguments = sourceArguments(*source, 0, false);
    blit.arguments.sourceAddress = sourceAddress;
    // Two 16-bit halves in one word: high 2 and low 16 give 0x00020010. Upper bits of either half
    // are cut off.
    const uint32_t argumentA = config.argumentAHigh << 16 | (config.argumentALow & 0xFFFF);
    blit.driver.copyArguments = {argumentA,        config.argumentB, config.argumentC,
                                 config.argumentD, config.argumentE, config.argumentF};
    // A view of the caller's bytes, copied into GPU memory while the command is encoded. When it
    // is not empty, the address of that copy takes the place of sourceAddress.
    blit.inlineData = inlineData;
    blit.positions = {config.destinationX, config.destinationY, config.destinationX + config.width,
                      config.destinationY + config.height};
    encodeRenderBlit(blit);
}

// Writes one or more smaller levels of a texture from one of its own levels in a single draw. The
// attachments are neither loaded nor stored; the program gets the view's pixel back-end state
// among its arguments, beside the image state that it samples through.
void BlitDispatchContext::renderMRCDownsample(NVXResource& resources, const Texture& view, uint32_t blitType,
                                              uint32_t sourceLevel, uint32_t furtherLevels, uint32_t sliceCount) {
    constexpr uint32_t kTwoAttachmentType = 7, kArrayDescriptorBit = 0x40000, kSingleSample = 16;
    // Counted from the texture's level 0, as the size needs it, while the driver table below
    // counts from the view's first level. With firstLevel 2 and sourceLevel 1 this is level 4, and
    // the table holds 2 beside a base level of 2.
    const uint32_t firstWritten = view.firstLevel + sourceLevel + 1;
    const uint32_t width = Texture::sizeAtLevel(view.width, firstWritten);
    const uint32_t height = Texture::sizeAtLevel(view.height, firstWritten);
    RenderBlit blit{.destinationResources = resources,
                    .destination = view,
                    .sourceResources = &resources,
                    .depthPlane = 0,
                    .actions = {.clearValue = 0, .clear = false, .load = false, .store = false},
                    .width = width,
                    .height = height,
                    .area = {},
                    .flags = {}};
    blit.drawsProgram = true;
    // The sum acts as an or while the type stays below 16. Type 7 on an array gives 7 + 16 +
    // 0x40000 = 0x40017.
    blit.descriptor = blitType + kSingleSample + (view.isArray() ? kArrayDescriptorBit : 0);
    // The view spans all levels and slices, so its states go as they are.
    blit.arguments.image = {view.imageState.shape, view.imageState.memory, view.imageState.extension};
    blit.arguments.pixelBackEnd = {view.pbeState.shape, view.pbeState.memory, view.pbeState.extension};
    blit.arguments.sampler = blitDownsampleSamplerState();
    blit.driver.baseLevel = view.firstLevel;
    blit.driver.firstWrittenLevel = sourceLevel + 1;
    blit.driver.firstWrittenSize = {width, height};
    blit.driver.furtherLevelCount = furtherLevels;
    blit.driver.sliceCount = sliceCount;
    blit.downsample = true;
    blit.attachmentCount = blitType == kTwoAttachmentType ? 2 : 1;
    // Doubling both legs puts the framebuffer's far corner exactly on the slanted edge. For 64 by
    // 32 the legs are 128 and 64, and the point (64, 32) lies at half of each.
    blit.positions = {0, 0, 2 * width, 2 * height};  // rounded up to whole tiles once the framebuffer is known
    encodeRenderBlit(blit);
}

// Encodes a described blit as a fast render command of its own: builds the framebuffer, starts the
// command, draws, and tries a second time in a fresh command if the first came out incomplete. The
// description stays unchanged, so both attempts start from the same input.
void BlitDispatchContext::encodeRenderBlit(const RenderBlit& blit) {
    // The earlier command must be closed before a new one can start.
    endPreviousBlitCommand(false);
    traceBlitEvent(BlitTraceEvent::BlitStart, _context);

    const AttachmentImage target{ResourceSet::of(blit.destinationResources), &blit.destination, 0, 0, blit.depthPlane};
    // Two copies are enough for the largest attachment count, and the span below takes as many as
    // the blit asks for.
    const std::array targets{target, target};
    const FramebufferDriverConfig config(std::span(targets.data(), blit.attachmentCount), blit.actions);
    Framebuffer framebuffer(_context.device);
    // Failure does not return early: a command is still started below so that it can be skipped
    // and ended in the usual way.
    const bool built =
        framebuffer.init(_context.record, config, blit.width, blit.height, Framebuffer::Commands::Single);
    if (built) framebuffer.finalizeStoreActions();

    // What the list could not take, the command cannot run without.
    const auto draw = [&](HardwareCommand<ZVKFastRenderCommandRec>& command) {
        // The list is tested last because the drawing itself adds resources to it.
        return built && drawRenderBlit(blit, config, framebuffer, command.body) && !_context.isResourceListFull();
    };
    HardwareCommand<ZVKFastRenderCommandRec>* command = &startRenderBlitCommand(framebuffer, built);
    bool complete = draw(*command);
    // One more attempt at most. Without a framebuffer a fresh command would fail in the same way,
    // so that case goes straight to the skip.
    if (!complete && built && passOverIncompleteCommand()) {
        endFast2DHardwareCommand(*command);
        endPreviousBlitCommand(false);
        // From here on the pointer names the new command, so the skip, the options and the end
        // below apply to the one that is still open.
        command = &startRenderBlitCommand(framebuffer, built);
        complete = draw(*command);
    }
    // A command that cannot be complete is passed over; the encoder goes on.
    if (!complete) _context.skipCommand();
    ZVK3DCommandCommonRec& common = command->body.common;
    // The first two options share one field, and the third has its own.
    common.blitOption1Or2 =
        blit.flags.has(eZVKBlitFlags::FirstKernelOption) || blit.flags.has(eZVKBlitFlags::SecondKernelOption);
    common.blitOption3 = blit.flags.has(eZVKBlitFlags::ThirdKernelOption);
    endFast2DHardwareCommand(*command);
    traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
}

// Called once for each attempt, since a retried command needs its own start. The framebuffer's
// usage is recorded before the command begins.
HardwareCommand<ZVKFastRenderCommandRec>& BlitDispatchContext::startRenderBlitCommand(const Framebuffer& framebuffer,
                                                                                      bool built) {
    // The usage goes with each command.
    if (built) framebuffer.updateResourceGroupUsage(_context.resourceGroupUsage);
    return startFast2DHardwareCommand();
}

// Fills in the command body and its stream. False means that something did not fit or the command
// was already skipped; what was written so far is then left behind, and the caller retries or
// skips the command. A plain clear returns true halfway, before any program is looked up.
bool BlitDispatchContext::drawRenderBlit(const RenderBlit& blit, const FramebufferDriverConfig& config,
                                         Framebuffer& framebuffer, ZVKFastRenderCommandRec& body) {
    ZVK3DCommandCommonRec& common = body.common;
    // A command skipped as it began, for want of its state area, runs none of what would follow.
    if (_context.command().skip != 0 || !_loader.setupBlitCommand(common, _context, framebuffer)) return false;

    framebuffer.assignBackgroundFields(common, true);
    const uint64_t utilityAddress = _context.device.utilityPrograms().utilityAddress;
    // The pass's tile programs, downsample passes' too: a spilling one needs its scratch whatever the blit draws.
    if (_spill.checkSpillParams(SpillInfoGen2::getSpillParams(_loader.scratchMaximum, 0, _loader.registerCount))) {
        _spill.allocateUSCSpillBuffer(common.spill, utilityAddress);
    }

    // The whole geometry is copied first, then its width and height are narrowed to the drawn
    // area. In the other order the copy would undo the narrowing.
    body.geometry = framebuffer.geometry();
    const std::array<uint32_t, 4> area =
        blit.area.value_or(std::array{0u, 0u, framebuffer.width(), framebuffer.height()});
    body.originX = area[0];
    body.originY = area[1];
    body.geometry.width = area[2];
    body.geometry.height = area[3];

    // Stands before the return for clears, because a clear touches its target too.
    bindFast2DResources(blit.destinationResources, blit.sourceResources, &framebuffer);
    if (!blit.drawsProgram) return true;

    // The layout of the framebuffer is part of the key, so one descriptor may lead to different
    // programs for different targets.
    const BlitFragmentProgramKey key =
        blitFragmentKey(config.compiler, blit.descriptor, renderTargetConfigurationClass(_context.device));
    const BlitFragmentProgramVariant& variant = _context.device.driverPrograms().findOrCreateBlitProgramVariant(key);
    listProgramResources(_context, variant.stateLoad());
    // A variant may have no resource for its varying tables, and then there is nothing to list.
    if (KervoNuvraBareResource* tables = variant.varyingTables().resource()) {
        _context.addToKernelList(*tables, ResourceUsage::kDriverInternal);
    }
    // Checked again, now for the blit's own program; the check above covered the programs of the
    // pass.
    if (_spill.checkSpillParams(variant.spillParams())) _spill.allocateUSCSpillBuffer(common.spill, utilityAddress);

    // Copies, because the address of the inline bytes is filled in below and differs from one
    // attempt to the next.
    BlitFragmentArgumentTable arguments = blit.arguments;
    BlitFragmentDriverTable driver = blit.driver;
    if (const uint64_t length = blit.inlineData.size()) {
        // At a multiple of its own length, as the program reads it.
        DataBufferAllocator& allocator = _context.allocator;
        // The worst case is length - 1 bytes of padding before the data. For 24 bytes that is 23 +
        // 24 = 47.
        if (!allocator.reserve(Pool::FragmentData, 2 * length - 1)) return false;
        // Taking zero bytes tells the current position without using up any room.
        const uint64_t position = allocator.take(Pool::FragmentData, 0).gpuAddress;
        // At address 4100 with 24 bytes the remainder is 20, so 4 bytes of padding lead to 4104 =
        // 171 * 24. The outer remainder turns a full length into 0 when the position already fits.
        const uint64_t padding = (length - position % length) % length;
        const BufferView placed = allocator.take(Pool::FragmentData, padding + length);
        std::memcpy(placed.cpuAddress + padding, blit.inlineData.data(), length);
        arguments.sourceAddress = placed.gpuAddress + padding;
    }

    const std::optional<BlitUSCStateLoader::FragmentWords> words =
        _loader.emitFragmentProgramVariantArguments(_context, variant, arguments, driver, framebuffer);
    // Empty when the arguments could not be emitted.
    if (!words) return false;

    Block block;
    block.programWords = *words;
    block.state = (variant.ispState().control & kStateMask) | (blit.downsample ? kDownsampleStateBits : kStateBits);
    block.rasterizerWords = kRasterizerWords;
    block.firstOptionalWord = 0;
    block.secondOptionalWord = variant.ispState().passInfo & kPassInfoMask;
    block.varyingLayout = blit.hasTextureCoordinates ? kTextureVaryingLayout : kPlainVaryingLayout;
    // The multisample bit follows the framebuffer's raster sample count, not the descriptor's.
    block.control = (blit.downsample ? kTriangleControlWord : kControlWord) |
                    (framebuffer.rasterSampleCount() >= 2 ? Block::kMultisampled.kMask : 0);
    block.primitiveCount = blit.downsample ? 1 : 2;
    const uint32_t blockBytes = blit.downsample              ? block.size()
                                : blit.hasTextureCoordinates ? kTextureBlockBytes
                                                             : kPlainBlockBytes;
    if (!_context.allocator.reserve(Pool::FastRenderStream, blockBytes)) return false;
    const BufferView placed = _context.allocator.take(Pool::FastRenderStream, blockBytes);
    // emit() fills this with pointers to the varyings, positions and indices inside the block, so
    // the vertices can be written only after it.
    Block::VertexEncoder vertices;
    const Block::StreamWords stream = block.emit(placed.cpuAddress, placed.gpuAddress, vertices);

    auto [x0, y0, x1, y1] = blit.positions;
    // Whole tiles: with tiles 32 wide, an edge at 100 moves to 128. The triangle can only grow by
    // this, so it still covers the framebuffer.
    if (blit.downsample) {
        x1 = alignUp(x1, framebuffer.tileWidth());
        y1 = alignUp(y1, framebuffer.tileHeight());
    }
    const auto [s0, t0, s1, t1] = blit.textureRectangle;
    // The order has to match the index list and the texture coordinates: top left, bottom left,
    // top right, bottom right. The downsample's fourth corner is a filler that no index reaches.
    const std::array<std::array<uint32_t, 2>, kQuadVertices> corners =
        blit.downsample ? std::array<std::array<uint32_t, 2>, kQuadVertices>{{{x0, y0}, {x1, y0}, {x0, y1}, {}}}
                        : std::array<std::array<uint32_t, 2>, kQuadVertices>{{{x0, y0}, {x0, y1}, {x1, y0}, {x1, y1}}};
    const uint32_t vertexCount = blit.downsample ? kTriangleVertices : kQuadVertices;
    // The downsample uses the first three indices, which are vertices 0, 1 and 2.
    const size_t indexCount = blit.downsample ? 3 : kQuadIndices.size();
    const std::array<std::array<float, 2>, kQuadVertices> coordinates{{{s0, t0}, {s0, t1}, {s1, t0}, {s1, t1}}};
    // Counted in 32-bit words, hence the factor of 4 in the record's address.
    const uint32_t stride = vertices.varyingStride;
    for (uint32_t vertex = 0; vertex < vertexCount; ++vertex) {
        uint8_t* const record = vertices.varyings + 4 * stride * vertex;
        // Only the words that the record holds: a position-only record is one word.
        const auto store = [&](uint32_t word, float value) {
            if (word < stride) storeWord(record + 4 * word, varyingWord(value));
        };
        // Word 0 is present in both layouts. Word 4 follows the coordinates and the slice, and
        // store() drops it from a one-word record. As stored, 1.0 is 0x3F800000 rotated to
        // 0x7F000000.
        store(0, 1.0f);
        store(4, 1.0f);
        if (blit.hasTextureCoordinates) {
            store(1, coordinates[vertex][0]);
            store(2, coordinates[vertex][1]);
            store(3, blit.sliceCoordinate);
        }
        uint8_t* const position = vertices.positions + kPositionBytes * vertex;
        // Pixel 1920 becomes 0x78000 + 0x100000 = 0x178000, stored low byte first as 00 80 17.
        const uint32_t x = fixedPosition(corners[vertex][0]), y = fixedPosition(corners[vertex][1]);
        for (unsigned byte = 0; byte < 3; ++byte) {
            position[byte] = static_cast<uint8_t>(x >> 8 * byte);
            position[3 + byte] = static_cast<uint8_t>(y >> 8 * byte);
        }
        std::memset(position + 6, 0, kPositionBytes - 6);
    }
    // The vertex numbers are or-ed in, so bits that emit() has already set in these bytes stay.
    for (size_t index = 0; index < indexCount; ++index)
        vertices.indices[index] = static_cast<uint8_t>(vertices.indices[index] | kQuadIndices[index]);

    // The last step that can fail, so its result decides whether the command is complete.
    return emitFast2DControlStream(body, stream);
}

}  // namespace ZVK
