/*
 * Builds the pixel format tables at compile time and answers lookups from them. A few dozen base
 * rows are written out as literals; group functions derive variants from them by chained copies
 * and enter them in a table under consecutive format numbers. One table serves ordinary lookups,
 * and a small second one replaces some one-channel rows when a surface has narrow tiles. Lookups
 * hand out pointers into these constant tables, or the address of the shared unsupported row, so a
 * result can be kept and compared by address. Adding a variant means changing the table's row
 * count too, since a static assertion checks that it is exactly filled.
 */
#include "hardware/zvka_texture_format.h"

#include <array>
#include <cstddef>
#include <initializer_list>

#include "support/zvks_bits.h"

namespace ZVK {

// Its capabilities are zero, so it counts as neither color, depth nor stencil. Recognize it by
// address: its hardware code is 0, which the one-byte rows such as R8 have as well.
constinit const TextureFormat texFormatUnsupported{};

namespace {

using enum eZVKTextureFormatEncoding;
using enum eZVKTextureFormatGammaEncoding;
using enum eZVKTextureFormatYUVType;
using ComponentType = eZVKTextureFormatComponentType;
using DepthKind = TextureDepthKind;
using Format = NVXPixelFormat;
using Swizzle = eZVKTextureFormatSwizzle;

constexpr ComponentType kUnorm = ComponentType::UnsignedNormalized;
constexpr ComponentType kSnorm = ComponentType::SignedNormalized;
constexpr ComponentType kUint = ComponentType::UnsignedInteger;
constexpr ComponentType kSint = ComponentType::SignedInteger;
constexpr ComponentType kFloat = ComponentType::Float;
constexpr ComponentType kXR = ComponentType::ExtendedRange;
constexpr ComponentType kBFloat = ComponentType::BrainFloat;

// A row under construction. Each method gives a copy that differs in one respect.
struct Row : TextureFormat {
    // Field is deduced from the member pointer alone. `type_identity_t` keeps `value` out of the
    // deduction, so that a plain 4 converts to the field's own type instead of conflicting with
    // it.
    template <class Field>
    constexpr Row with(Field TextureFormat::*field, std::type_identity_t<Field> value) const {
        Row copy = *this;
        copy.*field = value;
        return copy;
    }

    constexpr Row code(uint32_t value) const { return with(&Row::hardwareFormat, value); }
    constexpr Row type(ComponentType value) const { return with(&Row::componentType, value); }
    constexpr Row encoded(eZVKTextureFormatEncoding value) const { return with(&Row::encoding, value); }
    constexpr Row gamma(eZVKTextureFormatGammaEncoding value) const { return with(&Row::gammaEncoding, value); }
    constexpr Row chroma(eZVKTextureFormatYUVType value) const { return with(&Row::chromaSubsampling, value); }
    // An index into `kBlockDimensions`, not a number of texels: 2 is 4 x 4 and 7 is 8 x 4. Zero,
    // the default, is 1 x 1 and means uncompressed.
    constexpr Row blocks(uint32_t size) const { return with(&Row::blockSize, size); }
    constexpr Row output(uint32_t mapping) const { return with(&Row::outputMapping, mapping); }
    constexpr Row sampled(Swizzle value) const { return with(&Row::sampleSwizzle, value); }
    constexpr Row written(Swizzle value) const { return with(&Row::writeSwizzle, value); }
    // The swizzle has to change along with the count, because a three-channel row samples alpha as
    // the constant one.
    constexpr Row withAlpha() const { return with(&Row::channelCount, 4).sampled("RGBA"); }
    // A class of 5 stands for an alignment of 2^5 = 32. The capability bits are not touched; they
    // must already be in the row's literal, 4 for depth and 8 for stencil.
    constexpr Row depthOrStencil(DepthKind kind) const {
        return with(&Row::depthKind, kind).with(&Row::formatClass, 5);
    }

    // The size is held twice, for the element and for plane 0. Changing it through here keeps the
    // two equal, as when the 16-byte BC2 row is made from the 8-byte BC1 row.
    constexpr Row bytes(uint8_t count) const {
        Row copy = with(&Row::bytesPerElement, count);
        copy.planeBytesPerElement[0] = count;
        return copy;
    }

    // `bytesPerElement` goes on describing the first plane. The video rows leave the second
    // plane's size at 0, while the stencil and alpha planes give 1.
    constexpr Row secondPlane(uint8_t elementBytes = 0) const {
        Row copy = with(&Row::planeCount, 2);
        copy.planeBytesPerElement[1] = elementBytes;
        return copy;
    }

    // The same channels, read as other numbers.
    constexpr Row numeric(ComponentType newType, eZVKTextureFormatEncoding newEncoding) const {
        // The channel count is that of the row it is called on, so the same call can give
        // different capabilities: to `Uint8`, R8 gets 3 and RGB8 gets 0.
        const bool isInteger = newType == kUint || newType == kSint;
        // The old capabilities are replaced, not masked. RG16F turned into `Unorm16` drops from 3
        // to 1, and RGBX32UI turned into `F32` rises from 0 to 3. A value of 1 still satisfies
        // `isColor`, which tests for either bit.
        const uint32_t newCapabilities = isInteger && channelCount == 3                ? 0
                                         : newType == kSnorm || newEncoding == Unorm16 ? 1
                                                                                       : 3;
        return type(newType).encoded(newEncoding).with(&Row::capabilities, newCapabilities);
    }

    // The 4:2:2 and 4:4:4 siblings of a 4:2:0 row have the next two codes.
    constexpr Row as422() const { return code(hardwareFormat + 1).with(&Row::codeB, codeB + 1).chroma(Chroma422); }
    // Both steps count from the 4:2:0 row, so call them on that row and not on each other's
    // result. From 0x42 they give 0x43 and 0x44, and `codeB` goes from 0x64 to 0x65 and 0x66. The
    // plane count stays as it was.
    constexpr Row as444() const { return code(hardwareFormat + 2).with(&Row::codeB, codeB + 2).chroma(Chroma444); }
};

// The literals below fill this by position, and neighbors of the same type, such as `codeA` and
// `codeB`, would swap without an error. The swizzles are checked by the compiler: they need
// exactly four characters, and one that is not in "01RGBA" makes the constant evaluation fail.
struct Columns {
    uint32_t hardwareFormat;
    ComponentType componentType;
    eZVKTextureFormatEncoding encoding;
    uint32_t channelCount;
    uint8_t bytesPerElement;
    uint32_t capabilities;
    Swizzle sampleSwizzle, writeSwizzle;
    uint32_t codeA, codeB;
};

constexpr Row row(const Columns& columns) {
    // The outer braces are Row's and the inner ones its base's. Designators must follow the order
    // of TextureFormat's declaration, which puts the channel count before the encoding, unlike
    // Columns. Fields not named here keep their defaults, among them one plane and linear gamma.
    return Row{{.hardwareFormat = columns.hardwareFormat,
                .componentType = columns.componentType,
                .channelCount = columns.channelCount,
                .encoding = columns.encoding,
                .codeA = columns.codeA,
                .codeB = columns.codeB,
                .capabilities = columns.capabilities,
                .sampleSwizzle = columns.sampleSwizzle,
                .writeSwizzle = columns.writeSwizzle}}
        .bytes(columns.bytesPerElement);
}

// The rows from which all others derive.
constexpr Row texFormatRGBA8 = row({0x28, kUnorm, Unorm8, 4, 4, 3, "RGBA", "RGBA", 0x1f, 0x26});
constexpr Row texFormatBGRA8 = row({0x28, kUnorm, Unorm8, 4, 4, 3, "BGRA", "BGRA", 0x08, 0x29});
// The two swizzles are inverses. Memory holds alpha, red, green, blue, so sampling takes red from
// the second channel (G) and alpha from the first (R), while writing puts alpha first. For BGRA8
// one swizzle serves both ways, since exchanging red and blue undoes itself.
constexpr Row texFormatARGB8 = row({0x28, kUnorm, Unorm8, 4, 4, 3, "GBAR", "ARGB", 0x08, 0x2a});
constexpr Row texFormatRGBA8_SNORM = row({0x28, kSnorm, Snorm8, 4, 4, 1, "RGBA", "RGBA", 0x1f, 0x36});
constexpr Row texFormatRGBA8UI = row({0x28, kUint, Uint8, 4, 4, 3, "RGBA", "RGBA", 0x00, 0xc3});
constexpr Row texFormatRGBA8I = row({0x28, kSint, Sint8, 4, 4, 3, "RGBA", "RGBA", 0x00, 0xc4});
constexpr Row texFormatR8 = row({0x00, kUnorm, Unorm8, 1, 1, 3, "R001", "RRRR", 0x00, 0xa8});
// Stored like R8 under the same hardware code. Sampling moves the stored channel to alpha and
// makes the colors zero, and writing takes alpha as the stored channel.
constexpr Row texFormatA8 = row({0x00, kUnorm, Unorm8, 1, 1, 3, "000R", "ARRR", 0x2f, 0x00}).output(6);
constexpr Row texFormatRG8 = row({0x0a, kUnorm, Unorm8, 2, 2, 3, "RG01", "RGRR", 0x3b, 0xa9});
// There is no depth here, so the kind is None, but the row still needs the alignment that
// `depthOrStencil` sets.
constexpr Row texFormatS8 =
    row({0x00, kUint, Uint8, 1, 1, 8, "R001", "RRRR", 0x00, 0xbe}).depthOrStencil(DepthKind::None);
constexpr Row texFormatRGB565 = row({0x0b, kUnorm, F16UnsignedClamped, 3, 2, 3, "BGR1", "BGRR", 0x04, 0x2e});
constexpr Row texFormatRGB5A1 = row({0x0d, kUnorm, F16UnsignedClamped, 4, 2, 3, "ABGR", "ABGR", 0x2c, 0x2f});
constexpr Row texFormatA1RGB5 = row({0x0e, kUnorm, F16UnsignedClamped, 4, 2, 3, "BGRA", "BGRA", 0x06, 0x32});
constexpr Row texFormatRGBA4 = row({0x0c, kUnorm, F16UnsignedClamped, 4, 2, 3, "ABGR", "ABGR", 0x29, 0x33});
constexpr Row texFormatBGRA4 = row({0x0c, kUnorm, F16UnsignedClamped, 4, 2, 3, "BGRA", "BGRA", 0x05, 0x35});
constexpr Row texFormatR16 = row({0x09, kUnorm, Unorm16, 1, 2, 1, "R001", "RRRR", 0x00, 0x4f});
constexpr Row texFormatR16_SNORM = row({0x09, kSnorm, Snorm16, 1, 2, 1, "R001", "RRRR", 0x00, 0x4f});
constexpr Row texFormatR16UI = row({0x09, kUint, Uint16, 1, 2, 3, "R001", "RRRR", 0x00, 0x42});
constexpr Row texFormatR16F = row({0x09, kFloat, F16, 1, 2, 3, "R001", "RRRR", 0x23, 0x39});
constexpr Row texFormatR16BF = row({0x09, kBFloat, F16, 1, 2, 3, "R001", "RRRR", 0x23, 0x110});
constexpr Row texFormatRG16F = row({0x23, kFloat, F16, 2, 4, 3, "RG01", "RGRR", 0x00, 0x3a});
constexpr Row texFormatRGBA16F = row({0x32, kFloat, F16, 4, 8, 3, "RGBA", "RGBA", 0x31, 0x3b});
constexpr Row texFormatR32F = row({0x21, kFloat, F32, 1, 4, 3, "R001", "RRRR", 0x24, 0x3c});
constexpr Row texFormatRG32F = row({0x31, kFloat, F32, 2, 8, 3, "RG01", "RGRR", 0x00, 0x3d});
constexpr Row texFormatRGBA32F = row({0x38, kFloat, F32, 4, 16, 3, "RGBA", "RGBA", 0x24, 0x3e});
constexpr Row texFormatR32UI = row({0x21, kUint, Uint32, 1, 4, 3, "R001", "RRRR", 0x00, 0x44});
constexpr Row texFormatRGBA32UI = row({0x38, kUint, Uint32, 4, 16, 3, "RGBA", "RGBA", 0x24, 0x4d});
constexpr Row texFormatRGB10_A2 = row({0x26, kUnorm, Unorm1010102, 4, 4, 3, "RGBA", "RGBA", 0x00, 0xb0});
constexpr Row texFormatRGB10_A2UI = row({0x26, kUint, Uint1010102, 4, 4, 3, "RGBA", "RGBA", 0x00, 0x4a});
constexpr Row texFormatR11FG11FB10F = row({0x25, kFloat, F111110, 3, 4, 3, "RGB1", "RGBA", 0x00, 0xaf});
constexpr Row texFormatRGB9_E5 = row({0x27, kFloat, F9e5, 3, 4, 3, "RGB1", "RGBA", 0x00, 0x00});
constexpr Row texFormatD16 =
    row({0x09, kUnorm, Unorm16, 1, 2, 4, "RRR1", "RRRR", 0x00, 0x40}).depthOrStencil(DepthKind::Unorm16);
constexpr Row texFormatD32 =
    row({0x21, kFloat, F32, 1, 4, 4, "RRR1", "RRRR", 0x24, 0x3f}).depthOrStencil(DepthKind::Float32);
// Capabilities 12 are depth (4) plus stencil (8). With two planes and a depth kind other than
// None, `hasSeparateStencilPlane` is true and `hasSeparateSecondPlane` is false. The planes take 4
// and 1 bytes per texel.
constexpr Row texFormatD32FS8_2PLANE =
    row({0x21, kFloat, F32, 1, 4, 12, "RRR1", "RGBA", 0x00, 0x3f}).depthOrStencil(DepthKind::Float32).secondPlane(1);
// For compressed rows the byte count is that of a whole block, here 8 bytes for 4 x 4 texels, and
// the encoding is Invalid.
constexpr Row texFormatBC1_RGBA_UNORM = row({0x74, kUnorm, Invalid, 4, 8, 3, "RGBA", "RGBA", 0x00, 0x00}).blocks(2);
constexpr Row texFormatBC4_R_SNORM = row({0x77, kSnorm, Invalid, 1, 8, 3, "R001", "RRRR", 0x00, 0x00}).blocks(2);
constexpr Row texFormatBC5_RG_UNORM = row({0x78, kUnorm, Invalid, 2, 16, 3, "RG01", "RGRR", 0x00, 0x00}).blocks(2);
constexpr Row texFormatBC6H_RGB_FLOAT = row({0x79, kFloat, Invalid, 3, 16, 3, "RGB1", "RGBR", 0x00, 0x00}).blocks(2);
constexpr Row texFormatETC2RGB8 = row({0x58, kUnorm, Invalid, 3, 8, 0, "RGB1", "RGBA", 0x00, 0x00}).blocks(2);
constexpr Row texFormatETC2RGBA8 = row({0x59, kUnorm, Invalid, 4, 16, 0, "RGBA", "RGBA", 0x00, 0x00}).blocks(2);
constexpr Row texFormatR11EAC = row({0x5b, kUnorm, Invalid, 1, 8, 0, "R001", "RRRR", 0x00, 0x00}).blocks(2);
constexpr Row texFormatRG11EAC = row({0x5c, kUnorm, Invalid, 2, 16, 0, "RG01", "RRRR", 0x00, 0x00}).blocks(2);
// With 8 x 4 texels in 8 bytes this is 2 bits per texel; the 4 x 4 row below has the same 8 bytes,
// hence 4 bits per texel.
constexpr Row texFormatPVRTC2RGB = row({0x50, kUnorm, Invalid, 3, 8, 0, "RGB1", "GBAR", 0x00, 0x00}).blocks(7);
constexpr Row texFormatPVRTC4RGBA = row({0x51, kUnorm, Invalid, 4, 8, 0, "RGBA", "GBAR", 0x00, 0x00}).blocks(2);
constexpr Row texFormatASTC4x4RGBA_LP = row({0x60, kUnorm, Invalid, 4, 16, 0, "RGBA", "RGBA", 0x00, 0x00}).blocks(2);
constexpr Row texFormatYUY2_RGB = row({0x40, kUnorm, F16UnsignedClamped, 3, 2, 0, "BRG1", "RGBA", 0x00, 0x00});
constexpr Row texFormatYCBCR8_422_1PLANE =
    row({0x40, kUnorm, F16UnsignedClamped, 3, 2, 3, "RGB1", "RGBA", 0x00, 0x63}).chroma(Chroma422);
constexpr Row texFormatYCBCR8_422_1PLANE_REV =
    row({0x41, kUnorm, F16UnsignedClamped, 3, 2, 3, "RGB1", "RGBA", 0x00, 0x11}).chroma(Chroma422);
// One byte is the size of a first-plane sample. Chroma420 makes `halvesWidthOfPlane` and
// `halvesHeightOfPlane` true for plane 1.
constexpr Row texFormatYCBCR8_420_2PLANE =
    row({0x42, kUnorm, F16UnsignedClamped, 3, 1, 3, "RGB1", "RGBA", 0x00, 0x64}).secondPlane().chroma(Chroma420);
constexpr Row texFormatYCBCR10_444_1PLANE =
    row({0x45, kUnorm, F16, 3, 4, 3, "RGB1", "RGBA", 0x00, 0x67}).chroma(Chroma444);
constexpr Row texFormatYCBCR10_420_2PLANE =
    row({0x46, kUnorm, F16, 3, 2, 3, "RGB1", "RGBA", 0x00, 0x68}).secondPlane().chroma(Chroma420);
// Zero bytes because packed ten-bit samples do not fill whole bytes. Code that computes a row
// pitch from `bytesPerElement` has to treat this case apart.
constexpr Row texFormatYCBCR10_420_2PLANE_PACKED =
    row({0x49, kUnorm, F16, 3, 0, 3, "RGB1", "RGBA", 0x00, 0xe1}).secondPlane().chroma(Chroma420);
constexpr Row texFormatYCBCR12_420_2PLANE =
    row({0x3d, kUnorm, F32, 3, 2, 3, "RGB1", "RGBA", 0x00, 0xcd}).secondPlane().chroma(Chroma420);
constexpr Row texFormatYCBCR12_420_2PLANE_PACKED =
    row({0x3a, kUnorm, F32, 3, 2, 3, "RGB1", "RGBA", 0x00, 0xff}).secondPlane().chroma(Chroma420);
// Shares code 0x42 with the YCbCr row above. The sampling swizzle, BRG1 instead of RGB1, is what
// tells them apart.
constexpr Row texFormatRGB8_420_2PLANE =
    row({0x42, kUnorm, F16UnsignedClamped, 3, 1, 3, "BRG1", "RGBA", 0x00, 0x64}).secondPlane().chroma(Chroma420);
constexpr Row texFormatRGB10_420_2PLANE =
    row({0x46, kUnorm, F16, 3, 2, 1, "BRG1", "RGBA", 0x00, 0x68}).secondPlane().chroma(Chroma420);
constexpr Row texFormatYCBCR8A8_444_1PLANE =
    row({0x4d, kUnorm, F16UnsignedClamped, 4, 4, 3, "RGBA", "RGBA", 0x00, 0xb2}).chroma(Chroma444);
constexpr Row texFormatXRRGB10 = row({0x26, kXR, XR10, 3, 4, 3, "BGR1", "BGRR", 0x00, 0x5f});
constexpr Row texFormatARGBV16_XR10 = row({0x32, kXR, XR10, 4, 8, 3, "BGRA", "BGRA", 0x00, 0x122});
constexpr Row texFormatsARGBV16_XR10 =
    row({0x32, kXR, SRGBXR10, 4, 8, 3, "BGRA", "BGRA", 0x00, 0x122}).gamma(FirstThree);
// The second plane holds one byte per texel at full size: chroma subsampling stays None, so
// neither dimension is halved.
constexpr Row texFormatXRRGB10_PLANE_A8_PLANE =
    row({0x4c, kXR, XR10, 4, 4, 3, "BGRA", "BGRA", 0x00, 0x00}).secondPlane(1);
constexpr Row texFormatRGB8 = row({0x28, kUnorm, Unorm8, 3, 4, 3, "RGB1", "RGBG", 0x1f, 0x11a});
constexpr Row texFormatRGB8_SNORM = row({0x28, kSnorm, Snorm8, 3, 4, 0, "RGB1", "RGBG", 0x1f, 0x11b});
constexpr Row texFormatRGBX16F = row({0x32, kFloat, F16, 3, 8, 3, "RGB1", "RGBG", 0x00, 0x118});
constexpr Row texFormatRGBX32UI = row({0x38, kUint, Uint32, 3, 16, 0, "RGB1", "RGBG", 0x00, 0x120});
constexpr Row texFormatR10X6F = row({0x08, kUnorm, F16, 1, 2, 1, "R001", "RRRR", 0x00, 0x4f});
constexpr Row texFormatR10_1PLANE_PACKED = row({0x20, kUnorm, F16, 1, 0, 1, "R001", "RRRR", 0x00, 0x4f});
constexpr Row texFormatRG10_1PLANE_PACKED = row({0x30, kUnorm, F16, 2, 0, 1, "RG01", "RGBA", 0x00, 0x50});
constexpr Row texFormatR12X4U = row({0x0f, kUnorm, F32, 1, 2, 1, "R001", "RRRR", 0x00, 0x4f});
constexpr Row texFormatRG12X8U = row({0x29, kUnorm, F32, 2, 4, 1, "RG01", "RGRR", 0x00, 0x50});
constexpr Row texFormatRG10X12F = row({0x22, kUnorm, F16, 2, 4, 1, "RG01", "RGRR", 0x00, 0x50});
// The rows ending in `_L` carry 0x01 and 0x11 where the ordinary one-channel rows have 0x00 and
// 0x09. They are used by the luma table alone.
constexpr Row texFormatR8_L = row({0x01, kUnorm, Unorm8, 1, 1, 3, "R001", "RRRR", 0x00, 0xa8});
constexpr Row texFormatR16_L = row({0x11, kUnorm, Unorm16, 1, 2, 3, "R001", "RRRR", 0x00, 0x4f});
constexpr Row texFormatR16F_L = row({0x11, kFloat, F16, 1, 2, 3, "R001", "RRRR", 0x23, 0x113});
constexpr Row texFormatR16_SNORM_L = row({0x11, kSnorm, Snorm16, 1, 2, 1, "R001", "RRRR", 0x00, 0xfe});
// Same hardware code as RGB10_A2; the order of the channels is expressed by the swizzles.
constexpr Row texFormatBGR10_A2 = texFormatRGB10_A2.sampled("BGRA").written("BGRA");

// Rows by pixel format, filled at compile time.
template <size_t RowCount, Format LastFormat>
class RowTable {
public:
    // The braces select the list overload. Without them this function would call itself.
    constexpr void add(Format format, const Row& newRow) { add(format, {newRow}); }

    // Rows for consecutive formats.
    constexpr void add(Format first, std::initializer_list<Row> newRows) {
        // Numbers simply count up from `first`, so the list must follow the enumeration's order
        // without gaps. A gap needs a second call.
        uint64_t value = toUnderlying(first);
        for (const Row& newRow : newRows) {
            // Storing a Row in a TextureFormat slot loses nothing, as Row adds no fields. A row
            // beyond `RowCount` would index past the array, which stops compilation. Adding a
            // format twice makes the later row win, but the earlier one still uses up a slot.
            _rows[_count++] = newRow;
            _rowNumbers[value++] = _count;
        }
    }

    // The owner must have been added already, or a zero is copied and the format stays
    // unsupported. No slot is used, and both formats then yield the same address.
    constexpr void share(Format format, Format owner) {
        _rowNumbers[toUnderlying(format)] = _rowNumbers[toUnderlying(owner)];
    }

    constexpr bool isFull() const { return _count == RowCount; }

    const TextureFormat* find(Format format) const {
        // The range test comes first because the number array ends at `LastFormat`. Formats in
        // range that were not added have number 0 and take the same way out as those beyond it.
        const unsigned number = format <= LastFormat ? _rowNumbers[toUnderlying(format)] : 0;
        return number ? &_rows[number - 1] : &texFormatUnsupported;
    }

private:
    std::array<TextureFormat, RowCount> _rows{};
    // One byte per format instead of a whole row keeps a sparse range of format numbers small. It
    // also limits a table to 255 rows, since 0 is taken for "no row".
    std::array<uint8_t, toUnderlying(LastFormat) + 1> _rowNumbers{};  // counted from 1
    uint8_t _count = 0;
};

using OrdinaryRows = RowTable<239, Format::BGR10A2Unorm_PQ>;

constexpr Format after(Format format, uint64_t steps) { return Format{toUnderlying(format) + steps}; }

// Each run of five is unorm, sRGB, snorm, uint and sint, in that order.
constexpr void addEightBitRows(OrdinaryRows& rows) {
    rows.add(Format::A8Unorm, texFormatA8);
    rows.add(Format::R8Unorm, {texFormatR8, texFormatR8.gamma(First), texFormatR8.numeric(kSnorm, Snorm8),
                               texFormatR8.numeric(kUint, Uint8), texFormatR8.numeric(kSint, Sint8)});
    rows.add(Format::RG8Unorm, {texFormatRG8, texFormatRG8.gamma(FirstTwo), texFormatRG8.numeric(kSnorm, Snorm8),
                                texFormatRG8.numeric(kUint, Uint8), texFormatRG8.numeric(kSint, Sint8)});
    // Snorm has a literal row here because `numeric` would give it capabilities 1, and this row
    // has 0. The two integer rows get 0 from `numeric` itself, having three channels.
    rows.add(Format::RGBX8Unorm, {texFormatRGB8, texFormatRGB8.gamma(FirstThree), texFormatRGB8_SNORM,
                                  texFormatRGB8.numeric(kUint, Uint8), texFormatRGB8.numeric(kSint, Sint8)});
    rows.add(Format::RGBA8Unorm, {texFormatRGBA8, texFormatRGBA8.gamma(FirstThree), texFormatRGBA8_SNORM,
                                  texFormatRGBA8UI, texFormatRGBA8I});
    rows.add(Format::BGRA8Unorm, {texFormatBGRA8, texFormatBGRA8.gamma(FirstThree)});
    // Alpha is stored first, so the colors to convert are the last three stored channels.
    rows.add(Format::ARGB8Unorm, {texFormatARGB8, texFormatARGB8.gamma(LastThree)});
}

constexpr void addSixteenBitRows(OrdinaryRows& rows) {
    rows.add(Format::R16Unorm, texFormatR16);
    rows.add(Format::R16Snorm, {texFormatR16_SNORM, texFormatR16UI, texFormatR16UI.numeric(kSint, Sint16),
                                texFormatR16F, texFormatR16BF});
    // The half-float row is the model for the whole family. The number after `unorm` is left
    // without a row, which is why this takes two calls, the second starting at `unorm` + 2.
    const auto addSiblings = [&](Format unorm, const Row& half) {
        rows.add(unorm, half.numeric(kUnorm, Unorm16));
        // The last row changes nothing but the component type, so it keeps the F16 encoding,
        // capabilities and hardware code of `half`.
        rows.add(after(unorm, 2), {half.numeric(kSnorm, Snorm16), half.numeric(kUint, Uint16),
                                   half.numeric(kSint, Sint16), half, half.type(kBFloat)});
    };
    addSiblings(Format::RG16Unorm, texFormatRG16F);
    addSiblings(Format::RGBA16Unorm, texFormatRGBA16F);
    rows.add(Format::RGBX16Uint,
             {texFormatRGBX16F.numeric(kUint, Uint16), texFormatRGBX16F.numeric(kSint, Sint16), texFormatRGBX16F});
}

constexpr void addThirtyTwoBitRows(OrdinaryRows& rows) {
    const auto addSiblings = [&](Format first, const Row& integer, const Row& real) {
        rows.add(first, {integer, integer.numeric(kSint, Sint32), real});
    };
    addSiblings(Format::R32Uint, texFormatR32UI, texFormatR32F);
    addSiblings(Format::RG32Uint, texFormatRG32F.numeric(kUint, Uint32), texFormatRG32F);
    // The float row is derived from the integer one, and `numeric` lifts its capabilities from 0
    // to 3. The signed row made inside the lambda stays at 0.
    addSiblings(Format::RGBX32Uint, texFormatRGBX32UI, texFormatRGBX32UI.numeric(kFloat, F32));
    addSiblings(Format::RGBA32Uint, texFormatRGBA32UI, texFormatRGBA32F);
}

constexpr void addPackedRows(OrdinaryRows& rows) {
    // The order is that of the formats, not that of the row definitions: A1RGB5 comes after RGBA4.
    rows.add(Format::RGB565Unorm, {texFormatRGB565, texFormatRGB5A1, texFormatRGBA4, texFormatA1RGB5, texFormatBGRA4});
    rows.add(Format::RGB10A2Unorm,
             {texFormatRGB10_A2, texFormatRGB10_A2UI, texFormatR11FG11FB10F, texFormatRGB9_E5, texFormatBGR10_A2});

    // Two consecutive formats get equal contents but a slot each, so their addresses differ,
    // unlike formats joined by `share`. The encoding becomes F16 in place of the packed ten-bit
    // one.
    const auto addNonLinearTwins = [&](Format first, const Row& linear) {
        const Row twin = linear.gamma(FirstThree).encoded(F16);
        rows.add(first, {twin, twin});
    };
    addNonLinearTwins(Format::RGB10A2Unorm_sRGB, texFormatRGB10_A2);
    addNonLinearTwins(Format::BGR10A2Unorm_sRGB, texFormatBGR10_A2);

    rows.add(Format::BGR10_XR_A8_2Plane,
             {texFormatXRRGB10_PLANE_A8_PLANE, texFormatXRRGB10_PLANE_A8_PLANE.gamma(FirstThree)});
    rows.add(Format::BGRA10_XR, {texFormatARGBV16_XR10, texFormatsARGBV16_XR10});
    rows.add(Format::BGR10_XR, {texFormatXRRGB10, texFormatXRRGB10.gamma(FirstThree)});
}

constexpr void addDepthAndStencilRows(OrdinaryRows& rows) {
    rows.add(Format::Depth16Unorm, texFormatD16);
    rows.add(Format::Depth32Float, texFormatD32);
    rows.add(Format::Stencil8, texFormatS8);
    rows.add(Format::Depth32Stencil8, texFormatD32FS8_2PLANE);
    // These calls must follow the additions above. Depth24Stencil8 thereby gets the row with
    // 32-bit float depth, and comparing row addresses treats the two formats as one.
    rows.share(Format::Depth24Stencil8, Format::Depth32Stencil8);
    rows.share(Format::StencilOfDepth32, Format::Stencil8);
    rows.share(Format::StencilOfDepth24, Format::Stencil8);
}

constexpr void addBlockCompressedRows(OrdinaryRows& rows) {
    const auto addWithSRGB = [&](Format format, const Row& linear, eZVKTextureFormatGammaEncoding gamma = FirstThree) {
        rows.add(format, {linear, linear.gamma(gamma)});
    };
    addWithSRGB(Format::BC1_RGBA, texFormatBC1_RGBA_UNORM);
    // BC2, BC3 and BC7 keep BC1's channels and 4 x 4 blocks; what differs is the code and a block
    // of 16 bytes instead of 8.
    addWithSRGB(Format::BC2_RGBA, texFormatBC1_RGBA_UNORM.code(0x75).bytes(16));
    addWithSRGB(Format::BC3_RGBA, texFormatBC1_RGBA_UNORM.code(0x76).bytes(16));
    addWithSRGB(Format::BC7_RGBA, texFormatBC1_RGBA_UNORM.code(0x7b).bytes(16));
    // `type` is used rather than `numeric`, which would also replace the encoding and recompute
    // the capabilities: the snorm row would fall from 3 to 1.
    rows.add(Format::BC4_RUnorm, {texFormatBC4_R_SNORM.type(kUnorm), texFormatBC4_R_SNORM});
    rows.add(Format::BC5_RGUnorm, {texFormatBC5_RG_UNORM, texFormatBC5_RG_UNORM.type(kSnorm)});
    rows.add(Format::BC6H_RGBFloat, {texFormatBC6H_RGB_FLOAT, texFormatBC6H_RGB_FLOAT.code(0x7a)});

    addWithSRGB(Format::PVRTC2_RGB, texFormatPVRTC2RGB, LastThree);
    // 4 x 4 blocks replace 8 x 4 ones under code 0x51, the same code that the RGBA row carries.
    addWithSRGB(Format::PVRTC4_RGB, texFormatPVRTC2RGB.code(0x51).blocks(2), LastThree);
    addWithSRGB(Format::PVRTC2_RGBA, texFormatPVRTC2RGB.withAlpha(), LastThree);
    addWithSRGB(Format::PVRTC4_RGBA, texFormatPVRTC4RGBA, LastThree);

    rows.add(Format::EAC_R11Unorm, texFormatR11EAC);
    rows.add(Format::EAC_R11Snorm, texFormatR11EAC.type(kSnorm));
    rows.add(Format::EAC_RG11Unorm, texFormatRG11EAC);
    rows.add(Format::EAC_RG11Snorm, texFormatRG11EAC.type(kSnorm));
    addWithSRGB(Format::ETC2_RGBA8, texFormatETC2RGBA8);
    addWithSRGB(Format::ETC2_RGB8, texFormatETC2RGB8);
    // The block stays at 8 bytes; `withAlpha` lets alpha come from the block instead of the
    // constant one.
    addWithSRGB(Format::ETC2_RGB8A1, texFormatETC2RGB8.code(0x5a).withAlpha());
}

constexpr void addASTCRows(OrdinaryRows& rows) {
    // The position of a code fixes its block size, so this order must match `kBlockDimensions` and
    // all three runs of ASTC formats. The codes themselves are not sorted: 0x6e and 0x6f belong to
    // 4 x 2 and 8 x 4.
    constexpr uint32_t kCodes[] = {0x6e, 0x60, 0x61, 0x62, 0x63, 0x64, 0x6f, 0x65,
                                   0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d};
    for (uint32_t i = 0; i < std::size(kCodes); ++i) {
        // Index 0 of `kBlockDimensions` is the uncompressed 1 x 1, hence the + 1. For i = 7 the
        // code is 0x65 and the block size 8, which is 8 x 5; the last, i = 15, gives 0x6d and 12 x
        // 12.
        const Row unorm = texFormatASTC4x4RGBA_LP.code(kCodes[i]).blocks(i + 1);
        rows.add(after(Format::ASTC_4x2_sRGB, i), unorm.gamma(FirstThree));
        rows.add(after(Format::ASTC_4x2_Unorm, i), unorm);
        rows.add(after(Format::ASTC_4x2_Float, i), unorm.type(kFloat));
    }
}

constexpr void addChromaSiblings(OrdinaryRows& rows, Format first, const Row& as420) {
    rows.add(first, {as420, as420.as422(), as420.as444()});
}

// Four consecutive formats with codes 0x42, 0x40, 0x43 and 0x44. The single-plane 4:2:2 row sits
// between the two-plane ones, so `addChromaSiblings` cannot be used.
constexpr void addEightBitVideoRows(OrdinaryRows& rows, Format first, eZVKTextureFormatGammaEncoding gamma) {
    const Row as420 = texFormatYCBCR8_420_2PLANE.gamma(gamma);
    rows.add(first, {as420, texFormatYCBCR8_422_1PLANE.gamma(gamma), as420.as422(), as420.as444()});
}

// Fills seven consecutive formats: the one-plane 4:4:4 row, then three two-plane rows from `first`
// + 1 and three packed ones from `first` + 4. Gamma and type are set before the siblings are made,
// so all three inherit them.
constexpr void addTenBitVideoRows(OrdinaryRows& rows, Format first, eZVKTextureFormatGammaEncoding gamma,
                                  ComponentType type = kUnorm) {
    rows.add(first, texFormatYCBCR10_444_1PLANE.gamma(gamma).type(type));
    addChromaSiblings(rows, after(first, 1), texFormatYCBCR10_420_2PLANE.gamma(gamma).type(type));
    addChromaSiblings(rows, after(first, 4), texFormatYCBCR10_420_2PLANE_PACKED.gamma(gamma).type(type));
}

// Covers nine formats in two runs: six from `first`, linear then non-linear, and three from
// `firstExtendedRange`. The extended range rows keep the F32 encoding and linear gamma of `as420`.
constexpr void addTwelveBitVideoRows(OrdinaryRows& rows, Format first, Format firstExtendedRange, const Row& as420) {
    addChromaSiblings(rows, first, as420);
    addChromaSiblings(rows, after(first, 3), as420.gamma(FirstTwo).encoded(F16));
    addChromaSiblings(rows, firstExtendedRange, as420.type(kXR));
}

constexpr void addVideoRows(OrdinaryRows& rows) {
    rows.add(Format::YUY2_RGB, {texFormatYUY2_RGB, texFormatYUY2_RGB.code(0x41)});
    rows.add(Format::YCbCrA8_444_1Plane, texFormatYCBCR8A8_444_1PLANE);
    rows.add(Format::YCbCr8_422_1PlaneReversed, texFormatYCBCR8_422_1PLANE_REV);

    addEightBitVideoRows(rows, Format::YCbCr8_420_2Plane, Linear);
    addEightBitVideoRows(rows, Format::YCbCr8_420_2Plane_sRGB, FirstTwo);
    addTenBitVideoRows(rows, Format::YCbCr10_444_1Plane, Linear);
    addTenBitVideoRows(rows, Format::YCbCr10_444_1Plane_sRGB, FirstTwo);
    addTenBitVideoRows(rows, Format::YCbCr10_444_1Plane_PQ, FirstTwo);
    addTenBitVideoRows(rows, Format::YCbCr10_444_1Plane_XR, FirstTwo, kXR);
    addTwelveBitVideoRows(rows, Format::YCbCr12_420_2Plane, Format::YCbCr12_420_2Plane_XR, texFormatYCBCR12_420_2PLANE);
    addTwelveBitVideoRows(rows, Format::YCbCr12_420_2PlanePacked, Format::YCbCr12_420_2PlanePacked_XR,
                          texFormatYCBCR12_420_2PLANE_PACKED);

    addChromaSiblings(rows, Format::RGB8_420_2Plane, texFormatRGB8_420_2PLANE);
    addChromaSiblings(rows, Format::RGB10_420_2Plane, texFormatRGB10_420_2PLANE);
    // Derived from the YCbCr row by its swizzle alone, so it also takes over that row's
    // capabilities of 3, where the unpacked RGB10 row above has 1.
    addChromaSiblings(rows, Format::RGB10_420_2PlanePacked, texFormatYCBCR10_420_2PLANE_PACKED.sampled("BRG1"));
}

// One plane of a video surface, seen by itself.
constexpr void addVideoPlaneRows(OrdinaryRows& rows) {
    // These rows have one plane and no chroma subsampling, so a view of a plane is measured like
    // any other texture. Packed planes again have an element size of 0.
    rows.add(Format::R10X6Unorm, {texFormatR10X6F, texFormatR10X6F.gamma(First)});
    rows.add(Format::R10X6Unorm_PQ, texFormatR10X6F.gamma(First));
    rows.add(Format::RG10X12Unorm, {texFormatRG10X12F, texFormatRG10X12F.gamma(FirstTwo)});
    rows.add(Format::R10Packed, {texFormatR10_1PLANE_PACKED, texFormatRG10_1PLANE_PACKED});
    rows.add(Format::R12X4Unorm, {texFormatR12X4U, texFormatR12X4U.gamma(First), texFormatRG12X8U});
}

// Evaluated by the compiler, so the finished table is constant data and needs no set-up at run
// time. The order of the groups decides the row numbers, which nothing outside the table sees.
constexpr OrdinaryRows kOrdinaryRows = [] {
    OrdinaryRows rows;
    addEightBitRows(rows);
    addSixteenBitRows(rows);
    addThirtyTwoBitRows(rows);
    addPackedRows(rows);
    addDepthAndStencilRows(rows);
    addBlockCompressedRows(rows);
    addASTCRows(rows);
    addVideoRows(rows);
    addVideoPlaneRows(rows);
    return rows;
}();
// The groups above add 25 + 21 + 12 + 20 + 4 + 32 + 48 + 67 + 10 = 239 rows. Shared formats do not
// count.
static_assert(kOrdinaryRows.isFull());

// One-channel formats have hardware codes of their own for the 32 x 32 tiles of luma planes.
constexpr auto kLumaRows = [] {
    // Its number array ends at R16Float, the fourth format of the run that starts at R16Snorm. A
    // larger format is turned away by the range test in `find`.
    RowTable<7, Format::R16Float> rows;
    rows.add(Format::R8Unorm, {texFormatR8_L, texFormatR8_L.gamma(First)});
    rows.add(Format::R16Unorm, texFormatR16_L);
    rows.add(Format::R16Snorm, {texFormatR16_SNORM_L, texFormatR16_L.numeric(kUint, Uint16),
                                texFormatR16_L.numeric(kSint, Sint16), texFormatR16F_L});
    return rows;
}();
static_assert(kLumaRows.isFull());

// Decides by hardware code, so formats that share a code share the answer: Depth16Unorm passes
// with 0x09, while Depth32Float, with 0x21, does not.
constexpr bool hasInterchangeOrder(uint32_t hardwareFormat) {
    switch (hardwareFormat) {
        case 0x00:
        case 0x01:
        case 0x08:
        case 0x09:
        case 0x0a:
        case 0x0f:
        case 0x10:
        case 0x11:
        case 0x20:
        case 0x22:
        case 0x23:
        case 0x26:
        case 0x28:
        case 0x29:
        case 0x2a:
        case 0x30:
        case 0x32: return true;
        default:
            // The first range holds the twelve-bit video codes, packed from 0x3a and unpacked from
            // 0x3d with their siblings. The second runs from the 8-bit 4:2:0 code to the one-plane
            // YCbCr with alpha. Left out are 0x40 and 0x41, the one-plane 4:2:2 codes, and the
            // block-compressed codes, which start at 0x50.
            return (hardwareFormat >= 0x3a && hardwareFormat <= 0x3f) ||
                   (hardwareFormat >= 0x42 && hardwareFormat <= 0x4d);
    }
}

}  // namespace

const TextureFormat* W9X::TextureFormatTable::chooseTextureFormat(NVXPixelFormat format) {
    return kOrdinaryRows.find(format);
}

const TextureFormat* W9X::TextureFormatTable::chooseInterchangeFormat(NVXPixelFormat format, bool narrowTiles) {
    if (narrowTiles) {
        // A miss is no failure: RG8Unorm has no luma row and goes on to the ordinary lookup.
        // R8Unorm returns here with code 0x01 instead of 0x00.
        if (const TextureFormat* luma = kLumaRows.find(format); luma != &texFormatUnsupported) return luma;
    }
    const TextureFormat* ordinary = chooseTextureFormat(format);
    // An unsupported format needs no test of its own. Its code 0 passes the check, and `ordinary`
    // is then already the unsupported row.
    return hasInterchangeOrder(ordinary->hardwareFormat) ? ordinary : &texFormatUnsupported;
}

}  // namespace ZVK
