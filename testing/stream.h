// Control streams as the GPU's front ends would walk them. Written from the record formats alone, so that it can
// disagree with the driver's encoders.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace Testing {

using Size3 = std::array<uint32_t, 3>;

enum class RecordKind {
    // In both streams.
    Jump,
    Call,          // followed: a trampoline, or a slot that the GPU fills in
    IndirectCall,  // into an indirect command buffer, whose commands the GPU still has to patch; not walked on
    Return,
    Barrier,
    End,
    // In compute streams.
    Launch,
    ExecutionState,  // what the commands of an indirect command buffer inherit
    Branch,          // a jump that a predicate writes; both ways are walked, the true one first
    Placeholder,
    Substream,
    // In vertex streams.
    StateBlock,
    VertexProgram,
    VertexState,  // restart index, amplification, tessellation and the like
    Draw,
};

// What a state-load program puts in place before its shader starts: the program runs from GPU memory that the stream
// names, and loads uniform registers, image states and sampler states from memory that it names in turn.
struct StateLoadProgram {
    uint64_t address = 0;
    bool isDecoded = false;                            // false when it could not be read to its end
    std::map<uint32_t, uint32_t> uniforms;             // by register, from memory or as an immediate value
    std::map<uint32_t, uint32_t> temporaries;          // by register, as immediate values
    std::map<uint32_t, uint64_t> loadRecords;          // addresses moved into temporary pairs, by the first,
                                                       // before the program jumps on into another
    std::vector<std::array<uint64_t, 3>> imageStates;  // each of the states that it loads from memory
    std::vector<uint64_t> samplerSources;              // where each run of sampler states lies
    std::optional<uint64_t> shaderAddress;             // the entry of the shader that it starts, in its low 32 bits

    // The 64-bit value that two consecutive registers hold, the low half first; nothing when either is not loaded.
    std::optional<uint64_t> pairAt(uint32_t firstRegister) const;
    // Whether some register pair holds the address. The decoder has checked that such an address is listed or resident.
    bool loads(uint64_t address) const;
};

struct StreamRecord {
    RecordKind kind;
    uint64_t address;
    std::vector<uint32_t> words;
    uint64_t target = 0;          // of a jump or a call; of a state block, where it lies; else its state-load program
    std::vector<uint32_t> block;  // a state block's contents
};

struct Launch {
    size_t record;  // its place in the stream
    uint64_t stateLoadProgram = 0;
    Size3 grid{};                  // in threads; zero when it comes from memory
    Size3 threadgroup{};           // zero when it comes from memory
    uint64_t indirectAddress = 0;  // 0 for a direct launch
};

enum class DrawKind { Vertices, Indexed, Patches };

struct Draw {
    size_t record;  // its place in the stream
    DrawKind kind = DrawKind::Vertices;
    uint32_t primitiveCode = 0;    // the hardware's: 0 points, 1 lines, 3 line strip, 6 triangles, 9 triangle strip
    uint64_t indirectAddress = 0;  // 0 for a direct draw; otherwise the next three are 0
    uint32_t count = 0;            // vertices, indices or patches
    uint32_t instanceCount = 0;
    uint32_t start = 0;          // first vertex, base vertex or first patch
    uint64_t bufferAddress = 0;  // of the indices, or of the tessellation factors
    uint32_t indexBytes = 0;
    uint32_t indexLimit = 0;               // the last 4-byte word of the indices or factors that may be read
    std::optional<uint32_t> restartIndex;  // when restart is on
};

// A block of primitives that the fragment front end rasterises by itself, with no vertex stage before it: the draw of
// a fast render command.
struct PrimitiveBlock {
    uint64_t address = 0;          // where it begins: the varyings of its vertices
    uint64_t headerAddress = 0;    // where the control stream points
    uint64_t positionAddress = 0;  // the vertex data
    uint32_t controlWord = 0;      // the control stream's 24 bits
    uint64_t addressWord = 0;      // the control stream's 40 bits
    // Program words, state word, rasteriser and optional words, varying layout, control word.
    std::vector<uint32_t> header;
    std::optional<StateLoadProgram> program;  // the fragment program that the program words name
    uint32_t vertexCount = 0, primitiveCount = 0;
    uint32_t varyingBytes = 0;  // of each vertex
    std::vector<std::vector<uint32_t>> varyings;
    std::vector<std::array<uint32_t, 3>> triangles;       // vertex indices
    std::vector<std::array<double, 2>> positions;         // in pixels
    std::vector<std::array<uint32_t, 2>> fixedPositions;  // as stored: 256 a pixel, offset by 0x100000
};

// A depth or stencil attachment as the fragment stage loads and stores it by itself, from the load-store registers of
// the command. Bases have their low 7 bits clear.
struct DepthStencilPlane {
    bool isLoaded = false, isStored = false;
    uint64_t loadBase = 0, storeBase = 0;
    uint64_t metadataLoadBase = 0, metadataStoreBase = 0;  // 0 without compression metadata
};

struct DepthStencilTargets {
    uint64_t control = 0;
    uint32_t width = 0, height = 0;  // of the level, of depth when there is depth
    bool isDepth16Unorm = false;
    DepthStencilPlane depth, stencil;
};

// The part of a fast render command that tests look at.
struct FastRenderPass {
    uint64_t controlStream = 0;            // 0 when the command only clears its target
    std::array<uint32_t, 4> renderArea{};  // x, y, width, height
    uint32_t sampleCount = 0;
    uint32_t tileWidth = 0, tileHeight = 0;
    std::optional<PrimitiveBlock> block;
};

// A colour target as the end-of-tile program stores it: from its pixel back-end words.
struct ColourTarget {
    uint32_t slot = 0;  // 0 to 7 the colour attachments, 8 to 15 their resolve targets
    uint64_t address = 0;
    uint32_t format = 0;  // the hardware's
    uint32_t width = 0, height = 0;
    uint32_t level = 0, levelCount = 0;
    std::array<uint64_t, 3> words{};
};

// The programs that a render pass runs for each tile: the background program, which loads what the tile starts with
// (the image states of the attachments), and the end-of-tile program, which stores it (the pixel back-end states of
// the colour targets and resolve targets).
struct TilePrograms {
    std::optional<StateLoadProgram> background, endOfTile;
    std::vector<uint64_t> attachmentAddresses;  // of the image states that the background program loads, 0 for none
    std::vector<ColourTarget> colourTargets;    // those with memory
};

// The records in the order in which they are reached, each once.
struct Stream {
    std::vector<StreamRecord> records;
    std::vector<Launch> launches;
    std::vector<Draw> draws;
    // The compute commands of the indirect command buffers that the stream calls, from the first called to the end of
    // the buffer. Their `record` is 0: they lie outside the stream.
    std::vector<Launch> indirectLaunches;
    // The same of render indirect command buffers: their draws, from the first called to the end of the buffer.
    std::vector<Draw> indirectDraws;
    std::map<uint64_t, StateLoadProgram> programs;  // every state-load program that the stream names, by address

    std::vector<StreamRecord> recordsOf(RecordKind) const;
    // Every word but those of jumps, as if the stream lay in one piece.
    std::vector<uint32_t> words() const;

    // What is in force at a draw; null when the stream has set none yet.
    const StreamRecord* vertexProgramAt(const Draw&) const;
    // A state block's first word says which state it holds.
    const StreamRecord* stateBlockAt(const Draw&, uint32_t firstWord) const;
    // Null when the stream names no program there.
    const StateLoadProgram* programAt(uint64_t address) const;
    // The fragment state-load program in force at a draw; null when the stream has set none yet.
    const StateLoadProgram* fragmentProgramAt(const Draw&) const;
};

// A draw's fragment state is a block of five words whose header has only the bit of the fragment shader words, and
// whose third word names the fragment state-load program.
bool isFragmentStateBlock(const StreamRecord&);

}  // namespace Testing
