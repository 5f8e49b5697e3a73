// The blit encoder's operations: for each, the back end that it takes and the body that it runs there.
#include <nuvra/buffer.h>

#include "device/core/zvka_telemetry.h"
#include "encoders/blit/zvka_blit_encoder.h"
#include "encoders/blit/zvka_blit_fills.h"
#include "encoders/blit/zvka_blit_path_choice.h"
#include "encoders/blit/zvka_blit_tensor_copy.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "resources/zvka_buffer.h"

using namespace ZVK;

namespace {

// Bit 9 alone. generateMipmapsForTexture ORs it in, so a second call leaves the word as it was.
constexpr uint64_t kMipmapTelemetryBit = 0x200;  // of the command buffer's second telemetry word

// The compute-shader back end takes GPU addresses where the legacy one takes a buffer and an
// offset. A base of 0x10000 and an offset of 0x40 give 0x10040. Nothing is checked against the
// buffer's length here, so both callers ask bufferBlitIsHeld first.
uint64_t addressOf(NVXBuffer& buffer, uint64_t offset) { return buffer.gpuAddress() + offset; }

// The blits work on the resource behind the indirect command buffer, not on the object that the
// application holds. The cast is unchecked, so the buffer must be of this driver's own class.
NVXResource& backingOf(NVXIndirectCommandBuffer& buffer) {
    return static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(buffer).backingBuffer();
}

bool holdsComputeCommands(NVXIndirectCommandBuffer& buffer) {
    return static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(buffer).holdsComputeCommands();
}

// Keeps the low 32 bits, so 0x100000002 becomes 2. The operations therefore hand their subresource
// checks the full 64-bit values and narrow only what goes into the copy.
uint32_t u32(uint64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

// Exactly one of the two bodies runs, and it runs before this returns, which is why callers may
// capture their locals by reference. One texture that requires the legacy back end is enough to
// choose it. A null texture is asked about like any other, and that is the same question by which
// initWithCommandBuffer picks the back end that an encoder starts on.
template <class Legacy, class Compute>
void ZVKW9XFamilyBlitContext::run(const NVXTexture* first, const NVXTexture* second, Legacy&& legacyBody,
                                  Compute&& computeBody) {
    // The second texture is asked only when the first does not decide.
    const bool useLegacy = BlitUtil::requireLegacyBlit<false>(first) || BlitUtil::requireLegacyBlit<false>(second);
    // The switch must come before the body, because it ends the other back end's command and makes
    // the wanted one current. It returns at once when the encoder is already there. Bodies open
    // their own bracket, so whatever the switch does stays outside the operation's token window.
    switchContextIfNeededImpl(!useLegacy);
    if (useLegacy) {
        legacyBody(legacy());
    } else {
        computeBody(computeBlits());
    }
}

// Each call overwrites the window, so it describes the last bracketed operation only. If the token
// stands at 7 and the body advances it to 10, the window is 7 to 10; a body that writes nothing
// leaves start and end equal, an empty range. An early return inside a body leaves only that
// lambda, so the end is still stored.
template <class Body>
void ZVKW9XFamilyBlitContext::bracket(Body&& body) {
    ContextCommon& core = common();
    core.tokenWindowStart = core.userDrawToken;
    body();
    core.tokenWindowEnd = core.userDrawToken;
}

// Copies

void ZVKW9XFamilyBlitContext::copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                              NVXOrigin sourceOrigin, NVXSize sourceSize, NVXTexture* destination,
                                              uint64_t destinationSlice, uint64_t destinationLevel,
                                              NVXOrigin destinationOrigin) {
    // The end test goes first, so a late call is reported even when its arguments are null. It
    // also guards the block that everything below reaches through. A call turned away here neither
    // switches back ends nor touches the previous operation's token window.
    if (hasEnded(__func__) || !source || !destination) return;
    // Worked out now but tested only inside the bracket: a copy that names a missing level or
    // slice still chooses its back end and leaves an empty token window, yet encodes nothing.
    const bool named = hasSubresourceOrIsTextureBuffer(*source, sourceLevel, sourceSlice) &&
                       hasSubresourceOrIsTextureBuffer(*destination, destinationLevel, destinationSlice);
    // The fields are positional and put the destination before the source, the reverse of this
    // method's parameters. Swapping two of them would still compile in many places, since slices
    // and levels share a type.
    const TextureRegionCopy copy{*destination, 0, u32(destinationSlice), u32(destinationLevel), destinationOrigin,
                                 *source,      0, u32(sourceSlice),      u32(sourceLevel),      sourceOrigin,
                                 sourceSize};
    // Both back ends bind to BlitBackEnd, so one body serves as either argument of run.
    const auto body = [&](BlitBackEnd& backEnd) {
        bracket([&] {
            if (named) backEnd.copyTexturePlanes(copy);
        });
    };
    run(destination, source, body, body);
}

void ZVKW9XFamilyBlitContext::copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                              NVXTexture* destination, uint64_t destinationSlice,
                                              uint64_t destinationLevel, uint64_t sliceCount, uint64_t levelCount) {
    if (hasEnded(__func__) || !source || !destination) return;
    // Both textures are asked about the same counts, each from its own first level and slice. If
    // either check fails the whole copy is dropped; nothing is clipped to the part that exists.
    // Unlike the region copy, this check is the one without the allowance for texture buffers.
    const bool named = hasSubresources(*source, sourceLevel, sourceSlice, levelCount, sliceCount) &&
                       hasSubresources(*destination, destinationLevel, destinationSlice, levelCount, sliceCount);
    const WholeTextureCopy copy{*destination,     u32(destinationSlice), u32(destinationLevel), *source,
                                u32(sourceSlice), u32(sourceLevel),      u32(sliceCount),       u32(levelCount)};
    const auto body = [&](BlitBackEnd& backEnd) {
        bracket([&] {
            if (named) backEnd.copyTextureToTexture(copy);
        });
    };
    run(destination, source, body, body);
}

void ZVKW9XFamilyBlitContext::copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, NVXBuffer* destination,
                                             uint64_t destinationOffset, uint64_t size) {
    if (hasEnded(__func__) || !source || !destination) return;
    // Taken outside the lambdas, because __func__ inside one would name the lambda's call operator
    // and not this method.
    const char* const call = __func__;
    // A lambda, so that the check runs in the chosen body, after the switch and inside the
    // bracket. A copy that it turns down still counts as the last operation, with an empty window.
    const auto held = [&] {
        return bufferBlitIsHeld(*destination, destinationOffset, source, sourceOffset, size, call);
    };
    // There is no texture to ask about, so the answer for null alone decides. The bodies differ
    // because the back ends take different arguments: offsets on the legacy side, GPU addresses on
    // the compute side.
    run(
        nullptr, nullptr,
        [&](LegacyBlitContext& blits) {
            bracket([&] {
                if (held()) blits.copyBufferToBuffer(*destination, destinationOffset, *source, sourceOffset, size);
            });
        },
        [&](BlitContext& blits) {
            bracket([&] {
                if (!held()) return;
                // The buffers go along with the addresses, so the back end has the resources
                // themselves as well as the places in them.
                blits.copyBufferToBufferImpl(*destination, addressOf(*destination, destinationOffset), *source,
                                             addressOf(*source, sourceOffset), size);
            });
        });
}

void ZVKW9XFamilyBlitContext::copyFromBuffer(NVXBuffer* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow,
                                             uint64_t sourceBytesPerImage, NVXSize sourceSize, NVXTexture* destination,
                                             uint64_t destinationSlice, uint64_t destinationLevel,
                                             NVXOrigin destinationOrigin, NVXBlitOption options) {
    if (hasEnded(__func__) || !source || !destination) return;
    // Only the texture has levels and slices to check. The buffer's side is described by the
    // length that goes into the copy below.
    const bool named = hasSubresourceOrIsTextureBuffer(*destination, destinationLevel, destinationSlice);
    // Both directions between a buffer and a texture use this type: texture fields first, then the
    // buffer and its layout. The method called on the back end gives the direction, not the
    // record. The function name and line are taken here, outside the lambda, so they belong to
    // this operation.
    const BufferTextureCopy copy{
        *destination, u32(destinationSlice), u32(destinationLevel), destinationOrigin, sourceSize,       *source,
        sourceOffset, sourceBytesPerRow,     sourceBytesPerImage,   options,           source->length(), __func__,
        __LINE__};
    const auto body = [&](BlitBackEnd& backEnd) {
        bracket([&] {
            if (named) backEnd.copyBufferToTexture(copy);
        });
    };
    // The null is still asked about when the texture does not decide, so the copy takes the
    // compute side only if neither the texture nor null requires the legacy one.
    run(destination, nullptr, body, body);
}

void ZVKW9XFamilyBlitContext::copyFromTexture(NVXTexture* source, uint64_t sourceSlice, uint64_t sourceLevel,
                                              NVXOrigin sourceOrigin, NVXSize sourceSize, NVXBuffer* destination,
                                              uint64_t destinationOffset, uint64_t destinationBytesPerRow,
                                              uint64_t destinationBytesPerImage, NVXBlitOption options) {
    if (hasEnded(__func__) || !source || !destination) return;
    const bool named = hasSubresourceOrIsTextureBuffer(*source, sourceLevel, sourceSlice);
    // Here the texture is the source, yet it still fills the leading fields, and the length is
    // that of the destination buffer. Only copyTextureToBuffer below makes this a copy out of the
    // texture.
    const BufferTextureCopy copy{*source,
                                 u32(sourceSlice),
                                 u32(sourceLevel),
                                 sourceOrigin,
                                 sourceSize,
                                 *destination,
                                 destinationOffset,
                                 destinationBytesPerRow,
                                 destinationBytesPerImage,
                                 options,
                                 destination->length(),
                                 __func__,
                                 __LINE__};
    const auto body = [&](BlitBackEnd& backEnd) {
        bracket([&] {
            if (named) backEnd.copyTextureToBuffer(copy);
        });
    };
    run(source, nullptr, body, body);
}

void ZVKW9XFamilyBlitContext::copyFromTensor(NVXTensor* source, const NVXTensorSlice& sourceSlice,
                                             NVXTensor* destination, const NVXTensorSlice& destinationSlice) {
    if (hasEnded(__func__) || !source || !destination) return;
    // A copy that one launch cannot carry is left out before the switch: the legacy side's command stays open.
    if (!tensorCopyIsCarried(*destination, destinationSlice, *source, sourceSlice, __func__)) return bracket([] {});
    // Tensor copies have only a compute-shader body, so this asks for that side directly and does
    // not go through run. An encoder on the legacy side has its command ended and a compute pass
    // opened; it then stays there until a later operation chooses otherwise.
    switchContextIfNeededImpl(true);
    bracket([&] { computeBlits().copyFromTensor(*destination, destinationSlice, *source, sourceSlice); });
}

// Fills, mipmaps and compression states

void ZVKW9XFamilyBlitContext::fillBuffer(NVXBuffer* buffer, NVXRange range, uint8_t value) {
    if (hasEnded(__func__) || !buffer) return;
    // A view of the parameter itself, one byte long. It stays valid because run calls the body
    // before this method returns.
    const std::span<const uint8_t> pattern(&value, 1);
    const char* const call = __func__;
    // The same check as for a buffer copy, with a null source and a zero source offset because a
    // fill reads no buffer.
    const auto held = [&] { return bufferBlitIsHeld(*buffer, range.location, nullptr, 0, range.length, call); };
    run(
        nullptr, nullptr,
        [&](LegacyBlitContext& blits) {
            bracket([&] {
                if (held()) blits.fillBuffer(*buffer, range.location, range.length, pattern);
            });
        },
        [&](BlitContext& blits) {
            bracket([&] {
                if (!held()) return;
                // The compute side is reached through its dispatcher, with the start given as an
                // address. It must follow the check above, since the address is formed without
                // one.
                blits.dispatch().blitCDMBuffer({.destination = *buffer,
                                                .destinationAddress = addressOf(*buffer, range.location),
                                                .length = range.length,
                                                .pattern = pattern});
            });
        });
}

void ZVKW9XFamilyBlitContext::fillBufferWithPattern4(NVXBuffer* buffer, NVXRange range, uint32_t pattern) {
    if (hasEnded(__func__) || !buffer) return;
    // Unlike the single-byte fill, this one has only a legacy body, whatever back end the encoder
    // was on. The switch precedes the range check, so a fill that is turned down leaves the
    // encoder on the legacy side too.
    switchToLegacy();
    // Lowest byte first, whatever the host's byte order: 0x11223344 is laid down as 44 33 22 11.
    const std::array<uint8_t, 4> bytes{uint8_t(pattern), uint8_t(pattern >> 8), uint8_t(pattern >> 16),
                                       uint8_t(pattern >> 24)};
    const char* const call = __func__;
    bracket([&] {
        if (bufferBlitIsHeld(*buffer, range.location, nullptr, 0, range.length, call))
            legacy().fillBuffer(*buffer, range.location, range.length, bytes);
    });
}

void ZVKW9XFamilyBlitContext::fillTexture(NVXTexture* texture, uint64_t level, uint64_t slice, NVXRegion region,
                                          const void* bytes, uint64_t length) {
    if (hasEnded(__func__) || !texture) return;
    // Without its bytes there is no value to fill; the fill is still the last operation, with its own empty range.
    const std::optional<std::span<const uint8_t>> texel = callerFillPattern(bytes, length);
    // A generic lambda, unlike the copies' bodies: it is compiled once for each back end and calls
    // the concrete type's fillTexture. Level and slice are passed on at full width.
    const auto body = [&](auto& blits) {
        bracket([&] {
            if (texel) blits.fillTexture(*texture, level, slice, region, *texel);
        });
    };
    run(texture, nullptr, body, body);
}

void ZVKW9XFamilyBlitContext::generateMipmapsForTexture(NVXTexture* texture) {
    if (hasEnded(__func__) || !texture) return;
    // Set on the command buffer's record before a back end is chosen, so the use is counted
    // whichever one generates the levels.
    common().record.telemetryUsage.words[1] |= kMipmapTelemetryBit;
    const auto body = [&](auto& blits) { bracket([&] { blits.generateMipmapsForTexture(*texture); }); };
    run(texture, nullptr, body, body);
}

// None of these is bracketed: they write no tokens of the application's. One given a level or slice that the texture
// lacks still chooses its back end, and does nothing there.
#define ZVK_COMPRESSION_OPERATION(named, call)  \
    if (!texture) return;                       \
    const bool subresourceNamed = (named);      \
    const auto body = [&](BlitBackEnd& blits) { \
        if (subresourceNamed) blits.call;       \
    };                                          \
    run(texture, nullptr, body, body)

// The end test stays outside the macro, which handles only the null texture. The macro declares
// locals and lacks its final semicolon, so it can stand once in a function, as the last statement.
// A whole-texture form names no level or slice, hence the plain true.
void ZVKW9XFamilyBlitContext::optimizeContentsForGPUAccess(NVXTexture* texture) {
    if (hasEnded(__func__)) return;
    ZVK_COMPRESSION_OPERATION(true, optimizeContentsForGPUAccess(*texture));
}

void ZVKW9XFamilyBlitContext::optimizeContentsForGPUAccess(NVXTexture* texture, uint64_t slice, uint64_t level) {
    if (hasEnded(__func__)) return;
    // The order flips between the two arguments: the check takes level then slice, the operation
    // slice then level. The macro tests for null before it evaluates either, so the dereference
    // here is reached only with a texture.
    ZVK_COMPRESSION_OPERATION(hasSubresources(*texture, level, slice),
                              optimizeContentsForGPUAccess(*texture, u32(slice), u32(level)));
}

void ZVKW9XFamilyBlitContext::optimizeContentsForCPUAccess(NVXTexture* texture) {
    if (hasEnded(__func__)) return;
    ZVK_COMPRESSION_OPERATION(true, optimizeContentsForCPUAccess(*texture));
}

void ZVKW9XFamilyBlitContext::optimizeContentsForCPUAccess(NVXTexture* texture, uint64_t slice, uint64_t level) {
    if (hasEnded(__func__)) return;
    // The check sees the caller's 64-bit values; only the call after it gets the narrowed ones.
    ZVK_COMPRESSION_OPERATION(hasSubresources(*texture, level, slice),
                              optimizeContentsForCPUAccess(*texture, u32(slice), u32(level)));
}

void ZVKW9XFamilyBlitContext::optimizeContentsForTexture(NVXTexture* texture, NVXTextureReadAccessPattern pattern,
                                                         NVXTextureAccessor accessor) {
    if (hasEnded(__func__)) return;
    // The pattern and accessor go to the back end unread; the choice of back end rests on the
    // texture alone.
    ZVK_COMPRESSION_OPERATION(true, optimizeContentsForTexture(*texture, pattern, accessor));
}

void ZVKW9XFamilyBlitContext::optimizeContentsForTexture(NVXTexture* texture, NVXTextureReadAccessPattern pattern,
                                                         NVXTextureAccessor accessor, uint64_t slice, uint64_t level) {
    if (hasEnded(__func__)) return;
    // Slice and level come last in this call, after the pattern and accessor, while the check
    // again takes the level first.
    ZVK_COMPRESSION_OPERATION(hasSubresources(*texture, level, slice),
                              optimizeContentsForTexture(*texture, pattern, accessor, u32(slice), u32(level)));
}

void ZVKW9XFamilyBlitContext::invalidateCompressedTexture(NVXTexture* texture) {
    if (hasEnded(__func__)) return;
    ZVK_COMPRESSION_OPERATION(true, invalidateCompressedTexture(*texture));
}

void ZVKW9XFamilyBlitContext::invalidateCompressedTexture(NVXTexture* texture, uint64_t slice, uint64_t level) {
    if (hasEnded(__func__)) return;
    // An invalidation that names a missing subresource may still move the encoder to another back
    // end, because the check is consulted only in the body.
    ZVK_COMPRESSION_OPERATION(hasSubresources(*texture, level, slice),
                              invalidateCompressedTexture(*texture, u32(slice), u32(level)));
}

#undef ZVK_COMPRESSION_OPERATION

// Indirect command buffers

void ZVKW9XFamilyBlitContext::resetCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    if (hasEnded(__func__) || !buffer) return;
    NVXResource& backing = backingOf(*buffer);
    // Tells the back ends which kind of commands the buffer holds; both bodies pass it on.
    const bool compute = holdsComputeCommands(*buffer);
    // The back ends work from the first index and count computed here, not from the caller's
    // range. Neither body tests the count, so a zero count reaches them as it is.
    const auto reset = static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).commandsWithin(range);
    run(
        nullptr, nullptr,
        [&](LegacyBlitContext& blits) {
            bracket([&] { blits.blitResetICBWithTA(backing, reset.first, reset.count, compute); });
        },
        [&](BlitContext& blits) {
            bracket([&] {
                // Reset and copy share this entry point on the compute side. A reset has no
                // source, so it passes null and index 0 in those places.
                blits.blitICBCommon(backing, reset.first, nullptr, 0, reset.count, BlitContext::ICBBlitOpType::Reset,
                                    compute);
            });
        });
}

void ZVKW9XFamilyBlitContext::copyIndirectCommandBuffer(NVXIndirectCommandBuffer* source, NVXRange sourceRange,
                                                        NVXIndirectCommandBuffer* destination,
                                                        uint64_t destinationIndex) {
    if (hasEnded(__func__) || !source || !destination) return;
    NVXResource& to = backingOf(*destination);
    NVXResource& from = backingOf(*source);
    // One call settles both ends together, giving a source index, a destination index and a single
    // count, so the two sides cannot differ in length.
    const auto copy = ZVKW9XFamilyIndirectCommandBuffer::copyWithin(
        static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*source), sourceRange,
        static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*destination), destinationIndex);
    // The kind is read from the source and is the only one that the back ends are given.
    const bool compute = holdsComputeCommands(*source);
    run(
        nullptr, nullptr,
        [&](LegacyBlitContext& blits) {
            // Destination first, then source, the reverse of this method's parameters.
            bracket([&] { blits.blitCopyICBWithTA(to, copy.destination, from, copy.source, copy.count, compute); });
        },
        [&](BlitContext& blits) {
            bracket([&] {
                blits.blitICBCommon(to, copy.destination, &from, copy.source, copy.count,
                                    BlitContext::ICBBlitOpType::Copy, compute);
            });
        });
}

// Nothing of the buffer is read, so there is no buffer to be without.
void ZVKW9XFamilyBlitContext::optimizeIndirectCommandBuffer(NVXIndirectCommandBuffer*, NVXRange) {
    if (hasEnded(__func__)) return;
    // Nothing is encoded, but the call still becomes the last operation, with an empty token
    // window, and run may still switch back ends as it would for a buffer copy.
    const auto body = [&](auto&) { bracket([] {}); };
    run(nullptr, nullptr, body, body);
}

// Sparse textures, always on the legacy back end

void ZVKW9XFamilyBlitContext::updateTextureMappings(NVXTexture* texture, NVXSparseMappingMode mode,
                                                    const NVXRegion* regions, const uint64_t* mipLevels,
                                                    const uint64_t* slices, uint64_t numRegions) {
    if (hasEnded(__func__) || !texture) return;
    // After the null test, so that a call with no texture does not end an open compute pass.
    switchToLegacy();
    bracket([&] {
        // The three arrays run in parallel: entry i of each describes one mapping, so each must
        // hold numRegions entries. With a count of zero none of them is read. The bracket lies
        // outside the loop, so one token window covers all the regions.
        for (uint64_t i = 0; i < numRegions; ++i) {
            legacy().sparseTexture(
                {.texture = *texture, .region = regions[i], .level = mipLevels[i], .slice = slices[i], .mode = mode});
        }
    });
}

void ZVKW9XFamilyBlitContext::updateTextureMapping(NVXTexture* texture, NVXSparseMappingMode mode, NVXRegion region,
                                                   uint64_t mipLevel, uint64_t slice) {
    if (hasEnded(__func__) || !texture) return;
    switchToLegacy();
    bracket([&] {
        // The same request as one turn of the loop above, with its own token window.
        legacy().sparseTexture(
            {.texture = *texture, .region = region, .level = mipLevel, .slice = slice, .mode = mode});
    });
}

void ZVKW9XFamilyBlitContext::updateTextureMapping(NVXTexture* texture, NVXSparseMappingMode mode,
                                                   NVXBuffer* indirectBuffer, uint64_t indirectBufferOffset) {
    // Both pointers are needed here, and both are tested before the switch.
    if (hasEnded(__func__) || !texture || !indirectBuffer) return;
    switchToLegacy();
    // A separate entry point, since this form has no region, level or slice to give: it hands on
    // only the buffer, the offset and the mode.
    bracket([&] { legacy().sparseTextureIndirect(*texture, *indirectBuffer, indirectBufferOffset, mode); });
}

void ZVKW9XFamilyBlitContext::getTextureAccessCounters(NVXTexture* texture, NVXRegion region, uint64_t mipLevel,
                                                       uint64_t slice, bool resetCounters, NVXBuffer* countersBuffer,
                                                       uint64_t countersBufferOffset) {
    // The counters buffer is not tested here, because a null one is valid when the counters are
    // only to be reset.
    if (hasEnded(__func__) || !texture) return;
    switchToLegacy();
    bracket([&] {
        // With no buffer and no reset there is nothing to do, and the request would be taken for a map. It is still
        // the last operation, with its own empty batch range.
        if (!countersBuffer && !resetCounters) return;
        // Mapping, counter and move requests share this one type, and the fields that are set tell
        // them apart. Here that leaves three cases: read, read and reset, or reset alone.
        legacy().sparseTexture({.texture = *texture,
                                .region = region,
                                .level = mipLevel,
                                .slice = slice,
                                .resetCounters = resetCounters,
                                .countersBuffer = countersBuffer,
                                .countersBufferOffset = countersBufferOffset});
    });
}

void ZVKW9XFamilyBlitContext::resetTextureAccessCounters(NVXTexture* texture, NVXRegion region, uint64_t mipLevel,
                                                         uint64_t slice) {
    if (hasEnded(__func__) || !texture) return;
    switchToLegacy();
    bracket([&] {
        // Sets the reset flag and names no buffer, as getTextureAccessCounters does when it is
        // asked to reset without one.
        legacy().sparseTexture(
            {.texture = *texture, .region = region, .level = mipLevel, .slice = slice, .resetCounters = true});
    });
}

void ZVKW9XFamilyBlitContext::moveTextureMappingsFromTexture(NVXTexture* source, uint64_t sourceSlice,
                                                             uint64_t sourceLevel, NVXOrigin sourceOrigin,
                                                             NVXSize sourceSize, NVXTexture* destination,
                                                             uint64_t destinationSlice, uint64_t destinationLevel,
                                                             NVXOrigin destinationOrigin) {
    if (hasEnded(__func__) || !source || !destination) return;
    switchToLegacy();
    bracket([&] {
        // The source is the request's main texture, and its origin and size form the region. The
        // destination is given by an origin, level and slice with no size, as the source's size
        // serves for both. Fields are named because the parameters put slice before level and the
        // request the other way round for the source.
        legacy().sparseTexture({.texture = *source,
                                .region = {sourceOrigin, sourceSize},
                                .level = sourceLevel,
                                .slice = sourceSlice,
                                .destination = destination,
                                .destinationOrigin = destinationOrigin,
                                .destinationLevel = destinationLevel,
                                .destinationSlice = destinationSlice});
    });
}
