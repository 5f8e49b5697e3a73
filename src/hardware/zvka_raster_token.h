// The viewport part of the primitive-processing state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/zvks_bits.h"

namespace ZVK {

template <class Number>
struct ViewportImpl {
    Number originX, originY, width, height, znear, zfar;
};

namespace PPPEncoderGen5 {

struct ViewportRecord {
    float xOffset, xScale, yOffset, yScale, zOffset, zScale;
    friend bool operator==(const ViewportRecord&, const ViewportRecord&) = default;
};
static_assert(sizeof(ViewportRecord) == 24);

// Its owner fills the viewport words, and the bits of the header and the flags that are not named here.
struct RasterToken {
    static constexpr size_t kMaxViewports = 16;
    static constexpr BitField<12, 4> kLastViewport{};  // in the header
    static constexpr BitField<0> kViewportsOverlap{};  // in the flags

    uint32_t header = 0;
    std::array<uint64_t, kMaxViewports> viewportWords{};
    uint32_t flags = 0;
    std::array<ViewportRecord, kMaxViewports> viewportRecords{};

    // Keeps the first `kMaxViewports`, and returns whether any two of them overlap.
    bool setViewports(std::span<const ViewportImpl<double>>);

    size_t viewportCount() const { return kLastViewport.get(header) + 1; }
    size_t emittedSize() const {
        return sizeof header + sizeof flags + viewportCount() * (sizeof(uint64_t) + sizeof(ViewportRecord));
    }

    // Writes `emittedSize()` bytes: the fields in their order, packed, without the viewports that are not in use.
    void emit(void* destination) const;
};

}  // namespace PPPEncoderGen5
}  // namespace ZVK
