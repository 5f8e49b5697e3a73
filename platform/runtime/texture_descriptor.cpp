/*
 * Checks a texture descriptor against a table of limits that its type selects. The type is tested
 * first because its raw value is the table index; size, mip and sample counts, and swizzle follow,
 * and one failure refuses the descriptor.
 */
#include <nuvra/texture.h>

#include <algorithm>
#include <bit>

namespace {

constexpr uint64_t kMaxSide = 16384;
constexpr uint64_t kMax3DSide = 2048;
constexpr uint64_t kMaxSlices = 2048;
constexpr uint64_t kMaxBufferWidth = uint64_t{1} << 28;
constexpr uint64_t kMaxSamples = 8;

// The defaults describe a single mipmapped two-dimensional texture, so a row of the table names
// only what differs. The rows must keep the order of the enum.
struct TypeLimits {
    uint64_t width = kMaxSide, height = kMaxSide, depth = 1;
    // Square arrays spend six slices on each element, so their limit is 2048 / 6, or 341.
    uint64_t arrayLength = 1;
    bool mipmapped = true;
    bool multisampled = false;
    bool square = false;
};

// By `NVXTextureType`.
constexpr TypeLimits kTypeLimits[] = {
    {.height = 1, .mipmapped = false},
    {.height = 1, .arrayLength = kMaxSlices, .mipmapped = false},
    {},
    {.arrayLength = kMaxSlices},
    {.mipmapped = false, .multisampled = true},
    {.square = true},
    {.arrayLength = kMaxSlices / 6, .square = true},
    {.width = kMax3DSide, .height = kMax3DSide, .depth = kMax3DSide},
    {.arrayLength = kMaxSlices, .mipmapped = false, .multisampled = true},
    {.width = kMaxBufferWidth, .height = 1, .mipmapped = false},
};

// Zero is refused as well, so no dimension or count may be left empty.
constexpr bool isFromOneTo(uint64_t value, uint64_t limit) { return value >= 1 && value <= limit; }

bool hasValidSize(const NVXTextureDescriptor& texture, const TypeLimits& limits) {
    return isFromOneTo(texture.width, limits.width) && isFromOneTo(texture.height, limits.height) &&
           isFromOneTo(texture.depth, limits.depth) && isFromOneTo(texture.arrayLength, limits.arrayLength) &&
           (!limits.square || texture.width == texture.height);
}

bool hasValidCounts(const NVXTextureDescriptor& texture, const TypeLimits& limits) {
    // A full chain halves the longest side down to 1: 1000 x 600 has `bit_width(1000)`, or 10
    // levels. Array length plays no part.
    const uint64_t fullChain = std::bit_width(std::max({texture.width, texture.height, texture.depth}));
    return isFromOneTo(texture.mipmapLevelCount, limits.mipmapped ? fullChain : 1) &&
           isFromOneTo(texture.sampleCount, limits.multisampled ? kMaxSamples : 1) &&
           (texture.sampleCount > 1) == limits.multisampled;
}

bool hasValidSwizzle(const NVXTextureSwizzleChannels& swizzle) {
    // Comparing the largest of the four channels is enough to catch one that is out of range.
    return std::max({swizzle.red, swizzle.green, swizzle.blue, swizzle.alpha}) <= NVXTextureSwizzle::Alpha;
}

}  // namespace

// Every family member has the same limits. Which formats exist, and with how many samples, is the driver's to say.
bool NVXTextureDescriptor::validateWithDevice(const NVXDevice*) const {
    if (rawValue(textureType) >= std::size(kTypeLimits)) return false;
    const TypeLimits& limits = kTypeLimits[rawValue(textureType)];
    return pixelFormat != NVXPixelFormat::Invalid && storageMode() <= NVXStorageMode::Memoryless &&
           hasValidSize(*this, limits) && hasValidCounts(*this, limits) && hasValidSwizzle(swizzle);
}
