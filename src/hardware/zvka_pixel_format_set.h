// Classes of pixel formats that the format table does not record.
#pragma once

#include <nuvra/pixel_format.h>

#include <cstdint>
#include <initializer_list>

namespace ZVK {

// A constant set of pixel formats, written as single formats and inclusive runs.
class PixelFormatSet {
public:
    struct Run {
        constexpr Run(NVXPixelFormat only) : first(only), last(only) {}
        constexpr Run(NVXPixelFormat from, NVXPixelFormat to) : first(from), last(to) {}
        NVXPixelFormat first, last;
    };

    constexpr PixelFormatSet(std::initializer_list<Run> runs) {
        for (const Run& run : runs) {
            for (auto value = uint64_t(run.first); value <= uint64_t(run.last); ++value) {
                _words[value / 64] |= uint64_t{1} << value % 64;
            }
        }
    }

    constexpr bool contains(NVXPixelFormat format) const {
        const auto value = uint64_t(format);
        return value / 64 < kWordCount && (_words[value / 64] >> value % 64 & 1);
    }

    constexpr PixelFormatSet operator|(PixelFormatSet other) const {
        for (unsigned i = 0; i < kWordCount; ++i) other._words[i] |= _words[i];
        return other;
    }

private:
    static constexpr unsigned kWordCount = 11;
    uint64_t _words[kWordCount] = {};
};

bool isASTCFormat(NVXPixelFormat);
bool isPVRTCFormat(NVXPixelFormat);
bool isPacked16Format(NVXPixelFormat);

// The block-compressed formats, which are never linear.
bool isTwiddledOnlyFormat(NVXPixelFormat);

bool isYUVTexture(NVXPixelFormat);

// The YUV formats whose chroma has less resolution than their luma.
bool isChromaSubsampledFormat(NVXPixelFormat);

// The two-plane formats that the driver lays out itself, linearly. All other colour planes need a shared surface.
bool isLinearPlanesFormat(NVXPixelFormat);

// The RGB formats that pass through the hardware's colour conversion.
bool isConvertedRGBFormat(NVXPixelFormat);

// The formats that show only the stencil plane of a depth-stencil texture.
bool isStencilViewFormat(NVXPixelFormat);

}  // namespace ZVK
