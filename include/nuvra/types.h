// Sizes, ranges and the enumerations that several topics share.
#pragma once

#include <cstdint>
#include <type_traits>

// The number behind an enumerator.
template <class Enum>
requires std::is_enum_v<Enum>
constexpr std::underlying_type_t<Enum> rawValue(Enum value) { return static_cast<std::underlying_type_t<Enum>>(value); }

// Gives a scoped enumeration of flags its bit operators and `hasAny`.
#define NVX_FLAGS(Enum)                                                                               \
    constexpr Enum operator|(Enum a, Enum b) { return static_cast<Enum>(rawValue(a) | rawValue(b)); } \
    constexpr Enum operator&(Enum a, Enum b) { return static_cast<Enum>(rawValue(a) & rawValue(b)); } \
    constexpr Enum operator~(Enum a) { return static_cast<Enum>(~rawValue(a)); }                      \
    constexpr Enum& operator|=(Enum& a, Enum b) { return a = a | b; }                                 \
    constexpr Enum& operator&=(Enum& a, Enum b) { return a = a & b; }                                 \
    constexpr bool hasAny(Enum flags, Enum wanted) { return rawValue(flags & wanted) != 0; }          \
    static_assert(std::is_enum_v<Enum>)

using NVXGPUAddress = uint64_t;

// What an argument buffer or argument table holds to name a texture, sampler, pipeline or the like.
using NVXResourceID = uint64_t;

struct NVXOrigin {
    uint64_t x = 0, y = 0, z = 0;
    bool operator==(const NVXOrigin&) const = default;
};

struct NVXSize {
    uint64_t width = 0, height = 0, depth = 0;
    bool operator==(const NVXSize&) const = default;
};

struct NVXRegion {
    NVXOrigin origin;
    NVXSize size;
    bool operator==(const NVXRegion&) const = default;
};

constexpr NVXRegion NVXRegionMake2D(uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    return {{x, y, 0}, {width, height, 1}};
}

struct NVXRange {
    uint64_t location = 0, length = 0;
    constexpr uint64_t end() const { return location + length; }
    bool operator==(const NVXRange&) const = default;
};

struct NVX4BufferRange {
    NVXGPUAddress bufferAddress = 0;
    uint64_t length = 0;
};

struct NVXSizeAndAlign {
    uint64_t size = 0, align = 0;
    bool operator==(const NVXSizeAndAlign&) const = default;
};

// A position inside a pixel, each coordinate in [0, 1).
struct NVXSamplePosition {
    float x = 0, y = 0;
    bool operator==(const NVXSamplePosition&) const = default;
};

struct NVXClearColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const NVXClearColor&) const = default;
};

enum class NVXCompareFunction : uint64_t { Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };

enum class NVXIndexType : uint64_t { UInt16, UInt32 };

enum class NVXWinding : uint64_t { Clockwise, CounterClockwise };

enum class NVXDispatchType : uint64_t { Serial, Concurrent };

enum class NVXSparsePageSize : uint64_t { None = 0, Size16 = 101, Size64 = 102, Size256 = 103 };

// Any code but those of the two larger sizes means 16 KiB.
constexpr uint32_t sparsePageBytes(NVXSparsePageSize code) {
    switch (code) {
        case NVXSparsePageSize::Size256: return 256 * 1024;
        case NVXSparsePageSize::Size64: return 64 * 1024;
        default: return 16 * 1024;
    }
}

inline constexpr unsigned kNVXMaxColorAttachments = 8;
