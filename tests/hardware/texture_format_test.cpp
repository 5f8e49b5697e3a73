/*
 * Pins down the pixel format table, the rows used for interchange textures, the tile geometry of
 * those textures and the predicates that sort formats into families. Most checks go through rowOf
 * or interchangeRowOf, which turn a plain number into a row, and compare row addresses or whole
 * columns against values written out here. The tests support each other: one fixes how many
 * formats have a row, another gives every column of those rows, and later ones check the
 * predicates and the interchange lookup against rows already verified. Loops run far past the
 * highest known format, so numbers without a row are tested too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/zvka_interchange_geometry.h"
#include "hardware/zvka_pixel_format_set.h"
#include "hardware/zvka_texture_format.h"

namespace ZVK {
namespace {

// Takes a plain number so that tests can ask for values that have no enumerator. An unknown value
// gives the address of texFormatUnsupported and not null, so the result can be dereferenced, and
// support is tested by comparing addresses.
const TextureFormat* rowOf(uint64_t value) {
    return W9X::TextureFormatTable::chooseTextureFormat(NVXPixelFormat{value});
}

// The flag matters only for the seven luma formats that have a second row for narrow tiles. For
// other values the result is the same with and without it.
const TextureFormat* interchangeRowOf(uint64_t value, bool narrowTiles) {
    return W9X::TextureFormatTable::chooseInterchangeFormat(NVXPixelFormat{value}, narrowTiles);
}

TEST(TextureFormatTable, OnlyDepthStencilFormatsShareRows) {
    // A multiset keeps one entry for each format value, even when two values lead to the same row.
    // Copying it into a set then counts distinct rows, and the difference is the number of shared
    // ones.
    std::multiset<const TextureFormat*> rows;
    for (uint64_t value = 0; value < 1000; ++value) {
        if (rowOf(value) != &texFormatUnsupported) rows.insert(rowOf(value));
    }
    EXPECT_EQ(rows.size(), 242u);
    // Three fewer than the formats: 253, 261 and 262 share one row, which saves two, and 255 and
    // 260 share another, which saves one.
    EXPECT_EQ(std::set(rows.begin(), rows.end()).size(), 239u);
    EXPECT_EQ(rowOf(253), rowOf(261));
    EXPECT_EQ(rowOf(253), rowOf(262));
    EXPECT_EQ(rowOf(255), rowOf(260));
    // Covers zero, gaps between known formats and values far out of range. The value (1ull << 32)
    // + 70 would find the row of format 70 if the lookup cut its argument to 32 bits.
    for (uint64_t value : {0ull, 2ull, 21ull, 556ull, 630ull, (1ull << 32) + 70, ~0ull}) {
        EXPECT_EQ(rowOf(value), &texFormatUnsupported) << value;
    }
}

// Every column of every row. Rows that the table gives in full carry their codes; the rows derived from them carry
// the codes of their own that the driver never reads, so those are not compared.
struct ExpectedRow {
    // The rows below are filled in by position, so the order of these members is the order of the
    // columns in the tables. Moving a member would shift the rows, often without a compile error,
    // because most columns are plain integers.
    uint64_t value;
    // Used only in the trace of a failure and not compared with the row.
    std::string name;
    // The size in bytes is 0 for the packed formats whose elements don't fill whole bytes. The
    // block column is an index into kBlockDimensions and not a size in pixels.
    uint32_t code, type, planes, channels, encoding, codeA, codeB, formatClass, bytes, block, capabilities;
    // Four characters from 01RGBA that say what red, green, blue and alpha read from, in that
    // order. "R001" reads red, then zero twice, then one.
    const char* sampleSources;
    const char* writeSources;
    uint32_t chroma, outputMapping, depthKind, gamma;
    // The second entry is nonzero only where the table gives the second plane a size of its own,
    // as for format 255 with 4 and 1 bytes. Most two-plane formats have 0 there.
    std::array<uint32_t, 2> planeBytes;
};

// Marks a code that isn't compared. It has to be a value that no listed code uses, since expectRow
// tells the two cases apart by this value alone.
constexpr uint32_t kAny = ~0u;

// The adaptive block-compressed formats come in three families of sixteen values, one value for each block size in
// this order. The families differ only in name, component type and gamma; one row of a family may be given in full.
struct AdaptiveBlock {
    // Both the middle of the row's name and the key by which a family says which of its rows is
    // given in full.
    const char* size;
    // The hardware code doesn't follow the order of the list: 4x2 and 8x4 have the highest codes,
    // 0x6e and 0x6f. The block index does, from 1 to 16, because entry 0 of kBlockDimensions is
    // the single pixel.
    uint32_t code, block;
};
// The position in this array is the offset from the first value of a family. The entry 8x4 is the
// seventh, so it is format 191 in the family that starts at 185 and 209 in the one that starts at
// 203.
constexpr AdaptiveBlock kAdaptiveBlocks[] = {
    {"4x2", 0x6e, 1},   {"4x4", 0x60, 2},    {"5x4", 0x61, 3},    {"5x5", 0x62, 4},
    {"6x5", 0x63, 5},   {"6x6", 0x64, 6},    {"8x4", 0x6f, 7},    {"8x5", 0x65, 8},
    {"8x6", 0x66, 9},   {"8x8", 0x67, 10},   {"10x5", 0x68, 11},  {"10x6", 0x69, 12},
    {"10x8", 0x6a, 13}, {"10x10", 0x6b, 14}, {"12x10", 0x6c, 15}, {"12x12", 0x6d, 16},
};

struct AdaptiveFamily {
    // The value of the 4x2 format. The other fifteen follow without a gap.
    uint64_t first;
    const char* suffix;
    uint32_t type, gamma;
    const char* sizeGivenInFull;  // whose codes the table lists (both 0), or null
};

// Appends sixteen rows that differ only in value, name, code and block index. The other columns
// hold for each block size: one plane, four channels, 16 bytes per block and no capabilities.
void addAdaptiveRows(std::vector<ExpectedRow>& rows, const AdaptiveFamily& family) {
    uint64_t value = family.first;
    for (const AdaptiveBlock& b : kAdaptiveBlocks) {
        // The null test must come first, because building a string_view from a null pointer is
        // undefined behaviour. The comparison is by text, as two equal literals need not have the
        // same address.
        const bool inFull = family.sizeGivenInFull && std::string_view(family.sizeGivenInFull) == b.size;
        // In the row given in full both codes are expected to be 0. In the family from 185 that is
        // the second block size, 4x4, and so format 186.
        const uint32_t codes = inFull ? 0 : kAny;
        // The value is advanced as part of the row, so it moves on exactly once for each block
        // size and stays in step with the array.
        rows.push_back({value++,
                        std::string("ASTC") + b.size + family.suffix,
                        b.code,
                        family.type,
                        1,
                        4,
                        0,
                        codes,
                        codes,
                        0,
                        16,
                        b.block,
                        0,
                        "RGBA",
                        "RGBA",
                        0,
                        0,
                        0,
                        family.gamma,
                        {16, 0}});
    }
}

// Entry k of a swizzle word, in bits 3k to 3k + 2, names the source of API swizzle code k (red is code 2).
uint32_t swizzleWord(const char* sources) {
    // The entries for API codes 0 and 1, the low six bits, stay zero. Only the four channel
    // entries are filled in below.
    uint32_t word = 0;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        // The position in this string is the source code itself: 0 and 1 for the constants, 2 to 5
        // for red to alpha. A letter outside it would give npos and flood the word with ones, so
        // the tables may use only these six.
        const uint32_t source = static_cast<uint32_t>(std::string_view("01RGBA").find(sources[channel]));
        // The shifts are 6, 9, 12 and 15. For "R001" that is 2 << 6 plus 1 << 15, which gives
        // 0x8080.
        word |= source << 3 * (2 + channel);
    }
    return word;
}

// Puts the nineteen columns of both sides into arrays in the same order and compares them at once,
// so a failure prints both rows in full. The two lists must be changed together, because a swap in
// one alone would compare unlike columns.
void expectRow(const TextureFormat& row, const ExpectedRow& expected) {
    SCOPED_TRACE(testing::Message() << expected.value << " " << expected.name);
    // When no code is expected, the actual one is replaced by the same marker, so both arrays hold
    // kAny at that place and agree. Otherwise the actual code goes through unchanged.
    const auto code = [&](uint32_t given, uint32_t actual) { return given == kAny ? kAny : actual; };
    EXPECT_EQ(
        (std::array<uint32_t, 19>{
            row.hardwareFormat, uint32_t(row.componentType), row.planeCount, row.channelCount, uint32_t(row.encoding),
            code(expected.codeA, row.codeA), code(expected.codeB, row.codeB), row.formatClass, row.bytesPerElement,
            row.blockSize, row.capabilities, row.sampleSwizzle.word, row.writeSwizzle.word,
            uint32_t(row.chromaSubsampling), row.outputMapping, uint32_t(row.depthKind), uint32_t(row.gammaEncoding),
            row.planeBytesPerElement[0], row.planeBytesPerElement[1]}),
        (std::array<uint32_t, 19>{expected.code, expected.type, expected.planes, expected.channels, expected.encoding,
                                  expected.codeA, expected.codeB, expected.formatClass, expected.bytes, expected.block,
                                  expected.capabilities, swizzleWord(expected.sampleSources),
                                  swizzleWord(expected.writeSources), expected.chroma, expected.outputMapping,
                                  expected.depthKind, expected.gamma, expected.planeBytes[0], expected.planeBytes[1]}));
}

TEST(TextureFormatTable, EveryRowHoldsEveryColumn) {
    // The expected swizzles are built by this helper, so it is checked first against a word worked
    // out by hand: 0x80 + 0x600 + 0x4000 + 0x28000. An assertion stops the test here, since a
    // broken helper would make each row fail.
    ASSERT_EQ(swizzleWord("RGBA"), 0x2C680u);
    // Several rows differ from a neighbour in one column only, such as the gamma of 10 and 11 or
    // the component type of 53 and 55. Values that share a row, like 253, 261 and 262, are listed
    // once for each value.
    std::vector<ExpectedRow> ordinary = {
        {1, "A8", 0x0, 0, 1, 1, 3, 0x2f, 0x0, 0, 1, 0, 3, "000R", "ARRR", 0, 6, 0, 0, {1, 0}},
        {10, "R8", 0x0, 0, 1, 1, 3, 0x0, 0xa8, 0, 1, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {11, "sR8", 0x0, 0, 1, 1, 3, 0x0, 0xa8, 0, 1, 0, 3, "R001", "RRRR", 0, 0, 0, 1, {1, 0}},
        {12, "R8_SNORM", 0x0, 1, 1, 1, 2, kAny, kAny, 0, 1, 0, 1, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {13, "R8UI", 0x0, 2, 1, 1, 5, kAny, kAny, 0, 1, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {14, "R8I", 0x0, 3, 1, 1, 4, kAny, kAny, 0, 1, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {20, "R16", 0x9, 0, 1, 1, 7, 0x0, 0x4f, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {22, "R16_SNORM", 0x9, 1, 1, 1, 6, 0x0, 0x4f, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {23, "R16UI", 0x9, 2, 1, 1, 9, 0x0, 0x42, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {24, "R16I", 0x9, 3, 1, 1, 8, kAny, kAny, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {25, "R16F", 0x9, 4, 1, 1, 12, 0x23, 0x39, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {26, "R16BF", 0x9, 6, 1, 1, 12, 0x23, 0x110, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {30, "RG8", 0xa, 0, 1, 2, 3, 0x3b, 0xa9, 0, 2, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {2, 0}},
        {31, "sRG8", 0xa, 0, 1, 2, 3, 0x3b, 0xa9, 0, 2, 0, 3, "RG01", "RGRR", 0, 0, 0, 2, {2, 0}},
        {32, "RG8_SNORM", 0xa, 1, 1, 2, 2, kAny, kAny, 0, 2, 0, 1, "RG01", "RGRR", 0, 0, 0, 0, {2, 0}},
        {33, "RG8UI", 0xa, 2, 1, 2, 5, kAny, kAny, 0, 2, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {2, 0}},
        {34, "RG8I", 0xa, 3, 1, 2, 4, kAny, kAny, 0, 2, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {2, 0}},
        {40, "RGB565", 0xb, 0, 1, 3, 14, 0x4, 0x2e, 0, 2, 0, 3, "BGR1", "BGRR", 0, 0, 0, 0, {2, 0}},
        {41, "RGB5A1", 0xd, 0, 1, 4, 14, 0x2c, 0x2f, 0, 2, 0, 3, "ABGR", "ABGR", 0, 0, 0, 0, {2, 0}},
        {42, "RGBA4", 0xc, 0, 1, 4, 14, 0x29, 0x33, 0, 2, 0, 3, "ABGR", "ABGR", 0, 0, 0, 0, {2, 0}},
        {43, "A1RGB5", 0xe, 0, 1, 4, 14, 0x6, 0x32, 0, 2, 0, 3, "BGRA", "BGRA", 0, 0, 0, 0, {2, 0}},
        {44, "BGRA4", 0xc, 0, 1, 4, 14, 0x5, 0x35, 0, 2, 0, 3, "BGRA", "BGRA", 0, 0, 0, 0, {2, 0}},
        {53, "R32UI", 0x21, 2, 1, 1, 11, 0x0, 0x44, 0, 4, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {4, 0}},
        {54, "R32I", 0x21, 3, 1, 1, 10, kAny, kAny, 0, 4, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {4, 0}},
        {55, "R32F", 0x21, 4, 1, 1, 17, 0x24, 0x3c, 0, 4, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {4, 0}},
        {60, "RG16", 0x23, 0, 1, 2, 7, kAny, kAny, 0, 4, 0, 1, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {62, "RG16_SNORM", 0x23, 1, 1, 2, 6, kAny, kAny, 0, 4, 0, 1, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {63, "RG16UI", 0x23, 2, 1, 2, 9, kAny, kAny, 0, 4, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {64, "RG16I", 0x23, 3, 1, 2, 8, kAny, kAny, 0, 4, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {65, "RG16F", 0x23, 4, 1, 2, 12, 0x0, 0x3a, 0, 4, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {66, "RG16BF", 0x23, 6, 1, 2, 12, kAny, kAny, 0, 4, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {70, "RGBA8", 0x28, 0, 1, 4, 3, 0x1f, 0x26, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {4, 0}},
        {71, "sRGBA8", 0x28, 0, 1, 4, 3, 0x1f, 0x26, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 3, {4, 0}},
        {72, "RGBA8_SNORM", 0x28, 1, 1, 4, 2, 0x1f, 0x36, 0, 4, 0, 1, "RGBA", "RGBA", 0, 0, 0, 0, {4, 0}},
        {73, "RGBA8UI", 0x28, 2, 1, 4, 5, 0x0, 0xc3, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {4, 0}},
        {74, "RGBA8I", 0x28, 3, 1, 4, 4, 0x0, 0xc4, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {4, 0}},
        {80, "BGRA8", 0x28, 0, 1, 4, 3, 0x8, 0x29, 0, 4, 0, 3, "BGRA", "BGRA", 0, 0, 0, 0, {4, 0}},
        {81, "sBGRA8", 0x28, 0, 1, 4, 3, kAny, kAny, 0, 4, 0, 3, "BGRA", "BGRA", 0, 0, 0, 3, {4, 0}},
        {84, "ARGB8", 0x28, 0, 1, 4, 3, 0x8, 0x2a, 0, 4, 0, 3, "GBAR", "ARGB", 0, 0, 0, 0, {4, 0}},
        {85, "sARGB8", 0x28, 0, 1, 4, 3, 0x8, 0x2a, 0, 4, 0, 3, "GBAR", "ARGB", 0, 0, 0, 4, {4, 0}},
        {90, "RGB10_A2", 0x26, 0, 1, 4, 19, 0x0, 0xb0, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {4, 0}},
        {91, "RGB10_A2UI", 0x26, 2, 1, 4, 18, 0x0, 0x4a, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {4, 0}},
        {92, "R11FG11FB10F", 0x25, 4, 1, 3, 21, 0x0, 0xaf, 0, 4, 0, 3, "RGB1", "RGBA", 0, 0, 0, 0, {4, 0}},
        {93, "RGB9_E5", 0x27, 4, 1, 3, 20, 0x0, 0x0, 0, 4, 0, 3, "RGB1", "RGBA", 0, 0, 0, 0, {4, 0}},
        {94, "BGR10_A2", 0x26, 0, 1, 4, 19, kAny, kAny, 0, 4, 0, 3, "BGRA", "BGRA", 0, 0, 0, 0, {4, 0}},
        {103, "RG32UI", 0x31, 2, 1, 2, 11, kAny, kAny, 0, 8, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {8, 0}},
        {104, "RG32I", 0x31, 3, 1, 2, 10, kAny, kAny, 0, 8, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {8, 0}},
        {105, "RG32F", 0x31, 4, 1, 2, 17, 0x0, 0x3d, 0, 8, 0, 3, "RG01", "RGRR", 0, 0, 0, 0, {8, 0}},
        {110, "RGBA16", 0x32, 0, 1, 4, 7, kAny, kAny, 0, 8, 0, 1, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {112, "RGBA16_SNORM", 0x32, 1, 1, 4, 6, kAny, kAny, 0, 8, 0, 1, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {113, "RGBA16UI", 0x32, 2, 1, 4, 9, kAny, kAny, 0, 8, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {114, "RGBA16I", 0x32, 3, 1, 4, 8, kAny, kAny, 0, 8, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {115, "RGBA16F", 0x32, 4, 1, 4, 12, 0x31, 0x3b, 0, 8, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {116, "RGBA16BF", 0x32, 6, 1, 4, 12, kAny, kAny, 0, 8, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {123, "RGBA32UI", 0x38, 2, 1, 4, 11, 0x24, 0x4d, 0, 16, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {16, 0}},
        {124, "RGBA32I", 0x38, 3, 1, 4, 10, kAny, kAny, 0, 16, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {16, 0}},
        {125, "RGBA32F", 0x38, 4, 1, 4, 17, 0x24, 0x3e, 0, 16, 0, 3, "RGBA", "RGBA", 0, 0, 0, 0, {16, 0}},
        {130, "BC1_RGBA_UNORM", 0x74, 0, 1, 4, 0, 0x0, 0x0, 0, 8, 2, 3, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {131, "BC1_sRGBA_UNORM", 0x74, 0, 1, 4, 0, kAny, kAny, 0, 8, 2, 3, "RGBA", "RGBA", 0, 0, 0, 3, {8, 0}},
        {132, "BC2_RGBA_UNORM", 0x75, 0, 1, 4, 0, kAny, kAny, 0, 16, 2, 3, "RGBA", "RGBA", 0, 0, 0, 0, {16, 0}},
        {133, "BC2_sRGBA_UNORM", 0x75, 0, 1, 4, 0, kAny, kAny, 0, 16, 2, 3, "RGBA", "RGBA", 0, 0, 0, 3, {16, 0}},
        {134, "BC3_RGBA_UNORM", 0x76, 0, 1, 4, 0, kAny, kAny, 0, 16, 2, 3, "RGBA", "RGBA", 0, 0, 0, 0, {16, 0}},
        {135, "BC3_sRGBA_UNORM", 0x76, 0, 1, 4, 0, kAny, kAny, 0, 16, 2, 3, "RGBA", "RGBA", 0, 0, 0, 3, {16, 0}},
        {140, "BC4_R_UNORM", 0x77, 0, 1, 1, 0, kAny, kAny, 0, 8, 2, 3, "R001", "RRRR", 0, 0, 0, 0, {8, 0}},
        {141, "BC4_R_SNORM", 0x77, 1, 1, 1, 0, 0x0, 0x0, 0, 8, 2, 3, "R001", "RRRR", 0, 0, 0, 0, {8, 0}},
        {142, "BC5_RG_UNORM", 0x78, 0, 1, 2, 0, 0x0, 0x0, 0, 16, 2, 3, "RG01", "RGRR", 0, 0, 0, 0, {16, 0}},
        {143, "BC5_RG_SNORM", 0x78, 1, 1, 2, 0, kAny, kAny, 0, 16, 2, 3, "RG01", "RGRR", 0, 0, 0, 0, {16, 0}},
        {150, "BC6H_RGB_FLOAT", 0x79, 4, 1, 3, 0, 0x0, 0x0, 0, 16, 2, 3, "RGB1", "RGBR", 0, 0, 0, 0, {16, 0}},
        {151, "BC6H_RGB_UFLOAT", 0x7a, 4, 1, 3, 0, kAny, kAny, 0, 16, 2, 3, "RGB1", "RGBR", 0, 0, 0, 0, {16, 0}},
        {152, "BC7_RGBA_UNORM", 0x7b, 0, 1, 4, 0, kAny, kAny, 0, 16, 2, 3, "RGBA", "RGBA", 0, 0, 0, 0, {16, 0}},
        {153, "BC7_sRGBA_UNORM", 0x7b, 0, 1, 4, 0, kAny, kAny, 0, 16, 2, 3, "RGBA", "RGBA", 0, 0, 0, 3, {16, 0}},
        {160, "PVRTC2RGB", 0x50, 0, 1, 3, 0, 0x0, 0x0, 0, 8, 7, 0, "RGB1", "GBAR", 0, 0, 0, 0, {8, 0}},
        {161, "PVRTC2sRGB", 0x50, 0, 1, 3, 0, kAny, kAny, 0, 8, 7, 0, "RGB1", "GBAR", 0, 0, 0, 4, {8, 0}},
        {162, "PVRTC4RGB", 0x51, 0, 1, 3, 0, kAny, kAny, 0, 8, 2, 0, "RGB1", "GBAR", 0, 0, 0, 0, {8, 0}},
        {163, "PVRTC4sRGB", 0x51, 0, 1, 3, 0, kAny, kAny, 0, 8, 2, 0, "RGB1", "GBAR", 0, 0, 0, 4, {8, 0}},
        {164, "PVRTC2RGBA", 0x50, 0, 1, 4, 0, kAny, kAny, 0, 8, 7, 0, "RGBA", "GBAR", 0, 0, 0, 0, {8, 0}},
        {165, "PVRTC2sRGBA", 0x50, 0, 1, 4, 0, kAny, kAny, 0, 8, 7, 0, "RGBA", "GBAR", 0, 0, 0, 4, {8, 0}},
        {166, "PVRTC4RGBA", 0x51, 0, 1, 4, 0, 0x0, 0x0, 0, 8, 2, 0, "RGBA", "GBAR", 0, 0, 0, 0, {8, 0}},
        {167, "PVRTC4sRGBA", 0x51, 0, 1, 4, 0, kAny, kAny, 0, 8, 2, 0, "RGBA", "GBAR", 0, 0, 0, 4, {8, 0}},
        {170, "R11EAC", 0x5b, 0, 1, 1, 0, 0x0, 0x0, 0, 8, 2, 0, "R001", "RRRR", 0, 0, 0, 0, {8, 0}},
        {172, "R11EAC_SNORM", 0x5b, 1, 1, 1, 0, kAny, kAny, 0, 8, 2, 0, "R001", "RRRR", 0, 0, 0, 0, {8, 0}},
        {174, "RG11EAC", 0x5c, 0, 1, 2, 0, 0x0, 0x0, 0, 16, 2, 0, "RG01", "RRRR", 0, 0, 0, 0, {16, 0}},
        {176, "RG11EAC_SNORM", 0x5c, 1, 1, 2, 0, kAny, kAny, 0, 16, 2, 0, "RG01", "RRRR", 0, 0, 0, 0, {16, 0}},
        {178, "ETC2RGBA8", 0x59, 0, 1, 4, 0, 0x0, 0x0, 0, 16, 2, 0, "RGBA", "RGBA", 0, 0, 0, 0, {16, 0}},
        {179, "ETC2sRGBA8", 0x59, 0, 1, 4, 0, kAny, kAny, 0, 16, 2, 0, "RGBA", "RGBA", 0, 0, 0, 3, {16, 0}},
        {180, "ETC2RGB8", 0x58, 0, 1, 3, 0, 0x0, 0x0, 0, 8, 2, 0, "RGB1", "RGBA", 0, 0, 0, 0, {8, 0}},
        {181, "ETC2sRGB8", 0x58, 0, 1, 3, 0, kAny, kAny, 0, 8, 2, 0, "RGB1", "RGBA", 0, 0, 0, 3, {8, 0}},
        {182, "ETC2RGB8A1", 0x5a, 0, 1, 4, 0, kAny, kAny, 0, 8, 2, 0, "RGBA", "RGBA", 0, 0, 0, 0, {8, 0}},
        {183, "ETC2sRGB8A1", 0x5a, 0, 1, 4, 0, kAny, kAny, 0, 8, 2, 0, "RGBA", "RGBA", 0, 0, 0, 3, {8, 0}},
        {240, "YUY2_RGB", 0x40, 0, 1, 3, 14, 0x0, 0x0, 0, 2, 0, 0, "BRG1", "RGBA", 0, 0, 0, 0, {2, 0}},
        {241, "UYVY_RGB", 0x41, 0, 1, 3, 14, kAny, kAny, 0, 2, 0, 0, "BRG1", "RGBA", 0, 0, 0, 0, {2, 0}},
        {250, "D16", 0x9, 0, 1, 1, 7, 0x0, 0x40, 5, 2, 0, 4, "RRR1", "RRRR", 0, 0, 1, 0, {2, 0}},
        {252, "D32", 0x21, 4, 1, 1, 17, 0x24, 0x3f, 5, 4, 0, 4, "RRR1", "RRRR", 0, 0, 2, 0, {4, 0}},
        {253, "S8", 0x0, 2, 1, 1, 5, 0x0, 0xbe, 5, 1, 0, 8, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {255, "D32FS8_2PLANE", 0x21, 4, 2, 1, 17, 0x0, 0x3f, 5, 4, 0, 12, "RRR1", "RGBA", 0, 0, 2, 0, {4, 1}},
        {260, "D32FS8_2PLANE", 0x21, 4, 2, 1, 17, 0x0, 0x3f, 5, 4, 0, 12, "RRR1", "RGBA", 0, 0, 2, 0, {4, 1}},
        {261, "S8", 0x0, 2, 1, 1, 5, 0x0, 0xbe, 5, 1, 0, 8, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {262, "S8", 0x0, 2, 1, 1, 5, 0x0, 0xbe, 5, 1, 0, 8, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {300, "RGB8", 0x28, 0, 1, 3, 3, 0x1f, 0x11a, 0, 4, 0, 3, "RGB1", "RGBG", 0, 0, 0, 0, {4, 0}},
        {301, "sRGB8", 0x28, 0, 1, 3, 3, kAny, kAny, 0, 4, 0, 3, "RGB1", "RGBG", 0, 0, 0, 3, {4, 0}},
        {302, "RGB8_SNORM", 0x28, 1, 1, 3, 2, 0x1f, 0x11b, 0, 4, 0, 0, "RGB1", "RGBG", 0, 0, 0, 0, {4, 0}},
        {303, "RGB8UI", 0x28, 2, 1, 3, 5, kAny, kAny, 0, 4, 0, 0, "RGB1", "RGBG", 0, 0, 0, 0, {4, 0}},
        {304, "RGB8I", 0x28, 3, 1, 3, 4, kAny, kAny, 0, 4, 0, 0, "RGB1", "RGBG", 0, 0, 0, 0, {4, 0}},
        {313, "RGBX16UI", 0x32, 2, 1, 3, 9, kAny, kAny, 0, 8, 0, 0, "RGB1", "RGBG", 0, 0, 0, 0, {8, 0}},
        {314, "RGBX16I", 0x32, 3, 1, 3, 8, kAny, kAny, 0, 8, 0, 0, "RGB1", "RGBG", 0, 0, 0, 0, {8, 0}},
        {315, "RGBX16F", 0x32, 4, 1, 3, 12, 0x0, 0x118, 0, 8, 0, 3, "RGB1", "RGBG", 0, 0, 0, 0, {8, 0}},
        {323, "RGBX32UI", 0x38, 2, 1, 3, 11, 0x0, 0x120, 0, 16, 0, 0, "RGB1", "RGBG", 0, 0, 0, 0, {16, 0}},
        {324, "RGBX32I", 0x38, 3, 1, 3, 10, kAny, kAny, 0, 16, 0, 0, "RGB1", "RGBG", 0, 0, 0, 0, {16, 0}},
        {325, "RGBX32F", 0x38, 4, 1, 3, 17, kAny, kAny, 0, 16, 0, 3, "RGB1", "RGBG", 0, 0, 0, 0, {16, 0}},
        {500, "YCBCR8_420_2PLANE", 0x42, 0, 2, 3, 14, 0x0, 0x64, 0, 1, 0, 3, "RGB1", "RGBA", 3, 0, 0, 0, {1, 0}},
        {501, "YCBCR8_422_1PLANE", 0x40, 0, 1, 3, 14, 0x0, 0x63, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0, {2, 0}},
        {502, "YCBCR8_422_2PLANE", 0x43, 0, 2, 3, 14, kAny, kAny, 0, 1, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0, {1, 0}},
        {503, "YCBCR8_444_2PLANE", 0x44, 0, 2, 3, 14, kAny, kAny, 0, 1, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0, {1, 0}},
        {504, "YCBCR10_444_1PLANE", 0x45, 0, 1, 3, 12, 0x0, 0x67, 0, 4, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0, {4, 0}},
        {505, "YCBCR10_420_2PLANE", 0x46, 0, 2, 3, 12, 0x0, 0x68, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 0, {2, 0}},
        {506, "YCBCR10_422_2PLANE", 0x47, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0, {2, 0}},
        {507, "YCBCR10_444_2PLANE", 0x48, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0, {2, 0}},
        {508,   "YCBCR10_420_2PLANE_PACKED", 0x49, 0, 2, 3, 12, 0x0, 0xe1, 0, 0, 0, 3, "RGB1", "RGBA", 3, 0, 0, 0,
         {0, 0}},
        {509,   "YCBCR10_422_2PLANE_PACKED", 0x4a, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0,
         {0, 0}},
        {510,   "YCBCR10_444_2PLANE_PACKED", 0x4b, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0,
         {0, 0}},
        {520, "sYCBCR8_420_2PLANE", 0x42, 0, 2, 3, 14, kAny, kAny, 0, 1, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2, {1, 0}},
        {521, "sYCBCR8_422_1PLANE", 0x40, 0, 1, 3, 14, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2, {2, 0}},
        {522, "sYCBCR8_422_2PLANE", 0x43, 0, 2, 3, 14, kAny, kAny, 0, 1, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2, {1, 0}},
        {523, "sYCBCR8_444_2PLANE", 0x44, 0, 2, 3, 14, kAny, kAny, 0, 1, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {1, 0}},
        {524, "sYCBCR10_444_1PLANE", 0x45, 0, 1, 3, 12, kAny, kAny, 0, 4, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {4, 0}},
        {525, "sYCBCR10_420_2PLANE", 0x46, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2, {2, 0}},
        {526, "sYCBCR10_422_2PLANE", 0x47, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2, {2, 0}},
        {527, "sYCBCR10_444_2PLANE", 0x48, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {2, 0}},
        {528,   "sYCBCR10_420_2PLANE_PACKED", 0x49, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2,
         {0, 0}},
        {529,   "sYCBCR10_422_2PLANE_PACKED", 0x4a, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2,
         {0, 0}},
        {530,   "sYCBCR10_444_2PLANE_PACKED", 0x4b, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2,
         {0, 0}},
        {540, "RGB8_420_2PLANE", 0x42, 0, 2, 3, 14, 0x0, 0x64, 0, 1, 0, 3, "BRG1", "RGBA", 3, 0, 0, 0, {1, 0}},
        {541, "RGB8_422_2PLANE", 0x43, 0, 2, 3, 14, kAny, kAny, 0, 1, 0, 3, "BRG1", "RGBA", 2, 0, 0, 0, {1, 0}},
        {542, "RGB8_444_2PLANE", 0x44, 0, 2, 3, 14, kAny, kAny, 0, 1, 0, 3, "BRG1", "RGBA", 1, 0, 0, 0, {1, 0}},
        {543, "RGB10_420_2PLANE", 0x46, 0, 2, 3, 12, 0x0, 0x68, 0, 2, 0, 1, "BRG1", "RGBA", 3, 0, 0, 0, {2, 0}},
        {544, "RGB10_422_2PLANE", 0x47, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 1, "BRG1", "RGBA", 2, 0, 0, 0, {2, 0}},
        {545, "RGB10_444_2PLANE", 0x48, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 1, "BRG1", "RGBA", 1, 0, 0, 0, {2, 0}},
        {546, "RGB10_420_2PLANE_PACKED", 0x49, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "BRG1", "RGBA", 3, 0, 0, 0, {0, 0}},
        {547, "RGB10_422_2PLANE_PACKED", 0x4a, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "BRG1", "RGBA", 2, 0, 0, 0, {0, 0}},
        {548, "RGB10_444_2PLANE_PACKED", 0x4b, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "BRG1", "RGBA", 1, 0, 0, 0, {0, 0}},
        {550, "XRRGB10_PLANE_A8_PLANE", 0x4c, 5, 2, 4, 15, 0x0, 0x0, 0, 4, 0, 3, "BGRA", "BGRA", 0, 0, 0, 0, {4, 1}},
        {551, "XRSRGB10_PLANE_A8_PLANE", 0x4c, 5, 2, 4, 15, kAny, kAny, 0, 4, 0, 3, "BGRA", "BGRA", 0, 0, 0, 3, {4, 1}},
        {552, "ARGBV16_XR10", 0x32, 5, 1, 4, 15, 0x0, 0x122, 0, 8, 0, 3, "BGRA", "BGRA", 0, 0, 0, 0, {8, 0}},
        {553, "sARGBV16_XR10", 0x32, 5, 1, 4, 22, 0x0, 0x122, 0, 8, 0, 3, "BGRA", "BGRA", 0, 0, 0, 3, {8, 0}},
        {554, "XRRGB10", 0x26, 5, 1, 3, 15, 0x0, 0x5f, 0, 4, 0, 3, "BGR1", "BGRR", 0, 0, 0, 0, {4, 0}},
        {555, "XRSRGB10", 0x26, 5, 1, 3, 15, kAny, kAny, 0, 4, 0, 3, "BGR1", "BGRR", 0, 0, 0, 3, {4, 0}},
        {560, "YCBCR8A8_444_1PLANE", 0x4d, 0, 1, 4, 14, 0x0, 0xb2, 0, 4, 0, 3, "RGBA", "RGBA", 1, 0, 0, 0, {4, 0}},
        {562, "YCBCR8_422_1PLANE_REV", 0x41, 0, 1, 3, 14, 0x0, 0x11, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0, {2, 0}},
        {563, "pqYCBCR10_444_1PLANE", 0x45, 0, 1, 3, 12, kAny, kAny, 0, 4, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {4, 0}},
        {564, "pqYCBCR10_420_2PLANE", 0x46, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2, {2, 0}},
        {565, "pqYCBCR10_422_2PLANE", 0x47, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2, {2, 0}},
        {566, "pqYCBCR10_444_2PLANE", 0x48, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {2, 0}},
        {567,   "pqYCBCR10_420_2PLANE_PACKED", 0x49, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2,
         {0, 0}},
        {568,   "pqYCBCR10_422_2PLANE_PACKED", 0x4a, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2,
         {0, 0}},
        {569,   "pqYCBCR10_444_2PLANE_PACKED", 0x4b, 0, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2,
         {0, 0}},
        {570, "YCBCR12_420_2PLANE", 0x3d, 0, 2, 3, 17, 0x0, 0xcd, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 0, {2, 0}},
        {571, "YCBCR12_422_2PLANE", 0x3e, 0, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0, {2, 0}},
        {572, "YCBCR12_444_2PLANE", 0x3f, 0, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0, {2, 0}},
        {573, "pqYCBCR12_420_2PLANE", 0x3d, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2, {2, 0}},
        {574, "pqYCBCR12_422_2PLANE", 0x3e, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2, {2, 0}},
        {575, "pqYCBCR12_444_2PLANE", 0x3f, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {2, 0}},
        {576, "R10X6F", 0x8, 0, 1, 1, 12, 0x0, 0x4f, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {577, "sR10X6F", 0x8, 0, 1, 1, 12, kAny, kAny, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 1, {2, 0}},
        {578, "RG10X12F", 0x22, 0, 1, 2, 12, 0x0, 0x50, 0, 4, 0, 1, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {579, "sRG10X12F", 0x22, 0, 1, 2, 12, kAny, kAny, 0, 4, 0, 1, "RG01", "RGRR", 0, 0, 0, 2, {4, 0}},
        {580,   "YCBCR12_420_2PLANE_PACKED", 0x3a, 0, 2, 3, 17, 0x0, 0xff, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 0,
         {2, 0}},
        {581,   "YCBCR12_422_2PLANE_PACKED", 0x3b, 0, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0,
         {2, 0}},
        {582,   "YCBCR12_444_2PLANE_PACKED", 0x3c, 0, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0,
         {2, 0}},
        {583,   "pqYCBCR12_420_2PLANE_PACKED", 0x3a, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2,
         {2, 0}},
        {584,   "pqYCBCR12_422_2PLANE_PACKED", 0x3b, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2,
         {2, 0}},
        {585,   "pqYCBCR12_444_2PLANE_PACKED", 0x3c, 0, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2,
         {2, 0}},
        {586, "sRGB10_A2", 0x26, 0, 1, 4, 12, 0x0, 0xb0, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 3, {4, 0}},
        {587, "pqRGB10_A2", 0x26, 0, 1, 4, 12, kAny, kAny, 0, 4, 0, 3, "RGBA", "RGBA", 0, 0, 0, 3, {4, 0}},
        {588, "R10_1PLANE_PACKED", 0x20, 0, 1, 1, 12, 0x0, 0x4f, 0, 0, 0, 1, "R001", "RRRR", 0, 0, 0, 0, {0, 0}},
        {589, "RG10_1PLANE_PACKED", 0x30, 0, 1, 2, 12, 0x0, 0x50, 0, 0, 0, 1, "RG01", "RGBA", 0, 0, 0, 0, {0, 0}},
        {590, "YCBCR10_444_1PLANE_XR", 0x45, 5, 1, 3, 12, kAny, kAny, 0, 4, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {4, 0}},
        {591, "YCBCR10_420_2PLANE_XR", 0x46, 5, 2, 3, 12, 0x0, 0x68, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2, {2, 0}},
        {592, "YCBCR10_422_2PLANE_XR", 0x47, 5, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2, {2, 0}},
        {593, "YCBCR10_444_2PLANE_XR", 0x48, 5, 2, 3, 12, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2, {2, 0}},
        {594,   "YCBCR10_420_2PLANE_PACKED_XR", 0x49, 5, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 3, 0, 0, 2,
         {0, 0}},
        {595,   "YCBCR10_422_2PLANE_PACKED_XR", 0x4a, 5, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 2, 0, 0, 2,
         {0, 0}},
        {596,   "YCBCR10_444_2PLANE_PACKED_XR", 0x4b, 5, 2, 3, 12, kAny, kAny, 0, 0, 0, 3, "RGB1", "RGBA", 1, 0, 0, 2,
         {0, 0}},
        {597, "YCBCR12_420_2PLANE_XR", 0x3d, 5, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 0, {2, 0}},
        {598, "YCBCR12_422_2PLANE_XR", 0x3e, 5, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0, {2, 0}},
        {599, "YCBCR12_444_2PLANE_XR", 0x3f, 5, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0, {2, 0}},
        {600,   "YCBCR12_420_2PLANE_PACKED_XR", 0x3a, 5, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 3, 0, 0, 0,
         {2, 0}},
        {601,   "YCBCR12_422_2PLANE_PACKED_XR", 0x3b, 5, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 2, 0, 0, 0,
         {2, 0}},
        {602,   "YCBCR12_444_2PLANE_PACKED_XR", 0x3c, 5, 2, 3, 17, kAny, kAny, 0, 2, 0, 3, "RGB1", "RGBA", 1, 0, 0, 0,
         {2, 0}},
        {603, "R12X4U", 0xf, 0, 1, 1, 17, 0x0, 0x4f, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {604, "pqR12X4U", 0xf, 0, 1, 1, 17, kAny, kAny, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 1, {2, 0}},
        {605, "RG12X8U", 0x29, 0, 1, 2, 17, 0x0, 0x50, 0, 4, 0, 1, "RG01", "RGRR", 0, 0, 0, 0, {4, 0}},
        {606, "pqR10X6U", 0x8, 0, 1, 1, 12, kAny, kAny, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 1, {2, 0}},
        {628, "sBGR10_A2", 0x26, 0, 1, 4, 12, kAny, kAny, 0, 4, 0, 3, "BGRA", "BGRA", 0, 0, 0, 3, {4, 0}},
        {629, "pqBGR10_A2", 0x26, 0, 1, 4, 12, kAny, kAny, 0, 4, 0, 3, "BGRA", "BGRA", 0, 0, 0, 3, {4, 0}},
    };
    // The first family has gamma 3, and the last has component type 4 where the others have 0. The
    // family from 203 names no size, so none of its codes are compared. Between the families the
    // values 201, 202, 219 and 220 stay unused.
    for (const AdaptiveFamily& family :
         {AdaptiveFamily{185, "sRGBA_UNORM", 0, 3, "4x4"}, AdaptiveFamily{203, "RGBA_LP", 0, 0, nullptr},
          AdaptiveFamily{221, "RGBA", 4, 0, "4x4"}}) {
        addAdaptiveRows(ordinary, family);
    }
    // The three families add 48 rows to those written out above. The total must equal the number
    // of formats found in OnlyDepthStencilFormatsShareRows, which ties this list to the real
    // table: a format added there without a row here shows up as a different count.
    EXPECT_EQ(ordinary.size(), 242u);
    for (const ExpectedRow& expected : ordinary) expectRow(*rowOf(expected.value), expected);

    // These values also have an ordinary row. The narrow-tile row differs in its hardware code,
    // 0x1 in place of 0x0 and 0x11 in place of 0x9. Some other columns differ too: format 20 has
    // capabilities 3 here and 1 in its ordinary row.
    const ExpectedRow interchange[] = {
        {10, "R8_L", 0x1, 0, 1, 1, 3, 0x0, 0xa8, 0, 1, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {1, 0}},
        {11, "sR8_L", 0x1, 0, 1, 1, 3, kAny, kAny, 0, 1, 0, 3, "R001", "RRRR", 0, 0, 0, 1, {1, 0}},
        {20, "R16_L", 0x11, 0, 1, 1, 7, 0x0, 0x4f, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {22, "R16_SNORM_L", 0x11, 1, 1, 1, 6, 0x0, 0xfe, 0, 2, 0, 1, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {23, "R16UI_L", 0x11, 2, 1, 1, 9, kAny, kAny, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {24, "R16I_L", 0x11, 3, 1, 1, 8, kAny, kAny, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
        {25, "R16F_L", 0x11, 4, 1, 1, 12, 0x23, 0x113, 0, 2, 0, 3, "R001", "RRRR", 0, 0, 0, 0, {2, 0}},
    };
    // Narrow tiles must be asked for, because without them the lookup returns the ordinary row,
    // which has the other code.
    for (const ExpectedRow& expected : interchange) expectRow(*interchangeRowOf(expected.value, true), expected);

    // Checks the row for unknown formats directly, as no format value owns it. Its hardware code 0
    // is also the code of formats such as 1 and 10, so support can't be read from the code and has
    // to be tested by the address of the row.
    expectRow(texFormatUnsupported,
              {0, "Unsupported", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, "0000", "0000", 0, 0, 0, 0, {0, 0}});
}

TEST(TextureFormatTable, BlockDimensionsByBlockSize) {
    // The position is the blockSize column of a row. The entries 1 to 16 follow the order of
    // kAdaptiveBlocks, and the other compressed formats use some of the same entries, mostly 2 for
    // blocks of 4x4.
    const std::vector<BlockDimensions> expected{{1, 1},  {4, 2},  {4, 4},   {5, 4},   {5, 5},  {6, 5},
                                                {6, 6},  {8, 4},  {8, 5},   {8, 6},   {8, 8},  {10, 5},
                                                {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    // Comparing the whole array also fixes its length at 17, so an entry added at the end is
    // noticed.
    EXPECT_EQ(std::vector(std::begin(kBlockDimensions), std::end(kBlockDimensions)), expected);
    EXPECT_EQ(rowOf(160)->blockDimensions(), (BlockDimensions{8, 4}));  // two bits a pixel
    // 209 is the seventh format of the family that starts at 203, and so the 8x4 one. It shares
    // block index 7 with format 160, although the two compress differently.
    EXPECT_EQ(rowOf(209)->blockDimensions(), (BlockDimensions{8, 4}));
    // 236 is the last format of its family and uses the last entry of the array.
    EXPECT_EQ(rowOf(236)->blockDimensions(), (BlockDimensions{12, 12}));
}

TEST(TextureFormatTable, DerivedRowsDifferFromTheirSiblingsAsTheHardwareNeeds) {
    struct Case {
        // Kept apart from the columns because it is 64 bits wide, while the comparison needs an
        // array of one element type.
        uint64_t value;
        // The bytes are compared with the first plane's size and not with bytesPerElement. For
        // format 547, a packed one, that size is 0.
        uint32_t code, type, encoding, channels, bytes, block, capabilities, chroma, gamma, sampleSwizzle;
    };
    // Written out as numbers and not built by swizzleWord, so an error in that helper can't hide
    // the same error in the table. kRG01, for example, is 0x80 for red, 0x600 for green and 0x8000
    // for the constant one in alpha.
    constexpr uint32_t kR001 = 0x08080, kRG01 = 0x08680, kRGB1 = 0x0C680, kRGBA = 0x2C680, kBGRA = 0x2A700;
    constexpr uint32_t kBRG1 = 0x0B500;
    // Samples most of the groups of related rows, such as signed, integer, gamma, packed and
    // extended-range variants. The swizzle of format 1 is given as a number: alpha reads red, 2 <<
    // 15 = 0x10000, and the rest read zero.
    const Case cases[] = {
        {1, 0x00, 0, 3, 1, 1, 0, 3, 0, 0, 0x10000},   {12, 0x00, 1, 2, 1, 1, 0, 1, 0, 0, kR001},
        {31, 0x0a, 0, 3, 2, 2, 0, 3, 0, 2, kRG01},    {60, 0x23, 0, 7, 2, 4, 0, 1, 0, 0, kRG01},
        {116, 0x32, 6, 12, 4, 8, 0, 3, 0, 0, kRGBA},  {104, 0x31, 3, 10, 2, 8, 0, 3, 0, 0, kRG01},
        {304, 0x28, 3, 4, 3, 4, 0, 0, 0, 0, kRGB1},   {325, 0x38, 4, 17, 3, 16, 0, 3, 0, 0, kRGB1},
        {153, 0x7b, 0, 0, 4, 16, 2, 3, 0, 3, kRGBA},  {165, 0x50, 0, 0, 4, 8, 7, 0, 0, 4, kRGBA},
        {182, 0x5a, 0, 0, 4, 8, 2, 0, 0, 0, kRGBA},   {191, 0x6f, 0, 0, 4, 16, 7, 0, 0, 3, kRGBA},
        {236, 0x6d, 4, 0, 4, 16, 16, 0, 0, 0, kRGBA}, {523, 0x44, 0, 14, 3, 1, 0, 3, 1, 2, kRGB1},
        {547, 0x4a, 0, 12, 3, 0, 0, 3, 2, 0, kBRG1},  {584, 0x3b, 0, 12, 3, 2, 0, 3, 2, 2, kRGB1},
        {596, 0x4b, 5, 12, 3, 0, 0, 3, 1, 2, kRGB1},  {597, 0x3d, 5, 17, 3, 2, 0, 3, 3, 0, kRGB1},
        {629, 0x26, 0, 12, 4, 4, 0, 3, 0, 3, kBGRA},
    };
    for (const Case& c : cases) {
        const TextureFormat& row = *rowOf(c.value);
        // The ten columns stand in the same order as in the expected array below, with the value
        // of the format added to the message.
        EXPECT_EQ((std::array<uint32_t, 10>{row.hardwareFormat, uint32_t(row.componentType), uint32_t(row.encoding),
                                            row.channelCount, row.planeBytesPerElement[0], row.blockSize,
                                            row.capabilities, uint32_t(row.chromaSubsampling),
                                            uint32_t(row.gammaEncoding), row.sampleSwizzle.word}),
                  (std::array{c.code, c.type, c.encoding, c.channels, c.bytes, c.block, c.capabilities, c.chroma,
                              c.gamma, c.sampleSwizzle}))
            << c.value;
    }
}

TEST(TextureFormatTable, ClassesAgreeWithRows) {
    unsigned withoutWholeBytes = 0;
    // Walks over the known formats only. A predicate may also accept numbers that have no row,
    // which HoldExactlyTheirNumbers checks further down.
    for (uint64_t value = 0; value < 700; ++value) {
        const TextureFormat* row = rowOf(value);
        if (row == &texFormatUnsupported) continue;
        const NVXPixelFormat format{value};
        SCOPED_TRACE(value);
        // The predicates work on the format number, while the row has the facts. Checking one
        // against the other catches a format that was added to the table but not to its family.
        EXPECT_EQ(isTwiddledOnlyFormat(format), row->isBlockCompressed());
        EXPECT_EQ(isASTCFormat(format), row->hardwareFormat >= 0x60 && row->hardwareFormat <= 0x6f);
        // Both halved layouts count as subsampled, those that halve only the width and those that
        // halve the height as well. It holds for single-plane formats too, such as 501.
        EXPECT_EQ(isChromaSubsampledFormat(format), row->halvesWidthOfPlane(1));
        // This goes one way only. A format with a chroma layout has to be a YUV one, but some YUV
        // formats, such as 240 and 588, have no layout in their rows.
        EXPECT_TRUE(isYUVTexture(format) || row->chromaSubsampling == eZVKTextureFormatYUVType::None);
        // Class 5 is what marks depth and stencil rows, and the other rows have class 0.
        EXPECT_EQ(row->formatClass, row->isDepthOrStencil() ? 5 : 0);
        // Adds 1 for each row whose element has no size in whole bytes, so code that multiplies by
        // this size has to treat them separately.
        withoutWholeBytes += row->bytesPerElement == 0;
    }
    // Fifteen of these are the two-plane packed 10-bit formats, in five groups of three, and the
    // other two are 588 and 589.
    EXPECT_EQ(withoutWholeBytes, 17u);
}

TEST(TextureFormatTable, InterchangeRows) {
    EXPECT_EQ(interchangeRowOf(10, true)->hardwareFormat, 0x01u);
    // The narrow-tile rows keep the component type of their format. Format 24 moves to code 0x11
    // but must stay signed.
    EXPECT_EQ(interchangeRowOf(24, true)->hardwareFormat, 0x11u);
    EXPECT_EQ(interchangeRowOf(24, true)->componentType, eZVKTextureFormatComponentType::SignedInteger);
    // Without narrow tiles even a luma format keeps its ordinary row. The addresses are compared,
    // so a copy of the row wouldn't do.
    EXPECT_EQ(interchangeRowOf(10, false), rowOf(10));
    // These formats have an interchange order but no narrow-tile row, so asking for narrow tiles
    // must not change the result. Format 12 has the same hardware code as 10 and still isn't one
    // of the seven.
    for (uint64_t value : {12, 26, 80, 500, 560}) EXPECT_EQ(interchangeRowOf(value, true), rowOf(value)) << value;
    // Value 21 has no row at all. The others are ordinary formats whose codes have no interchange
    // order, for example 0x21 for 55 and 0x40 for both 240 and 501.
    for (uint64_t value : {21, 40, 55, 92, 93, 125, 130, 240, 501}) {
        EXPECT_EQ(interchangeRowOf(value, true), &texFormatUnsupported) << value;
    }
}

// Outside the seven luma formats with narrow tiles, a format keeps its own row exactly when its code has an
// interchange order; every other format, known or not, has none.
TEST(TextureFormatTable, InterchangeOrderFollowsTheHardwareCode) {
    // The codes 0x01, 0x10, 0x11 and 0x2a belong to no ordinary row. 0x01 and 0x11 are those of
    // the narrow-tile rows. They can't match in the loop below, which starts from a format's own
    // row.
    const std::set<uint32_t> codes{0x00, 0x01, 0x08, 0x09, 0x0a, 0x0f, 0x10, 0x11, 0x20, 0x22, 0x23, 0x26,
                                   0x28, 0x29, 0x2a, 0x30, 0x32, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x42,
                                   0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d};
    // For these seven the lookup with narrow tiles gives a different row, so they are left out of
    // the second comparison. EveryRowHoldsEveryColumn checks those rows in full.
    const std::set<uint64_t> luma{10, 11, 20, 22, 23, 24, 25};
    unsigned kept = 0;
    for (uint64_t value = 0; value < 1000; ++value) {
        SCOPED_TRACE(value);
        const TextureFormat* own = rowOf(value);
        // The address test must be part of the condition: the unsupported row has code 0x00, which
        // is in the set, so the code alone would accept unknown formats.
        const TextureFormat* expected =
            own != &texFormatUnsupported && codes.contains(own->hardwareFormat) ? own : &texFormatUnsupported;
        kept += expected != &texFormatUnsupported;
        EXPECT_EQ(interchangeRowOf(value, false), expected);
        if (!luma.contains(value)) {
            EXPECT_EQ(interchangeRowOf(value, true), expected);
        }
    }
    // Counts format values and not rows, so the shared stencil row, whose code is 0x00, counts
    // three times. The number guards against a code that is added to or dropped from the set above
    // together with the same mistake in the lookup.
    EXPECT_EQ(kept, 135u);
}

TEST(InterchangeGeometry, TilesByFormatAndPlane) {
    struct Case {
        uint64_t value;
        // The tiles are square, so one side serves for both width and height. The row of bytes
        // belongs to a subblock eight pixels wide: at 10 bits a pixel that is 10 bytes, as for
        // plane 0 of format 508.
        uint32_t plane, side, rowBytes;
        // The first entry is the size of the full tile, rowBytes * side * side / 8: for plane 0 of
        // format 508 that is 10 * 32 * 32 / 8 = 1280. The later entries are the smaller
        // footprints, and none is larger than the one before it. Format 552 has 0 as its last.
        std::array<uint64_t, 4> tileBytes;
    };
    // The planes of one format may differ in tile side, as for 500, where plane 0 has 32 and plane
    // 1 has 16. Format 644 has no row in the format table, so its geometry has to come from the
    // number alone.
    const Case cases[] = {
        {500, 0, 32, 8, {1024, 768, 640, 512}},    {500, 1, 16, 16, {512, 384, 384, 256}},
        {508, 0, 32, 10, {1280, 1024, 768, 640}},  {508, 1, 16, 20, {640, 512, 384, 384}},
        {570, 0, 32, 16, {2048, 1152, 1024, 768}}, {582, 1, 16, 24, {768, 640, 512, 384}},
        {550, 0, 16, 32, {1024, 896, 640, 512}},   {550, 1, 16, 8, {256, 256, 256, 128}},
        {552, 0, 16, 64, {2048, 1024, 768, 0}},    {70, 0, 16, 32, {1024, 768, 640, 512}},
        {578, 0, 16, 32, {1024, 512, 384, 384}},  // the codec writes 384 bytes a tile at the last footprint too
        {644, 1, 16, 32, {1024, 512, 384, 384}},  // as for every format of the family
    };
    for (const Case& c : cases) {
        // The last argument is 4 for each case, so the table says nothing about other values of
        // it.
        const auto info = InterchangeTiledMemory::getPlaneInfo(c.plane, NVXPixelFormat{c.value}, 4);
        SCOPED_TRACE(c.value);
        EXPECT_EQ(info.tileWidth, c.side);
        EXPECT_EQ(info.tileHeight, c.side);
        EXPECT_EQ(info.subblockRowBytes, c.rowBytes);
        // Turns the built-in array into a std::array, because two built-in arrays would be
        // compared by address and not by their elements.
        EXPECT_EQ(std::to_array(info.tileBytes), c.tileBytes);
    }
}

// Each family of formats by its numbers, so that a renamed or reordered format cannot move a family.
TEST(PixelFormatSets, HoldExactlyTheirNumbers) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    // Both ends of a range belong to it, so a single value is written as a range from itself to
    // itself.
    const auto inRanges = [](const Ranges& ranges, uint64_t value) {
        return std::ranges::any_of(ranges,
                                   [value](auto range) { return value >= range.first && value <= range.second; });
    };
    // The three families of sixteen values, with gaps of two values between them. A single range
    // from 185 to 236 would wrongly take in 201, 202, 219 and 220.
    const Ranges astc{{185, 200}, {203, 218}, {221, 236}};
    const Ranges pvrtc{{160, 167}};
    const Ranges packed16{{40, 44}};
    // The union of the block-compressed families, including the ranges of astc and pvrtc above. A
    // new compressed format has to be added both here and to its own family.
    const Ranges twiddledOnly{{130, 135}, {140, 143}, {150, 153}, {160, 167}, {170, 170}, {172, 172},
                              {174, 174}, {176, 176}, {178, 183}, {185, 200}, {203, 218}, {221, 236}};
    // Reaches past the formats that have rows: 607 to 613 and 615 to 620 have none, yet they are
    // still classed as YUV. The single-component formats 603 to 606 are left out, and so is 614.
    const Ranges yuv{{240, 241}, {500, 510}, {520, 530}, {540, 548}, {560, 560},
                     {562, 575}, {580, 585}, {588, 602}, {607, 613}, {615, 620}};
    // Filled from a list of single values, because the formats with full-width chroma, such as
    // 503, 504 and 507, stand between the subsampled ones and break up the ranges.
    Ranges chroma;
    for (uint64_t value : {500, 501, 502, 505, 506, 508, 509, 520, 521, 522, 525, 526, 528, 529, 540, 541, 543,
                           544, 546, 547, 562, 564, 565, 567, 568, 570, 571, 573, 574, 580, 581, 583, 584, 591,
                           592, 594, 595, 597, 598, 600, 601, 608, 609, 611, 612, 615, 616, 618, 619}) {
        chroma.emplace_back(value, value);
    }
    // Only 550 and 551 of these have a row, each with two planes and a second plane of one byte
    // per element.
    const Ranges linearPlanes{{550, 551}, {624, 627}, {650, 650}};
    // The four formats have hardware code 0x26 and gamma 3 in the table. The plain ones with the
    // same code, 90 and 94, aren't in the set.
    const Ranges convertedRGB{{586, 587}, {628, 629}};
    // Tests each predicate on each number below 1000, so a format that wrongly falls into a family
    // is caught as well as one that drops out.
    for (uint64_t value = 0; value < 1000; ++value) {
        const NVXPixelFormat format{value};
        SCOPED_TRACE(value);
        EXPECT_EQ(isASTCFormat(format), inRanges(astc, value));
        EXPECT_EQ(isPVRTCFormat(format), inRanges(pvrtc, value));
        EXPECT_EQ(isPacked16Format(format), inRanges(packed16, value));
        EXPECT_EQ(isTwiddledOnlyFormat(format), inRanges(twiddledOnly, value));
        EXPECT_EQ(isYUVTexture(format), inRanges(yuv, value));
        EXPECT_EQ(isChromaSubsampledFormat(format), inRanges(chroma, value));
        EXPECT_EQ(isLinearPlanesFormat(format), inRanges(linearPlanes, value));
        EXPECT_EQ(isConvertedRGBFormat(format), inRanges(convertedRGB, value));
    }
}

}  // namespace
}  // namespace ZVK
