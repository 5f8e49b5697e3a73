// What the setters of the vertex and fragment stages mark for the next draw. The tables are filled by the stage
// bindings; nothing here writes hardware words.
#include <algorithm>
#include <cstring>

#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "resources/zvka_texture.h"

namespace ZVK {
namespace {

// In a stage's state word: a texture has been bound since the last draw.
constexpr uint16_t kTextureBound = 1 << 4;

}  // namespace

// Gives the context's own tables, not a copy, so a setter called on the result changes what the
// next draw reads. Any stage but Vertex means the fragment stage.
StageBindings& RenderContext::bindings(RenderBindingStage stage) {
    return stage == RenderBindingStage::Vertex ? vertexBindings : fragmentBindings;
}

const RenderDirty::StageBindingBits& RenderContext::bindingBitsOf(RenderBindingStage stage) {
    return stage == RenderBindingStage::Vertex ? RenderDirty::kVertexBindings : RenderDirty::kFragmentBindings;
}

// The argument bit is set on every change. The resource bit is added when the slot may hold
// another resource; a new offset into the same buffer leaves that bit alone.
void RenderContext::markBuffers(RenderBindingStage stage, bool withResources) {
    const RenderDirty::StageBindingBits& bits = bindingBitsOf(stage);
    dirty.word |= bits.arguments | (withResources ? bits.bufferResources : 0);
}

// Sets the argument and resource bits together, since a new texture changes both the table and
// what the command must list. The state word is a separate note, which
// setFragmentTextureAndSampler leaves out.
void RenderContext::markTextures(RenderBindingStage stage, bool noteInStateWord) {
    const bool isVertex = stage == RenderBindingStage::Vertex;
    const RenderDirty::StageBindingBits& bits = bindingBitsOf(stage);
    dirty.word |= bits.arguments | bits.textureResources;
    if (noteInStateWord) (isVertex ? dirty.vertexValues : dirty.fragmentValues) |= kTextureBound;
}

// Samplers have no resource bit here, so a change marks the arguments alone.
void RenderContext::markSamplers(RenderBindingStage stage) { dirty.word |= bindingBitsOf(stage).arguments; }

void RenderContext::setBuffer(RenderBindingStage stage, uint64_t slot, NVXBuffer* buffer, uint64_t offset,
                              uint64_t stride, std::string_view call) {
    // Bytes that still wait for this slot are older than this call. Left in the list, they would
    // be placed later by placePendingBytes and replace the buffer bound here.
    _pendingBytes.forget(bytesStageOf(stage), slot);
    // The draw state is marked only when the table reports that it took the binding. Fragment
    // buffers have no stride, so theirs is passed as 0.
    if (bindings(stage).setBuffer(slot, buffer, offset, stage == RenderBindingStage::Vertex ? stride : 0, call))
        markBuffers(stage, true);
}

void RenderContext::setBuffers(RenderBindingStage stage, uint64_t first, std::span<NVXBuffer* const> buffers,
                               std::span<const uint64_t> offsets, std::span<const uint64_t> strides,
                               std::string_view call) {
    // Drops waiting bytes for the whole range: four buffers from slot 3 clear slots 3 to 6.
    _pendingBytes.forget(bytesStageOf(stage), first, buffers.size());
    if (bindings(stage).setBuffers(first, buffers, offsets,
                                   stage == RenderBindingStage::Vertex ? strides : std::span<const uint64_t>{}, call))
        markBuffers(stage, true);
}

void RenderContext::setBufferOffset(RenderBindingStage stage, uint64_t slot, uint64_t offset, uint64_t stride,
                                    std::string_view call) {
    // Into the bytes that the slot waits for, once they are placed.
    if (_pendingBytes.holdOffset(bytesStageOf(stage), slot, offset, stride)) return;
    // The buffer in the slot stays the same, so its resource need not be marked again.
    if (bindings(stage).setBufferOffset(slot, offset, stage == RenderBindingStage::Vertex ? stride : 0, call))
        markBuffers(stage, false);
}

// The allocation is passed as a callable, so the other overload decides when it runs. The result
// may be empty, and callers must test it before binding it.
DataBuffer RenderContext::copyBytes(Pool pool, const void* bytes, uint64_t length) {
    return copyBytes(bytes, length, [&] { return DataBuffer::allocate(common, pool, length); });
}

// An index that names no slot is said under the application's call before anything is copied: such bytes never wait
// for a later command, nor cost this one its room.
void RenderContext::setBytes(RenderBindingStage stage, uint64_t slot, const void* bytes, uint64_t length,
                             uint64_t stride, std::string_view call) {
    if (!bindings(stage).isBufferSlot(slot, call)) return;
    _pendingBytes.forget(bytesStageOf(stage), slot);
    // The copy goes to the pool of the stage that reads it; tile bytes share the fragment pool.
    const Pool pool = stage == RenderBindingStage::Vertex ? Pool::ShaderData : Pool::FragmentData;
    const DataBuffer copy = copyBytes(pool, bytes, length);
    if (!copy) {
        // The stride is kept as given, since placePendingBytes calls this method again and the
        // fragment stage's 0 is applied then.
        _pendingBytes.keep(bytesStageOf(stage), slot, bytes, length, stride);
        // The copy that these replace is no longer the slot's: a command begun for the draw must not list its block.
        (void)bindings(stage).setBuffer(slot, nullptr, 0, 0, call);
        // No dirty bit is set yet; the later call that places the bytes sets it.
        return;
    }
    bindings(stage).setBytes(slot, copy, stage == RenderBindingStage::Vertex ? stride : 0, call);
    markBuffers(stage, false);
}

// Replays the waiting bytes through the ordinary setters, for all five stages. A copy that again
// finds no room is put back in the list by its setter, so the result is true only when nothing
// waits any more.
bool RenderContext::placePendingBytes() {
    for (const WaitingBytes<BytesStage>::Bytes& pending : _pendingBytes.take()) {
        const void* const bytes = pending.bytes.data();
        if (pending.stage == BytesStage::Tile) {
            // The order matters: bytes first, then the offset, then the tools address. If the copy
            // finds no room again, the bytes are back in the list when the offset arrives, and
            // holdOffset attaches it to them once more. With bytes at slot 3 and offset 16, the
            // slot ends at 16 either way, now or when the bytes are placed.
            setTileBytes(pending.slot, bytes, pending.bytes.size());
            if (pending.offset) setTileBufferOffset(pending.slot, *pending.offset);
            if (pending.toolsAddress) placeToolsAddress(pending, NVXRenderStages::Tile);
            continue;
        }
        if (pending.stage == BytesStage::Object || pending.stage == BytesStage::Mesh) {
            const GeometryStage stage =
                pending.stage == BytesStage::Object ? GeometryStage::Object : GeometryStage::Mesh;
            // geometry() makes the emulated stages' context on first use and gives null once
            // memory for it was refused. The bytes are then dropped rather than kept, as that work
            // is left out of the encoder.
            if (SWGeometryPipelineContext* const context = geometry()) {
                context->setBytes(stage, pending.slot, bytes, pending.bytes.size());
                if (pending.offset) context->setBufferOffset(stage, pending.slot, *pending.offset);
                if (pending.toolsAddress) context->setToolsAddress(stage, pending.slot, *pending.toolsAddress);
            }
            continue;
        }
        // Tile, Object and Mesh have left the loop body above, so what is not Vertex here is
        // Fragment.
        const RenderBindingStage stage =
            pending.stage == BytesStage::Vertex ? RenderBindingStage::Vertex : RenderBindingStage::Fragment;
        setBytes(stage, pending.slot, bytes, pending.bytes.size(), pending.stride);
        // The offset has a stride of its own, from the call that set it, which may differ from the
        // stride the bytes came with. An offset of 0 is applied too, because the test asks whether
        // one was held, not its value.
        if (pending.offset) setBufferOffset(stage, pending.slot, *pending.offset, pending.offsetStride);
        if (pending.toolsAddress)
            placeToolsAddress(
                pending, stage == RenderBindingStage::Vertex ? NVXRenderStages::Vertex : NVXRenderStages::Fragment);
    }
    return _pendingBytes.empty();
}

// A tools address is held only at a tools slot, so the slot gives its index again.
void RenderContext::placeToolsAddress(const WaitingBytes<BytesStage>::Bytes& pending, NVXRenderStages stage) {
    // The slot kTools + 2 gives index 2. The caller must have checked that the address is present.
    setToolsDispatchBuffer(*pending.toolsAddress, static_cast<uint32_t>(pending.slot - RenderSlot::kTools), stage);
}

// As the fragment stage's, in the same pool.
void RenderContext::setTileBytes(uint64_t slot, const void* bytes, uint64_t length, std::string_view call) {
    // The slot is checked before anything is forgotten, so a refused call leaves earlier waiting
    // bytes as they were.
    if (!tileDispatch.bindings.isBufferSlot(slot, call)) return;
    forgetPendingTileBytes(slot);
    const DataBuffer copy = copyBytes(Pool::FragmentData, bytes, length);
    if (!copy) {
        _pendingBytes.keep(BytesStage::Tile, slot, bytes, length, 0);
        return;
    }
    // No dirty bit follows: the tile stage's bindings are listed by the tile work as it runs, not
    // by the next draw.
    tileDispatch.bindings.setBytes(slot, copy, 0, call);
}

void RenderContext::setTileBufferOffset(uint64_t slot, uint64_t offset, std::string_view call) {
    // While bytes wait, the offset belongs to them and not to what the slot holds now.
    if (_pendingBytes.holdOffset(BytesStage::Tile, slot, offset)) return;
    tileDispatch.bindings.setBufferOffset(slot, offset, 0, call);
}

RenderContext::BytesStage RenderContext::bytesStageOf(GeometryStage stage) {
    return stage == GeometryStage::Object ? BytesStage::Object : BytesStage::Mesh;
}

// The emulated stages' bytes wait in the same list as the other stages', so one call of
// placePendingBytes places them all. They have no stride, hence the 0.
void RenderContext::keepPendingGeometryBytes(GeometryStage stage, uint64_t slot, const void* bytes, uint64_t length) {
    _pendingBytes.keep(bytesStageOf(stage), slot, bytes, length, 0);
}

void RenderContext::forgetPendingGeometryBytes(GeometryStage stage, uint64_t first, uint64_t count) {
    // The list is empty in the usual case, and this test spares such calls the search.
    if (!_pendingBytes.empty()) [[unlikely]]
        _pendingBytes.forget(bytesStageOf(stage), first, count);
}

// True means that the offset now travels with the waiting bytes, and the caller must not apply it
// to the slot as well.
bool RenderContext::holdPendingGeometryBytesOffset(GeometryStage stage, uint64_t slot, uint64_t offset) {
    return _pendingBytes.holdOffset(bytesStageOf(stage), slot, offset);
}

void RenderContext::holdPendingGeometryBytesToolsAddress(GeometryStage stage, uint64_t slot, uint64_t address) {
    // With no bytes waiting there is nothing to attach the address to. A held one is set by
    // placePendingBytes after its bytes, since placing bytes binds the slot anew.
    if (!_pendingBytes.empty()) [[unlikely]]
        _pendingBytes.holdToolsAddress(bytesStageOf(stage), slot, address);
}

void RenderContext::setVisibleFunctionTable(RenderBindingStage stage, uint64_t slot, NVXVisibleFunctionTable* table,
                                            std::string_view call) {
    // Function tables and acceleration structures share the buffers' slot numbers, so binding one
    // must also drop bytes waiting for that slot.
    _pendingBytes.forget(bytesStageOf(stage), slot);
    if (bindings(stage).setVisibleFunctionTable(slot, table, call)) markBuffers(stage, true);
}

void RenderContext::setAccelerationStructure(RenderBindingStage stage, uint64_t slot,
                                             NVXAccelerationStructure* structure, std::string_view call) {
    _pendingBytes.forget(bytesStageOf(stage), slot);
    if (bindings(stage).setAccelerationStructure(slot, structure, call)) markBuffers(stage, true);
}

void RenderContext::setIntersectionFunctionTable(RenderBindingStage stage, uint64_t slot,
                                                 NVXIntersectionFunctionTable* table, std::string_view call) {
    _pendingBytes.forget(bytesStageOf(stage), slot);
    if (bindings(stage).setIntersectionFunctionTable(slot, table, call)) markBuffers(stage, true);
}

void RenderContext::setTextures(RenderBindingStage stage, uint64_t first, std::span<NVXTexture* const> textures,
                                std::string_view call) {
    if (!bindings(stage).setTextures(first, textures, call)) return;
    markTextures(stage, true);
    if (stage == RenderBindingStage::Fragment) {
        // The slot number advances with the loop: three textures from slot 2 are noted at 2, 3 and
        // 4. Slots past the end are left out one by one.
        for (NVXTexture* texture : textures) noteFragmentTexture(texture, first++);
    }
}

// Only a binding that its slot took counts: a texture that the index kept out is sampled by no program.
void RenderContext::noteFragmentTexture(const NVXTexture* texture, uint64_t slot) {
    if (slot >= kTextureSlots) return;
    // A pass whose fragments sample textures holds up its depth store, where the device asks for that.
    isStallWorkaroundArmed = true;
    // A null texture has armed the stall above but adds to neither count.
    if (!texture) return;
    // These count bindings since the command was set up, not what is bound now. The command's
    // texture hint is 2 when only linear textures were counted: three linear ones give 2, and a
    // single other one brings it back to 0 for the rest of that command, even if it is replaced
    // before a draw.
    ++(ZVKTexture::implOf(*texture).isLinear() ? _linearFragmentTextures : _otherFragmentTextures);
}

void RenderContext::setSamplers(RenderBindingStage stage, uint64_t first, std::span<NVXSamplerState* const> samplers,
                                std::string_view call) {
    if (bindings(stage).setSamplers(first, samplers, call)) markSamplers(stage);
}

void RenderContext::setSamplers(RenderBindingStage stage, uint64_t first, std::span<NVXSamplerState* const> samplers,
                                std::span<const float> lodMinClamps, std::span<const float> lodMaxClamps,
                                std::string_view call) {
    if (bindings(stage).setSamplers(first, samplers, lodMinClamps, lodMaxClamps, call)) markSamplers(stage);
}

void RenderContext::setFragmentTextureAndSampler(NVXTexture* texture, uint64_t textureSlot, NVXSamplerState* sampler,
                                                 uint64_t samplerSlot, std::string_view call) {
    // Each half that its slot refuses is ignored, and the other is bound as it would be alone.
    if (fragmentBindings.setTexture(textureSlot, texture, call)) {
        // The state word's texture bit stays as it is on this path; the dirty bits alone make the
        // next draw take the texture.
        markTextures(RenderBindingStage::Fragment, false);
        noteFragmentTexture(texture, textureSlot);
    }
    // The sampler goes on the command's list with its texture only.
    if (fragmentBindings.setSamplerUnlisted(samplerSlot, sampler, call)) {
        if (texture) common.addToAPIList(sampler);
        // Marked even without a texture, because the sampler's slot has changed in either case.
        markSamplers(RenderBindingStage::Fragment);
    }
}

}  // namespace ZVK
