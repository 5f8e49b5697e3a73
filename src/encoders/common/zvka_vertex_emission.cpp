/*
 * Fills a vertex control stream with programs and the state of the driver's own draws. A state
 * block goes into a pool, and a word with its address and its size in 32-bit words goes into the
 * stream. The driver's five blocks are written in one fixed sequence, in which the draw's kind
 * changes the first and the caller supplies the third.
 */
#include "encoders/common/zvka_vertex_emission.h"

#include "hardware/zvka_ppp_state_blocks.h"
#include "programs/zvka_driver_vertex_variant.h"

namespace ZVK {
namespace {

using Face = ISPToken::Face;

constexpr uint32_t kNoDepthOutput = Face::kFsDepthDirQual(3);

// Patch leaves the switch to share the final return, which gives the line type as a visibility
// clear does, but adds the bits for no depth output.
constexpr uint32_t faceBitsOf(DriverDrawKind kind) {
    switch (kind) {
        case DriverDrawKind::Blit: return Face::kObjtype(PrimitiveClass::Point);
        case DriverDrawKind::VisibilityClear: return Face::kObjtype(PrimitiveClass::Line);
        case DriverDrawKind::Patch: break;
    }
    return Face::kObjtype(PrimitiveClass::Line) | kNoDepthOutput;
}

constexpr ISPTokenIndirect withoutFragmentProgram(DriverDrawKind kind) {
    ISPTokenIndirect token;
    token.ctl |= FragmentISPState::kTagwritedisable(true);
    token.fa |= faceBitsOf(kind);
    // The back face copies the front once its bits are complete, so both faces carry the same
    // state.
    token.ba = token.fa;
    return token;
}

constexpr ISPToken kNoTests = [] {
    ISPToken token;
    token.ctl |= ISPToken::Control::kFaceStencilPres(true);
    token.front.ctl |= kNoDepthOutput;
    token.back = token.front;
    return token;
}();

constexpr CullTokenIndirect kDiscardsPrimitives = [] {
    CullTokenIndirect token;
    token.ctl |= CullToken::Control::kRasterizerDiscard(true);
    return token;
}();

}  // namespace

void VertexStreamEmitter::emitProgram(const DriverVertexProgramVariant& variant, const ProgramTables& tables) const {
    emitProgram(variant, tables, variant.token());
}

void VertexStreamEmitter::emitVertexRecord(const DriverVertexProgramVariant& variant) const {
    _allocator.write(_stream, variant.vertexRecord().addressWord());
}

// A raster token's size is known only at run time, so it cannot go through the template, which
// uses sizeof. Overload resolution prefers this function for such a token, also from within
// emitDriverStateAround.
uint64_t VertexStreamEmitter::emitStateBlock(const PPPEncoderGen5::RasterToken& token, Pool pool) const {
    const BufferView block = _allocator.take(pool, token.emittedSize());
    token.emit(block.cpuAddress);
    return pointAt(block.gpuAddress, block.size);
}

template <class Block>
void VertexStreamEmitter::emitDriverStateAround(DriverDrawKind kind, const Block& third) const {
    // Five blocks put five words into the stream: 40 bytes, or 8 for each.
    emitStateBlock(withoutFragmentProgram(kind));
    emitStateBlock(kNoTests);
    emitStateBlock(third);
    emitStateBlock(kDiscardsPrimitives);
    emitStateBlock(CullToken{});
}

void VertexStreamEmitter::emitDriverStateBlocks(DriverDrawKind kind, VertexOutputControl outputs) const {
    emitDriverStateAround(kind, AmplificationToken::of(outputs));
}

void VertexStreamEmitter::emitDriverStateBlocks(DriverDrawKind kind, const PPPEncoderGen5::RasterToken& token) const {
    emitDriverStateAround(kind, token);
}

}  // namespace ZVK
