// Compute blits of the legacy back end: dispatches of the driver's blit kernels in the open compute command.
#include <algorithm>
#include <bit>
#include <cstring>

#include "device/core/zvka_utility_programs.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_image_state.h"
#include "encoders/blit/zvka_blit_program_keys.h"
#include "encoders/blit/zvka_blit_ranges.h"
#include "encoders/blit/zvka_blit_resources.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/common/zvka_context_common.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_hardware_image.h"
#include "hardware/zvka_pbe_state.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_driver_programs.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

// The kernels' selectors: bits 0-7 the operation, bits 8-11 the unit.
constexpr uint32_t kCopy = 0x05, kFill = 0x06, kLongPattern = 0x800000;
constexpr uint32_t kUnitCodes[] = {0x100, 0x200, 0x300, 0x800, 0xF00};
constexpr uint32_t kWidestUnitLog2 = 4;
constexpr uint32_t kMaxThreadgroupWidth = 1024;
constexpr uint64_t kPatternBlockBytes = 16;
// A launch counts its threads, and the kernel its elements, in 32 bits: a longer part goes in several launches.
constexpr uint64_t kMostElementsPerLaunch = uint64_t{1} << 31;

uint64_t launchesOf(uint64_t elements) { return divideRoundingUp(elements, kMostElementsPerLaunch); }

// Buffers have no tile-memory layout. Only the byte kernel of a fill is told that the pattern is longer than a
// byte; the body always moves whole 16-byte blocks of it.
BlitComputeProgramKey bufferBlitKey(uint32_t unitLog2, bool isFill, bool longPattern) {
    const bool marksPattern = isFill && longPattern && unitLog2 == 0;
    return blitComputeKey(nullptr, kUnitCodes[unitLog2] | (isFill ? kFill : kCopy) | (marksPattern ? kLongPattern : 0));
}

using namespace BlitResources;

}  // namespace

BufferBlitSplit BufferBlitSplit::of(uint64_t destination, uint64_t source, uint64_t length, bool isFill) {
    const auto difference = static_cast<uint32_t>(destination - source);
    const uint32_t k =
        isFill || difference == 0 ? kWidestUnitLog2 : std::min<uint32_t>(std::countr_zero(difference), kWidestUnitLog2);
    const uint64_t unit = uint64_t{1} << k;
    const uint64_t head = std::min(length, alignUp(destination, unit) - destination);
    const uint64_t count = (length - head) >> k;
    return {k, head, count, length - head - (count << k)};
}

std::array<uint8_t, 16> BlitDispatchContext::fillPatternBlock(std::span<const uint8_t> pattern) {
    std::array<uint8_t, 16> block{};
    if (pattern.empty()) return block;
    for (size_t at = 0; at < block.size(); at += pattern.size()) {
        std::memcpy(block.data() + at, pattern.data(), std::min(pattern.size(), block.size() - at));
    }
    return block;
}

bool BlitDispatchContext::bindComputeResources(NVXResource& written, NVXResource* read, bool writesSparseResources) {
    listBlitResources(written, read, nullptr, {kRead, kReadWrite, writesSparseResources ? kReadWrite : kRead});
    return !_context.isResourceListFull();
}

void BlitDispatchContext::blitCDMBuffer(const BufferBlit& blit) {
    traceBlitEvent(BlitTraceEvent::BlitStart, _context);
    const bool isFill = blit.source == nullptr;
    const uint64_t length = blit.length;
    uint64_t destination = blit.destinationAddress, source = blit.sourceAddress;
    const BufferBlitSplit split = BufferBlitSplit::of(destination, source, length, isFill);
    const uint32_t k = split.unitLog2;
    const uint64_t unit = split.unitBytes(), head = split.head, count = split.count, tail = split.tail;

    const GPUVirtualAddressRange read{source, isFill ? 0 : length}, written{destination, length};
    // A fresh command records the blit's ranges again, so that a later blit of the same bytes there waits for it.
    bool recorded = false;
    const auto relist = [&] {
        const bool listed = bindComputeResources(blit.destination, blit.source);
        if (recorded) checkDependentBlits(read, written);
        return listed;
    };
    FreshCommandRetry retry(*this, relist);
    beginComputePassIfNeeded(true);
    retry.bind();
    if (length > 0) {
        const bool dependent = checkDependentBlits(read, written);
        recorded = true;
        if (dependent && !retry.orMove(encodeBarrier())) {
            traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
            return;
        }
    }

    DriverPrograms& programs = _context.device.driverPrograms();
    const bool longPattern = blit.pattern.size() >= 2;
    const BlitComputeProgramVariant* const bytes =
        head || tail ? &programs.findOrCreateBlitProgramVariant(bufferBlitKey(0, isFill, longPattern)) : nullptr;
    const BlitComputeProgramVariant* const body =
        count ? &programs.findOrCreateBlitProgramVariant(bufferBlitKey(k, isFill, longPattern)) : nullptr;
    const uint64_t byteThreads = std::max(head, tail);
    const BufferBlitPart parts[] = {
        {head, 1, bytes, byteThreads}, {count, uint32_t(unit), body, count}, {tail, 1, bytes, byteThreads}};
    // The pattern and the room for every part are had in one command, which a fresh one has to read the pattern
    // from. A fill of no bytes has no part to read it.
    const bool takesPattern = isFill && length > 0;
    BufferView block;
    const bool placed = retry.run([&] {
        if (takesPattern) {
            block = _context.allocator.allocate(Pool::ShaderData, kPatternBlockBytes, kPatternBlockBytes);
            if (!block.cpuAddress) return false;
        }
        for (const BufferBlitPart& part : parts) {
            for (uint64_t launch = 0; launch < launchesOf(part.elements); ++launch) {
                if (!_loader.reserveComputeProgramVariantArguments(_context.allocator, *part.variant)) return false;
            }
        }
        return true;
    });
    if (!placed) {
        traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
        return;
    }
    if (takesPattern) {
        const std::array<uint8_t, 16> pattern = fillPatternBlock(blit.pattern);
        std::memcpy(block.cpuAddress, pattern.data(), pattern.size());
        source = block.gpuAddress;
    }
    for (const BufferBlitPart& part : parts) {
        for (uint64_t done = 0; done < part.elements;) {
            const uint64_t elements = std::min(part.elements - done, kMostElementsPerLaunch);
            if (!dispatchBufferBlitPart({elements, part.unitBytes, part.variant, part.spillThreads}, destination,
                                        source)) {
                giveUpOpenCommand();
                traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
                return;
            }
            done += elements;
            destination += elements * part.unitBytes;
            if (!isFill) source += elements * part.unitBytes;
        }
    }
    traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
}

bool BlitDispatchContext::dispatchBufferBlitPart(const BufferBlitPart& part, uint64_t destination, uint64_t source) {
    const BlitComputeProgramVariant& variant = *part.variant;
    // Checked with each part, since a part may have moved into a fresh command.
    prepareVariant(variant, static_cast<uint32_t>(std::min<uint64_t>(part.spillThreads, kMaxThreadgroupWidth)));

    const auto elements = static_cast<uint32_t>(part.elements);
    const uint32_t width = std::min(elements, kMaxThreadgroupWidth);
    const uint32_t localMemoryBytes = variant.localMemoryWords() * 4;
    BlitComputeArgumentTable arguments{};
    BlitComputeDriverTable driver{};
    driver.threadgroupSize = {width, 1, 1};
    driver.gridSize = {elements, 1, 1};
    driver.elementCount = elements;
    driver.sourceAddress = source;
    driver.destinationAddress = destination;
    driver.threadgroupMemoryBytes = localMemoryBytes;
    return _loader.emitComputeProgramVariantArguments(
        _context.allocator, {variant, arguments, driver, localMemoryBytes, width, 1}, &_context.userDrawToken);
}

namespace {

constexpr uint32_t kRegionTile = 32;  // the largest threadgroup side of a texture blit
constexpr uint32_t kSparseUnit = 16;
constexpr uint32_t kBarrierAfterOption = 0x60001560;

// What a texture blit must write in whole units of: sparse pages, or compressed macroblocks of at least 16 x 16.
BlitAlignmentUnit alignmentUnitOf(const Texture* destination) {
    if (!destination) return {};
    if (destination->isSparse()) return {kSparseUnit, kSparseUnit};
    if (levelHasMetadata(*destination, 0)) {
        const BlockDimensions macroblock = destination->getMacroblockDimensions();
        return {std::max(macroblock.width, kSparseUnit), std::max(macroblock.height, kSparseUnit)};
    }
    return {};
}

uint32_t packedOrigin(uint32_t x, uint32_t y) { return (x & 0xFFFF) | y << 16; }

GPUVirtualAddressRange bufferSideRange(uint64_t address, const BlitRegion& region, uint32_t elementBytes,
                                       uint32_t rowBytes) {
    return {address, blitBufferRowsBytes(region.width, region.height, elementBytes, rowBytes)};
}

}  // namespace

void BlitDispatchContext::blitCDM(const TextureBlit& blit) {
    // As on the compute-shader back end. Widened to whole units, an empty region would write a unit that the caller
    // never named.
    if (blit.region && blit.region->empty()) return;
    setupSparseStateForCompute(blit.destination, blit.source);
    traceBlitEvent(BlitTraceEvent::BlitStart, _context);
    const Texture* const destination = blit.destination;
    const Texture* const source = blit.source;
    const BlitAlignmentUnit unit = alignmentUnitOf(destination);
    const uint32_t sourceSlice = !blit.sourceResources ? 0 : blit.region ? blit.region->sourceSlice : blit.slice;

    BlitRegion region = blit.region ? *blit.region
                                    : BlitRegion{.width = destination ? destination->baseWidth() : 0,
                                                 .height = destination ? destination->baseHeight() : 0};
    const bool widened = (unit.width > 1 || unit.height > 1) && alignBlitRegion(region, unit);

    const bool writesSparse = destination && destination->isSparse();
    BarrierMode barrier = blit.barrierMode;
    const bool sparse = writesSparse || (source && source->isSparse());
    const bool testsRanges = barrier == BarrierMode::IfDependent && !sparse;
    const auto side = [&](const Texture* texture, uint64_t address, uint32_t slice) {
        if (texture) return blitViewRanges(*texture, slice);
        return BlitViewRanges{bufferSideRange(address, region, blit.bytesPerElement, blit.bytesPerRow), {}};
    };
    const BlitViewRanges written =
        testsRanges ? side(destination, blit.destinationAddress, blit.slice) : BlitViewRanges{};
    const BlitViewRanges read =
        testsRanges && blit.sourceResources ? side(source, blit.sourceAddress, sourceSlice) : BlitViewRanges{};
    const auto dependent = [&] {
        return checkDependentBlits(read.data, written.data, read.metadata, written.metadata);
    };

    const TextureBlitDescription description{.source = !blit.sourceResources ? BlitSourceKind::None
                                                       : source              ? BlitSourceKind::Texture
                                                                             : BlitSourceKind::Buffer,
                                             .destinationIsBuffer = destination == nullptr,
                                             .sourceInMemoryOrder3 = source && source->isInterchange(),
                                             .destinationInMemoryOrder3 = destination && destination->isInterchange(),
                                             .blitTextureFormat = blit.blitTextureFormat,
                                             .destinationSampleCount = destination ? destination->sampleCount : 1,
                                             .region = blit.region,
                                             .linearFiltering = blit.flags.has(eZVKBlitFlags::LinearFiltering),
                                             .regionWidened = widened};
    const uint32_t width = std::min(region.width, kRegionTile), height = std::min(region.height, kRegionTile);
    const BlitComputeProgramVariant* variant = nullptr;
    // A fresh command records the blit's ranges again, so that a later blit of the same bytes there waits for it.
    bool recorded = false;
    const auto relist = [&] {
        // A fresh command touches the sparse sides as well, and ends with the word that says so.
        setupSparseStateForCompute(destination, source);
        const bool listed = bindComputeResources(blit.destinationResources, blit.sourceResources, writesSparse);
        if (recorded) dependent();
        // Each command has its own spill record and resource list, so a fresh one needs both again.
        if (variant) prepareVariant(*variant, width * height);
        return listed;
    };
    FreshCommandRetry retry(*this, relist);
    beginComputePassIfNeeded(true);
    retry.bind();

    bool going = true;
    if (barrier == BarrierMode::IfDependent && sparse) {
        // A fresh command follows all that came before it and needs no barrier.
        if (_dependencies.writes().count() != 0) going = retry.orMove(encodeBarrier());
        _dependencies.clear();
        barrier = BarrierMode::After;
    } else if (testsRanges) {
        const bool wait = dependent();
        recorded = true;
        if (wait) going = retry.orMove(encodeBarrier());
    }
    if (!going) {
        traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
        return;
    }

    const uint32_t descriptor = textureBlitDescriptor(description);
    const FramebufferCompilerConfig config = destination
                                                 ? blitTargetConfig(destination->pixelFormat, destination->sampleCount)
                                                 : FramebufferCompilerConfig{};
    variant = &_context.device.driverPrograms().findOrCreateBlitProgramVariant(
        blitComputeKey(destination ? &config : nullptr, descriptor));
    prepareVariant(*variant, width * height);

    BlitComputeArgumentTable arguments{};
    BlitComputeDriverTable driver{};
    uint64_t sourceAddress = blit.sourceAddress;
    if (source) {
        arguments.sourceImage = blitImageState(*source, sourceSlice);
        arguments.sampler = blitSamplerState(blit.flags.has(eZVKBlitFlags::LinearFiltering));
    }
    if (destination) {
        arguments.destinationPixelBackEnd = blitPixelBackEndState(*destination, blit.slice);
        arguments.destinationImage = blitImageState(*destination, blit.slice);
    }
    // The pattern and the room for the dispatch are had in one command, which a fresh one has to read the pattern
    // from.
    const bool fills = !blit.sourceResources && destination;
    BufferView copy;
    const uint32_t element = destination ? destination->elementBytes() : 0;
    const bool placed = retry.run([&] {
        if (fills) {
            copy = _context.allocator.allocate(Pool::ShaderData, element, std::max(element, 1u));
            if (!copy.cpuAddress) return false;
        }
        return _loader.reserveComputeProgramVariantArguments(_context.allocator, *variant);
    });
    if (!placed) {
        traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
        return;
    }
    if (fills) {
        // One element of the pattern, where the fill's kernel reads it.
        std::memcpy(copy.cpuAddress, blit.pattern.data(), std::min<size_t>(element, blit.pattern.size()));
        sourceAddress = copy.gpuAddress;
    }
    const uint32_t localMemoryBytes = variant->localMemoryWords() * 4;
    driver.threadgroupSize = {width, height, 1};
    driver.gridSize = {region.width, region.height, 1};
    driver.sourceOrigin = packedOrigin(region.sourceX, region.sourceY);
    driver.sourceZ = sourceSlice;
    driver.destinationOrigin = packedOrigin(region.destinationX, region.destinationY);
    driver.destinationZ = blit.slice;
    driver.elementCount = blit.bytesPerElement;
    driver.sourceRowPitch = source ? 0 : blit.bytesPerRow;
    driver.destinationRowPitch = destination ? 0 : blit.bytesPerRow;
    driver.extent = packedOrigin(region.width, region.height);
    driver.sourceAddress = sourceAddress;
    driver.destinationAddress = blit.destinationAddress;
    driver.threadgroupMemoryBytes = localMemoryBytes;
    if (!_loader.emitComputeProgramVariantArguments(_context.allocator,
                                                    {*variant, arguments, driver, localMemoryBytes, width, height},
                                                    &_context.userDrawToken)) {
        giveUpOpenCommand();
    }

    if (barrier == BarrierMode::After) {
        const uint32_t word = _context.device.constants().hasMultipleNonCoherentL2s ? barrierWord()
                              : blit.flags.has(eZVKBlitFlags::ThirdKernelOption)    ? kBarrierAfterOption
                                                                                    : barrierWord();
        if (_context.allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof word)) {
            _context.allocator.write(Pool::ComputeStream, word);
        } else {
            // The next blit then begins a fresh command, which follows this one.
            endPreviousBlitCommand(false);
        }
    }
    traceBlitEvent(BlitTraceEvent::BlitEnd, _context);
}

}  // namespace ZVK
