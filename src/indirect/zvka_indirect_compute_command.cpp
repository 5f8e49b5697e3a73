/*
 * Encodes one compute command in place, spread over several regions of the buffer, and decodes it
 * again for the getters. Setters that touch the control record load it whole, change their words
 * and store it back, so a barrier, a pipeline and a dispatch can be set one after another without
 * undoing each other. The pipeline, the threadgroup lengths and the image-block size meet in
 * recalculateThreadgroupOffsets(), which derives the buffer offsets and the program's first word
 * from the stored words, not from its caller's arguments. A command counts as empty while its grid
 * and threadgroup are 0, and that is the state in which a reset, a dispatch that does not fit or
 * an unusable pipeline leaves it.
 */
#include <nuvra/buffer.h>

#include <algorithm>

#include "hardware/zvka_compute_pipeline_record.h"
#include "hardware/zvka_state_load_words.h"
#include "indirect/zvka_indirect_commands.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using CL = ComputeCommandLayout;

// The driver arguments' 32-bit words that hold threadgroup buffer offsets, the first being the base.
constexpr uint32_t kFirstOffsetWord = 34, kOffsetWords = 35;
// The stage-in region takes six 32-bit words of the driver arguments, bytes 48 to 71, and so ends
// before the first offset word at byte 136.
constexpr uint32_t kStageInByte = 48;
// The application may write words 0 to 35. The bound equals kOwnMemoryWord, so a length cannot
// land on the two words that the pipeline setter owns.
constexpr uint32_t kThreadgroupLengthWords = 36, kOwnMemoryWord = 36, kImageblockWord = 37;
// Counted in 64-bit words, so the tools reach bytes 0 to 279. That range includes the stage-in
// region and the threadgroup offsets, and later calls that write those replace a tool's value
// there.
constexpr uint32_t kToolWords = 35;
// Bit 0 of the kind byte, set by a dispatch in threads and cleared by one in threadgroups. The
// other bits are left as they are.
constexpr uint8_t kThreadsKind = 1;

// The pipeline record copies the words of the pipeline's own record that follow its first ten.
constexpr uint32_t kPipelineRecordSource = 80;

// Each axis as the records hold it; the dispatches have made sure that it fits.
std::array<uint32_t, 3> words(NVXSize size) {
    return {static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), static_cast<uint32_t>(size.depth)};
}

// Takes the array by value, so the caller's unmasked sizes stay usable for the dispatch arguments.
std::array<uint32_t, 3> masked(std::array<uint32_t, 3> threads) {
    for (uint32_t& axis : threads) axis &= ComputeControlRecord::kThreadsMask;
    return threads;
}

NVXSize sizeOf(const std::array<uint32_t, 3>& axes) { return {axes[0], axes[1], axes[2]}; }

// Words are counted from the start of the record, so word 34 is byte 136. Loads and stores go
// through the unaligned helpers and ask nothing of the record's alignment.
uint32_t loadWord(const uint8_t* record, uint32_t word) { return loadUnaligned<uint32_t>(record + 4 * word); }
void storeWord(uint8_t* record, uint32_t word, uint32_t value) { storeUnaligned(record + 4 * word, value); }

}  // namespace

// Builds the record without touching the buffer. For a program at 0x100001240 the low half is
// 0x1240, already a multiple of 64, and the program word becomes 0x1244.
ComputeControlRecord emptyComputeControl(const ComputeCommandRecords& records, const W9X::DeviceConstants& constants,
                                         uint32_t index) {
    ComputeControlRecord record;
    record.token.control = ComputeControlRecord::kEmptyParameters;
    record.token.program =
        (low32(records.addressOf(CL::kPrograms, index)) & ~uint32_t{63}) | ComputeControlRecord::kProgramForm;
    record.token.distribution =
        constants.hasMultipleZVCs ? ComputeControlRecord::kDistributionOverZVCs : ComputeControlRecord::kDistribution;
    return record;
}

}  // namespace ZVK

using namespace ZVK;
using Command = ZVKW9XFamilyIndirectComputeCommand;

// Returns a copy. Changes to it reach the GPU only through setControl().
ComputeControlRecord Command::control() const { return loadUnaligned<ComputeControlRecord>(at(CL::kControlStream)); }

// Because setters load, change and store the whole record, two calls on the same command must not
// overlap: the later store would bring back the other's old words.
void Command::setControl(const ComputeControlRecord& record) const { storeUnaligned(at(CL::kControlStream), record); }

uint32_t Command::threadgroupWord(uint32_t word) const { return loadWord(at(CL::kThreadgroupMemory), word); }

// The whole offset is added: a buffer may be longer than 4 GiB, and its low 32 bits alone would point 4 GiB short.
void Command::setBufferEntry(const NVXBuffer* buffer, uint64_t offset, uint32_t stride, uint64_t index) {
    if (!has(CL::kBufferTables) || index >= _records.layout.bufferCount) return;
    // A null buffer contributes 0, so null with offset 0 clears the entry.
    storeUnaligned(at(CL::kBufferTables) + 8 * index, (buffer ? buffer->gpuAddress() : 0) + offset);
    if (has(CL::kAttributeStrides)) storeUnaligned(at(CL::kAttributeStrides) + 4 * index, stride);
}

void Command::setKernelBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    // Writes the marker instead of leaving the stride alone, so that a stride from an earlier call
    // does not stay with the new buffer.
    setBufferEntry(buffer, offset, kNoAttributeStride, index);
}

void Command::setKernelBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t attributeStride, uint64_t index) {
    setBufferEntry(buffer, offset, static_cast<uint32_t>(attributeStride), index);
}

void Command::setComputePipelineState(const NVXComputePipelineState* object) {
    // Such a buffer takes its pipeline from elsewhere, and its commands leave their program and
    // token alone here.
    if (_buffer->shape().inheritsPipeline) return;
    // No pipeline leaves the command with none, as one that it cannot call does.
    if (!object) return unlinkPipeline();
    const ComputePipeline& pipeline = ZVKW9XFamilyComputePipeline::implOf(*object);
    const ComputeProgramVariant& variant = pipeline.getComputeVariant();
    const ExecuteIndirectState& state = variant.stateLoad().executeIndirect;
    const uint8_t* pipelineRecord = pipeline.executeIndirectRecordContents();
    // Only a pipeline made for indirect commands has the program and the record that a command points to.
    if (!state || !pipelineRecord) return unlinkPipeline();

    // Starts from the stored record, so that the patch works on the token the command already has
    // and the barrier words survive.
    ComputeControlRecord record = control();
    CDMEncoderGen5_2::InstanceTokenEI token;
    // Assigns through the base class: the wider token takes over the stored words, and its
    // additional members keep their initial values.
    static_cast<CDMEncoderGen5_2::InstanceToken&>(token) = record.token;
    token.patchPipelineParams(*state.encoder, state.sharedRegisterCount);
    // Slices the patched token back to the part that a control record holds.
    record.token = token;
    setControl(record);

    // The command's own program stays where the token points, and only its jump changes from
    // pipeline to pipeline.
    storeUnaligned(at(CL::kPrograms) + _records.layout.branchOffset, ESLWord::jump(state.program.gpuAddress()));
    const KernelInfo& kernel = variant.kernel();
    // Converts words to bytes, the unit in which the offsets are summed: 10 words are stored as
    // 40.
    storeWord(at(CL::kThreadgroupMemory), kOwnMemoryWord, kernel.threadgroupMemoryWords * 4);
    // Rounds bytes up to whole words: 5 bytes give (5 + 3) / 4 = 2.
    storeWord(at(CL::kThreadgroupMemory), kImageblockWord, (kernel.imageblockBytes + 3) / 4);
    // Must come after the two stores above, because it reads both words back from the buffer.
    recalculateThreadgroupOffsets();

    // The address doubles as the identifier that getPipelineStateUniqueIdentifier() returns.
    storeUnaligned(at(CL::kPipelineStateAddresses), pipeline.pipelineStateGPUAddress());
    std::copy_n(pipelineRecord + kPipelineRecordSource, CL::kPipelineRecordBytes, at(CL::kPipelineRecords));
}

void Command::concurrentDispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) {
    // Checked before words() narrows the sizes: a width of 4294967297 would otherwise be stored as
    // 1.
    if (!threadgroupGridFitsWords(threadgroupsPerGrid, threadsPerThreadgroup)) return dispatchNothing();
    const std::array<uint32_t, 3> groups = words(threadgroupsPerGrid), threads = words(threadsPerThreadgroup);
    ComputeControlRecord record = control();
    // The token wants the grid in threads: 4 threadgroups of 32 threads are stored as 128, and
    // dispatchThreadgroupsArguments() divides 128 by 32 to get 4 back.
    for (size_t axis = 0; axis < 3; ++axis) record.token.grid[axis] = groups[axis] * threads[axis];
    record.token.threadgroup = masked(threads);
    setControl(record);

    uint8_t* arguments = at(CL::kDispatchArguments);
    // Words 0 to 2 hold the grid and words 3 to 5 the threadgroup. Words 6 and 7 belong to
    // setImageblockWidth() and are not touched.
    storeUnaligned(arguments, groups);
    storeUnaligned(arguments + 12, threads);
    *at(CL::kDispatchKinds) &= ~kThreadsKind;
}

void Command::concurrentDispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) {
    if (!threadGridFitsWords(threadsPerGrid, threadsPerThreadgroup)) return dispatchNothing();
    const std::array<uint32_t, 3> grid = words(threadsPerGrid);
    ComputeControlRecord record = control();
    // The grid is already in threads and needs no product, so it may end in a partial threadgroup.
    // The kind byte is what tells such a command from one dispatched in threadgroups.
    record.token.grid = grid;
    record.token.threadgroup = masked(words(threadsPerThreadgroup));
    setControl(record);

    uint8_t* arguments = at(CL::kDispatchArguments);
    storeUnaligned(arguments, grid);
    // With ones as the second triple, the product of the two triples is the grid in threads, as it
    // is after a dispatch in threadgroups.
    storeUnaligned(arguments + 12, std::array<uint32_t, 3>{1, 1, 1});
    *at(CL::kDispatchKinds) |= kThreadsKind;
}

// A pipeline that a command cannot call leaves the command as one that has none, and dispatching nothing, so that no
// earlier pipeline of it runs either: the token's parameters and the program as a range reset leaves them, without the
// branch, and the pipeline's records and memory words cleared. The application's threadgroup lengths stay.
void Command::unlinkPipeline() {
    const ComputeControlRecord empty = emptyComputeControl(_records, _buffer->constants(), _index);
    // Takes just the parameters and the program from the empty record; the barrier and the
    // distribution stay as they were.
    ComputeControlRecord record = control();
    record.token.control = empty.token.control;
    record.token.program = empty.token.program;
    setControl(record);
    // Runs after setControl(), because it loads the record again and would otherwise work on the
    // old token.
    dispatchNothing();

    uint8_t* program = at(CL::kPrograms);
    // The filler goes in two bytes at a time from where the jump began. The words before the
    // branch stay, and the recalculation below updates the first of them.
    for (uint32_t byte = _records.layout.branchOffset; byte + 2 <= CL::kProgramBytes; byte += 2)
        storeUnaligned(program + byte, kProgramFiller);
    std::fill_n(at(CL::kPipelineStateAddresses), 8, uint8_t{0});
    std::fill_n(at(CL::kPipelineRecords), CL::kPipelineRecordBytes, uint8_t{0});
    storeWord(at(CL::kThreadgroupMemory), kOwnMemoryWord, 0);
    storeWord(at(CL::kThreadgroupMemory), kImageblockWord, 0);
    // With both pipeline words at 0, buffer 0 starts at offset 0 again and the total covers the
    // application's lengths alone.
    recalculateThreadgroupOffsets();
}

// A dispatch with an axis, or a grid in threads, past its 32-bit word leaves the command empty, as one that has never
// dispatched: no grid, no threadgroup and no dispatch words. The image-block words and the kind belong to other calls.
void Command::dispatchNothing() {
    ComputeControlRecord record = control();
    record.token.grid = record.token.threadgroup = {};
    setControl(record);
    // The 24 bytes are the two triples of the dispatch, words 0 to 5.
    std::fill_n(at(CL::kDispatchArguments), 24, uint8_t{0});
}

void Command::setThreadgroupMemoryLength(uint64_t length, uint64_t index) {
    if (index >= kThreadgroupLengthWords) return;
    // Stored as given, without rounding. The offsets follow at once, so lengths may be set in any
    // order, before or after the pipeline.
    storeWord(at(CL::kThreadgroupMemory), static_cast<uint32_t>(index), static_cast<uint32_t>(length));
    recalculateThreadgroupOffsets();
}

// The size goes into words 6 and 7, behind the two triples of a dispatch, and is therefore kept
// when a dispatch is written or emptied.
void Command::setImageblockWidth(uint64_t width, uint64_t height) {
    storeWord(at(CL::kDispatchArguments), 6, static_cast<uint32_t>(width));
    storeWord(at(CL::kDispatchArguments), 7, static_cast<uint32_t>(height));
    if (!_buffer->shape().inheritsPipeline) recalculateThreadgroupOffsets();
}

// Buffer j starts after the variant's own memory and buffers 0 to j - 1. The program's first word learns the total.
void Command::recalculateThreadgroupOffsets() {
    uint8_t* arguments = at(CL::kDriverArguments);
    uint32_t total = threadgroupWord(kOwnMemoryWord);
    // Each offset is stored before its own length is added. With 64 bytes of own memory and
    // lengths of 32 and 16, buffers 0, 1 and 2 start at 64, 96 and 112.
    for (uint32_t buffer = 0; buffer < kOffsetWords; ++buffer) {
        storeWord(arguments, kFirstOffsetWord + buffer, total);
        total += threadgroupWord(buffer);
    }
    const uint8_t* dispatch = at(CL::kDispatchArguments);
    // Loads the existing word and patches the image-block fields in it, since the word already
    // belongs to the command's program. This needs the final total and so comes after the loop.
    SpecLM word{loadUnaligned<uint32_t>(at(CL::kPrograms))};
    word.setComputeImageBlockData(threadgroupWord(kImageblockWord), 1, loadWord(dispatch, 6), loadWord(dispatch, 7),
                                  total);
    storeUnaligned(at(CL::kPrograms), word.word);
}

void Command::setStageInRegion(NVXRegion region) {
    // The origin comes first, then the size, each axis cut to 32 bits. getStageInRegion() relies
    // on the same order.
    const uint32_t values[] = {static_cast<uint32_t>(region.origin.x),    static_cast<uint32_t>(region.origin.y),
                               static_cast<uint32_t>(region.origin.z),    static_cast<uint32_t>(region.size.width),
                               static_cast<uint32_t>(region.size.height), static_cast<uint32_t>(region.size.depth)};
    storeUnaligned(at(CL::kDriverArguments) + kStageInByte, values);
}

void Command::setBarrier() {
    ComputeControlRecord record = control();
    // Changes the leading barrier word only; the trailing one keeps its value.
    record.barrier = ComputeControlRecord::barrierWord(_buffer->constants().hasMultipleNonCoherentL2s);
    setControl(record);
}

void Command::clearBarrier() {
    ComputeControlRecord record = control();
    record.barrier = ComputeControlRecord::kNoBarrier;
    setControl(record);
}

void Command::setToolsDispatchBufferSPI(uint64_t value, uint64_t index) {
    if (index < kToolWords) storeUnaligned(at(CL::kDriverArguments) + 8 * index, value);
}

void Command::reset() {
    // Skips a region that the buffer was made without, where there is no memory to clear.
    const auto zero = [&](Region name, size_t bytes) {
        if (has(name)) std::fill_n(at(name), bytes, uint8_t{0});
    };
    // The stride is one command's share of the region, so the tables of neighbouring commands are
    // not touched.
    zero(CL::kBufferTables, _records.stride(CL::kBufferTables));
    zero(CL::kAttributeStrides, _records.stride(CL::kAttributeStrides));
    std::fill_n(at(CL::kDriverArguments) + kStageInByte, 24, uint8_t{0});
    zero(CL::kThreadgroupMemory, CL::kThreadgroupMemoryBytes);
    ComputeControlRecord record = control();
    record.barrier = ComputeControlRecord::kNoBarrier;
    // Zero on all six axes is what makes getCommandType() answer None.
    record.token.grid = record.token.threadgroup = {};
    setControl(record);
    if (!_buffer->shape().inheritsPipeline) {
        zero(CL::kPipelineStateAddresses, 8);
        zero(CL::kPipelineRecords, CL::kPipelineRecordBytes);
    }
}

NVXIndirectCommandType Command::getCommandType() const {
    // Works on one copy of the record, so both tests below look at the same load of it. One axis
    // other than 0 is enough for the command to count as a dispatch.
    const ComputeControlRecord record = control();
    const bool isEmpty = std::ranges::all_of(record.token.grid, [](uint32_t axis) { return axis == 0; }) &&
                         std::ranges::all_of(record.token.threadgroup, [](uint32_t axis) { return axis == 0; });
    if (isEmpty) return NVXIndirectCommandType::None;
    return *at(CL::kDispatchKinds) & kThreadsKind ? NVXIndirectCommandType::ConcurrentDispatchThreads
                                                  : NVXIndirectCommandType::ConcurrentDispatch;
}

uint64_t Command::getPipelineStateUniqueIdentifier() const {
    return has(CL::kPipelineStateAddresses) ? loadUnaligned<uint64_t>(at(CL::kPipelineStateAddresses)) : 0;
}

NVXGPUAddress Command::getKernelBufferAddressAtIndex(uint64_t index) const {
    if (!has(CL::kBufferTables) || index >= _records.layout.bufferCount) return 0;
    return loadUnaligned<uint64_t>(at(CL::kBufferTables) + 8 * index);
}

int64_t Command::getKernelAttributeStrideAtIndex(uint64_t index) const {
    if (!has(CL::kAttributeStrides) || index >= _records.layout.bufferCount) return -1;
    const uint32_t stride = loadUnaligned<uint32_t>(at(CL::kAttributeStrides) + 4 * index);
    // The marker comes back as -1; other values are widened without a sign.
    return stride == kNoAttributeStride ? int64_t{-1} : int64_t{stride};
}

NVXRegion Command::getStageInRegion() const {
    const auto values = loadUnaligned<std::array<uint32_t, 6>>(at(CL::kDriverArguments) + kStageInByte);
    return {{values[0], values[1], values[2]}, {values[3], values[4], values[5]}};
}

// A set barrier leaves 0x100 here: 0x17C & 0x300 and 0x1560 & 0x300 both give it, while kNoBarrier
// gives 0.
bool Command::hasBarrier() const { return (control().barrier & 0x300) != 0; }

NVXSize Command::getImageBlockSize() const {
    const uint8_t* dispatch = at(CL::kDispatchArguments);
    return {loadWord(dispatch, 6), loadWord(dispatch, 7), 0};
}

uint64_t Command::getThreadgroupMemoryLengthAtIndex(uint64_t index) const {
    // The bound hides words 36 and 37, which are not lengths of the application.
    return index < kThreadgroupLengthWords ? threadgroupWord(static_cast<uint32_t>(index)) : 0;
}

NVXDispatchArguments Command::dispatchThreadsArguments() const {
    // Answers in threads whichever way the command was dispatched, because the token's grid is in
    // threads for both kinds.
    const ComputeControlRecord record = control();
    return {sizeOf(record.token.grid), sizeOf(masked(record.token.threadgroup))};
}

// An empty command has no threadgroup size; its grid is 0 then.
NVXDispatchArguments Command::dispatchThreadgroupsArguments() const {
    const ComputeControlRecord record = control();
    const std::array<uint32_t, 3> threads = masked(record.token.threadgroup);
    std::array<uint32_t, 3> groups{};
    // The guard keeps an empty command from dividing by 0. After a dispatch in threads the
    // quotient is rounded down: 7 threads in groups of 4 give 1.
    for (size_t axis = 0; axis < 3; ++axis) groups[axis] = threads[axis] ? record.token.grid[axis] / threads[axis] : 0;
    return {sizeOf(groups), sizeOf(threads)};
}
