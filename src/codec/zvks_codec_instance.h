// The parameters of a codec instance, and the entry points that serve all instances of a layout.
#pragma once

#include "codec/zvks_pixel_layouts.h"
#include "codec/zvks_subblock_geometry.h"

namespace ZVK::OrvaneCompressionGen2 {

struct CodecInstance {
    PixelFormat format;
    unsigned samples;
    bool storeRaw;
    SubblockOrder order;
    ZVKTextureFootprint footprint;

    constexpr bool operator==(const CodecInstance&) const = default;

    constexpr const PixelFormatInfo& info() const { return pixelFormatInfo(format); }
    constexpr const SubblockOrderInfo& orderInfo() const { return subblockOrderInfo(order, samples); }
    constexpr bool isLossy() const { return footprint != ZVKTextureFootprint::Lossless; }

    constexpr bool exists() const {
        if (storeRaw && isLossy()) return false;
        switch (order) {
            case SubblockOrder::Gpu: return info().inGpuOrder && (!isLossy() || footprint == info().gpuLossyFootprint);
            case SubblockOrder::SharedSmall: return info().inSharedSmallOrder && samples == 1;
            case SubblockOrder::SharedLarge: return info().inSharedLargeOrder && samples == 1;
        }
        return false;
    }

    // A lossless slot has room for whole containers, although the encoders leave out their padding.
    constexpr unsigned slotBytes() const {
        return orderInfo().count() * (isLossy() ? info().lossyFormat(footprint).bytes : info().containerBytes());
    }
};

// The codec is compiled for the instructions that every processor has and, on x86, once more for later ones. Both
// give the same bytes.
enum class InstructionSet : bool { Baseline, Extended };

InstructionSet bestInstructionSet();

// A macroblock's pixels in linear memory.
template <class Byte>
struct PixelRows {
    Byte* origin;
    size_t bytesPerRow;
};

// A macroblock's parts of the data and metadata planes.
template <class Byte>
struct CodedMacroblock {
    Byte* slot;
    Byte* headers;
};

template <PixelFormat kFormat>
struct Compressor {
    static void compressMacroblock(InstructionSet, const CodecInstance&, PixelRows<const uint8_t>, Extent validPixels,
                                   CodedMacroblock<uint8_t>, eZVKTextureFormatComponentType);
    static void decompressMacroblock(InstructionSet, const CodecInstance&, CodedMacroblock<const uint8_t>,
                                     PixelRows<uint8_t>, eZVKTextureFormatComponentType);
};

}  // namespace ZVK::OrvaneCompressionGen2
