// What the format table and the texture core tell the texture codec.
#pragma once

#include <cstdint>

namespace ZVK {

// How the bits of a format's channels are read as numbers.
enum class eZVKTextureFormatComponentType : uint32_t {
    UnsignedNormalized = 0,
    SignedNormalized = 1,
    UnsignedInteger = 2,
    SignedInteger = 3,
    Float = 4,
    ExtendedRange = 5,
    BrainFloat = 6,
};

// How much memory a compressed texture takes. The shares are nominal: each pixel layout has sizes of its own.
enum class ZVKTextureFootprint : uint8_t {
    Lossless = 0,
    Lossy75 = 1,
    Lossy62 = 2,
    Lossy50 = 3,
};

}  // namespace ZVK
