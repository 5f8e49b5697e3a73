// Fast render commands as the fragment front end would read them: the record's render area and tile size, the control
// stream at its fixed place, and the primitive block that the stream names. Written from the record formats alone.
#include <bit>
#include <cinttypes>
#include <cstring>
#include <tuple>

#include "base/text.h"
#include "testing/stream_walker.h"

namespace Testing {
namespace {

using Platform::format;

// Offsets in the body of a fast render command.
enum : size_t {
    kControlStreamAddress = 1000,
    kRenderArea = 1056,
    kSampleCount = 1072,
    kTileSize = 1144,
    // In the fragment part of a render command too. The second word of each pair names the program: its address in
    // bits 6 to 63.
    kBackgroundWord = 168,
    kEndOfTileWord = 200,
};
// Only in the fragment part of a render command: the programs that store the tile when the kernel renders a command
// in parts and load it again after, in the same layout, and the depth and stencil data, depth and stencil metadata
// bases from which it then reloads.
enum : size_t { kSplitBackgroundWord = 1048, kSplitEndOfTileWord = 1080, kPartialReloadBases = 1232 };

constexpr uint64_t kProgramFieldBits = 0x3F;

// The load-store registers: 24 words, from this far into the fragment part of a command, in this order.
constexpr size_t kLoadStoreRegisters = 248;
enum : size_t {
    kControl = 0,
    kDimensions = 3,
    kDepthLoadBase = 4,
    kDepthMetadataLoadBase = 7,
    kDepthStoreBase = 9,
    kDepthMetadataStoreBase = 12,
    kStencilLoadBase = 14,
    kStencilMetadataLoadBase = 17,
    kStencilStoreBase = 19,
    kStencilMetadataStoreBase = 22,
};
// Bits of the control word.
constexpr unsigned kDepthLoad = 15, kStencilLoad = 14, kDepthStore = 19, kStencilStore = 18, kDepthMetadata = 2,
                   kStencilMetadata = 4, kDepth16Unorm = 26;
constexpr uint64_t kBaseMask = ((uint64_t{1} << 40) - 1) & ~uint64_t{0x7F};

constexpr uint64_t kControlStreamAlignment = 128;
constexpr size_t kControlStreamBytes = 9;
constexpr uint8_t kControlStreamEnd = 0xA8;
constexpr uint32_t kLayoutWord = 0x88888888;
constexpr uint64_t kPageSize = 32 * 1024;
constexpr uint32_t kPositionOffset = 0x100000;  // a stored coordinate of 0 is this far below pixel 0
constexpr size_t kPositionBytes = 10;           // x and y in 24 bits each, then four zero bytes
constexpr uint32_t kIndexMask = 0x3F;           // the top bits of an index byte are the block's own

template <class T>
T field(std::span<const uint8_t> bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

constexpr uint64_t roundUp4(uint64_t bytes) { return (bytes + 3) / 4 * 4; }

uint32_t littleEndian(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

// How many words lie between the state word and the varying layout: rasteriser word 0 always, the others by bits 18
// and 19, and the two optional words by bits 16-17 and 8-9.
uint32_t wordsAfterStateWord(uint32_t state) {
    const bool first = state >> 18 & 1, second = state >> 19 & 1;
    return 1 + first + second + (first && second) + ((state >> 16 & 3) != 0) + ((state >> 8 & 3) == 2);
}

class BlockReader {
public:
    explicit BlockReader(const CommandMemory& memory) : _memory(memory) {}

    std::optional<PrimitiveBlock> read(uint64_t controlStream) const {
        if (controlStream % kControlStreamAlignment != 0) {
            _memory.complain(format("the fast control stream at 0x%" PRIx64 " is not aligned", controlStream));
        }
        const std::vector<uint8_t> stream = bytesAt(controlStream, kControlStreamBytes, "the fast control stream");
        if (stream.empty()) return std::nullopt;
        if (stream[8] != kControlStreamEnd) {
            _memory.complain(format("the fast control stream at 0x%" PRIx64 " does not end", controlStream));
            return std::nullopt;
        }
        PrimitiveBlock block;
        block.controlWord = littleEndian({stream.data(), 3});
        block.addressWord = uint64_t{littleEndian({stream.data() + 3, 4})} | uint64_t{stream[7]} << 32;
        if (!readHeader(block)) return std::nullopt;
        if (!readBody(block)) return std::nullopt;
        return block;
    }

private:
    std::vector<uint8_t> bytesAt(uint64_t address, size_t length, const char* what) const {
        const std::vector<uint32_t> words = _memory.read(address, (length + 3) / 4, what);
        if (words.empty()) return {};
        std::vector<uint8_t> bytes(length);
        std::memcpy(bytes.data(), words.data(), length);
        return bytes;
    }

    bool readHeader(PrimitiveBlock& block) const {
        if (block.addressWord >> 38 != 0) {
            _memory.complain(
                format("the primitive address word 0x%" PRIx64 " has bits above the address", block.addressWord));
        }
        block.headerAddress = (block.addressWord & ((uint64_t{1} << 38) - 1)) * 4;
        const uint32_t between = (block.controlWord >> 4 & 7) + 1;
        // Three program words, the state word, the words after it, the varying layout in two words, the control word.
        block.header = _memory.read(block.headerAddress, 4 + between + 3, "a primitive header");
        if (block.header.empty()) return false;
        if (wordsAfterStateWord(block.header[3]) % 8 != between % 8) {
            _memory.complain(format("the primitive header at 0x%" PRIx64 " has %u words after its state word, but "
                                    "its control word says %u",
                                    block.headerAddress, wordsAfterStateWord(block.header[3]), between));
            return false;
        }
        const uint32_t control = block.controlWord;
        block.primitiveCount = (control >> 16 & 0x7F) + 1;
        if (std::popcount(control >> 16 & 0xFF) % 2 == 0) {
            _memory.complain(format("the primitive control word 0x%06x fails its parity", control));
        }
        block.vertexCount = (block.header.back() >> 8 & 0x3F) + 1;
        // The second program word names the fragment state-load program, as in a draw's fragment state block.
        block.program = decodeStateLoadProgram(_memory, block.header[1] & ~uint64_t{0x3F});
        return true;
    }

    bool readBody(PrimitiveBlock& block) const {
        const uint32_t layout = block.header[block.header.size() - 3];
        block.varyingBytes = layout & 0x1FF;
        const uint64_t vertices = block.vertexCount, primitives = block.primitiveCount;
        const uint64_t varyingSize = roundUp4(vertices * block.varyingBytes + (layout >> 9 & 0x3FF));
        const uint64_t layoutWords = layout >> 21 & 0x3F;
        block.address = block.headerAddress - 4 * layoutWords - varyingSize;
        const uint64_t indexAddress = block.headerAddress + 4 * block.header.size();
        block.positionAddress = indexAddress + roundUp4(3 * primitives);
        const uint64_t end = block.positionAddress + roundUp4(kPositionBytes * vertices);
        checkPages(block, end - block.address);

        const std::vector<uint8_t> bytes = bytesAt(block.address, end - block.address, "a primitive block");
        if (bytes.empty()) return false;
        const auto at = [&](uint64_t address) { return bytes.data() + (address - block.address); };

        for (uint64_t word = 0; word < layoutWords; ++word) {
            if (field<uint32_t>(bytes, varyingSize + 4 * word) != kLayoutWord) {
                _memory.complain(format("the primitive block at 0x%" PRIx64 " has a wrong layout word", block.address));
            }
        }
        for (uint64_t vertex = 0; vertex < vertices; ++vertex) {
            std::vector<uint32_t> varying(block.varyingBytes / 4);
            std::memcpy(varying.data(), bytes.data() + vertex * block.varyingBytes, 4 * varying.size());
            block.varyings.push_back(std::move(varying));
        }
        for (uint64_t primitive = 0; primitive < primitives; ++primitive) {
            std::array<uint32_t, 3> triangle{};
            for (size_t corner = 0; corner < 3; ++corner) {
                triangle[corner] = at(indexAddress)[3 * primitive + corner] & kIndexMask;
                if (triangle[corner] >= vertices) {
                    _memory.complain(format("primitive %" PRIu64 " at 0x%" PRIx64 " names vertex %u of %" PRIu64,
                                            primitive, block.address, triangle[corner], vertices));
                }
            }
            block.triangles.push_back(triangle);
        }
        for (uint64_t vertex = 0; vertex < vertices; ++vertex) {
            const uint8_t* position = at(block.positionAddress) + kPositionBytes * vertex;
            const std::array<uint32_t, 2> stored{littleEndian({position, 3}), littleEndian({position + 3, 3})};
            block.fixedPositions.push_back(stored);
            block.positions.push_back(
                {(double(stored[0]) - kPositionOffset) / 256, (double(stored[1]) - kPositionOffset) / 256});
            if (littleEndian({position + 6, 4}) != 0) {
                _memory.complain(
                    format("vertex %" PRIu64 " at 0x%" PRIx64 " has bits after its position", vertex, block.address));
            }
        }
        return true;
    }

    // A block that crosses a 32 KiB page says so in its control word, unless the other page is page 0.
    void checkPages(const PrimitiveBlock& block, uint64_t size) const {
        const uint64_t first = block.address / kPageSize * kPageSize;
        const uint64_t last = (block.address + size) / kPageSize * kPageSize;
        const uint64_t other = block.headerAddress / kPageSize * kPageSize == first ? last : first;
        const uint32_t expected = first != last && other != 0 ? 0x230E : 0x200E;
        if ((block.controlWord & 0xFF8F) != expected) {
            _memory.complain(format("the primitive control word 0x%06x of the block at 0x%" PRIx64
                                    " should have low bits 0x%04x",
                                    block.controlWord, block.address, expected));
        }
    }

    const CommandMemory& _memory;
};

DepthStencilPlane planeOf(const std::array<uint64_t, 24>& words, unsigned load, unsigned store, unsigned metadata,
                          std::array<size_t, 4> bases) {
    const uint64_t control = words[kControl];
    DepthStencilPlane plane{.isLoaded = bool(control >> load & 1), .isStored = bool(control >> store & 1)};
    plane.loadBase = words[bases[0]] & kBaseMask;
    plane.storeBase = words[bases[1]] & kBaseMask;
    if (control >> metadata & 1) {
        plane.metadataLoadBase = words[bases[2]] & kBaseMask;
        plane.metadataStoreBase = words[bases[3]] & kBaseMask;
    }
    return plane;
}

// What the plane loads or stores must be listed or resident, unless it is memoryless.
void requirePlane(const CommandMemory& memory, const DepthStencilPlane& plane, const char* loaded, const char* stored) {
    const auto need = [&](bool used, uint64_t address, const char* what) {
        if (used && address != kMemorylessAddress) memory.require(address, 1, what);
    };
    need(plane.isLoaded, plane.loadBase, loaded);
    need(plane.isLoaded && plane.metadataLoadBase, plane.metadataLoadBase, loaded);
    need(plane.isStored, plane.storeBase, stored);
    need(plane.isStored && plane.metadataStoreBase, plane.metadataStoreBase, stored);
}

}  // namespace

DepthStencilTargets decodeDepthStencil(const CommandMemory& memory, std::span<const uint8_t> fragmentPart) {
    const auto words = field<std::array<uint64_t, 24>>(fragmentPart, kLoadStoreRegisters);
    DepthStencilTargets targets{.control = words[kControl]};
    targets.width = uint32_t(words[kDimensions] & 0x3FFF) + 1;
    targets.height = uint32_t(words[kDimensions] >> 15 & 0x3FFF) + 1;
    targets.isDepth16Unorm = words[kControl] >> kDepth16Unorm & 1;
    targets.depth = planeOf(words, kDepthLoad, kDepthStore, kDepthMetadata,
                            {kDepthLoadBase, kDepthStoreBase, kDepthMetadataLoadBase, kDepthMetadataStoreBase});
    targets.stencil =
        planeOf(words, kStencilLoad, kStencilStore, kStencilMetadata,
                {kStencilLoadBase, kStencilStoreBase, kStencilMetadataLoadBase, kStencilMetadataStoreBase});
    requirePlane(memory, targets.depth, "the depth attachment that is loaded", "the depth attachment that is stored");
    requirePlane(memory, targets.stencil, "the stencil attachment that is loaded",
                 "the stencil attachment that is stored");
    return targets;
}

namespace {

TilePrograms decodeProgramsAt(const CommandMemory& memory, std::span<const uint8_t> fragmentPart, size_t backgroundWord,
                              size_t endOfTileWord) {
    TilePrograms programs;
    for (auto [offset, program, states] :
         {std::tuple{backgroundWord, &programs.background, LoadedImageStates::Attachments},
          {endOfTileWord, &programs.endOfTile, LoadedImageStates::ColourTargets}}) {
        if (const uint64_t address = field<uint64_t>(fragmentPart, offset) & ~kProgramFieldBits) {
            *program = decodeStateLoadProgram(memory, address, states);
        }
    }
    if (programs.background) {
        for (const std::array<uint64_t, 3>& state : programs.background->imageStates) {
            programs.attachmentAddresses.push_back(imageStateAddress(state));
        }
    }
    // Pixel back-end words: the format in bits 6 to 12, width and height less one in bits 24 to 37 and 38 to 51 of the
    // first; the address divided by 16 in bits 0 to 35, the level in 36 to 39 and the level count less one in 40 to 43
    // of the second.
    if (programs.endOfTile) {
        const auto& states = programs.endOfTile->imageStates;
        for (uint32_t slot = 0; slot < states.size(); ++slot) {
            const auto& words = states[slot];
            const ColourTarget target{.slot = slot,
                                      .address = pixelBackEndAddress(words),
                                      .format = uint32_t(words[0] >> 6 & 0x7F),
                                      .width = uint32_t(words[0] >> 24 & 0x3FFF) + 1,
                                      .height = uint32_t(words[0] >> 38 & 0x3FFF) + 1,
                                      .level = uint32_t(words[1] >> 36 & 0xF),
                                      .levelCount = uint32_t(words[1] >> 40 & 0xF) + 1,
                                      .words = words};
            if (target.address == 0) continue;
            programs.colourTargets.push_back(target);
            if (target.address != kMemorylessAddress) {
                memory.require(target.address, 1, "a colour target that a tile stores");
                if (const uint64_t companion = companionAddress(words)) {
                    memory.require(companion, 1, "the companion of a colour target that a tile stores");
                }
            }
        }
    }
    return programs;
}

}  // namespace

TilePrograms decodeTilePrograms(const CommandMemory& memory, std::span<const uint8_t> fragmentPart) {
    return decodeProgramsAt(memory, fragmentPart, kBackgroundWord, kEndOfTileWord);
}

TilePrograms decodeSplitPrograms(const CommandMemory& memory, std::span<const uint8_t> fragmentPart) {
    return decodeProgramsAt(memory, fragmentPart, kSplitBackgroundWord, kSplitEndOfTileWord);
}

std::vector<uint64_t> partialReloadBases(std::span<const uint8_t> fragmentPart) {
    std::vector<uint64_t> bases;
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t base = field<uint64_t>(fragmentPart, kPartialReloadBases + 8 * i) & kBaseMask;
        if (base != 0 && base != kMemorylessAddress) bases.push_back(base);
    }
    return bases;
}

FastRenderPass decodeFastRender(const CommandMemory& memory, std::span<const uint8_t> body) {
    FastRenderPass pass;
    pass.controlStream = field<uint64_t>(body, kControlStreamAddress);
    for (size_t i = 0; i < pass.renderArea.size(); ++i) pass.renderArea[i] = field<uint32_t>(body, kRenderArea + 4 * i);
    pass.sampleCount = field<uint32_t>(body, kSampleCount);
    pass.tileWidth = field<uint32_t>(body, kTileSize);
    pass.tileHeight = field<uint32_t>(body, kTileSize + 4);
    if (pass.controlStream != 0) pass.block = BlockReader(memory).read(pass.controlStream);
    return pass;
}

}  // namespace Testing
