/*
 * Lays out a block of primitives in memory and returns the two stream words that point at it.
 * `Header` gathers the state words that the block's modes call for, and `Offsets` places the
 * sections after one another from that count. `size` and `emit` share both, so the space reserved
 * matches what is written. `emit` fills in the layout words and header and clears the indices,
 * then leaves varyings, indices and positions to the `VertexEncoder` that it sets up.
 */
#include "hardware/zvka_primitive_block.h"

#include <bit>
#include <cstring>

#include "support/zvks_math.h"

namespace ZVK::ISPPFEncoderGen2 {
namespace {

using Block = PrimitiveBlock;

// An index takes one byte, so a block can refer to at most 256 vertices.
constexpr uint32_t kWordBytes = 4, kPositionBytes = 10, kIndicesPerPrimitive = 3;
constexpr uint8_t kLayoutByte = 0x88;
constexpr uint64_t kPageBytes = 0x8000;

struct ControlWord {
    static constexpr uint32_t kBase = 0x200E;
    static constexpr BitField<4, 3> kLastStateWord{};
    static constexpr BitField<8, 2> kSecondPage{};
    static constexpr BitField<16, 7> kLastPrimitive{};
    static constexpr BitField<23> kOddParity{};  // of `kLastPrimitive`
};

// The header's address counts words, so the block must start on a 4-byte boundary.
struct AddressWord {
    static constexpr BitField<0, 38> kHeaderWord{};
    static constexpr BitField<51, 12> kOtherPage{};
};

struct Header {
    static constexpr uint32_t kFixedWords = 7;

    // The order is fixed, and each optional word closes up when absent. The conditions come from
    // `state`, which is stored too, so a reader can tell which words follow.
    explicit Header(const Block& block) {
        const bool hasStencil = Block::kHasStencil.get(block.state), isTwoSided = Block::kIsTwoSided.get(block.state);
        for (uint32_t word : block.programWords) append(word);
        append(block.state);
        append(block.rasterizerWords[0]);
        if (hasStencil) append(block.rasterizerWords[1]);
        if (isTwoSided) append(block.rasterizerWords[2]);
        if (hasStencil && isTwoSided) append(block.rasterizerWords[3]);
        if (Block::kFirstOptionalMode.get(block.state) != 0) append(block.firstOptionalWord);
        if (Block::kSecondOptionalMode.get(block.state) == 2) append(block.secondOptionalWord);
        append(low32(block.varyingLayout));
        append(high32(block.varyingLayout));
        append(block.control);
    }

    void append(uint32_t word) { words[count++] = word; }

    // Room for 13 words, and `append` does not test for it: another optional word needs a larger
    // array.
    std::array<uint32_t, kFixedWords + 6> words{};
    uint32_t count = 0;
};

// In bytes from the start of the block.
struct Offsets {
    // Each section starts where the last one ends. With 4 vertices of 12 varying bytes, no extra
    // bytes, 1 layout word, 10 header words and 2 primitives, the offsets are 48, 52, 92, 100 and
    // 140.
    Offsets(const Block& block, uint32_t headerWords)
        : layoutWords(alignUp(block.vertexCount() * Block::kVertexVaryingBytes.get(block.varyingLayout) +
                                  Block::kExtraVaryingBytes.get(block.varyingLayout),
                              kWordBytes)),
          header(layoutWords + kWordBytes * Block::kLayoutWordCount.get(block.varyingLayout)),
          indices(header + kWordBytes * headerWords),
          positions(indices + alignUp(kIndicesPerPrimitive * block.primitiveCount, kWordBytes)),
          end(positions + alignUp(kPositionBytes * block.vertexCount(), kWordBytes)) {}

    uint32_t layoutWords, header, indices, positions, end;
};

// The page that the block touches beside its header's; 0 when there is none.
uint64_t otherPageOf(uint64_t start, const Offsets& offsets) {
    const uint64_t first = alignDown(start, kPageBytes), last = alignDown(start + offsets.end, kPageBytes);
    if (first == last) return 0;
    // A block has to fit in two pages. With the offsets above, a start of 0xFFC0 puts the header
    // in page 0x8000 and returns 0x10000; a start of 0xFFE0 puts it in 0x10000 and returns 0x8000.
    return alignDown(start + offsets.header, kPageBytes) == first ? last : first;
}

}  // namespace

uint32_t PrimitiveBlock::size() const { return Offsets(*this, Header(*this).count).end; }

auto PrimitiveBlock::emit(uint8_t* destination, uint64_t gpuAddress, VertexEncoder& vertices) const -> StreamWords {
    const Header header(*this);
    const Offsets offsets(*this, header.count);
    // Without a destination nothing is written and `vertices` is left alone, but the stream words
    // are still computed.
    if (destination) {
        std::memset(destination + offsets.layoutWords, kLayoutByte, offsets.header - offsets.layoutWords);
        std::memcpy(destination + offsets.header, header.words.data(), offsets.indices - offsets.header);
        std::memset(destination + offsets.indices, 0, offsets.positions - offsets.indices);
        vertices = {.varyingStride = kVertexVaryingBytes.get(varyingLayout) / kWordBytes,
                    .varyings = destination,
                    .indices = destination + offsets.indices,
                    .positions = destination + offsets.positions};
    }

    const uint64_t otherPage = otherPageOf(gpuAddress, offsets);
    const uint32_t lastPrimitive = ControlWord::kLastPrimitive(primitiveCount - 1);
    // Ten header words give 10 - 7 - 1 = 2. There must be at least one primitive, or the count
    // less one wraps. The parity bit makes the number of ones odd: 4 primitives store 3, which has
    // two ones, so the bit is set; 5 store 4, so it is not.
    return {.control = ControlWord::kBase | ControlWord::kLastStateWord(header.count - Header::kFixedWords - 1) |
                       (otherPage ? ControlWord::kSecondPage.kMask : 0) | lastPrimitive |
                       ControlWord::kOddParity(std::popcount(lastPrimitive) % 2 == 0),
            .address = AddressWord::kHeaderWord((gpuAddress + offsets.header) / kWordBytes) |
                       AddressWord::kOtherPage(otherPage / kPageBytes)};
}

}  // namespace ZVK::ISPPFEncoderGen2
