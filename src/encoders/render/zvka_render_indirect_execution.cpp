// Execution of an indirect command buffer's render commands inside a render pass.
//
// The commands' stream slots lie in the buffer's memory and are never read or copied here. For each execution a point
// draw of the patch program rewrites them on the GPU, one point per command; for a range in GPU memory a draw of the
// range program first turns the range into the patch draw's arguments and the call's target. Those driver draws go
// into two side streams that the encoder's stream runs at a placeholder, once for all executions up to the next close
// (a vertex barrier or the end of the command). Each execution then hands the commands the encoder's state through
// copies of its driver tables and small state-load programs, and calls into the buffer's command area.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/core/zvka_device.h"
#include "device/core/zvka_indirect_spill_info.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_driver_draw_records.h"
#include "hardware/zvka_indirect_execution_programs.h"
#include "hardware/zvka_indirect_render_pipeline_record.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_render_indirect_records.h"
#include "hardware/zvka_tessellation_state.h"
#include "indirect/zvka_argument_table.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

using IndirectCommandBuffer::ExecutionRange;
using Parameters = RenderIndirectExecutionParameters;
namespace Programs = IndirectExecutionCommonGen4;
namespace Words = RenderIndirectWords;
using VDMEncoderGen4::WordPair;
using VertexState = IndirectRenderPipelineRecord::VertexState;

constexpr Pool kPatchStream = Pool::IndirectRenderPatchStream, kRangeStream = Pool::IndirectRenderRangeStream;
// The shader-data pool of driver draws; protected command buffers have it in a protected form.
constexpr Pool kShaderData = Pool::ContextState;

constexpr uint32_t kUsageInherited = ResourceUsage::kRead | ResourceUsage::kFragmentRead;
constexpr uint32_t kUsageCommandArea = 0x244;
constexpr uint64_t kRecordAlignment = 8, kProgramAlignment = 64;
constexpr uint64_t kProgramRoom = 92;                // a program that no pipeline's own program follows
constexpr uint64_t kInheritedProgramRoom = 104;      // one that ends in the pipeline's tail and a jump
constexpr uint64_t kPipelineBlockBytes = 40;         // three addresses, then 16 bytes that nobody writes
constexpr uint64_t kNoFragmentProgram = 0xFFFFFFFE;  // the jump of a pipeline without a fragment function
constexpr uint64_t kSideStreamBytes = 200, kCallTargetBytes = 8, kPatchArgumentBytes = 16;

// The driver slots whose tables an execution lists anew, so that the commands find the device's current ones; and
// those that only the first command of a pass lists.
constexpr uint32_t kRelistedSlots[] = {RenderSlot::kSamplerStates, 54, 55, 57, 66};
constexpr auto kLoadCommandSlots = RenderSlot::kImageStates;
// A pipeline's own argument buffers, which commands without an inherited pipeline bring themselves.
constexpr uint32_t kPipelineSlots[] = {RenderSlot::kOffsetTable, RenderSlot::kConstructors};
// What commands that inherit the pipeline find of its arguments: its stage argument buffers and slot 65.
constexpr uint32_t kInheritedPipelineSlots[] = {RenderSlot::kOffsetTable, RenderSlot::kConstructors, 65};

// The copies of the driver tables: the addresses of driver slots 35 on, then the start of the table.
constexpr uint32_t kFirstCopiedSlot = 35, kCopiedSlotEnd = 70;
constexpr size_t kCopiedAddressBytes = (kCopiedSlotEnd - kFirstCopiedSlot) * sizeof(uint64_t);
constexpr size_t kVertexCopyBytes = kCopiedAddressBytes + sizeof(VertexDriverArgumentTable);
constexpr size_t kFragmentCopyBytes = kCopiedAddressBytes + sizeof(FragmentDriverArgumentTable);
static_assert(kVertexCopyBytes == 1032 && kFragmentCopyBytes == 2224);
// The inherited buffers: the user table's addresses, then those of driver slots 31 to 34.
constexpr size_t kBufferBlockBytes = kInheritedBufferSlots * sizeof(uint64_t);
constexpr size_t kStrideBytes = kUserBufferSlots * sizeof(uint32_t);
static_assert(kBufferBlockBytes == 280 && kStrideBytes == 124);

// After an execution: the fixed-function state that the commands set, and both programs.
constexpr uint64_t kDirtyAfterPatchDraws = 0x005F700000000000;
// An inherited pipeline's programs and the state words that they need.
constexpr uint64_t kDirtyInheritedVertex = RenderDirty::kVertexState | RenderDirty::kAmplification;
constexpr uint64_t kDirtyInheritedFragment = RenderDirty::kFragmentState | RenderDirty::kAmplification;
static_assert((kDirtyAfterPatchDraws | kDirtyInheritedVertex) == 0x005F700000000005 && kDirtyInheritedFragment == 6);
constexpr uint64_t kDirtyAfterExecution = 0x005F700000000003;
constexpr uint64_t kResourceBits = RenderDirty::kVertexBufferResources | RenderDirty::kVertexTextureResources |
                                   RenderDirty::kFragmentBufferResources | RenderDirty::kFragmentTextureResources;

constexpr uint32_t kPointDraw = VDMEncoderGen4::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[0];
constexpr uint32_t kIndirectPointDraw = VDMEncoderGen4::PrimitiveTypeToVDMCTRLTypeNonIndexedDrawIndirect[0];
static_assert(kPointDraw == 0x61C40000 && kIndirectPointDraw == 0x64040000);

template <class Field>
void put(uint8_t* block, size_t offset, const Field& value) {
    storeUnaligned(block + offset, value);
}

bool hasVertexDraws(const IndirectCommandShape& shape) { return shape.draws || shape.indexedDraws || shape.patches; }

// The vertex function whose state the commands take over; a pipeline with a mesh stage gives them none.
const VertexProgramVariant* inheritedVertexOf(const RenderPipeline& pipeline) {
    return pipeline.mesh_variant ? nullptr : pipeline.vertex_variant;
}

// Where the encoder's program that hands a stage its arguments goes on: the variant's program for indirect
// commands. A variant made without one has nowhere to go.
uint64_t indirectProgramOf(const StageProgramVariant& variant) {
    const Heap::Allocation& program = variant.stateLoad().executeIndirect.program;
    return program && low32(program.gpuAddress()) != Programs::kNoProgram ? program.gpuAddress() : Programs::kNoProgram;
}
bool isPostTessellation(const RenderPipeline& pipeline) {
    return pipeline.vertex_variant && pipeline.vertex_variant->tessellation().isPostTessellation();
}

uint64_t vertexTargetOf(const RenderPipeline& pipeline) {
    const VertexProgramVariant* const vertex = inheritedVertexOf(pipeline);
    return vertex ? indirectProgramOf(*vertex) : Programs::kNoProgram;
}
uint64_t fragmentTargetOf(const RenderPipeline& pipeline) {
    return pipeline.fragment_variant ? indirectProgramOf(*pipeline.fragment_variant) : kNoFragmentProgram;
}

// The CPU reads argument buffers through their second address.
uint64_t secondAddressOf(const ZVKW9XFamilyBuffer& buffer) { return reinterpret_cast<uintptr_t>(buffer.cpuAddress()); }
uint64_t secondAddressOf(const BufferView& data) { return reinterpret_cast<uintptr_t>(data.cpuAddress); }

}  // namespace

bool RenderContext::acceptsIndirectCommands(const ZVKW9XFamilyIndirectCommandBuffer& buffer) const {
    const char* refusal = nullptr;
    if (buffer.kind() != ZVKW9XFamilyIndirectCommandBuffer::Kind::Render) {
        refusal = "a render encoder cannot execute compute commands; nothing is executed";
    } else if (buffer.shape().mesh) {
        // The emulated object and mesh stages cannot take over the commands' state.
        refusal = "indirect command buffers with mesh draws cannot run in a render pass here; nothing is executed";
    } else if (buffer.shape().inheritsPipeline && !_pipeline) {
        refusal =
            "the indirect commands inherit the pipeline state, but no render pipeline is bound; nothing is "
            "executed";
    } else if (buffer.shape().inheritsPipeline && !_pipeline->supports_indirect_command_buffers) {
        // Its functions have no programs for indirect commands, nor the state words that would start them.
        refusal =
            "the indirect commands inherit the pipeline state, but the bound render pipeline does not support "
            "indirect command buffers; nothing is executed";
    }
    if (refusal) NVXReportFailure("executeCommandsInBuffer", __LINE__, refusal);
    return !refusal;
}

namespace {

bool isEmpty(NVXRange range) { return low32(range.length) == 0; }
// The patch program would rewrite memory past the buffer's commands. A location or length past 32 bits lies beyond
// every buffer, whose count of commands has 32 bits, and is not cut to name commands that it has.
bool fitsCommands(const ZVKW9XFamilyIndirectCommandBuffer& buffer, NVXRange range) {
    return range.location < buffer.size() && range.length <= buffer.size() - range.location;
}
// A buffer made with unshifted addresses is not executable.
bool isExecutable(const ZVKW9XFamilyIndirectCommandBuffer& buffer) {
    return (rawValue(buffer.resourceOptions()) & kUnshiftedAddressOption) == 0;
}

}  // namespace

bool RenderContext::mayRunCommands(const ZVKW9XFamilyIndirectCommandBuffer& buffer) {
    return isExecutable(buffer) && buffer.kind() == ZVKW9XFamilyIndirectCommandBuffer::Kind::Render &&
           !buffer.shape().mesh;
}

bool RenderContext::mayRunCommands(const ZVKW9XFamilyIndirectCommandBuffer& buffer, NVXRange range) {
    return mayRunCommands(buffer) && !isEmpty(range) && fitsCommands(buffer, range);
}

void RenderContext::executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer& buffer, NVXRange range) {
    common.tokenWindowStart = common.userDrawToken;
    if (!isEmpty(range)) {
        const uint32_t first = low32(range.location), last = first + low32(range.length) - 1;
        if (!fitsCommands(buffer, range)) {
            NVXReportFailure("executeCommandsInBuffer:withRange:", __LINE__,
                             "the range of commands lies beyond the indirect command buffer; nothing is executed");
        } else {
            executeCommandsInBufferCommon(buffer, ExecutionRange::direct(first, last));
        }
    }
    common.tokenWindowEnd = common.userDrawToken;
}

void RenderContext::executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer& buffer, NVXBuffer* rangeBuffer,
                                            uint64_t rangeRecord) {
    common.tokenWindowStart = common.userDrawToken;
    if (rangeBuffer) common.addToAPIList(rangeBuffer);
    executeCommandsInBufferCommon(buffer, ExecutionRange::indirect(rangeRecord), rangeBuffer);
    common.tokenWindowEnd = common.userDrawToken;
}

void RenderContext::executeCommandsInBufferCommon(ZVKW9XFamilyIndirectCommandBuffer& buffer,
                                                  const ExecutionRange& range, NVXBuffer* rangeBuffer) {
    const SetWhileAlive executing(
        _workListing, {.executedCommands = true,
                       .gpuRange = range.kind != ExecutionRange::Direct,
                       .inheritedBuffers = inheritedBufferCount(buffer.shape()),
                       .rangeOfItsOwn = rangeBuffer && takesEntryOfItsOwn(rangeBuffer->kervoResource(),
                                                                          listsInheritedBuffers(buffer.shape()))});
    if (!isExecutable(buffer)) return;
    if (!acceptsIndirectCommands(buffer) || !placeAnyPendingBlocks() || !_command) return;
    // A command lost as it began runs nothing: the execution goes into a fresh one, as a draw does, or is lost with it.
    if (isCommandFailed() && (!isRoomWorthARestart() ||
                              !retryInFreshCommand([&] { return isCommandFailed() ? Retried::Lost : Retried::Held; })))
        return failCommand();
    const IndirectCommandShape& shape = buffer.shape();

    // Commands that set their own pipelines run none of a profiler's copies, and find their function tables in the
    // device's pool; those that inherit the pipeline run the bound one, whose pool stays.
    if (!shape.inheritsPipeline) useFunctionTablePool(nullptr);
    beginIndirectExecutions();
    common.addToAPIList(&buffer);
    fixedFunction.encodeISPPrimitiveType(NVXPrimitiveType::Triangle);
    if (!shape.inheritsPipeline)
        accumulatedFragmentFlag |= common.device.indirectPipelineFeatures().fragmentSideEffects.load();

    // Before anything of the execution is written, its room in every pool and on the resource list; a command that
    // cannot give it is split, and the execution tried once more in the next one. A full list splits even a pass that
    // may not split otherwise, as a draw's room check does: failing the command would lose the work that it holds.
    const bool direct = range.kind == ExecutionRange::Direct;
    Preparation prepared = prepareIndirectExecution(buffer, shape, direct, rangeBuffer);
    if (prepared == Preparation::Refused) {
        // As a draw's room check does: refused by a command just opened for it, it would be refused by the next too,
        // unless this one lists the ended command's data block beside its own, which the next does not.
        if (!listsEndedDataBlockAFreshCommandDoesNot()) noteListRefusalOfFirstWork();
        // Where fresh commands are judged lost, only one begun past the lost commands' data may still hold it, as it
        // may a draw: a split for room would open one lost the same way. A command that a split opened and lost holds
        // nothing of it: it stays refused.
        const bool freshCommandsLost = freshCommandsAreLost();
        const auto retry = [&] {
            beginIndirectExecutions();
            if (isCommandFailed()) return Retried::Lost;
            prepared = prepareIndirectExecution(buffer, shape, direct, rangeBuffer);
            return prepared == Preparation::Refused ? Retried::Refused : Retried::Held;
        };
        (void)retryRefusedWork(retry, [&] { return !freshCommandsLost && isRoomWorthARestart(); });
        if (prepared == Preparation::Refused) return failCommand();
    }
    if (prepared == Preparation::Failed) return;
    // The commands draw what no count here sees, in the command that now holds the call.
    _isPrimitiveCountValid = false;

    RenderIndirectExecutionContextGen4& execution = *_indirectExecution;
    if (!execution.hasOpenSideStreams()) execution.patchStreamStart = common.allocator.getGPUAddress(kPatchStream);

    uint64_t callTarget = 0, patchArgumentsField = 0;
    if (range.kind == ExecutionRange::Indirect)
        callTarget = emitIndirectRangeRecord(buffer, range.rangeRecord, patchArgumentsField);
    const BufferView parameters = writeIndirectParameters(shape, range);
    emitIndirectPatchDraw(buffer, range, parameters, patchArgumentsField);
    const IndirectPrograms programs = writeInheritedStatePrograms(shape);
    if (shape.inheritsPipeline) {
        emitInheritedPipelineState(programs);
    } else {
        emitOwnPipelineWords(programs);
    }
    emitIndirectCall(buffer, range, callTarget, shape.inheritsPipeline);
}

// Up to the writes: the placeholder that the side streams run at, the mapping, the state that the commands find and
// the room for everything after it. The placeholder comes before that state, which the driver draws would undo.
RenderContext::Preparation RenderContext::prepareIndirectExecution(ZVKW9XFamilyIndirectCommandBuffer& buffer,
                                                                   const IndirectCommandShape& shape, bool direct,
                                                                   NVXBuffer* rangeBuffer) {
    if (!openIndirectPlaceholder()) return Preparation::Refused;
    fixedFunction.updateVirtualMapping(true, shape.inheritsPipeline ? _pipeline : nullptr);
    if (!emitIndirectExecutionState(buffer, shape, direct)) return Preparation::Failed;
    if (!_executionPlaceholder) {
        // The state split the pass and went on without the placeholder, which the next command gets now, with the
        // state again after it.
        beginIndirectExecutions();
        if (!openIndirectPlaceholder()) return Preparation::Refused;
        if (!emitIndirectExecutionState(buffer, shape, direct)) return Preparation::Failed;
        if (!_executionPlaceholder) return Preparation::Refused;
    }
    if (!reserveIndirectExecution(shape, direct)) return Preparation::Refused;

    // What the driver draws run and what the call reaches, listed now so that a full list splits before any write.
    const RenderIndirectExecutionContextGen4& execution = *_indirectExecution;
    listProgramResources(common, execution.execute_indirect_pipeline.vertex_variant->stateLoad());
    if (!direct) listProgramResources(common, execution.range_execution_pipeline.vertex_variant->stateLoad());
    // The range program reads the caller's range, and the commands the buffers that they inherit, in the command that
    // holds the execution, which may be a new one. The call runs the commands where the backing buffer holds them.
    const bool inherits = listsInheritedBuffers(shape);
    if (inherits) listInheritedBufferResources();
    if (shape.inheritsPipeline) {
        listKeptToolsCopies();
        listLastGlobalTableBuffers();
    }
    if (rangeBuffer) common.addToKernelList(rangeBuffer->kervoResource(), ResourceUsage::kIndirectArguments);
    KervoNuvraResource& backing = buffer.backingBuffer().kervoResource();
    common.addToKernelList(backing, kUsageCommandArea);
    if (common.isResourceListFull()) return Preparation::Refused;

    // Only the command that runs the execution reports the groups of what it reaches: the backing buffer reports
    // those of the object that it is part of, as a blit or a compute execution of the commands does.
    if (inherits) trackInheritedBufferResources();
    if (rangeBuffer)
        common.resourceGroupUsage.setAndBindResource(rangeBuffer->kervoResource()._res,
                                                     ResourceUsage::kIndirectArguments);
    common.resourceGroupUsage.setAndBindResource(backing._res, kUsageCommandArea);
    return Preparation::Ready;
}

// Commands that run the bound pipeline read the tools address from the copy that its slot names, which a new tools
// buffer waiting for the next draw leaves without its block: the command that holds them lists that block.
void RenderContext::listKeptToolsCopies() {
    const auto list = [this](const auto* variant, bool pending, KervoNuvraResource* block, uint32_t usage) {
        if (variant && pending && block && variant->stateLoad().masks.combinedBuffers.test(RenderSlot::kToolsWord))
            common.addToKernelList(*block, usage);
    };
    list(_vertex, _isVertexToolsBufferPending, _vertexToolsCopyBlock, ResourceUsage::kRead);
    list(_fragment, _isFragmentToolsBufferPending, _fragmentToolsCopyBlock, ResourceUsage::kFragmentRead);
}

void RenderContext::listLastGlobalTableBuffers() {
    const auto list = [this](RenderBindingStage stage, const StageProgramVariant* variant, uint32_t usage,
                             uint32_t writtenUsage) {
        if (variant) _globalTables[toUnderlying(stage)].list(common, variant->gatherPlan(), usage, writtenUsage);
    };
    list(RenderBindingStage::Vertex, _vertex, ResourceUsage::kRead, ResourceUsage::kReadWrite);
    list(RenderBindingStage::Fragment, _fragment, ResourceUsage::kFragmentRead, ResourceUsage::kFragmentReadWrite);
}

bool RenderContext::openIndirectPlaceholder() {
    if (_executionPlaceholder) return true;
    DataBufferAllocator& allocator = common.allocator;
    if (!allocator.reserveVDMTokenSpace(Pool::VertexStream, sizeof(Words::kPlaceholder))) return false;
    _executionPlaceholder = allocator.write(Pool::VertexStream, Words::kPlaceholder);
    _executionReturn = allocator.getGPUAddress(Pool::VertexStream);
    return true;
}

// The first execution in a command relists the device's state tables, which the commands may reach.
void RenderContext::beginIndirectExecutions() {
    if (std::exchange(_hasExecutedCommands, true)) return;
    // Tables forgotten are bound and listed again by the next draw.
    _hasListedStatePools = false;
    _samplerTable.forget();
    for (size_t chunk = RenderStatePool::kFunctionTables; chunk < RenderStatePool::kChunks; ++chunk)
        _statePoolChunks[chunk] = {};
    for (uint32_t slot : kRelistedSlots) {
        vertexDriver.buffers.address(slot) = 0;
        fragmentDriver.common.buffers.address(slot) = 0;
    }
    if (!loads()) {
        // A command that a split began keeps the image-state tables as its draws bound them, which listed them only
        // for programs that read them: the commands may read them all. A full list moves the execution on.
        for (size_t chunk = RenderStatePool::kImageStates; chunk < RenderStatePool::kImageStates + 3; ++chunk) {
            if (const ChunkInfo& table = _statePoolChunks[chunk]; table.buffer)
                common.addToKernelList(table.buffer->kervoResource(), ResourceUsage::kDriverInternal);
        }
        return;
    }
    for (size_t chunk = RenderStatePool::kImageStates; chunk < RenderStatePool::kImageStates + 3; ++chunk)
        _statePoolChunks[chunk] = {};
    for (uint32_t slot : kLoadCommandSlots) {
        vertexDriver.buffers.address(slot) = 0;
        fragmentDriver.common.buffers.address(slot) = 0;
    }
}

bool RenderContext::listsInheritedBuffers(const IndirectCommandShape& shape) const {
    return shape.inheritsBuffers && _encoding == CommandEncoding::Classic;
}

// Counted as the list counts them, by allocation: what a fresh command lists for the bound state, or lists anyway, adds
// nothing.
size_t RenderContext::inheritedBufferCount(const IndirectCommandShape& shape) const {
    if (!listsInheritedBuffers(shape)) return 0;
    return listedForBoundState(ListedBy::TheWholeCommand, true).size() - boundResources();
}

// Not where a fresh command lists its allocation anyway, nor where the execution lists it as a bound buffer that its
// commands inherit.
bool RenderContext::takesEntryOfItsOwn(const KervoNuvraResource& resource, bool withInheritedBuffers) const {
    if (!resource._res.info.allocation || common.isListedAnyway(resource)) return false;
    return !std::ranges::binary_search(listedForBoundState(ListedBy::TheWholeCommand, withInheritedBuffers),
                                       resource.resourceID());
}

// Commands that inherit buffers use those bound now, which no draw's program names.
void RenderContext::listInheritedBufferResources() {
    for (uint32_t slot = 0; slot < kInheritedBufferSlots; ++slot) {
        if (const KervoNuvraResource* const resource = vertexBindings.bufferResource(slot)) {
            common.addToKernelList(*resource, ResourceUsage::kRead);
            common.addToKernelList(*resource, kUsageInherited);
        }
        if (const KervoNuvraResource* const resource = fragmentBindings.bufferResource(slot)) {
            common.addToKernelList(*resource, ResourceUsage::kFragmentRead);
            common.addToKernelList(*resource, kUsageInherited);
        }
    }
}

void RenderContext::trackInheritedBufferResources() {
    for (uint32_t slot = 0; slot < kInheritedBufferSlots; ++slot) {
        vertexBindings.trackBufferResource(slot, ResourceUsage::kRead);
        fragmentBindings.trackBufferResource(slot, ResourceUsage::kFragmentRead);
    }
}

// All state, forced, as the commands find it. The resources that were waiting to be listed stay waiting.
bool RenderContext::emitIndirectExecutionState(ZVKW9XFamilyIndirectCommandBuffer& buffer,
                                               const IndirectCommandShape& shape, bool direct) {
    const uint64_t pendingResources = dirty.word & kResourceBits;
    const DirtyBindings vertexPending = vertexBindings.dirty, fragmentPending = fragmentBindings.dirty;

    // Viewports set since the last draw give the commands, and the draws after them, their depth ranges.
    dirty.word = kDirtyAfterPatchDraws | (dirty.word & RenderDirty::kDepthRangeTable);
    // The patch program runs in this command, with the vertex stage's scratch, and so does the range program of a
    // range in GPU memory.
    if (_vertexSpill.checkSpillParams(_indirectExecution->execute_indirect_pipeline.vertex_spill_params))
        writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
    if (!direct && _vertexSpill.checkSpillParams(_indirectExecution->range_execution_pipeline.vertex_spill_params))
        writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
    if (shape.inheritsPipeline) {
        growSpillForInheritedPipeline();
    } else {
        growSpillForIndirectCommands();
    }
    if (!_pipeline) {
        for (uint32_t slot : kPipelineSlots) {
            vertexBindings.setDriverBuffer(slot, 0, nullptr);
            fragmentBindings.setDriverBuffer(slot, 0, nullptr);
        }
        markBuffers(RenderBindingStage::Vertex, true);
        markBuffers(RenderBindingStage::Fragment, true);
    }
    fixedFunction.encodeISPPrimitiveType(NVXPrimitiveType::Triangle);
    const bool emitted = encodeAndEmitRenderState(true);
    common.addToAPIList(&buffer);

    dirty.word |= pendingResources;
    vertexBindings.dirty.bufferResources |= vertexPending.bufferResources;
    vertexBindings.dirty.textureResources |= vertexPending.textureResources;
    fragmentBindings.dirty.bufferResources |= fragmentPending.bufferResources;
    fragmentBindings.dirty.textureResources |= fragmentPending.textureResources;
    return emitted && !isCommandFailed();
}

// The commands may use any pipeline made for indirect command buffers: scratch for the largest of them.
void RenderContext::growSpillForIndirectCommands() {
    _record->vertex.secondProgramFlag = 1;
    IndirectSpillInfo& largest = common.device.indirectSpillInfo();
    if (largest.with(IndirectSpillInfo::Stage::Vertex,
                     [&](const SpillInfoGen2& info) { return _vertexSpill.mergeFrom(info); }))
        writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
    if (largest.with(IndirectSpillInfo::Stage::Fragment,
                     [&](const SpillInfoGen2& info) { return _fragmentSpill.mergeFrom(info); }))
        writeSpillDescriptor(_fragmentSpill, _record->fragment.common.spill);
}

// The commands run the bound pipeline's functions: its programs are placed again, with scratch for them.
void RenderContext::growSpillForInheritedPipeline() {
    if (_pipeline->hardware_vertex_variant) {
        dirty.word |= kDirtyInheritedVertex;
        if (_vertexSpill.checkSpillParams(_pipeline->vertex_spill_params))
            writeSpillDescriptor(_vertexSpill, _record->vertex.spill);
    }
    if (_pipeline->fragment_variant) {
        dirty.word |= kDirtyInheritedFragment;
        if (_fragmentSpill.checkSpillParams(_pipeline->fragment_tile_spill_params))
            writeSpillDescriptor(_fragmentSpill, _record->fragment.common.spill);
    }
}

// Everything that the execution writes after its state, in every pool, so that nothing of it needs a split.
bool RenderContext::reserveIndirectExecution(const IndirectCommandShape& shape, bool direct) {
    DataBufferAllocator& allocator = common.allocator;
    const RenderIndirectExecutionContextGen4& execution = *_indirectExecution;
    // The state before has been written: what it reserved and left unused is not claimed again.
    allocator.beginReservations();
    const auto more = [&](Pool pool, uint64_t bytes) { return allocator.reserveMore(pool, bytes); };
    const auto moreStream = [&](Pool pool, uint64_t bytes) {
        return allocator.reserveVDMTokenSpace(pool, bytes, Reservation::Extend);
    };
    const auto driverDraw = [&](const RenderPipeline& pipeline, Pool stream) {
        const VertexProgramVariant& variant = *pipeline.vertex_variant;
        bool room = moreStream(stream, kSideStreamBytes);
        room &= more(kVertexSidePools.arguments, ProgramEmitter::argumentSpace(variant));
        room &= more(Pool::StateBlocks, VertexStreamEmitter::kDriverStateBlockBytes);
        room &= more(kVertexSidePools.stateLoad, ProgramEmitter::stateLoadSpace(variant));
        return room;
    };

    // Each pool is tried, so that all that can grow have grown.
    const bool vertexDraws = hasVertexDraws(shape);
    const bool inherits = shape.inheritsPipeline;
    const bool tessellated = inherits && isPostTessellation(*_pipeline);
    const uint64_t stateBytes = inherits ? (vertexDraws ? 48 : 24) + (tessellated ? sizeof(TessellationStateRecord) : 0)
                                         : 32 + (vertexDraws ? 8 : 0);
    const uint64_t streamBytes = stateBytes + (shape.notInheritedMask() ? 8 : 0) + sizeof(WordPair) /* call */;
    const uint64_t programRoom = (inherits ? kInheritedProgramRoom : kProgramRoom) + kProgramAlignment;
    bool room = moreStream(Pool::VertexStream, streamBytes);
    room &= driverDraw(execution.execute_indirect_pipeline, kPatchStream);
    room &= more(Pool::ShaderData, sizeof(Parameters) + kVertexCopyBytes + 3 * kRecordAlignment);
    room &= more(Pool::FragmentData, kFragmentCopyBytes + kRecordAlignment);
    if (shape.inheritsBuffers) {
        room &= more(Pool::ShaderData, kBufferBlockBytes + kStrideBytes + 2 * kRecordAlignment);
        room &= more(Pool::FragmentData, kBufferBlockBytes + kRecordAlignment);
    }
    if (inherits) room &= more(Pool::ShaderData, 2 * (kPipelineBlockBytes + kRecordAlignment));
    if (vertexDraws) room &= more(Pool::StateLoadPrograms, programRoom);
    room &= more(Pool::FragmentStateLoadPrograms, programRoom);
    room &= more(Pool::StateBlocks, inherits ? sizeof(FragmentShaderWords) : 4 * sizeof(uint32_t));
    if (!direct) {
        room &= more(Pool::IndirectRanges, sizeof(RenderIndirectRangeRecord));
        room &= driverDraw(execution.range_execution_pipeline, kRangeStream);
        room &= more(kShaderData, kCallTargetBytes + kPatchArgumentBytes + 2 * kRecordAlignment);
    }
    return room;
}

// The range record of an execution whose range is in GPU memory, in the open range draw or a new one. Gives the call
// target's address.
uint64_t RenderContext::emitIndirectRangeRecord(const ZVKW9XFamilyIndirectCommandBuffer& buffer, uint64_t rangeRecord,
                                                uint64_t& patchArgumentsField) {
    RenderIndirectExecutionContextGen4& execution = *_indirectExecution;
    DataBufferAllocator& allocator = common.allocator;
    if (!execution.rangeStreamStart) execution.rangeStreamStart = allocator.getGPUAddress(kRangeStream);

    // The records of one range draw are one array: a pool that moved needs a draw of its own.
    const uint64_t next = allocator.getGPUAddress(Pool::IndirectRanges);
    if (!execution.rangeDraw ||
        next != execution.rangeRecordArray + uint64_t{execution.rangeRecordCount} * sizeof(RenderIndirectRangeRecord)) {
        const RenderPipeline& program = execution.range_execution_pipeline;
        execution.completeRangeDraw();
        execution.rangeRecordArray = next;
        execution.rangeRecordCount = 0;
        stateLoader.emitVertexProgramVariantAndArguments(program, {{next}}, kRangeStream);
        emitDriverState(kRatePatchState, AmplificationToken::of(program.vertex_variant->outputControl()), kRangeStream);
        allocator.write(kRangeStream, DriverDrawOpening{});
        execution.rangeDraw = allocator.write(kRangeStream, VDMEncoderGen4::DirectDrawRecord{kPointDraw, 0, 1, 0});
        ++common.userDrawToken;
    }

    const BufferView slot = allocator.take(kShaderData, kCallTargetBytes, kRecordAlignment);
    storeUnaligned(slot.cpuAddress, VDMEncoderGen4::kReturn);
    const BufferView record = allocator.take(Pool::IndirectRanges, sizeof(RenderIndirectRangeRecord));
    storeUnaligned(record.cpuAddress, RenderIndirectRangeRecord{.commandBuffer = buffer.commandsGPUAddress(),
                                                                .range = rangeRecord,
                                                                .patchArguments = 0,
                                                                .callTarget = slot.gpuAddress});
    patchArgumentsField =
        reinterpret_cast<uintptr_t>(record.cpuAddress + offsetof(RenderIndirectRangeRecord, patchArguments));
    ++execution.rangeRecordCount;
    return slot.gpuAddress;
}

// The block that the patch program reads: which commands, and how they come by their state.
BufferView RenderContext::writeIndirectParameters(const IndirectCommandShape& shape, const ExecutionRange& range) {
    const BufferView block = common.allocator.take(Pool::ShaderData, sizeof(Parameters), kRecordAlignment);
    uint8_t* const at = block.cpuAddress;
    const bool direct = range.kind == ExecutionRange::Direct;
    put(at, offsetof(Parameters, isDirect), uint32_t{direct});
    put(at, offsetof(Parameters, range),
        direct ? uint64_t{range.first} | uint64_t{range.last} << 32 : range.rangeRecord);
    put(at, offsetof(Parameters, inheritsBuffers), uint8_t{shape.inheritsBuffers});
    put(at, offsetof(Parameters, zero2C), uint32_t{0});
    put(at, offsetof(Parameters, zero30), uint64_t{0});
    put(at, offsetof(Parameters, fixedWord), Parameters::kFixedWord);
    put(at, offsetof(Parameters, zero40), uint64_t{0});
    put(at, offsetof(Parameters, pipelineMode),
        shape.inheritsPipeline ? Parameters::kInheritedPipeline : Parameters::kOwnPipelines);
    if (shape.inheritsPipeline) writeInheritedPipelineParameters(at);
    put(at, offsetof(Parameters, colorAttachmentMap), fixedFunction.attachmentMapping());
    put(at, offsetof(Parameters, drawBufferState), _framebuffer.drawBufferState());
    put(at, offsetof(Parameters, blendColor), fragmentDriver.blendColor);
    return block;
}

// What the patch program gives commands of the bound pipeline's state: its functions' state words, its ISP words and
// jumps to its programs.
void RenderContext::writeInheritedPipelineParameters(uint8_t* at) const {
    const RenderPipeline& pipeline = *_pipeline;
    if (const VertexProgramVariant* const vertex = inheritedVertexOf(pipeline)) {
        // Driver pipelines rasterise nothing.
        const VDMEncoderGen4::VsStateToken& entry = vertex->stateLoad().indirectTokens[pipeline.object() ? 1 : 0];
        put(at, offsetof(Parameters, vertexStateWords),
            std::array<uint32_t, 3>{VertexState::kHasAmplificationWord.with(entry.header, false), entry.resources,
                                    entry.program & Parameters::kStateWordLowBits});
        put(at, offsetof(Parameters, vertexStateTail), std::array<uint32_t, 2>{entry.outputs, entry.selection});
        put(at, offsetof(Parameters, vertexJump), ESLWord::jump(vertexTargetOf(pipeline)));
    }
    if (const FragmentProgramVariant* const fragment = pipeline.fragment_variant) {
        const FragmentProgramVariantESLState& state = fragment->stateLoad();
        const FragmentShaderWords words = state.ei_fragment_shader_words.withAddresses(
            0, pipeline.varyingTable().regionAddress(fixedFunction.provokingVertexCode));
        put(at, offsetof(Parameters, fragmentStateWord), std::array<uint32_t, 2>{words.header, words.resources});
        put(at, offsetof(Parameters, fragmentSecondWord), words.program & Parameters::kStateWordLowBits);
        put(at, offsetof(Parameters, fragmentAttachmentWord), words.varyings);
        put(at, offsetof(Parameters, fragmentLastWord), words.flags);
        put(at, offsetof(Parameters, fragmentStateLoad), state.executeIndirect.ldShdr.halfwords);
        put(at, offsetof(Parameters, fragmentJump), ESLWord::jump(fragmentTargetOf(pipeline)));
    }
    put(at, offsetof(Parameters, ispBlock), fixedFunction.emittedPipelineISP());
}

// The patch draw of one execution: one point per command, or as many as the range program finds.
void RenderContext::emitIndirectPatchDraw(const ZVKW9XFamilyIndirectCommandBuffer& buffer, const ExecutionRange& range,
                                          const BufferView& parameters, uint64_t rangeRecordPatchField) {
    DataBufferAllocator& allocator = common.allocator;
    const RenderPipeline& program = _indirectExecution->execute_indirect_pipeline;
    const ZVKW9XFamilyBuffer& backing = buffer.backingBuffer();
    stateLoader.emitVertexProgramVariantAndArguments(
        program,
        {{buffer.commandsGPUAddress(), secondAddressOf(backing)}, {parameters.gpuAddress, secondAddressOf(parameters)}},
        kPatchStream);
    emitDriverState(kRatePatchState, AmplificationToken::of(program.vertex_variant->outputControl()), kPatchStream);
    allocator.write(kPatchStream, DriverDrawOpening{});
    if (range.kind == ExecutionRange::Direct) {
        allocator.write(kPatchStream, VDMEncoderGen4::DirectDrawRecord{kPointDraw, range.last - range.first + 1, 1, 0});
    } else {
        const BufferView arguments = allocator.take(kShaderData, kPatchArgumentBytes, kRecordAlignment);
        storeUnaligned(arguments.cpuAddress, std::array<uint32_t, 4>{0, 1, 0, 0});
        storeUnaligned(reinterpret_cast<uint8_t*>(rangeRecordPatchField), arguments.gpuAddress);
        allocator.write(kPatchStream, VDMEncoderGen4::IndirectDrawRecord{
                                          kIndirectPointDraw, VDMEncoderGen4::indirectArguments(arguments.gpuAddress)});
    }
    ++common.userDrawToken;
}

// Copies of the encoder's driver tables, and of its buffers when the commands inherit them, with the programs that
// point each stage's commands at them.
RenderContext::IndirectPrograms RenderContext::writeInheritedStatePrograms(const IndirectCommandShape& shape) {
    DataBufferAllocator& allocator = common.allocator;
    const auto copyTable = [&](Pool pool, const auto& buffers, const auto& table) {
        const BufferView copy = allocator.take(pool, kCopiedAddressBytes + sizeof table, kRecordAlignment);
        std::memcpy(copy.cpuAddress, &buffers.addresses[kFirstCopiedSlot - kFirstDriverBufferSlot],
                    kCopiedAddressBytes);
        std::memcpy(copy.cpuAddress + kCopiedAddressBytes, &table, sizeof table);
        return copy.gpuAddress;
    };
    // The application's buffer addresses, then those of driver slots 31 to 34.
    const auto copyBuffers = [&](Pool pool, const StageBindings& bindings, const auto& buffers) {
        const BufferView block = allocator.take(pool, kBufferBlockBytes, kRecordAlignment);
        std::memset(block.cpuAddress, 0, kBufferBlockBytes);
        if (_encoding == CommandEncoding::Classic) {
            if (const FixedLayoutUserArgumentTable* const user = bindings.userTable())
                std::memcpy(block.cpuAddress, user->bufferAddresses.data(), kUserBufferSlots * sizeof(uint64_t));
        } else if (const ArgumentTable* const table = _argumentTables[&bindings == &vertexBindings ? 0 : 1].table;
                   table && table->data()) {
            const size_t count = std::min<size_t>(table->bufferCount, kUserBufferSlots);
            std::memcpy(block.cpuAddress, table->data(), count * sizeof(uint64_t));
        }
        std::memcpy(block.cpuAddress + kUserBufferSlots * sizeof(uint64_t), &buffers.addresses[0],
                    (kInheritedBufferSlots - kUserBufferSlots) * sizeof(uint64_t));
        return block.gpuAddress;
    };

    Programs::ABIAddresses vertex, fragment;
    vertex.encoderArguments = copyTable(Pool::ShaderData, vertexDriver.buffers, vertexDriver);
    fragment.encoderArguments = copyTable(Pool::FragmentData, fragmentDriver.common.buffers, fragmentDriver);
    if (shape.inheritsBuffers) {
        vertex.bufferTable = copyBuffers(Pool::ShaderData, vertexBindings, vertexDriver.buffers);
        fragment.bufferTable = copyBuffers(Pool::FragmentData, fragmentBindings, fragmentDriver.common.buffers);
        if (_encoding == CommandEncoding::Classic) {
            if (const FixedLayoutUserArgumentTable* const user = vertexBindings.userTable()) {
                const BufferView strides = allocator.take(Pool::ShaderData, kStrideBytes, kRecordAlignment);
                std::memcpy(strides.cpuAddress, user->attributeStrides.data(), kStrideBytes);
                vertex.attributeStrides = strides.gpuAddress;
            }
        } else {
            // The bound table's strides when it has them; otherwise an empty block, which is loaded all the same: the
            // commands read their strides through it whatever is bound.
            const ArgumentTable* const table = _argumentTables[0].table;
            const size_t count = table && table->data() && table->hasAttributeStrides
                                     ? std::min<size_t>(table->bufferCount, kUserBufferSlots)
                                     : 0;
            const BufferView strides = allocator.take(Pool::ShaderData, kStrideBytes, kRecordAlignment);
            if (count)
                std::memcpy(strides.cpuAddress, table->data() + table->regions.attributeStrides,
                            count * sizeof(uint32_t));
            vertex.attributeStrides = strides.gpuAddress;
        }
    }

    // Commands of the bound pipeline go on into its own programs, which find its arguments in the pipeline blocks.
    const bool inherits = shape.inheritsPipeline;
    const auto pipelineBlock = [&](const auto& buffers) {
        const BufferView block = allocator.take(Pool::ShaderData, kPipelineBlockBytes, kRecordAlignment);
        for (size_t index = 0; index < std::size(kInheritedPipelineSlots); ++index)
            put(block.cpuAddress, index * sizeof(uint64_t), buffers.address(kInheritedPipelineSlots[index]));
        return block.gpuAddress;
    };
    const Programs::ABI abi = inherits ? Programs::ABI::Pipeline : Programs::ABI::Inherited;
    const uint64_t programRoom = inherits ? kInheritedProgramRoom : kProgramRoom;

    IndirectPrograms programs;
    if (hasVertexDraws(shape)) {
        uint64_t next = Programs::kNoProgram;
        if (inherits && inheritedVertexOf(*_pipeline)) {
            vertex.pipelineRecord = pipelineBlock(vertexDriver.buffers);
            next = vertexTargetOf(*_pipeline);
        }
        const BufferView program = allocator.take(Pool::StateLoadPrograms, programRoom, kProgramAlignment);
        Programs::emitABIStateLoadProgram(abi, program.cpuAddress, vertex, std::nullopt, next);
        programs.vertex = program.gpuAddress;
    }
    if (inherits) fragment.pipelineRecord = pipelineBlock(fragmentDriver.common.buffers);
    const BufferView program = allocator.take(Pool::FragmentStateLoadPrograms, programRoom, kProgramAlignment);
    Programs::emitABIStateLoadProgram(abi, program.cpuAddress, fragment,
                                      stateLoader.fragmentTransform().localMemoryWord,
                                      inherits ? fragmentTargetOf(*_pipeline) : Programs::kNoProgram);
    programs.fragment = program.gpuAddress;
    return programs;
}

// The words that start the commands' programs, when each command brings its pipeline.
void RenderContext::emitOwnPipelineWords(const IndirectPrograms& programs) {
    DataBufferAllocator& allocator = common.allocator;
    const uint32_t lastView = (vertexDriver.amplificationCount - 1) & 7;
    allocator.write(Pool::VertexStream, WordPair{Words::kAmplification, lastView});
    if (programs.vertex) {
        allocator.write(Pool::VertexStream,
                        WordPair{Words::kVertexProgram, low32(programs.vertex & Words::kProgramAddressMask)});
    }
    const VertexStreamEmitter stream = stateLoader.stream();
    stream.emitStateBlock(
        std::array<uint32_t, 2>{Words::kFragmentProgramBlock, low32(programs.fragment & Words::kProgramAddressMask)});
    stream.emitStateBlock(std::array<uint32_t, 2>{Words::kAmplificationBlock, lastView});
}

// The bound pipeline's state records, pointed at the encoder's programs, which go on into the pipeline's.
void RenderContext::emitInheritedPipelineState(const IndirectPrograms& programs) {
    const RenderPipeline& pipeline = *_pipeline;
    if (const VertexProgramVariant* const vertex = inheritedVertexOf(pipeline); vertex && programs.vertex) {
        VDMEncoderGen4::VsStateToken record = vertex->stateLoad().indirectTokens[pipeline.rasterization_enabled];
        record.program = (record.program & VertexState::kKeptProgramBits) +
                         low32(programs.vertex & Words::kProgramAddressMask) + VertexState::kSetProgramBits;
        common.allocator.write(Pool::VertexStream, record.amplified(vertexDriver.amplificationCount));
    }
    if (const FragmentProgramVariant* const fragment = pipeline.fragment_variant) {
        stateLoader.stream().emitStateBlock(fragment->stateLoad().ei_fragment_shader_words.withAddresses(
            programs.fragment, pipeline.varyingTable().regionAddress(fixedFunction.provokingVertexCode)));
    }
    if (isPostTessellation(pipeline)) {
        const TessellationInfo& function = pipeline.vertex_variant->tessellation();
        common.allocator.write(Pool::VertexStream,
                               TessellationStateRecord::from(pipeline, function.patchType, function.flag));
    }
}

// The call into the commands.
void RenderContext::emitIndirectCall(const ZVKW9XFamilyIndirectCommandBuffer& buffer, const ExecutionRange& range,
                                     uint64_t callTarget, bool inheritsPipeline) {
    DataBufferAllocator& allocator = common.allocator;
    const RenderCommandRecords& records = *buffer.renderRecords();
    const Region& area = records.layout[RenderCommandLayout::kDrawRecords];
    const uint64_t target = range.kind == ExecutionRange::Direct
                                ? records.gpuBase + low32(area.offset + uint64_t{area.stride} * range.first)
                                : callTarget;
    allocator.write(Pool::VertexStream, VDMEncoderGen4::call(target));
    noteWorkTaken();

    dirty.word |= kDirtyAfterExecution;
    if (_vertex) dirty.word |= _vertex->stateLoad().bindingFlags;
    if (_fragment) dirty.word |= _fragment->stateLoad().bindingFlags;
    if (inheritsPipeline) return;
    // Nothing of the encoder's has set the amplification block since the side streams' driver draws set theirs.
    dirty.word |= RenderDirty::kAmplification;
    _record->vertex.writesCompressedTextures |= uint8_t{common.writesCompressedTextures};
    _record->fragment.common.writesCompressedTextures |= uint8_t{common.writesCompressedTextures};
}

void RenderContext::closeIndirectSideStreams() {
    if (!_indirectExecution) return;
    if (!_indirectExecution->hasOpenSideStreams()) {
        // An execution that moved to the next command left its placeholder behind: it goes straight on.
        if (_executionPlaceholder)
            storeUnaligned(std::exchange(_executionPlaceholder, nullptr), VDMEncoderGen4::link(_executionReturn));
        return;
    }
    _indirectExecution->patchVDMControlStreamAndReset(std::exchange(_executionPlaceholder, nullptr), _executionReturn,
                                                      vertexBarrierCount);
}

}  // namespace ZVK
