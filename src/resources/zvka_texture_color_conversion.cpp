// How a YUV texture's samples become RGB, as its shared surface says.
#include <nuvra/sarvel.h>

#include <algorithm>

#include "hardware/zvka_pixel_format_set.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

using Conversion = eZVKColorSpaceConversion;

// Each entry is four characters plus the terminator. `isVideoRange` treats a code that is absent
// here as video range, so a full-range format left out would get the wrong conversion.
constexpr char kFullRangeSurfaceFormats[][5] = {
    "#8f0", "#8f2", "#8f4", "&8f0", "&8f2", "&8f4", "&f4p", "&xf0", "&xf2", "&xf4", "&yuf", "-8f0", "-xf0",
    "/8f0", "/xf0", "420f", "422f", "444f", "===2", "===3", "[8f0", "[8f2", "[8f4", "[tf0", "[tf2", "[tf4",
    "[xf0", "[xf2", "[xf4", "]8f0", "]8f2", "]8f4", "]xf0", "]xf2", "]xf4", "pf20", "pf22", "pf44", "tf20",
    "tf22", "tf44", "xf20", "xf22", "xf44", "xf4p", "xw20", "xw22", "xw44", "xw4p", "yuvf", "|8f0", "|xf0",
};

// The matrix codes of shared surfaces that do not stand for BT.601.
enum SurfaceMatrix : uint32_t {
    kMatrixBT709 = 1,
    kMatrixSMPTE240 = 7,
    kMatrixBT2020 = 9,
    kMatrixYDzDx = 11,
    kMatrixChromaticityDerived = 12,
    kMatrixIdentity = 250,
};

// The range matters only to the three BT families; the other codes give the same result for both.
Conversion conversionOfMatrix(uint32_t matrix, bool videoRange) {
    switch (matrix) {
        case kMatrixBT709:
        case kMatrixSMPTE240: return videoRange ? Conversion::BT709Video : Conversion::BT709Full;
        case kMatrixBT2020: return videoRange ? Conversion::BT2020Video : Conversion::BT2020Full;
        case kMatrixYDzDx:
        case kMatrixChromaticityDerived: return Conversion::None;
        case kMatrixIdentity: return Conversion::Identity;
        // Zero lands here too, so a surface whose matrix query writes nothing is converted as
        // BT.601.
        default: return videoRange ? Conversion::BT601Video : Conversion::BT601Full;
    }
}

eZVKTextureChromaLocation chromaLocationOf(Sarvel* surface) {
    constexpr size_t kChromaLocationByte = 61;
    SarvelBulkAttachments attachments{};
    if (!surface || !SarvelGetBulkAttachments(surface, &attachments)) return {};
    // The byte can hold any value up to 255, so the cast result is bounded before it is returned.
    const auto location = static_cast<eZVKTextureChromaLocation>(attachments[kChromaLocationByte]);
    return location <= eZVKTextureChromaLocation::Bottom ? location : eZVKTextureChromaLocation::Unspecified;
}

}  // namespace

bool isVideoRange(uint32_t surfacePixelFormat) {
    // The projection turns each table string into its numeric code for the comparison.
    return std::ranges::count(kFullRangeSurfaceFormats, surfacePixelFormat, SarvelFourCharacterCode) == 0;
}

void Texture::initColorConversion() {
    if (!isYUV() && !isConvertedRGBFormat(pixelFormat)) {
        colorSpaceConversion = Conversion::None;
    } else if (colorSpaceConversion == Conversion::None) {
        // `None` counts as "not chosen" for these formats, so it cannot be requested; any other
        // value, such as one a view copies from its source, is kept.
        colorSpaceConversion = initColorSpaceConversionType();
    }
    if (isYUV()) surfaceAttachmentCode = chromaLocationOf(surface);
}

eZVKColorSpaceConversion Texture::initColorSpaceConversionType() const {
    using enum NVXPixelFormat;
    static constexpr PixelFormatSet kUnconverted{
        {YUY2_RGB, UYVY_RGB}, {RGB8_420_2Plane, RGB10_444_2PlanePacked}, {R10Packed, RG10Packed}};
    // Tested before the surface, so these formats get `Identity` even without one.
    if (isConvertedRGBFormat(pixelFormat) || pixelFormat == ReservedWideGamut623) return Conversion::Identity;
    if (!surface || kUnconverted.contains(pixelFormat)) return Conversion::None;

    uint32_t matrix = 0;
    SarvelGetYCbCrMatrix(surface, &matrix);
    // For example, matrix 9 on a "420f" surface: the code is in the table, so the range is full
    // and the result is `BT2020Full`.
    return conversionOfMatrix(matrix, isVideoRange(SarvelGetPixelFormat(surface)));
}

}  // namespace ZVK
