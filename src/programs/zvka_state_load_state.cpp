/*
 * Builds the state-load program of one function and keeps its figures current until it is
 * finished. Construction reads the figures, allocates the data block, derives the masks and emits
 * the loads, in that order. Sections are adopted afterwards, and finalizeProgram patches the last
 * figures before it ends the encoding. For code that awaits linking, updateWithRuntimeState first
 * raises the figures to what the linked functions need. A program for execute-indirect, where
 * there is one, receives the same register and spill figures.
 */
#include "programs/zvka_state_load_state.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "kervo/resource.h"
#include "programs/zvka_driver_argument_tables.h"
#include "programs/zvka_runtime_state.h"
#include "support/zvks_update.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

// The driver buffers that hold the global offset table and the global constructors.
constexpr auto kRenderLinkTables = ArgumentMask<128>::of(RenderSlot::kOffsetTable, RenderSlot::kConstructors);
constexpr auto kComputeLinkTables = ArgumentMask<128>::of(56, 58);

}  // namespace

// The GPU copy of the program is not taken over: a copy has none until place() makes one.
ExecuteIndirectState::ExecuteIndirectState(const ExecuteIndirectState& source)
    : encoder(source.encoder),
      ldShdr(source.ldShdr),
      sharedRegisterCount(source.sharedRegisterCount),
      promotedResourceTable(source.promotedResourceTable),
      promotedResourceGatherBytes(source.promotedResourceGatherBytes) {}

void ExecuteIndirectState::place(Heap& heap) {
    program = heap.allocateCopyOf(encoder->bytes());
    // Remembers which header the GPU copy holds, so that refresh() can tell when it is stale.
    ldShdr = encoder->ldShdr;
}

void ExecuteIndirectState::refresh() {
    // Only a changed ldShdr leads to a new copy. Other changes to the encoder reach the GPU
    // through place().
    if (ldShdr == encoder->ldShdr) return;
    // Overwrites the placed memory, so the encoded bytes must not have grown since place().
    std::ranges::copy(encoder->bytes(), program.cpuAddress());
    ldShdr = encoder->ldShdr;
}

ProgramVariantESLState::ProgramVariantESLState(const ArgumentTableLayout& layout, const VariantSource& source,
                                               const BufferView& code)
    : layout(layout),
      identity(source.reply, source.label),
      code(code),
      entryOffset(entryOffsetOf(source.reply, source.function)),
      encoder(layout.variantType),
      wideSamplers(source.remap.wideSamplers),
      supportsIndirectCommandBuffers(source.supportsIndirectCommandBuffers),
      isAuxiliary(source.function == ReplyFunction::Auxiliary) {
    const auto& shader = shaderInfoOf(source.reply, source.function);
    readFigures(source.reply, shader);
    readConstantProgram(source.reply, shader);

    // Must exist before buildLoads, which encodes addresses inside it. Clones share it through the
    // pointer.
    dataBlock = std::make_shared<StateLoadDataBlock>(source.device, source.reply, shader, source.remap,
                                                     supportsIndirectCommandBuffers);
    // Starts the count with the data block; adoptSections adds the program's sections.
    allocatedBytes = low32(dataBlock->allocation().size());
    // Encoders list the heaps for indirect command buffers as a whole.
    if (!supportsIndirectCommandBuffers) setResource(kDataBlockSlot, dataBlock->allocation());

    const ProgramBindingsAndDMAList bindings(source.reply, source.function);
    // Must precede buildLoads, which adds buffers to these masks, and awaitsLinking, which tests
    // them.
    masks = BindingMasks(layout, source.remap, bindings);
    if (layout.variantType == ProgramVariantType::DeferredAttributes) {
        // The loads come from the deferred attributes function here, while the masks still
        // describe the function named by the source.
        buildLoads(source, ProgramBindingsAndDMAList(source.reply, ReplyFunction::DeferredAttributes).loadRanges);
    } else {
        buildLoads(source, bindings.loadRanges);
    }
    if (awaitsLinking()) encoder.addLinkPlaceholder(source.remap.samplerSlotsEnd);

    encoder.patchLdshdr(temporaryRegisterCount, entryAddress(), code.size, spillBytes, threadInvariantSpillBytes != 0);
    encoder.trailerValue = orEmpty(source.reply.secondMetadata()).trailer();
    // For user layouts the range is left to finalizeProgram.
    if (!layout.isUser) handOverCodeRange(encoder);
}

// Copies the whole state first, then points the encoders at the copied code. The entry offset
// stays valid because it is relative to the code.
ProgramVariantESLState::ProgramVariantESLState(const ProgramVariantESLState& source, const BufferView& copiedCode)
    : ProgramVariantESLState(source) {
    isClone = true;
    code = copiedCode;
    encoder.moveToCode(code, entryOffset);
    if (executeIndirect) {
        executeIndirect.encoder->moveToCode(code, entryOffset);
        // The copied execute-indirect state has no program yet, so the heap is taken from the
        // source's.
        executeIndirect.place(*source.executeIndirect.program.heap());
    }
}

void ProgramVariantESLState::readFigures(const ZVCDeserializedReply& reply,
                                         const ZVCCodeGenerator::ShaderInfo& shader) {
    temporaryRegisterCount = shader.temporaryRegisterCount();
    sharedRegisterCount = shader.sharedRegisterCount();
    spillBytes = shader.spillBytes();
    threadInvariantSpillBytes = shader.threadInvariantSpillBytes();
    interfaceRegisterBytes = shader.interfaceRegisterBytes();
    callFrameBytes = shader.callFrameBytes();
    localMemorySpillBytes = shader.localMemorySpillBytes();
    scalarRegisterLocalMemoryBytes = shader.scalarRegisterLocalMemoryBytes();

    const auto& vertex = orEmpty(orEmpty(reply.linkMetadata()).vertex());
    vertexOutputCount = vertex.outputCount();
    amplifiedVertexOutputCount = vertex.amplifiedOutputCount();
}

void ProgramVariantESLState::readConstantProgram(const ZVCDeserializedReply& reply,
                                                 const ZVCCodeGenerator::ShaderInfo& shader) {
    constexpr uint32_t kNoStart = 0xFFFFFFFF;
    const auto& programs = orEmpty(shader.constantPrograms());
    const auto& starts = orEmpty(reply.functionInfo().constantProgramOffsets());
    const uint32_t which = isAuxiliary ? 1 : 0;
    const uint32_t start = which < starts.size() ? starts[which] : 0;
    // A missing start counts as 0, but the marker value means that there is no constant program.
    // Starts of 0 and 0xFFFFFFFF give one to the main function and none to the auxiliary one.
    if (programs.size() == 0 || start == kNoStart) return;
    constantProgram = {start, reply.functionInfo().entryOffset(), programs[0]->temporaryRegisterCount(),
                       shader.constantProgramSynchronizes()};
}

void ProgramVariantESLState::handOverCodeRange(ESLStateLoadEncoderGen1& target) const {
    if (!constantProgram) return;
    const uint32_t start = constantProgram->start;
    // An end that does not lie after the start means that the program runs to the end of the code:
    // start 0x100 and end 0 in 0x400 bytes give a length of 0x300.
    const uint64_t end = constantProgram->end > start ? constantProgram->end : code.size;
    target.codeRange = {static_cast<uint8_t>(constantProgram->temporaryRegisterCount),
                        start,
                        {code.gpuAddress + start, code.cpuAddress + start, end - start}};
}

void ProgramVariantESLState::adoptSections(const ProgramPlacement& placement) {
    setResource(kCodeSlot, placement.code);
    setResource(kConstantsSlot, placement.constants);
    setResource(kStringsSlot, placement.strings);
    setResource(kCommonDataSlot, placement.common);
    // A clone's count came from its source, whose sections are as large.
    if (!isClone) allocatedBytes += placement.allocatedBytes();
    // The slots have just changed, so the mask is derived again; it also covers a data block set
    // during construction.
    buildUniqueResourceMask();
}

// Sets a bit for the first slot that holds a given resource, so sections in one allocation count
// once: slots A, B, A and an empty one give binary 0011. The mask has 32 bits, which limits the
// number of slots.
uint32_t ProgramVariantESLState::buildUniqueResourceMask() {
    uint32_t mask = 0;
    for (uint32_t slot = 0; slot < resources.size(); ++slot) {
        if (!resources[slot]) continue;
        const auto isSame = [&](const auto* other) {
            return other && other->resourceID() == resources[slot]->resourceID();
        };
        if (std::none_of(resources.begin(), resources.begin() + slot, isSame)) mask |= 1u << slot;
    }
    return uniqueResourceMask = mask;
}

void ProgramVariantESLState::setThreadgroupMemory(uint32_t bytes) {
    threadgroupMemoryBytes = bytes;
    encoder.ldShdr.setThreadgroupMemory(bytes);
}

bool ProgramVariantESLState::awaitsLinking() const {
    const auto& tables = layout.variantType == ProgramVariantType::Compute ? kComputeLinkTables : kRenderLinkTables;
    // Only user code can wait. It does so when any of its argument groups reads one of the two
    // tables that linking fills.
    return layout.isUser && (masks.unionOfGroups().buffers & tables).any();
}

void ProgramVariantESLState::patchRegistersAndSpill() {
    // The minimum is applied before the header is patched, so both encoders receive the raised
    // count.
    raiseTo(temporaryRegisterCount, layout.minimumTemporaries);
    encoder.patchLdshdrTempSpillSize(temporaryRegisterCount, spillBytes);
    if (!executeIndirect) return;
    executeIndirect.encoder->patchLdshdrTempSpillSize(temporaryRegisterCount, spillBytes);
    // Comes after the patch, because refresh() compares the header to decide whether to copy.
    executeIndirect.refresh();
}

// finish() comes last, when the register count, the spill size and the code range are settled.
void ProgramVariantESLState::finalizeProgram() {
    patchRegistersAndSpill();
    handOverCodeRange(encoder);
    encoder.finish();
}

// Figures only rise, so a second call with the same runtime state changes nothing. A variant with
// 12 temporaries whose callees need 20 ends with 20, and one that already has more keeps its own.
void ProgramVariantESLState::updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime) {
    raiseTo(temporaryRegisterCount, runtime.max_temporary_register_count);
    // Thread-local variables and call stack share the spill memory: 64 and 256 bytes need 320.
    raiseTo(spillBytes, runtime.stackBytes());
    raiseTo(interfaceRegisterBytes, runtime.total_ipr_buffer_bytes);
    // Samplers are added to those of earlier calls, never removed.
    storeIfChanged(linkedSamplers, linkedSamplers | runtime.global_binding_table_layout.global_binding_samplers);
    patchRegistersAndSpill();
}

uint32_t ProgramVariantESLState::linkedSamplerStateCount() const {
    // Linked samplers are numbered after the constant ones: a bound of 3 with 4 linked samplers
    // gives 7, which wins over an encoder count of 6. The cast gives both arguments of max the
    // same type.
    return std::max(encoder.samplerStateCount,
                    static_cast<uint8_t>(encoder.constantSamplerBound + linkedSamplers.count()));
}

}  // namespace ZVK
