// Everything in which the pixel layouts differ. The codec is written once over this table.
#pragma once

#include <algorithm>
#include <array>

#include "codec/zvks_macroblock_codec.h"
#include "support/zvks_bits.h"

namespace ZVK::OrvaneCompressionGen2 {

inline constexpr unsigned kMaxChannels = 4;
// Counts samples, not pixels, so a subblock covers fewer pixels when each pixel has more samples.
inline constexpr unsigned kSubblockSamples = 32;

using PerChannel = std::array<uint8_t, kMaxChannels>;

// One sample as it lies in pixel memory, in little-endian words.
using StoredSample = std::array<uint32_t, 4>;

// The predictors that the encoder tries on a channel after the first-sample one.
enum Candidates : uint8_t {
    // Single bits, so that a channel can combine them. A value of 0, as on channel 1 of RGBA32,
    // leaves just the first-sample predictor.
    kTryNeighbor = 1,
    kTryGradient = 2,
    // No layout in the table sets this on its reference channel.
    kTryCross = 4,
    kTryNeighborGradient = kTryNeighbor | kTryGradient,
    kTryNeighborCross = kTryNeighbor | kTryCross,
};

// A layout at one lossy footprint.
struct LossyFormat {
    uint16_t bytes;           // of a lossy subblock; 0 when the layout lacks the footprint
    // What remains must fit in `bytes`. RGBA8 at footprint 1 keeps 6 bits in each of 4 channels,
    // and 32 samples of 24 bits fill its 96 bytes exactly. R8 at the same footprint needs 16 of
    // its 24 bytes.
    PerChannel fallbackDrop;  // low bits that a fallback dquad leaves out
};

// One row of the table. The rows give only what differs from the defaults here, and the functions
// below derive the sizes from the channel widths, so a new layout needs no code of its own for
// them.
struct PixelFormatInfo {
    PixelFormat format;
    // channels() counts the zeros, so they may stand only after the last channel.
    PerChannel compBits;  // channel widths, from bit 0 of the sample up; 0 past the last channel
    // A 10-bit channel then lies in bits 6 to 15 of its container, with the padding below it.
    bool padded = false;  // each channel is the top of a 16-bit container

    // The lossless stream.
    PerChannel candidates;
    uint8_t referenceChannel = 1;
    bool referenceCanSwitch = false;  // a cross flag on the reference makes the next channel the reference
    PerChannel kindBits = {5, 5, 5, 5};
    // R8 keeps 3 of its 4 kind bits in the header, which leaves one for the stream.
    uint8_t kindBitsInHeader = 0;  // the low bits of channel 0's kind, kept at the top of the header byte
    PerChannel widthCodeBits;
    uint8_t padBits = 0;     // unread, after the width codes
    // RGBA32 needs a unit of 2: its 512 raw bytes give 512 / 2 - 1 = 255, the largest value of a
    // byte, where a unit of 1 would give 511.
    uint8_t lengthUnit = 1;  // bytes per step of the header's length

    // What an inconsistent subblock decodes to.
    StoredSample errorColor = {};
    bool gpuErrorColorIsZero = false;

    // Which instances exist.
    bool inGpuOrder = true;
    ZVKTextureFootprint gpuLossyFootprint = ZVKTextureFootprint::Lossless;
    bool inSharedSmallOrder = false;
    bool inSharedLargeOrder = false;
    // Entry 0 belongs to footprint 1. R32, RG32 and RGBA32 fill only the last entry, so their
    // first two have 0 bytes.
    std::array<LossyFormat, 3> lossy = {};  // footprints 1 to 3

    // Widths of 5, 6, 5 and 0 give 4 - 1 = 3 channels.
    constexpr unsigned channels() const { return kMaxChannels - std::ranges::count(compBits, 0); }
    constexpr unsigned widestChannel() const { return std::ranges::max(compBits); }
    // Counts channel bits without padding, so BGRA10XR has 40 although it takes 64 bits in memory.
    constexpr unsigned sampleBits() const { return compBits[0] + compBits[1] + compBits[2] + compBits[3]; }
    // A padded sample takes two bytes per channel. The division for the others drops a remainder,
    // so their widths must add up to whole bytes.
    constexpr unsigned sampleBytes() const { return padded ? 2 * channels() : sampleBits() / 8; }

    // The lowest bit of a channel in the stored sample.
    constexpr unsigned channelShift(unsigned channel) const {
        // Channel 1 of RG12X8 ends at bit 32 and has 12 bits, so it starts at bit 20.
        if (padded) return 16 * (channel + 1) - compBits[channel];
        // Without padding the channels lie back to back: channel 2 of B5G6R5 starts at 5 + 6 = 11.
        unsigned shift = 0;
        for (unsigned below = 0; below < channel; ++below) shift += compBits[below];
        return shift;
    }

    // Rounds up, as the packed channels of one sample need not end on a byte: the 20 bits of
    // RG10X12 take 3 bytes.
    constexpr unsigned constantBytes() const { return (sampleBits() + 7) / 8; }
    // Leaves the padding out, unlike containerBytes(): a subblock of R10X6 has 40 raw bytes but 64
    // in memory. The division is exact for any width, since 32 samples are a multiple of 8.
    constexpr unsigned rawBytes() const { return kSubblockSamples * sampleBits() / 8; }
    constexpr unsigned containerBytes() const { return kSubblockSamples * sampleBytes(); }
    // Only R32, RG32 and RGBA32 have 32-bit channels and so get 4 bits.
    constexpr unsigned reductionBits() const { return widestChannel() == 32 ? 4 : 2; }

    // Stores the length less one unit, so that a full 256 bytes still fit in a byte with a unit of
    // 1. The length must be at least one unit, as 0 would wrap to 255, and a multiple of the unit,
    // as a remainder is lost.
    constexpr uint8_t lengthCode(unsigned bytes) const { return bytes / lengthUnit - 1; }
    // A one-byte constant would get the zero code, so it takes a lossless code that no stream can have.
    constexpr uint8_t constantCode() const { return constantBytes() == 1 ? 0x60 : lengthCode(constantBytes()); }

    // Takes only footprints 1 to 3; 0 would index before the array. A result with 0 bytes means
    // that the layout lacks the footprint, so check that before using the drops.
    constexpr const LossyFormat& lossyFormat(ZVKTextureFootprint footprint) const {
        return lossy[toUnderlying(footprint) - 1];
    }
};

// clang-format off
inline constexpr std::array<PixelFormatInfo, kPixelFormatCount> kPixelFormatInfo = {{
    {.format = PixelFormat::R8, .compBits = {8},
     .candidates = {kTryNeighborGradient}, .referenceChannel = 0,
     .kindBits = {4}, .kindBitsInHeader = 3, .widthCodeBits = {3},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50, .inSharedSmallOrder = true, .inSharedLargeOrder = true,
     .lossy = {{{24, {4}}, {20, {4}}, {16, {4}}}}},

    {.format = PixelFormat::R10X6, .compBits = {10}, .padded = true,
     .candidates = {kTryNeighbor}, .referenceChannel = 0,
     .kindBits = {4}, .kindBitsInHeader = 2, .widthCodeBits = {4},
     .errorColor = {0xFFC0},
     .inGpuOrder = false, .inSharedLargeOrder = true,
     .lossy = {{{32, {2}}, {24, {4}}, {20, {5}}}}},

    {.format = PixelFormat::R12X4, .compBits = {12}, .padded = true,
     .candidates = {kTryNeighbor}, .referenceChannel = 0,
     .kindBits = {4}, .kindBitsInHeader = 2, .widthCodeBits = {4},
     .errorColor = {0xFFF0},
     .inGpuOrder = false, .inSharedLargeOrder = true,
     .lossy = {{{36, {3}}, {32, {4}}, {24, {6}}}}},

    {.format = PixelFormat::R16, .compBits = {16},
     .candidates = {kTryNeighborGradient}, .referenceChannel = 0,
     .kindBits = {4}, .kindBitsInHeader = 2, .widthCodeBits = {4},
     .errorColor = {0xFFFF}, .gpuErrorColorIsZero = true,
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50, .inSharedSmallOrder = true, .inSharedLargeOrder = true,
     .lossy = {{{48, {4}}, {40, {8}}, {32, {8}}}}},

    {.format = PixelFormat::RG8, .compBits = {8, 8},
     .candidates = {kTryNeighborCross, kTryNeighbor},
     .kindBitsInHeader = 2, .widthCodeBits = {3, 3},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50, .inSharedSmallOrder = true,
     .lossy = {{{48, {2, 2}}, {32, {4, 4}}, {32, {4, 4}}}}},

    {.format = PixelFormat::RG10X12, .compBits = {10, 10}, .padded = true,
     .candidates = {kTryNeighborCross, kTryNeighbor},
     .widthCodeBits = {4, 4},
     .errorColor = {0x0000FFC0},
     .inGpuOrder = false, .inSharedSmallOrder = true,
     .lossy = {{{64, {2, 2}}, {48, {4, 4}}, {48, {4, 4}}}}},

    {.format = PixelFormat::RG12X8, .compBits = {12, 12}, .padded = true,
     .candidates = {kTryNeighborCross, kTryNeighbor},
     .widthCodeBits = {4, 4},
     .errorColor = {0x0000FFF0},
     .inGpuOrder = false, .inSharedSmallOrder = true,
     .lossy = {{{80, {2, 2}}, {64, {4, 4}}, {48, {6, 6}}}}},

    {.format = PixelFormat::B5G6R5, .compBits = {5, 6, 5},
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross},
     .widthCodeBits = {3, 3, 3},
     .errorColor = {0xF81F}},

    {.format = PixelFormat::ABGR4, .compBits = {4, 4, 4, 4},
     .candidates = {kTryNeighborCross, kTryNeighborCross, kTryNeighbor, kTryNeighborCross}, .referenceChannel = 2,
     .widthCodeBits = {3, 3, 3, 3},
     .errorColor = {0xFF0F}},

    {.format = PixelFormat::BGR5A1, .compBits = {5, 5, 5, 1},
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross, kTryNeighbor},
     .widthCodeBits = {3, 3, 3, 1}, .padBits = 2,
     .errorColor = {0xFC1F}},

    {.format = PixelFormat::A1BGR5, .compBits = {1, 5, 5, 5},
     .candidates = {kTryNeighbor, kTryNeighborCross, kTryNeighbor, kTryNeighborCross}, .referenceChannel = 2,
     .widthCodeBits = {3, 3, 3, 3},
     .errorColor = {0xFFC1}},

    {.format = PixelFormat::RG16, .compBits = {16, 16},
     .candidates = {kTryNeighborCross, kTryNeighbor},
     .widthCodeBits = {4, 4},
     .errorColor = {0x0000FFFF}, .gpuErrorColorIsZero = true,
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50, .inSharedSmallOrder = true,
     .lossy = {{{96, {4, 4}}, {80, {6, 6}}, {64, {8, 8}}}}},

    {.format = PixelFormat::RG11B10F, .compBits = {11, 11, 10},
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross},
     .widthCodeBits = {4, 4, 4}, .padBits = 5,
     .errorColor = {0xFFC007FF}},

    {.format = PixelFormat::RGB10A2, .compBits = {10, 10, 10, 2},
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross, kTryNeighbor},
     .kindBits = {5, 5, 5, 4}, .widthCodeBits = {4, 4, 4, 1},
     .errorColor = {0xFFF003FF},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50, .inSharedSmallOrder = true,
     .lossy = {{{112, {1, 1, 2, 0}}, {80, {4, 4, 4, 0}}, {64, {5, 5, 6, 0}}}}},

    {.format = PixelFormat::RGB9E5, .compBits = {9, 9, 9, 5},
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross, kTryNeighbor},
     .widthCodeBits = {4, 4, 4, 3}, .padBits = 1,
     .errorColor = {0xFFFC01FF}},

    {.format = PixelFormat::RGBA8, .compBits = {8, 8, 8, 8},
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross, kTryNeighborCross}, .referenceCanSwitch = true,
     .widthCodeBits = {3, 3, 3, 3},
     .errorColor = {0xFFFF00FF}, .gpuErrorColorIsZero = true,
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50, .inSharedSmallOrder = true,
     .lossy = {{{96, {2, 2, 2, 2}}, {80, {3, 3, 3, 3}}, {64, {4, 4, 4, 4}}}}},

    {.format = PixelFormat::R32, .compBits = {32},
     .candidates = {kTryNeighborGradient}, .referenceChannel = 0,
     .widthCodeBits = {5},
     .errorColor = {0xFFFFFFFF},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50,
     .lossy = {{{}, {}, {64, {16}}}}},

    {.format = PixelFormat::RG32, .compBits = {32, 32},
     .candidates = {kTryNeighborCross, kTryNeighbor},
     .widthCodeBits = {5, 5},
     .errorColor = {0xFFFFFFFF, 0},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50,
     .lossy = {{{}, {}, {128, {16, 16}}}}},

    {.format = PixelFormat::RGBA16, .compBits = {16, 16, 16, 16},
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross, kTryNeighborCross},
     .widthCodeBits = {4, 4, 4, 4},
     .errorColor = {0x0000FFFF, 0xFFFFFFFF},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50, .inSharedSmallOrder = true,
     .lossy = {{{192, {4, 4, 4, 4}}, {160, {6, 6, 6, 6}}, {128, {8, 8, 8, 8}}}}},

    // The error colour is no valid pixel of this layout: it has bits set in the padding.
    {.format = PixelFormat::BGRA10XR, .compBits = {10, 10, 10, 10}, .padded = true,
     .candidates = {kTryNeighborCross, kTryNeighbor, kTryNeighborCross, kTryNeighborCross},
     .widthCodeBits = {4, 4, 4, 4},
     .errorColor = {0xFFF003FF, 0x000000FF},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy75, .inSharedSmallOrder = true,
     .lossy = {{{128, {2, 2, 2, 2}}, {96, {4, 4, 4, 4}}, {96, {4, 4, 4, 4}}}}},

    {.format = PixelFormat::RGBA32, .compBits = {32, 32, 32, 32},
     .candidates = {kTryCross, 0, kTryCross, kTryCross},
     .widthCodeBits = {5, 5, 5, 5}, .lengthUnit = 2,
     .errorColor = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF},
     .gpuLossyFootprint = ZVKTextureFootprint::Lossy50,
     .lossy = {{{}, {}, {256, {16, 16, 16, 16}}}}},
}};
// clang-format on

constexpr const PixelFormatInfo& pixelFormatInfo(PixelFormat format) { return kPixelFormatInfo[toUnderlying(format)]; }

// pixelFormatInfo() uses the format's value as an index, so each row must stand at the place of
// its own format. A row added or moved out of order stops the build here.
static_assert(std::ranges::all_of(kPixelFormatInfo,
                                  [](const PixelFormatInfo& row) { return &pixelFormatInfo(row.format) == &row; }));

}  // namespace ZVK::OrvaneCompressionGen2
