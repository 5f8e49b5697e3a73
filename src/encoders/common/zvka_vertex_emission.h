// What render and blit encoders write into a vertex control stream ahead of a draw. Everything uses up reserved space.
#pragma once

#include "encoders/common/zvka_program_emission.h"
#include "hardware/zvka_raster_token.h"
#include "hardware/zvka_vertex_output_control.h"
#include "hardware/zvka_vertex_stream_words.h"

namespace ZVK {

class DriverVertexProgramVariant;

// The driver's draws whose vertex program does all the work. They differ in one word of their state.
enum class DriverDrawKind {
    Blit,  // also fast clears
    VisibilityClear,
    Patch,  // of indirect commands, and for rate maps
};

// Writes into one stream. It borrows the allocator and the tracker, which may be null.
class VertexStreamEmitter {
public:
    // What the five driver state blocks take of the stream, and of `Pool::StateBlocks` when the third is for outputs.
    static constexpr uint32_t kDriverStateStreamBytes = 40, kDriverStateBlockBytes = 84;

    explicit VertexStreamEmitter(DataBufferAllocator& allocator, StateLoaderProgramsTracker* tracker = nullptr,
                                 Pool stream = Pool::VertexStream)
        : _allocator(allocator), _programs(allocator, kVertexSidePools, tracker), _stream(stream) {}

    // Places a program, and writes the token that starts it.
    void emitProgram(const EmittedProgram& program, const ProgramTables& tables,
                     const VDMEncoderGen4::VsStateToken& token) const {
        _allocator.write(_stream, token.at(_programs.emit(program, tables).stateLoad.gpuAddress));
    }
    // The same for `viewCount` views. The token is read only once the program is placed, so nothing of it is kept
    // across the emission.
    void emitProgram(const EmittedProgram& program, const ProgramTables& tables,
                     const VDMEncoderGen4::VsStateToken& token, uint32_t viewCount) const {
        const uint64_t address = _programs.emit(program, tables).stateLoad.gpuAddress;
        _allocator.write(_stream, token.amplified(viewCount).at(address));
    }
    void emitProgram(const DriverVertexProgramVariant&, const ProgramTables&) const;
    // The word that points at the program's counts of outputs.
    void emitVertexRecord(const DriverVertexProgramVariant&) const;

    // Each writes a block, and into the stream the word that points at it. They give the block's GPU address.
    template <class Block>
    uint64_t emitStateBlock(const Block& block, Pool pool = Pool::StateBlocks) const {
        static_assert(sizeof block % sizeof(uint32_t) == 0);
        return pointAt(_allocator.gpuAddressOf(pool, _allocator.write(pool, block)), sizeof block);
    }
    uint64_t emitStateBlock(const PPPEncoderGen5::RasterToken&, Pool = Pool::StateBlocks) const;

    // The five blocks under which a draw rasterises nothing. The third is the program's outputs, or a blit's viewport.
    void emitDriverStateBlocks(DriverDrawKind, VertexOutputControl = {}) const;
    void emitDriverStateBlocks(DriverDrawKind, const PPPEncoderGen5::RasterToken&) const;

private:
    uint64_t pointAt(uint64_t block, uint64_t bytes) const {
        _allocator.write(_stream, VDMEncoderGen4::stateWord(block, low32(bytes / sizeof(uint32_t))));
        return block;
    }
    template <class Block>
    void emitDriverStateAround(DriverDrawKind, const Block& third) const;

    DataBufferAllocator& _allocator;
    ProgramEmitter _programs;
    Pool _stream;
};

}  // namespace ZVK
