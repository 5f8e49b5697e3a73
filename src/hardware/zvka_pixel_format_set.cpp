/*
 * Answers membership questions about pixel formats from bitmaps that are built at compile time.
 * Each table lists single formats and inclusive runs, `PixelFormatSet` turns them into one bit per
 * enumerator value, and the functions at the end test that bit or compare the value directly. Runs
 * depend on the numeric order of the enumerators, so a format joins a set by its value and not by
 * its name.
 */
#include "hardware/zvka_pixel_format_set.h"

namespace ZVK {
namespace {

using enum NVXPixelFormat;

// Each inner pair is a run that takes in every value between its ends. A format with value 130
// becomes bit 2 of word 2. The bitmap ends at value 703; a larger one in a table would index past
// the array, which the compiler rejects in a constant.
constexpr PixelFormatSet kASTC{
    {ASTC_4x2_sRGB, ASTC_12x12_sRGB}, {ASTC_4x2_Unorm, ASTC_12x12_Unorm}, {ASTC_4x2_Float, ASTC_12x12_Float}};
// The double braces matter: the inner pair makes one run, while a single pair would make a set of
// just the two named formats.
constexpr PixelFormatSet kPVRTC{{PVRTC2_RGB, PVRTC4_RGBA_sRGB}};
constexpr PixelFormatSet kBC{{BC1_RGBA, BC3_RGBA_sRGB}, {BC4_RUnorm, BC5_RGSnorm}, {BC6H_RGBFloat, BC7_RGBA_sRGB}};
// Single formats convert to runs of length one, so they can stand beside a real run.
constexpr PixelFormatSet kETC{EAC_R11Unorm, EAC_R11Snorm, EAC_RG11Unorm, EAC_RG11Snorm, {ETC2_RGBA8, ETC2_RGB8A1_sRGB}};
// The union is built from the four sets above, so a format added to one of them is covered here
// too. The sets must be declared first.
constexpr PixelFormatSet kBlockCompressed = kASTC | kPVRTC | kBC | kETC;

// Runs may span several plane layouts and bit depths; the ends alone show what is included.
constexpr PixelFormatSet kYUV{{YUY2_RGB, UYVY_RGB},
                              {YCbCr8_420_2Plane, YCbCr10_444_2PlanePacked},
                              {YCbCr8_420_2Plane_sRGB, YCbCr10_444_2PlanePacked_sRGB},
                              {RGB8_420_2Plane, RGB10_444_2PlanePacked},
                              YCbCrA8_444_1Plane,
                              {YCbCr8_422_1PlaneReversed, YCbCr12_444_2Plane_PQ},
                              {YCbCr12_420_2PlanePacked, YCbCr12_444_2PlanePacked_PQ},
                              {R10Packed, YCbCr12_444_2PlanePacked_XR},
                              {ReservedVideo607, ReservedVideo613},
                              {ReservedSubsampledVideo615, ReservedVideo620}};

// The runs go from 420 to 422 and stop before the 444 formats, whose chroma is at full resolution.
// This set is not derived from `kYUV`, so a new subsampled format has to be covered by both.
constexpr PixelFormatSet kChromaSubsampled{{YCbCr8_420_2Plane, YCbCr8_422_2Plane},
                                           {YCbCr10_420_2Plane, YCbCr10_422_2Plane},
                                           {YCbCr10_420_2PlanePacked, YCbCr10_422_2PlanePacked},
                                           {YCbCr8_420_2Plane_sRGB, YCbCr8_422_2Plane_sRGB},
                                           {YCbCr10_420_2Plane_sRGB, YCbCr10_422_2Plane_sRGB},
                                           {YCbCr10_420_2PlanePacked_sRGB, YCbCr10_422_2PlanePacked_sRGB},
                                           {RGB8_420_2Plane, RGB8_422_2Plane},
                                           {RGB10_420_2Plane, RGB10_422_2Plane},
                                           {RGB10_420_2PlanePacked, RGB10_422_2PlanePacked},
                                           YCbCr8_422_1PlaneReversed,
                                           {YCbCr10_420_2Plane_PQ, YCbCr10_422_2Plane_PQ},
                                           {YCbCr10_420_2PlanePacked_PQ, YCbCr10_422_2PlanePacked_PQ},
                                           {YCbCr12_420_2Plane, YCbCr12_422_2Plane},
                                           {YCbCr12_420_2Plane_PQ, YCbCr12_422_2Plane_PQ},
                                           {YCbCr12_420_2PlanePacked, YCbCr12_422_2PlanePacked},
                                           {YCbCr12_420_2PlanePacked_PQ, YCbCr12_422_2PlanePacked_PQ},
                                           {YCbCr10_420_2Plane_XR, YCbCr10_422_2Plane_XR},
                                           {YCbCr10_420_2PlanePacked_XR, YCbCr10_422_2PlanePacked_XR},
                                           {YCbCr12_420_2Plane_XR, YCbCr12_422_2Plane_XR},
                                           {YCbCr12_420_2PlanePacked_XR, YCbCr12_422_2PlanePacked_XR},
                                           {ReservedSubsampledVideo608, ReservedSubsampledVideo609},
                                           {ReservedSubsampledVideo611, ReservedSubsampledVideo612},
                                           {ReservedSubsampledVideo615, ReservedSubsampledVideo616},
                                           {ReservedSubsampledVideo618, ReservedSubsampledVideo619}};

constexpr PixelFormatSet kLinearPlanes{{BGR10_XR_A8_2Plane, BGR10_XR_A8_2Plane_sRGB},
                                       {ReservedLinearPlanes624, ReservedLinearPlanes627},
                                       ReservedLinearPlanes650};
// Four single formats and not two runs: values that lie between them are left out.
constexpr PixelFormatSet kConvertedRGB{RGB10A2Unorm_sRGB, RGB10A2Unorm_PQ, BGR10A2Unorm_sRGB, BGR10A2Unorm_PQ};

}  // namespace

bool isASTCFormat(NVXPixelFormat format) { return kASTC.contains(format); }
bool isPVRTCFormat(NVXPixelFormat format) { return kPVRTC.contains(format); }
// A plain range test, inclusive at both ends, which holds only while the packed 16-bit formats are
// numbered together. The pixel back end's state uses it to ignore `packedFormat` for other
// formats.
bool isPacked16Format(NVXPixelFormat format) { return format >= RGB565Unorm && format <= BGRA4Unorm; }
// Tests the union, so one lookup covers all four compressed families.
bool isTwiddledOnlyFormat(NVXPixelFormat format) { return kBlockCompressed.contains(format); }
// Values beyond the bitmap count as absent, so a format unknown to the tables gives false here and
// in the other set lookups.
bool isYUVTexture(NVXPixelFormat format) { return kYUV.contains(format); }
bool isChromaSubsampledFormat(NVXPixelFormat format) { return kChromaSubsampled.contains(format); }
bool isLinearPlanesFormat(NVXPixelFormat format) { return kLinearPlanes.contains(format); }
bool isConvertedRGBFormat(NVXPixelFormat format) { return kConvertedRGB.contains(format); }
bool isStencilViewFormat(NVXPixelFormat format) { return format == StencilOfDepth32 || format == StencilOfDepth24; }

}  // namespace ZVK
