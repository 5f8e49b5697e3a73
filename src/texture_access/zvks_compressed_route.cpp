/*
 * Decides whether the CPU can reach a compressed format and, if so, describes how: pixel layout,
 * sample count, subblock order, memory order and coding. routesOf maps the format to a layout and
 * a set of families. The compression settings, the memory order and, for shared surfaces, the tile
 * width then select one family, and a route exists only if its bit is in the set. Interchange
 * order in 2D goes through sharedSurfaceRoute, everything else through gpuOrderRoute. The
 * functions keep no state, and an empty optional is the only sign of refusal.
 */
#include "texture_access/zvks_compressed_route.h"

namespace ZVK {
namespace {

using enum NVXPixelFormat;
using Layout = OrvaneCompressionGen2::PixelFormat;
using MemoryOrder = ZVKHardwareTextureMemoryOrder;
using OrvaneCompressionGen2::SubblockOrder;

// A shared surface whose compressed tiles have this width is coded in large macroblocks.
constexpr uint8_t kLargeTileWidth = 32;

// The families of routes, as bits of a set.
constexpr unsigned kNoFamily = 0;
constexpr unsigned kLossless = 1 << 0;  // twiddled or tiled, coded or raw
constexpr unsigned kLossy50 = 1 << 1;   // tiled only
constexpr unsigned kLossy75 = 1 << 2;   // tiled only
// The two shared families belong to interchange order and differ in macroblock size. Unlike the
// bits above they do not restrict the coding: sharedSurfaceRoute accepts any configuration,
// Lossy62 included.
constexpr unsigned kSharedSmall = 1 << 3;
constexpr unsigned kSharedLarge = 1 << 4;

struct FormatRoutes {
    Layout layout;
    unsigned families;
};

// The gaps are the hardware's: formats of one layout do not all have the same families.
FormatRoutes routesOf(NVXPixelFormat format) {
    // clang-format off
    switch (format) {
        case A8Unorm: case R8Unorm: case R8Unorm_sRGB: case R8Uint:
            return {Layout::R8, kLossless | kLossy50 | kSharedSmall | kSharedLarge};
        // Without kSharedSmall, a shared R8Snorm surface has a route when its compressed tile
        // width is 32 and none at any other width.
        case R8Snorm: case R8Sint:
            return {Layout::R8, kLossless | kLossy50 | kSharedLarge};
        case Stencil8: case StencilOfDepth32: case StencilOfDepth24:
            return {Layout::R8, kLossless};
        // With no kLossless bit, a tiled or twiddled texture of these formats has no route,
        // whatever its settings.
        case R10X6Unorm: case R10X6Unorm_sRGB: case R10X6Unorm_PQ: case ReservedR10X6_642: case ReservedR10X6_643:
            return {Layout::R10X6, kSharedLarge};
        case R12X4Unorm: case R12X4Unorm_PQ: case ReservedR12X4_646: case ReservedR12X4_647:
            return {Layout::R12X4, kSharedLarge};
        case R16Unorm: case R16Snorm: case R16Uint: case R16Sint: case R16Float:
            return {Layout::R16, kLossless | kLossy50 | kSharedSmall | kSharedLarge};
        case R16BFloat: case Depth16Unorm:
            return {Layout::R16, kLossless};
        case RG8Unorm: case RG8Unorm_sRGB: case RG8Snorm: case RG8Uint: case RG8Sint:
            return {Layout::RG8, kLossless | kLossy50 | kSharedSmall};
        case RG10X12Unorm: case RG10X12Unorm_sRGB: case ReservedRG10X12_644:
            return {Layout::RG10X12, kSharedSmall};
        case RG12X8Unorm: case ReservedRG12X8_648:
            return {Layout::RG12X8, kSharedSmall};
        case RGB565Unorm:
            return {Layout::B5G6R5, kLossless};
        case RGBA4Unorm: case BGRA4Unorm:
            return {Layout::ABGR4, kLossless};
        case A1RGB5Unorm:
            return {Layout::BGR5A1, kLossless};
        case RGB5A1Unorm:
            return {Layout::A1BGR5, kLossless};
        case RG16Unorm: case RG16Snorm: case RG16Uint: case RG16Sint: case RG16Float:
            return {Layout::RG16, kLossless | kLossy50 | kSharedSmall};
        case RG16BFloat:
            return {Layout::RG16, kLossless};
        case RG11B10Float:
            return {Layout::RG11B10F, kLossless};
        case RGB10A2Unorm: case RGB10A2Uint: case BGR10A2Unorm: case BGR10_XR: case BGR10_XR_sRGB:
            return {Layout::RGB10A2, kLossless | kLossy50 | kSharedSmall};
        // Same layout as the group above but without kLossy50: in tiled order with Lossy50,
        // RGB10A2Unorm can have a route and RGB10A2Unorm_sRGB cannot.
        case RGB10A2Unorm_sRGB: case RGB10A2Unorm_PQ: case BGR10A2Unorm_sRGB: case BGR10A2Unorm_PQ:
            return {Layout::RGB10A2, kLossless | kSharedSmall};
        case RGB9E5Float:
            return {Layout::RGB9E5, kLossless};
        case RGBA8Unorm: case RGBA8Unorm_sRGB: case RGBA8Snorm: case RGBA8Uint: case RGBA8Sint:
        case BGRA8Unorm: case BGRA8Unorm_sRGB:
            return {Layout::RGBA8, kLossless | kLossy50 | kSharedSmall};
        case ARGB8Unorm: case ARGB8Unorm_sRGB:
        case RGBX8Unorm: case RGBX8Unorm_sRGB: case RGBX8Snorm: case RGBX8Uint: case RGBX8Sint:
            return {Layout::RGBA8, kLossless | kLossy50};
        case R32Uint: case R32Sint: case R32Float:
            return {Layout::R32, kLossless | kLossy50};
        case Depth32Float:
            return {Layout::R32, kLossless};
        case RG32Uint: case RG32Sint: case RG32Float:
            return {Layout::RG32, kLossless | kLossy50};
        case RGBA16Unorm: case RGBA16Snorm: case RGBA16Uint: case RGBA16Sint: case RGBA16Float:
            return {Layout::RGBA16, kLossless | kLossy50 | kSharedSmall};
        case RGBX16Uint: case RGBX16Sint: case RGBX16Float:
            return {Layout::RGBA16, kLossless | kLossy50};
        case RGBA16BFloat: case ReservedRGBA16:
            return {Layout::RGBA16, kLossless};
        case BGRA10_XR: case BGRA10_XR_sRGB: case ReservedBGRA10XR637: case ReservedBGRA10XR638:
        case ReservedBGRA10XR639: case ReservedBGRA10XR640: case ReservedBGRA10XR641:
            // The only entry with kLossy75, and it lacks kLossy50, so the one lossy coding it
            // takes in tiled order is Lossy75.
            return {Layout::BGRA10XR, kLossless | kLossy75 | kSharedSmall};
        case RGBA32Uint: case RGBA32Sint: case RGBA32Float: case RGBX32Uint: case RGBX32Sint: case RGBX32Float:
            return {Layout::RGBA32, kLossless | kLossy50};
        default:
            // The layout is not read when the set is empty, because both route functions test the
            // families first. A format that is not listed above ends here and is refused.
            return {Layout::R8, kNoFamily};
    }
    // clang-format on
}

CompressedRoute withCoding(CompressedRoute route, CompressionCodecConfig config) {
    route.storeRaw = config == CompressionCodecConfig::StoreRaw;
    // StoreRaw has no footprint of its own, so a raw route carries Lossless. For the rest, the
    // cast needs both enumerations to give the same coding the same number.
    route.footprint = route.storeRaw ? ZVKTextureFootprint::Lossless : static_cast<ZVKTextureFootprint>(config);
    return route;
}

// The sample count plays no part here.
std::optional<CompressedRoute> sharedSurfaceRoute(FormatRoutes routes, const CompressedFormat& format) {
    // Any width other than 32 counts as small, 0 included.
    const bool large = format.compressedTileWidth == kLargeTileWidth;
    if (!(routes.families & (large ? kSharedLarge : kSharedSmall))) return std::nullopt;
    return withCoding({.layout = routes.layout,
                       .samples = 1,
                       .subblockOrder = large ? SubblockOrder::SharedLarge : SubblockOrder::SharedSmall,
                       .memoryOrder = MemoryOrder::Interchange},
                      getCompressionCodecConfig(format.settings));
}

// Gives the one family that a configuration requires. Lossy50 asks for kLossy50 in a tiled texture
// but yields kNoFamily in a twiddled one. As kNoFamily is 0, the caller's bit test then fails for
// every format.
unsigned gpuOrderFamily(CompressionCodecConfig config, bool twiddled) {
    switch (config) {
        case CompressionCodecConfig::Lossless:
        case CompressionCodecConfig::StoreRaw: return kLossless;
        case CompressionCodecConfig::Lossy75: return twiddled ? kNoFamily : kLossy75;
        case CompressionCodecConfig::Lossy50: return twiddled ? kNoFamily : kLossy50;
        // Lossy62 has no family, so it can have a route only in interchange order. With no default
        // label, compilers that check switches over enumerations can warn when a new configuration
        // is not handled here.
        case CompressionCodecConfig::Lossy62: break;
    }
    return kNoFamily;
}

std::optional<CompressedRoute> gpuOrderRoute(FormatRoutes routes, const CompressedFormat& format, uint32_t samples) {
    // Any other count, such as 0 or 8, has no route in any format.
    if (samples != 1 && samples != 2 && samples != 4) return std::nullopt;
    const CompressionCodecConfig config = getCompressionCodecConfig(format.settings);
    const bool twiddled = format.memoryOrder == MemoryOrder::Twiddled;
    if (!(routes.families & gpuOrderFamily(config, twiddled))) return std::nullopt;
    return withCoding({.layout = routes.layout,
                       .samples = samples,
                       .subblockOrder = SubblockOrder::Gpu,
                       .memoryOrder = twiddled ? MemoryOrder::Twiddled : MemoryOrder::Tiled},
                      config);
}

}  // namespace

CompressionCodecConfig getCompressionCodecConfig(ZVKTextureCompressionSettings settings) {
    switch (settings.footprint) {
        case ZVKTextureFootprint::Lossless:
            // The flag matters only for the Lossless footprint: with it the texture is coded,
            // without it the break leads to StoreRaw. A lossy footprint selects its coding whether
            // or not the flag is set.
            if (settings.has(ZVKTextureCompressionSettings::kLosslessCoding)) return CompressionCodecConfig::Lossless;
            break;
        case ZVKTextureFootprint::Lossy75: return CompressionCodecConfig::Lossy75;
        case ZVKTextureFootprint::Lossy62: return CompressionCodecConfig::Lossy62;
        case ZVKTextureFootprint::Lossy50: return CompressionCodecConfig::Lossy50;
    }
    return CompressionCodecConfig::StoreRaw;
}

std::optional<CompressedRoute> findCompressedRoute2D(const CompressedFormat& format) {
    // The CPU reaches only the depth plane of the two-plane formats.
    const bool depthAndStencil = format.pixelFormat == Depth24Stencil8 || format.pixelFormat == Depth32Stencil8;
    // routesOf lists neither two-plane format, so without this substitution both would be refused.
    // Depth24Stencil8 also becomes Depth32Float here and gets the R32 layout, with kLossless as
    // its only family.
    const FormatRoutes routes = routesOf(depthAndStencil ? Depth32Float : format.pixelFormat);
    return format.memoryOrder == MemoryOrder::Interchange ? sharedSurfaceRoute(routes, format)
                                                          : gpuOrderRoute(routes, format, format.sampleCount);
}

std::optional<CompressedRoute> findCompressedRoute3D(const CompressedFormat& format) {
    // Passes one sample whatever the format's own count says. There is no depth plane substitution
    // here, so the two-plane formats have no 3D route.
    return gpuOrderRoute(routesOf(format.pixelFormat), format, 1);
}

}  // namespace ZVK
