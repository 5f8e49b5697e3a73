#include <gtest/gtest.h>

#include <vector>

#include "hardware/zvka_primitive_block.h"
#include "support/zvks_bytes.h"

namespace ZVK::ISPPFEncoderGen2 {
namespace {

using Block = PrimitiveBlock;

// A state word with one rasteriser word beside the first, and the second optional word.
constexpr uint32_t kBlitState = Block::kHasStencil(true) | Block::kSecondOptionalMode(2);

Block blockOf(uint32_t vertices, uint32_t varyingBytes, uint32_t layoutWords, uint32_t primitives) {
    return {.programWords = {0x11, 0x22, 0x33},
            .state = kBlitState,
            .rasterizerWords = {0x44, 0x55, 0x66, 0x77},
            .firstOptionalWord = 0x88,
            .secondOptionalWord = 0x99,
            .varyingLayout = Block::kVertexVaryingBytes(varyingBytes) | Block::kLayoutWordCount(layoutWords) |
                             uint64_t{0xABCD} << 32,
            .control = Block::kLastVertex(vertices - 1),
            .primitiveCount = primitives};
}

TEST(PrimitiveBlock, LaysOutTheBlitBlocks) {
    struct Case {
        uint32_t vertices, varyingBytes, layoutWords, primitives;
        uint32_t size;
    };
    // The quad of a texture blit, that of a 3D blit, and a single triangle.
    for (const auto& c : {Case{4, 20, 3, 2, 180}, Case{4, 4, 1, 2, 108}, Case{3, 4, 1, 1, 92}}) {
        EXPECT_EQ(blockOf(c.vertices, c.varyingBytes, c.layoutWords, c.primitives).size(), c.size);
    }
}

TEST(PrimitiveBlock, WritesLayoutHeaderAndIndicesAroundTheVertices) {
    const Block block = blockOf(4, 20, 3, 2);
    std::vector<uint8_t> bytes(200, 0xEE);
    Block::VertexEncoder vertices;
    const Block::StreamWords words = block.emit(bytes.data(), 0x10000, vertices);

    EXPECT_EQ(vertices.varyingStride, 5u);
    EXPECT_EQ(vertices.varyings, bytes.data());
    EXPECT_EQ(vertices.indices, bytes.data() + 132);
    EXPECT_EQ(vertices.positions, bytes.data() + 140);
    EXPECT_EQ(bytes[79], 0xEE);  // the caller's varyings are left alone
    for (unsigned offset = 80; offset < 92; offset += 4)
        EXPECT_EQ(loadUnaligned<uint32_t>(&bytes[offset]), 0x88888888u);
    const uint32_t header[] = {0x11, 0x22, 0x33, kBlitState, 0x44, 0x55, 0x99, 20 | 3 << 21, 0xABCD, 3 << 8};
    for (unsigned word = 0; word < std::size(header); ++word) {
        EXPECT_EQ(loadUnaligned<uint32_t>(&bytes[92 + 4 * word]), header[word]) << word;
    }
    EXPECT_EQ(loadUnaligned<uint64_t>(&bytes[132]), 0u);
    EXPECT_EQ(bytes[140], 0xEE);

    // Two state words between the state and the layout; one primitive more than the first; odd parity.
    EXPECT_EQ(words.control, 0x200Eu | 2 << 4 | 1 << 16);
    EXPECT_EQ(words.address, (0x10000u + 92) / 4);
}

TEST(PrimitiveBlock, CountsStateWordsAndPrimitivesInTheControlWord) {
    Block block = blockOf(3, 4, 1, 1);
    Block::VertexEncoder vertices;
    // No primitive past the first: seven zero bits, so the parity bit is set.
    EXPECT_EQ(block.emit(nullptr, 0, vertices).control, 0x200Eu | 2 << 4 | 1 << 23);

    block.state = Block::kHasStencil(true) | Block::kIsTwoSided(true) | Block::kFirstOptionalMode(1);
    block.primitiveCount = 4;
    // Four rasteriser words and the first optional word; 3 has two ones.
    EXPECT_EQ(block.emit(nullptr, 0, vertices).control, 0x200Eu | 4 << 4 | 3 << 16 | 1 << 23);
    EXPECT_EQ(block.size(), 108u);  // eight more header bytes and eight more index bytes

    block.primitiveCount = 129;  // the count wraps at 128
    EXPECT_EQ(block.emit(nullptr, 0, vertices).control & 0xFF0000, 1u << 23);
}

TEST(PrimitiveBlock, NamesTheOtherPageOfABlockThatCrossesOne) {
    const Block block = blockOf(4, 20, 3, 2);
    Block::VertexEncoder vertices;
    struct Case {
        uint64_t address;
        uint64_t otherPageBits;  // of the address word
        bool namesPage;
    };
    const Case cases[] = {
        {0x10000, 0, false},                   // inside one page
        {0x18000 - 100, 0x18000 >> 15, true},  // the header in the first page: the next one
        {0x18000 - 50, 0x10000 >> 15, true},   // the header in the second page: the previous one
        {0x8000 - 50, 0, false},               // the previous page is page 0
    };
    for (const auto& [address, otherPage, namesPage] : cases) {
        const Block::StreamWords words = block.emit(nullptr, address, vertices);
        EXPECT_EQ(words.control & 0x300, namesPage ? 0x300u : 0u) << std::hex << address;
        EXPECT_EQ(words.address >> 51, otherPage) << std::hex << address;
        EXPECT_EQ(words.address & ((uint64_t{1} << 38) - 1), (address + 92) / 4);
    }
}

}  // namespace
}  // namespace ZVK::ISPPFEncoderGen2
