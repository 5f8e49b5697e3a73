// Copies of byte ranges, with the result of a copy through an intermediate buffer also where the ranges overlap.
#include <algorithm>
#include <bit>

#include "command/zvka_barrier_tracker.h"
#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/compute/zvka_compute_context.h"
#include "kervo/resource.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint64_t kBounceBytes = BlitDispatchContext::kBounceBytes;
constexpr uint64_t kWidestAlignment = 16;

}  // namespace

bool bufferBlitIsHeld(const NVXBuffer& destination, uint64_t destinationOffset, const NVXBuffer* source,
                      uint64_t sourceOffset, uint64_t length, std::string_view call, unsigned line) {
    if (holdsBytes(destination, destinationOffset, length) && (!source || holdsBytes(*source, sourceOffset, length)))
        return true;
    NVXReportFailure(call, line,
                     source ? "a buffer copy would reach past the end of its buffer; it is left out"
                            : "a buffer fill would reach past the end of its buffer; it is left out");
    return false;
}

// A copy between ranges that overlap moves pieces no longer than their distance, so that none reads what another
// wrote, in the direction that reads each byte before it is overwritten. Ranges closer than the bounce buffer's size
// go through it in pieces of its size: each piece is ordered behind the one before, whose ranges it touches.
void BlitBackEnd::copyBufferToBufferImpl(NVXResource& destination, uint64_t d, NVXResource& source, uint64_t s,
                                         uint64_t length) {
    if (d + length <= s || s + length <= d) return copyBytes(destination, d, source, s, length);
    if (d == s) return;
    const uint64_t distance = d > s ? d - s : s - d;
    const uint64_t chunk = alignDown(std::max(kBounceBytes, distance), kWidestAlignment);
    const bool staged = distance < chunk;
    const uint64_t alignment = staged ? kWidestAlignment : std::min(kWidestAlignment, distance & (~distance + 1));
    NVXResource* const bounce = staged ? bounceBuffer() : nullptr;
    if (staged && !bounce) return;

    const uint64_t head = std::min(length, (alignment - d % alignment) % alignment);
    const uint64_t tail = (length - head) % alignment;
    const uint64_t middle = length - head - tail;
    const auto copyPiece = [&](uint64_t offset, uint64_t bytes) {
        if (!staged) {
            copyBytes(destination, d + offset, source, s + offset, bytes);
            return orderOverlappingCopy();
        }
        const uint64_t staging = gpuAddressOf(*bounce);
        copyBytes(*bounce, staging, source, s + offset, bytes);
        orderOverlappingCopy();
        copyBytes(destination, d + offset, *bounce, staging, bytes);
        orderOverlappingCopy();
    };
    struct Region {
        uint64_t start, size;
    };
    const Region regions[] = {{0, head}, {head, middle}, {length - tail, tail}};
    if (s > d) {
        for (const Region& region : regions) {
            for (uint64_t at = 0; at < region.size; at += chunk) {
                copyPiece(region.start + at, std::min(chunk, region.size - at));
            }
        }
        return;
    }
    for (auto region = std::rbegin(regions); region != std::rend(regions); ++region) {
        if (region->size == 0) continue;
        for (uint64_t at = (region->size - 1) / chunk * chunk;; at -= chunk) {
            copyPiece(region->start + at, std::min(chunk, region->size - at));
            if (at == 0) break;
        }
    }
}

// The legacy back end

LegacyBlitContext::LegacyBlitContext(ContextCommon& context, const Owner& owner)
    : BlitDispatchContextGen2(context, owner), BlitBackEnd(Kind::Legacy) {}

void LegacyBlitContext::copyBufferToBuffer(NVXResource& destination, uint64_t destinationOffset, NVXResource& source,
                                           uint64_t sourceOffset, uint64_t length) {
    copyBufferToBufferImpl(destination, gpuAddressOf(destination) + destinationOffset, source,
                           gpuAddressOf(source) + sourceOffset, length);
}

void LegacyBlitContext::copyBytes(NVXResource& destination, uint64_t destinationAddress, NVXResource& source,
                                  uint64_t sourceAddress, uint64_t length) {
    blitCDMBuffer({.destination = destination,
                   .destinationAddress = destinationAddress,
                   .source = &source,
                   .sourceAddress = sourceAddress,
                   .length = length});
}

// A pool that cannot grow has a full resource list behind it: a fresh command may still find room. The copy has
// claimed nothing in the open command yet, so that command ends with what the blits before it left there.
NVXResource* LegacyBlitContext::bounceBuffer() {
    if (_bounceBuffer) return _bounceBuffer;
    _bounceBuffer = getBlitBounceBuffer();
    if (!_bounceBuffer) {
        endPreviousBlitCommand(false);
        beginComputePass();
        holdsBlitWork();
        _bounceBuffer = getBlitBounceBuffer();
    }
    if (!_bounceBuffer) giveUpOpenCommand();
    return _bounceBuffer;
}

// The compute-shader back end

BlitContext::BlitContext(ComputeContext& compute, BlitUtil::ResourceOverlappingTracker& tracker)
    : BlitBackEnd(Kind::ComputeShader), _compute(compute), _tracker(tracker), _dispatch(compute, tracker) {}

void BlitContext::copyBytes(NVXResource& destination, uint64_t destinationAddress, NVXResource& source,
                            uint64_t sourceAddress, uint64_t length) {
    _dispatch.blitCDMBuffer({.destination = destination,
                             .destinationAddress = destinationAddress,
                             .source = &source,
                             .sourceAddress = sourceAddress,
                             .length = length});
}

// Dispatches that do not enter the tracker run side by side, so each piece of an overlapping copy waits for the one
// before; the last too, since the next copy may use the same bounce buffer.
void BlitContext::orderOverlappingCopy() {
    if (!_dispatch.tracksDependencies) _compute.encodeBarrier();
}

void BlitContext::blitICBCommon(NVXResource& destination, uint32_t destinationIndex, NVXResource* source,
                                uint32_t sourceIndex, uint32_t count, ICBBlitOpType operation,
                                bool holdsComputeCommands) {
    NVXResource* const from = operation == ICBBlitOpType::Copy ? source : nullptr;
    // Each launch waits for the one before when the context dispatches concurrently; serial ones run in order.
    forEachCommandCopyPiece(destinationIndex, sourceIndex, count, from == &destination,
                            [&](uint32_t to, uint32_t at, uint32_t commands) {
                                _dispatch.blitCDMIndirectCommands({.destination = destination,
                                                                   .destinationIndex = to,
                                                                   .source = from,
                                                                   .sourceIndex = at,
                                                                   .count = commands,
                                                                   .holdsComputeCommands = holdsComputeCommands});
                            });
}

NVXResource* BlitContext::bounceBuffer() {
    if (_bounceBuffer) return _bounceBuffer;
    const auto reserve = [&] {
        _bounceBuffer = BlitDispatchContext::takeBounceBuffer(_compute.common.allocator);
        return _bounceBuffer != nullptr;
    };
    if (!_compute.encodeOrRestart(reserve)) return nullptr;
    return _bounceBuffer;
}

}  // namespace ZVK
