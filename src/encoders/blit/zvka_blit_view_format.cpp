/*
 * Chooses the pixel format and texel code through which a blit addresses a texture, and the
 * pipeline for writing one from a buffer. If any integer format will do, the byte size of a whole
 * pixel decides. Otherwise the format number indexes one of two tables built at compile time, the
 * second being the first with some entries replaced. Formats 255 and 260 are answered by plane
 * before the tables are consulted. A result with code 0 means that no layout code was found, so
 * callers must check it before use.
 */
#include "encoders/blit/zvka_blit_view_format.h"

#include <array>
#include <initializer_list>

namespace ZVK {
namespace {

constexpr uint64_t kR8UI = 13, kR32UI = 53, kR32F = 55, kRG32UI = 103, kRGBA16UI = 113, kRGBA32UI = 123;
constexpr uint64_t kDepth24Stencil8 = 255, kDepth32Stencil8 = 260;
// Highest number with a slot in the tables. A row naming a larger one would fail to compile, as
// the tables are filled in constant evaluation.
constexpr uint64_t kLastTabledFormat = 641;

struct ViewEntry {
    uint16_t view = 0;  // 0: the format itself
    // Legacy code first, compute code second; 0 marks a format without a row.
    std::array<uint8_t, 2> codes{};
};

struct ViewRow {
    std::initializer_list<uint16_t> formats;
    ViewEntry entry;
};

constexpr ViewEntry kOwnFormat{};

// Views that keep the channel layout. The depth planes of formats 255 and 260 and their stencil planes are not in
// it, since they depend on the plane.
constexpr ViewRow kLayoutRows[] = {
    {{1, 10, 11, 12, 13, 14, 253, 261, 262}, {13, {1, 1}}},
    {{20, 22, 23, 24, 25, 26, 250}, {23, {2, 2}}},
    {{53, 54}, {53, {3, 3}}},
    {{55, 252}, {55, {5, 8}}},
    {{30, 31, 32, 33, 34}, {33, {6, 9}}},
    {{60, 62, 63, 64, 65, 66}, {63, {7, 10}}},
    {{103, 104, 105}, {103, {8, 11}}},
    {{70, 71, 72, 73, 74, 80, 81, 84, 85, 300, 301, 302, 303, 304}, {73, {11, 17}}},
    {{110, 112, 113, 114, 115, 116, 313, 314, 315, 556, 637, 638, 639, 640, 641}, {113, {12, 18}}},
    {{123, 124, 125, 323, 324, 325}, {123, {15, 23}}},
    {{90, 91, 94, 554, 555, 586, 587, 628, 629}, {91, {16, 25}}},
    {{40}, {40, {17, 26}}},
    {{42}, {42, {18, 27}}},
    {{44}, {44, {19, 28}}},
    {{41}, {41, {20, 29}}},
    {{43}, {43, {21, 30}}},
    {{92}, {92, {22, 31}}},
    {{93}, {93, {23, 32}}},
    {{552, 553}, {552, {25, 34}}},
};

// Where lossy coding depends on the numeric kind, the view keeps the format; sRGB becomes its linear form.
constexpr ViewRow kNumericKindRows[] = {
    {{10, 11}, {10, {1, 1}}},
    {{12, 14}, {0, {1, 4}}},
    {{22, 24}, {0, {2, 5}}},
    {{54}, {0, {3, 3}}},
    {{25}, {0, {4, 7}}},
    {{32, 34}, {0, {6, 12}}},
    {{62, 64}, {0, {7, 13}}},
    {{104}, {0, {8, 11}}},
    {{65}, {0, {9, 15}}},
    {{105}, {0, {10, 16}}},
    {{72, 74, 302, 304}, {0, {11, 19}}},
    {{112, 114, 314}, {0, {12, 20}}},
    {{115, 315, 556}, {0, {13, 21}}},
    {{125, 325}, {0, {14, 22}}},
    {{124, 324}, {0, {15, 23}}},
};

using ViewTable = std::array<ViewEntry, kLastTabledFormat + 1>;

// Formats in no row keep their entry from the base, and a later row wins over an earlier one.
template <size_t N>
constexpr ViewTable tableOf(const ViewRow (&rows)[N], const ViewTable& base = {}) {
    ViewTable table = base;
    for (const ViewRow& row : rows) {
        for (uint16_t format : row.formats) table[format] = row.entry;
    }
    return table;
}

constexpr ViewTable kKeepsLayout = tableOf(kLayoutRows);
// Format 11 has view 13 in the layout table and 10 here; format 13 has no row of its own and keeps
// 13.
constexpr ViewTable kKeepsNumericKind = tableOf(kNumericKindRows, kKeepsLayout);
static_assert(kKeepsNumericKind[11].view == 10 && kKeepsNumericKind[13].view == 13);

// By the bytes of a whole pixel. Pixels above 16 bytes are split into samples of 16 or 8 bytes.
BlitViewFormat anyIntegerView(BlitFormatCodes codes, uint64_t pixelBytes, bool twoSampleLayout) {
    const bool legacy = codes == BlitFormatCodes::Legacy;
    switch (pixelBytes) {
        case 1: return {kR8UI, 1, 1};
        case 2: return {23, 2, 1};
        case 4: return {kR32UI, 3, 1};
        case 8: return {kRG32UI, legacy ? 8u : 11u, 1};
        case 16: return {kRGBA32UI, legacy ? 15u : 23u, 1};
        // Four samples of 8-byte elements and two of 16-byte elements both make 32, so the size
        // alone cannot tell them apart.
        case 32:
            if (twoSampleLayout) return {kRGBA32UI, legacy ? 15u : 23u, 2};
            return {kRGBA16UI, legacy ? 12u : 18u, 4};
        case 64: return {kRGBA32UI, legacy ? 15u : 23u, 4};
        case 128: return {kRGBA32UI, legacy ? 15u : 23u, 8};
        default: return {kR8UI, 0, 1};
    }
}

}  // namespace

BlitViewFormat textureViewFormat(BlitFormatCodes codes, const BlitViewFormatRequest& request) {
    if (request.aliasType == BlitFormatAliasType::AnyInteger) {
        // Four samples of 4 bytes make 16, seen as one texel of kRGBA32UI with a sample count of
        // 1.
        return anyIntegerView(codes, request.bytesPerElement * request.sampleCount, request.twoSampleLayout);
    }
    const bool legacy = codes == BlitFormatCodes::Legacy;
    const uint64_t format = request.pixelFormat;
    const auto planeView = [&](uint64_t view, uint32_t legacyCode, uint32_t computeCode) {
        return BlitViewFormat{view, legacy ? legacyCode : computeCode, request.sampleCount};
    };
    if (format == kDepth24Stencil8 || format == kDepth32Stencil8) {
        if (request.plane != 0) return planeView(kR8UI, 1, 1);
        return format == kDepth24Stencil8 ? planeView(kR32UI, 24, 33) : planeView(kR32F, 5, 8);
    }

    const ViewTable& table =
        request.aliasType == BlitFormatAliasType::KeepsNumericKind ? kKeepsNumericKind : kKeepsLayout;
    // The range test comes first, as a larger number would index past the table.
    const ViewEntry entry = format <= kLastTabledFormat ? table[format] : kOwnFormat;
    const uint32_t code = entry.codes[legacy ? 0 : 1];
    if (code == 0) return {kR8UI, 0, 1};
    // Format 70 becomes view 73 with code 11 or 17; format 12 under KeepsNumericKind stays 12,
    // with code 1 or 4.
    return {entry.view == 0 ? format : entry.view, code, request.sampleCount};
}

UberBlitKind BlitUtil::bufferToTextureBlitKind(uint32_t computeCode, uint64_t viewPixelFormat) {
    // The codes that the first of the two pipelines serves, and the view formats that it does not.
    constexpr uint32_t kGeneralCodes = [] {
        uint32_t mask = 0;
        for (uint32_t code : {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 23, 24, 25}) mask |= 1u << code;
        return mask;
    }();
    constexpr uint64_t kOtherFormats[] = {10, 12, 22, 32, 62, 72, 112};
    // The range test guards the shift, which is undefined from 32 upwards; codes 32 to 34 occur in
    // the tables.
    bool general = computeCode < 32 && (kGeneralCodes >> computeCode & 1);
    // Code 1 with view 13 stays general, while the same code with view 10 does not.
    for (uint64_t format : kOtherFormats) general &= viewPixelFormat != format;
    return general ? UberBlitKind::BufferToTexture : UberBlitKind::OtherBufferToTexture;
}

}  // namespace ZVK
