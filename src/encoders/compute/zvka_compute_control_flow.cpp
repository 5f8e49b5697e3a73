// If, else and loops that the GPU decides: a one-thread predicate program compares a value in memory and writes a
// jump into a link slot, through which the control stream goes on to the chosen words.
#include "compiler/zvka_driver_keys.h"
#include "device/core/zvka_device.h"
#include "encoders/compute/zvka_compute_context.h"
#include "programs/zvka_compute_variant.h"
#include "programs/zvka_driver_programs.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"

namespace ZVK {
namespace {

using namespace CDMWord;

// A jump that the predicate overwrites before the GPU reaches it.
constexpr Link kPlaceholderLink{0x200000DE, 0xADE17D00};

// The API's comparisons, as the predicate programs name them: f and 7 - f are each other's negation.
constexpr uint32_t compareFunction(uint64_t comparison) {
    switch (comparison) {
        case 1: return 5;   // less
        case 2: return 4;   // equal
        case 3: return 6;   // less or equal
        case 4: return 1;   // greater
        case 5: return 3;   // not equal
        default: return 2;  // greater or equal
    }
}

constexpr uint32_t negated(uint32_t function) { return function >= 1 && function <= 6 ? 7 - function : function; }

// The predicate program's driver buffers.
enum PredicateSlot : uint32_t { kValue = 35, kReference, kTrueTarget, kFalseTarget, kLinkSlot };

// The predicate sequence's words in the control stream, with the padding of its call.
constexpr uint64_t kPredicateStreamBytes = 4 + 4 + sizeof(CDMEncoderGen5_2::InstanceToken) + 4 + 15 + 8 + 4;

}  // namespace

ComputeContext::Predicate ComputeContext::emitPredicate(uint32_t function, uint64_t valueAddress, uint32_t reference) {
    if (!acceptsControlFlowWords()) return {};
    const ComputeProgramVariant& variant =
        common.device.driverPrograms().findOrCreateComputeControlFlowPredicateProgram(
            ComputeControlFlowPredicateProgramKey::forComparison(function));
    const EmittedProgram program(variant);
    DataBufferAllocator& allocator = common.allocator;
    const Pool stream = _streamPool;

    // Every reservation first: a block cannot restart its pass, and fails it instead, having written nothing.
    const BufferView link = allocator.allocate(Pool::ContextState, sizeof(Link), 4);
    const BufferView operand = allocator.allocate(Pool::ShaderData, sizeof(uint32_t), 4);
    const BufferView targets = allocator.allocate(Pool::ShaderData, 2 * sizeof(uint64_t), 8);
    const BufferView returnWord = allocator.allocate(Pool::ShaderData, sizeof(uint32_t), 4);
    if (!link.cpuAddress || !operand.cpuAddress || !targets.cpuAddress || !returnWord.cpuAddress ||
        !_emitter.reserve(program) || !reserveStream(kPredicateStreamBytes) || common.isResourceListFull()) {
        failPass();
        return {};
    }
    listProgramResources(common, variant.stateLoad());
    if (common.isResourceListFull()) {
        failPass();
        return {};
    }

    const bool inSubstream = isInHardwareSubstream();
    if (inSubstream) allocator.write(stream, kLeaveSubstreams);
    storeUnaligned(link.cpuAddress, kPlaceholderLink);

    Predicate predicate{allocator.getPointer(stream), allocator.getGPUAddress(stream), nullptr};
    const uint32_t barrierWord = barrier(_hasNonCoherentL2s);
    allocator.write(stream, barrierWord);

    storeUnaligned(operand.cpuAddress, reference);
    uint8_t* const trueTarget = targets.cpuAddress;
    uint8_t* const falseTarget = targets.cpuAddress + sizeof(uint64_t);
    storeUnaligned(trueTarget, uint64_t{0});
    storeUnaligned(falseTarget, uint64_t{0});

    ComputeDriverArgumentTable table{};
    table.threadgroupsPerGrid = table.threadsPerThreadgroup = table.threadsPerGrid = {1, 1, 1};
    table.totalThreadsPerThreadgroup = 1;
    table.buffers.address(kValue) = valueAddress;
    table.buffers.address(kReference) = operand.gpuAddress;
    table.buffers.address(kTrueTarget) = targets.gpuAddress;
    table.buffers.address(kFalseTarget) = targets.gpuAddress + sizeof(uint64_t);
    table.buffers.address(kLinkSlot) = link.gpuAddress;
    const ProgramTables tables(GatherSource::of(table),
                               SelfAddressFields::of(table.buffers, kComputeDriverSlots, table.uniformRegion));
    const PlacedProgram placed = _emitter.emit(program, tables);
    using namespace CDMEncoderGen5_2;
    const InstanceToken token =
        withDistribution(withStateLoad(variant.stateLoad().tokens.direct, placed.stateLoad.gpuAddress), distribution);
    allocator.write(stream, withGrid(token, table.threadsPerGrid, table.threadsPerThreadgroup));

    storeUnaligned(returnWord.cpuAddress, kReturn);
    allocator.write(stream, barrierWord);
    allocator.setPointer(stream, alignUp(allocator.getPointer(stream), 4));
    allocator.write(stream, call(returnWord.gpuAddress));
    allocator.write(stream, jump(link.gpuAddress));

    // Until an else or the block's end says otherwise, both ways go on here.
    const uint64_t next = allocator.getGPUAddress(stream);
    storeUnaligned(trueTarget, next);
    storeUnaligned(falseTarget, next);
    if (inSubstream) allocator.write(stream, selectSubstream(_currentSubstream));
    predicate.falseTarget = falseTarget;
    return predicate;
}

ComputeContext::LinkPlaceholder ComputeContext::emitLink() {
    if (!acceptsControlFlowWords()) return {};
    DataBufferAllocator& allocator = common.allocator;
    const bool inSubstream = isInHardwareSubstream();
    if (!reserveStream(sizeof(Link) + (inSubstream ? 8 : 0))) {
        failPass();
        return {};
    }
    if (inSubstream) allocator.write(_streamPool, kLeaveSubstreams);
    const LinkPlaceholder link{allocator.getPointer(_streamPool), allocator.getGPUAddress(_streamPool)};
    allocator.write(_streamPool, kPlaceholderLink);
    if (inSubstream) allocator.write(_streamPool, selectSubstream(_currentSubstream));
    return link;
}

// The predicate and the links leave the substreams; the true way and an else's words select the current one again.
bool ComputeContext::isInHardwareSubstream() const {
    return _config.substreamCount != 0 && _currentSubstream != 0 && _currentSubstream != CDMLinkOptions::kNoSubstream;
}

// A section of virtual substreams replays launches only, so its blocks fail the pass, as they do in a section that its
// command could not hold.
bool ComputeContext::acceptsControlFlowWords() {
    if (!hasOpenSubstreamSection()) return true;
    NVXReportFailure(misusedCall(__func__), __LINE__, "control flow inside virtual substreams fails the pass");
    failPass();
    return false;
}

// Blocks

// The predicate reads the condition in the command that holds the block, which lists it; the commands after it do not
// read it, and an entry that they gave it would be one that their dispatches lack.
void ComputeContext::listCondition(NVXBuffer& buffer) {
    KervoNuvraResource& resource = buffer.kervoResource();
    common.resourceGroupUsage.setAndBindResource(resource._res, ResourceUsage::kRead);
    common.addResource(resource, ResourceUsage::kRead);
}

void ComputeContext::openBlock(BlockType type, NVXBuffer* buffer, uint64_t offset, uint64_t comparison,
                               uint32_t reference) {
    // The predicate program reads the condition's 32-bit value at the offset: one that does not lie wholly within its
    // buffer would be read from outside it, so the block fails as one without a buffer does. The block is held open,
    // without words, for its own end to close, and its nest fails, so that its body never runs: at the top the nest is
    // the block itself, in a command of its own; inside a nest its end would otherwise close the block around it, and
    // what follows in that block would run outside it.
    if (_controlFlowBlocks.empty()) handleFirstControlFlowPrologue();
    if (!holdsRecord<uint32_t>(buffer, offset)) {
        handleControlFlowFailure();
        _controlFlowBlocks.push_back({nullptr, 0, nullptr, type});
        return;
    }
    // Listed in the command that the first block may just have begun.
    listCondition(*buffer);
    handleControlFlowPrologue();
    const Predicate predicate = emitPredicate(compareFunction(comparison), buffer->gpuAddress() + offset, reference);
    _controlFlowBlocks.push_back({predicate.start, predicate.startAddress, predicate.falseTarget, type});
}

bool ComputeContext::closeBlock() {
    _controlFlowBlocks.pop_back();
    handleControlFlowEpilogue();
    // The restart of a failed nest clears the flag that the end reports.
    const bool succeeded = !_passFailed;
    if (_controlFlowBlocks.empty()) handleLastControlFlowEpilogue();
    return succeeded;
}

void ComputeContext::encodeStartIf(NVXBuffer* buffer, uint64_t offset, uint64_t comparison, uint32_t reference) {
    openBlock(BlockType::If, buffer, offset, comparison, reference);
}

void ComputeContext::encodeStartWhile(NVXBuffer* buffer, uint64_t offset, uint64_t comparison, uint32_t reference) {
    openBlock(BlockType::While, buffer, offset, comparison, reference);
}

void ComputeContext::encodeStartElse() {
    if (_controlFlowBlocks.empty() || _controlFlowBlocks.back().type != BlockType::If) {
        failControlFlow();
        return;
    }
    const ControlFlowBlock ifBlock = _controlFlowBlocks.back();
    _controlFlowBlocks.pop_back();
    handleControlFlowEpilogue();
    handleControlFlowPrologue();
    const LinkPlaceholder link = emitLink();
    _controlFlowBlocks.push_back({link.cpuAddress, link.gpuAddress, nullptr, BlockType::Else});
    if (link.cpuAddress && ifBlock.falseTarget) storeUnaligned(ifBlock.falseTarget, link.gpuAddress + sizeof(Link));
}

bool ComputeContext::encodeEndIf() {
    if (_controlFlowBlocks.empty()) return failControlFlow();
    const ControlFlowBlock& block = _controlFlowBlocks.back();
    if (block.type == BlockType::Else || block.type == BlockType::If) {
        // The end writes no words, but its address becomes a target, which a section's recording cannot give. The ways
        // that jump here leave the substreams, and no select word follows them.
        if (acceptsControlFlowWords()) {
            const uint64_t here = common.allocator.getGPUAddress(_streamPool);
            if (block.type == BlockType::Else && block.cpuAddress) storeUnaligned(block.cpuAddress, jump(here));
            if (block.type == BlockType::If && block.falseTarget) storeUnaligned(block.falseTarget, here);
        }
    } else {
        // The block is closed all the same: its nest fails alone, and what follows goes on in a pass of its own.
        handleControlFlowFailure();
    }
    return closeBlock();
}

bool ComputeContext::encodeEndWhile() {
    if (_controlFlowBlocks.empty() || _controlFlowBlocks.back().type != BlockType::While) return failControlFlow();
    const ControlFlowBlock block = _controlFlowBlocks.back();
    const LinkPlaceholder link = emitLink();
    if (link.cpuAddress && block.cpuAddress) {
        storeUnaligned(link.cpuAddress, jump(block.gpuAddress));
        storeUnaligned(block.falseTarget, link.gpuAddress + sizeof(Link));
    }
    return closeBlock();
}

void ComputeContext::encodeStartDoWhile() {
    if (_controlFlowBlocks.empty()) handleFirstControlFlowPrologue();
    handleControlFlowPrologue();
    // The loop's start is the target of its end: a block with none fails with its pass. The start writes no words, so
    // the way back to it, which the predicate takes from outside the substreams, selects none.
    if (!acceptsControlFlowWords()) {
        _controlFlowBlocks.push_back({nullptr, 0, nullptr, BlockType::DoWhile});
        return;
    }
    DataBufferAllocator& allocator = common.allocator;
    _controlFlowBlocks.push_back(
        {allocator.getPointer(_streamPool), allocator.getGPUAddress(_streamPool), nullptr, BlockType::DoWhile});
}

bool ComputeContext::encodeEndDoWhile(NVXBuffer* buffer, uint64_t offset, uint64_t comparison, uint32_t reference) {
    const bool endsDoWhile = !_controlFlowBlocks.empty() && _controlFlowBlocks.back().type == BlockType::DoWhile;
    if (!holdsRecord<uint32_t>(buffer, offset)) {
        if (!endsDoWhile) return failControlFlow();
        // No later call would close the loop: it is closed with its nest failed, and what follows goes on in a pass of
        // its own.
        handleControlFlowFailure();
        return closeBlock();
    }
    listCondition(*buffer);
    if (!endsDoWhile) return failControlFlow();
    const ControlFlowBlock block = _controlFlowBlocks.back();
    // The predicate goes on past the loop when the condition fails, and back to its start when it holds.
    const Predicate predicate =
        emitPredicate(negated(compareFunction(comparison)), buffer->gpuAddress() + offset, reference);
    if (predicate.falseTarget && block.cpuAddress) storeUnaligned(predicate.falseTarget, block.gpuAddress);
    return closeBlock();
}

// A misplaced call fails the nest that it is in. Outside any nest it fails one of its own, begun and ended at once, so
// that the work before and after it keeps its command.
bool ComputeContext::failControlFlow() {
    if (!_controlFlowBlocks.empty()) {
        handleControlFlowFailure();
        return false;
    }
    handleFirstControlFlowPrologue();
    handleControlFlowFailure();
    handleLastControlFlowEpilogue();
    return false;
}

void ComputeContext::abandonControlFlow() {
    if (_controlFlowBlocks.empty()) return;
    _controlFlowBlocks.clear();
    handleControlFlowFailure();
    handleLastControlFlowEpilogue();
}

// What blocks ask of the pass

// A nest right after the begin needs no command of its own: the shaping kernel that a concurrent pass opens with
// leaves the pass empty. Neither gives a pass whose fresh commands are lost as they open a command that would be lost
// too: the nest, and what follows it, are lost in the open one.
void ComputeContext::handleFirstControlFlowPrologue() {
    if (!_passIsEmpty && !freshCommandsAreLost()) restartComputePass();
}

void ComputeContext::handleLastControlFlowEpilogue() {
    if (_passFailed && !freshCommandsAreLost()) restartComputePass();
}

// A shaping kernel runs where it lies, once each time the GPU passes it. A loop's body may change the arguments of its
// dispatches the next time round, and a kernel in a body runs only on that way through the block: each body, and what
// follows it, opens a batch of its own.
void ComputeContext::handleControlFlowPrologue() {
    _listed.pipeline = nullptr;
    closeOptimizationBatch();
    closeExecutionSegment();
}

void ComputeContext::handleControlFlowEpilogue() {
    if (common.isResourceListFull()) failPass();
    _listed.pipeline = nullptr;
    closeOptimizationBatch();
    closeExecutionSegment();
}

// The patch programs of the indirect command executions since the last barrier run where the stream jumps to them,
// which is on one way only. The barrier keeps the next segment's programs from rewriting slices that the executions
// before it still read, as at any barrier. Blocks cannot restart the pass: without room, the nest fails.
void ComputeContext::closeExecutionSegment() {
    if (_hasPendingIndirectExecution && !tryEncodeBarrier(eZVKBarrierVisibility::Dispatches)) failPass();
}

}  // namespace ZVK
