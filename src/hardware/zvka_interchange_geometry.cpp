/*
 * Gives the size of a compressed tile and of its subblocks, by footprint, for one plane of a
 * format. `findGeometry` looks the format up in a constant table of families and otherwise derives
 * the sizes from the bytes of an element. `getPlaneInfo` then multiplies the subblock sizes up to
 * whole tiles.
 */
#include "hardware/zvka_interchange_geometry.h"

#include <array>
#include <cstddef>

#include "hardware/zvka_pixel_format_set.h"

namespace ZVK::InterchangeTiledMemory {
namespace {

using enum NVXPixelFormat;

// A subblock has 8 * 4 = 32 pixels, so its raw bytes divided by 4 are the bits of one pixel: 40
// bytes mean 10 bits.
constexpr uint32_t kSubblockWidth = 8;
constexpr uint32_t kSubblockHeight = 4;

// A square tile, and the bytes of one of its subblocks by footprint.
struct Geometry {
    // A side of 32 holds 4 * 8 = 32 subblocks, a side of 16 only 2 * 4 = 8.
    uint8_t tileSide;
    std::array<uint32_t, 4> subblockBytes;
};

constexpr Geometry kLuma8{32, {32, 24, 20, 16}};
constexpr Geometry kLuma10{32, {64, 32, 24, 20}};
// The packed variants differ from the plain ones in the raw size alone, here 10 bits a pixel
// instead of 16; the compressed sizes are the same.
constexpr Geometry kLuma10Packed{32, {40, 32, 24, 20}};
constexpr Geometry kLuma12{32, {64, 36, 32, 24}};
constexpr Geometry kLuma12Packed{32, {48, 36, 32, 24}};
constexpr Geometry kLuma16{32, {64, 48, 40, 32}};
constexpr Geometry kChroma8{16, {64, 48, 48, 32}};
constexpr Geometry kChroma10{16, {128, 64, 48, 48}};
constexpr Geometry kChroma10Packed{16, {80, 64, 48, 48}};
constexpr Geometry kChroma12{16, {128, 80, 64, 48}};
constexpr Geometry kChroma12Packed{16, {96, 80, 64, 48}};
// Like `kChroma10Packed`, but without the last footprint.
constexpr Geometry kRG10Packed{16, {80, 64, 48, 0}};
constexpr Geometry kRGB10{16, {128, 112, 80, 64}};
// The middle footprints save nothing over the raw 32 bytes; only the last one halves them.
constexpr Geometry kAlpha8{16, {32, 32, 32, 16}};
constexpr Geometry kRGBA10{16, {256, 128, 96, 0}};
constexpr Geometry kRGBA10Packed{16, {160, 128, 96, 0}};

struct Family {
    PixelFormatSet formats;
    Geometry firstPlane;
    // The default copies `firstPlane`, which must stay declared before it. A family that names one
    // geometry thus uses it for every plane.
    Geometry laterPlanes = firstPlane;
};

// The search stops at the first family that contains the format, so a format listed twice would
// take the earlier sizes.
constexpr Family kFamilies[] = {
    {{{R8Unorm, R8Sint}}, kLuma8},
    {{R16Unorm, {R16Snorm, R16Float}}, kLuma16},
    {{{R10X6Unorm, R10X6Unorm_sRGB}, R10X6Unorm_PQ, ReservedNarrowPlane621, ReservedR10X6_642}, kLuma10},
    {{R10Packed, ReservedR10X6_643}, kLuma10Packed},
    {{{R12X4Unorm, R12X4Unorm_PQ}, ReservedNarrowPlane622, ReservedR12X4_646}, kLuma12},
    {{ReservedR12X4_647}, kLuma12Packed},
    // Sized at the last footprint too: it is open to these formats, and the codec fills 48 bytes a subblock there.
    {{{RG10X12Unorm, RG10X12Unorm_sRGB}, ReservedRG10X12_644}, kChroma10},
    {{RG10Packed, ReservedInterchange645}, kRG10Packed},
    {{RG12X8Unorm, ReservedRG12X8_648}, kChroma12},
    {{ReservedInterchange649}, kChroma12Packed},
    {{{RGB10A2Unorm, RGB10A2Uint},
      BGR10A2Unorm,
      YCbCr10_444_1Plane,
      YCbCr10_444_1Plane_sRGB,
      {BGR10_XR, BGR10_XR_sRGB},
      YCbCr10_444_1Plane_PQ,
      {RGB10A2Unorm_sRGB, RGB10A2Unorm_PQ},
      YCbCr10_444_1Plane_XR,
      ReservedVideo607,
      ReservedWideGamut623,
      {BGR10A2Unorm_sRGB, BGR10A2Unorm_PQ}},
     kRGB10},
    {{{BGR10_XR_A8_2Plane, BGR10_XR_A8_2Plane_sRGB},
      {ReservedLinearPlanes624, ReservedLinearPlanes627},
      ReservedLinearPlanes650},
     kRGB10,
     kAlpha8},
    {{{BGRA10_XR, BGRA10_XR_sRGB}, {ReservedBGRA10XR637, ReservedBGRA10XR641}}, kRGBA10},
    {{{ReservedInterchange630, ReservedInterchange636}}, kRGBA10Packed},
    {{YCbCr8_420_2Plane,
      {YCbCr8_422_2Plane, YCbCr8_444_2Plane},
      YCbCr8_420_2Plane_sRGB,
      {YCbCr8_422_2Plane_sRGB, YCbCr8_444_2Plane_sRGB},
      {RGB8_420_2Plane, RGB8_444_2Plane}},
     kLuma8,
     kChroma8},
    {{{YCbCr10_420_2Plane, YCbCr10_444_2Plane},
      {YCbCr10_420_2Plane_sRGB, YCbCr10_444_2Plane_sRGB},
      {RGB10_420_2Plane, RGB10_444_2Plane},
      {YCbCr10_420_2Plane_PQ, YCbCr10_444_2Plane_PQ},
      {YCbCr10_420_2Plane_XR, YCbCr10_444_2Plane_XR},
      {ReservedSubsampledVideo608, ReservedVideo610}},
     kLuma10,
     kChroma10},
    {{{YCbCr10_420_2PlanePacked, YCbCr10_444_2PlanePacked},
      {YCbCr10_420_2PlanePacked_sRGB, YCbCr10_444_2PlanePacked_sRGB},
      {RGB10_420_2PlanePacked, RGB10_444_2PlanePacked},
      {YCbCr10_420_2PlanePacked_PQ, YCbCr10_444_2PlanePacked_PQ},
      {YCbCr10_420_2PlanePacked_XR, YCbCr10_444_2PlanePacked_XR},
      {ReservedSubsampledVideo611, ReservedVideo613}},
     kLuma10Packed,
     kChroma10Packed},
    {{{YCbCr12_420_2Plane, YCbCr12_444_2Plane_PQ},
      {YCbCr12_420_2Plane_XR, YCbCr12_444_2Plane_XR},
      {ReservedSubsampledVideo615, ReservedVideo617}},
     kLuma12,
     kChroma12},
    {{{YCbCr12_420_2PlanePacked, YCbCr12_444_2PlanePacked_PQ},
      {YCbCr12_420_2PlanePacked_XR, YCbCr12_444_2PlanePacked_XR},
      {ReservedSubsampledVideo618, ReservedVideo620}},
     kLuma12Packed,
     kChroma12Packed},
};

Geometry findGeometry(uint32_t plane, NVXPixelFormat format, uint32_t bytesPerElement) {
    for (const Family& family : kFamilies) {
        if (family.formats.contains(format)) return plane == 0 ? family.firstPlane : family.laterPlanes;
    }
    // Only a format outside the table uses `bytesPerElement`. With 4 bytes the sizes are 128, 96,
    // 80 and 64; the raw size is a multiple of 32, so the divisions leave no remainder.
    const uint32_t raw = kSubblockWidth * kSubblockHeight * bytesPerElement;
    return {16, {raw, raw * 3 / 4, raw * 5 / 8, raw / 2}};
}

}  // namespace

PlaneInfo getPlaneInfo(uint32_t plane, NVXPixelFormat format, uint32_t bytesPerElement) {
    const auto [side, subblockBytes] = findGeometry(plane, format, bytesPerElement);
    const uint32_t subblocksPerTile = side / kSubblockWidth * (side / kSubblockHeight);

    // The raw bytes of one row of a subblock must fit in 8 bits: 256 / 4 = 64 does, and the
    // fallback does for elements of up to 31 bytes.
    PlaneInfo info{{side, side, static_cast<uint8_t>(subblockBytes[0] / kSubblockHeight)}, {}, {}};
    for (size_t footprint = 0; footprint < subblockBytes.size(); ++footprint) {
        info.subblockBytes[footprint] = subblockBytes[footprint];
        // For `kChroma8` this gives 512, 384, 384 and 256 bytes. A footprint of 0 stays 0, so the
        // mark for a missing one survives.
        info.tileBytes[footprint] = subblockBytes[footprint] * subblocksPerTile;
    }
    return info;
}

}  // namespace ZVK::InterchangeTiledMemory
