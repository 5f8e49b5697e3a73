// The walk over a macroblock's subblocks, whose data lie back to back in the slot. This completes `Compressor`, for the
// source files that instantiate it.
#pragma once

#include "codec/zvks_subblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

// Lives for one macroblock. It holds what stays the same from subblock to subblock, while the
// position in the slot is a local variable of compress() and decompress().
template <PixelFormat kFormat>
class MacroblockCoder {
    static constexpr size_t kSampleBytes = Layout<kFormat>::kSampleBytes;

public:
    MacroblockCoder(const CodecInstance& instance, size_t bytesPerRow, eZVKTextureFormatComponentType type)
        : _coder(instance, type),
          _order(instance.orderInfo()),
          _samples(instance.samples),
          _size(subblockSize(_samples)),
          _slotBytes(instance.slotBytes()),
          _bytesPerRow(bytesPerRow),
          _placement(SamplePlacement::inRows(_samples, kSampleBytes, bytesPerRow)) {}

    // Each subblock starts where the one before it ended, so the slot fills without gaps and the
    // headers alone record the lengths.
    void compress(const uint8_t* pixels, Extent validPixels, CodedMacroblock<uint8_t> coded) const {
        uint8_t* data = coded.slot;
        for (unsigned i = 0; i < _order.count(); ++i) {
            const Extent before = pixelsBefore(i);
            // A subblock wholly outside the valid pixels takes a header but no data. This test
            // also keeps the subtractions below from going under zero: with 10 valid columns, a
            // subblock that starts at column 8 has 2, and one that starts at 16 is skipped.
            if (validPixels.columns <= before.columns || validPixels.rows <= before.rows) {
                coded.headers[i] = kZeroCode;
                continue;
            }
            const Extent valid = {std::min(validPixels.columns - before.columns, _size.columns),
                                  std::min(validPixels.rows - before.rows, _size.rows)};
            const CodedSubblock subblock = compressValidPart(pixels + byteOffset(before), valid, data);
            coded.headers[i] = subblock.header;
            data += subblock.bytes;
        }
    }

    // A subblock's place is known only after all earlier ones are decoded, so the loop cannot
    // start in the middle or skip one.
    void decompress(CodedMacroblock<const uint8_t> coded, uint8_t* pixels) const {
        size_t used = 0;
        for (unsigned i = 0; i < _order.count(); ++i) {
            // The limit shrinks by what has been used. For it not to wrap, decompressSubblock()
            // must never report more bytes than the limit it was given.
            used += _coder.decompressSubblock(coded.headers[i], coded.slot + used, _slotBytes - used,
                                              {pixels + byteOffset(pixelsBefore(i)), _placement});
        }
    }

private:
    // The pixel columns to the left of a subblock, and the rows above it.
    Extent pixelsBefore(unsigned index) const {
        return {_order.positions[index].column * _size.columns, _order.positions[index].row * _size.rows};
    }

    size_t rowBytes(unsigned columns) const { return columns * _samples * kSampleBytes; }
    // With one 4-byte sample per pixel and 64 bytes per row, 4 rows and 8 columns before a
    // subblock give 4 * 64 + 32 = 288.
    size_t byteOffset(Extent before) const { return before.rows * _bytesPerRow + rowBytes(before.columns); }

    // A clipped subblock is coded from a copy, since its other pixels may not be read.
    CodedSubblock compressValidPart(const uint8_t* pixels, Extent valid, uint8_t* data) const {
        // Room for one full subblock with its rows packed tightly. It is filled only when the
        // subblock is clipped.
        uint8_t copy[kSubblockSamples * kSampleBytes];
        SamplePlacement copyPlacement;
        const bool isClipped = valid != _size;
        if (isClipped) [[unlikely]] {
            const size_t pitch = rowBytes(_size.columns);
            // Pixels beyond the valid part read as zeros instead of leftover stack contents.
            std::memset(copy, 0, sizeof copy);
            for (unsigned y = 0; y < valid.rows; ++y) {
                std::memcpy(copy + y * pitch, pixels + y * _bytesPerRow, rowBytes(valid.columns));
            }
            copyPlacement = SamplePlacement::inRows(_samples, kSampleBytes, pitch);
        }
        // The extent goes along in samples, so the coder can tell real samples from the zeros of
        // the copy. The copy lasts only until this function returns.
        return _coder.compressSubblock({isClipped ? copy : pixels, isClipped ? copyPlacement : _placement},
                                       gridExtent(_samples, valid), data);
    }

    SubblockCoder<kFormat> _coder;
    const SubblockOrderInfo& _order;
    // Declared before _size and _placement, whose initialisers read it.
    unsigned _samples;
    Extent _size;  // of a subblock, in pixels
    size_t _slotBytes;
    size_t _bytesPerRow;
    SamplePlacement _placement;
};

// Runs `work` with everything that it calls compiled into one function, for the best instructions of the processor.
template <class Work>
#if defined(__x86_64__)
[[gnu::target("avx2,bmi,bmi2,lzcnt")]]
#endif
[[gnu::flatten]] void
runExtended(const Work& work) {
    work();
}

// Extended must be passed only on a processor that has those instructions, since nothing is
// checked here. Off x86-64 there is one path, built for the normal target.
template <class Work>
void runWith([[maybe_unused]] InstructionSet instructions, const Work& work) {
#if defined(__x86_64__)
    if (instructions == InstructionSet::Baseline) return work();
#endif
    runExtended(work);
}

template <PixelFormat kFormat>
void Compressor<kFormat>::compressMacroblock(InstructionSet instructions, const CodecInstance& instance,
                                             PixelRows<const uint8_t> pixels, Extent validPixels,
                                             CodedMacroblock<uint8_t> coded, eZVKTextureFormatComponentType type) {
    // The coder is created inside the lambda, so its constructor is also compiled for the chosen
    // instructions. The references captured are used only before runWith() returns.
    runWith(instructions, [&] {
        MacroblockCoder<kFormat>(instance, pixels.bytesPerRow, type).compress(pixels.origin, validPixels, coded);
    });
}

template <PixelFormat kFormat>
void Compressor<kFormat>::decompressMacroblock(InstructionSet instructions, const CodecInstance& instance,
                                               CodedMacroblock<const uint8_t> coded, PixelRows<uint8_t> pixels,
                                               eZVKTextureFormatComponentType type) {
    runWith(instructions,
            [&] { MacroblockCoder<kFormat>(instance, pixels.bytesPerRow, type).decompress(coded, pixels.origin); });
}

}  // namespace ZVK::OrvaneCompressionGen2
