// The one implementation behind all compute work: the encoders of both generations, and the driver's own kernels.
#pragma once

#include <nuvra/types.h>

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command/zvka_counter_sampling.h"
#include "command/zvka_fence_list.h"
#include "device/core/zvka_mempool_template.h"
#include "encoders/common/zvka_context_switcher.h"
#include "encoders/common/zvka_program_emission.h"
#include "encoders/common/zvka_program_sampling.h"
#include "encoders/common/zvka_stage_bindings.h"
#include "encoders/common/zvka_state_pool_listing.h"
#include "encoders/common/zvka_waiting_bytes.h"
#include "encoders/compute/zvka_coalescing_tracker.h"
#include "encoders/compute/zvka_threadgroup_shape.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_compute_dispatch.h"
#include "hardware/zvka_indirect_execution_programs.h"
#include "indirect/zvka_indirect_command_buffer.h"

class NVXComputePipelineState;
class NVXFence;
class ZVKW9XFamilyIndirectCommandBuffer;

namespace ZVK {

class ComputePipeline;
class ComputeProgramVariant;

// Only the fourth generation and staged commands tell the two apart.
enum class eZVKBarrierVisibility : bool { Dispatches, AllStages };

// The compute driver table's buffers.
namespace ComputeSlot {
enum : uint32_t {
    kGrid = 35,
    kGridUnit = 36,  // the threads that one unit of the grid stands for
    kDivideTable = 37,
    kOptimizationParameters = 38,
    kOptimizationCounter = 39,
    kStageInRegion = 40,
    kImageReadStates = 42,
    kImageWriteStates = 43,
    kImageExtraStates = 46,
    kSamplerStates = 47,
    kPassRecord = 49,
    kIntersectionFunctionTables = 50,
    kVisibleFunctionTables = 51,
    kSplitRecord = 55,
    kGlobalOffsetTable = 56,
    kProgressFlag = 57,
    kGlobalConstructors = 58,
    kAccelerationStructures = 59,
    kTensorStates = 64,
    kDispatchAddresses = 67,
    kTools = 68,
};
}  // namespace ComputeSlot

// The trace event that reports the spill memory that a launch needs.
inline constexpr uint32_t kSpillSizeTrace = 0x103;

// A compute command that travels inside another command.
struct StagedComputeCommand {
    ZVKStreamHardwareCommandRec stream;
    ZVKComputeCommandRec body;
};
static_assert(sizeof(StagedComputeCommand) == 816);

struct ComputeContextConfig {
    CommandEncoding encoding = CommandEncoding::Classic;
    Pool streamPool = Pool::ComputeStream;
    bool concurrentDispatch = false;
    uint32_t substreamCount = 0;
    bool usedForRaytracingEmulation = false;
    bool captureProgramAddressTable = false;
    // A sampled encoder's context marks its commands so; a staged one takes the mark of the encoder that hosts it.
    bool sampledEncoder = false;
    // A host with no indirect dispatch for a threadgroup-size batch to serve opens none.
    bool opensOptimizationBatches = true;
    uint32_t priority = 0;  // of the command buffer; 2 asks for quick preemption
    ComputeCounterSamplingContextGen1 counterSampling;
    // With one, the context works inside the open command of its core, which it neither ends nor restarts: a full
    // resource list drops the work and raises `splitRequested`.
    StagedComputeCommand* stagedCommand = nullptr;
};

// The threads of a threadgroup. A count that 64 bits cannot hold is the largest they can, above every limit, so that
// such a threadgroup is never taken for a small one.
inline uint64_t threadsIn(const NVXSize& size) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(size.width, size.height, &product) ||
        __builtin_mul_overflow(product, size.depth, &product))
        return UINT64_MAX;
    return product;
}

// Where the GPU reads a dispatch's grid. Without a resource, the application keeps the memory resident.
struct IndirectArguments {
    static IndirectArguments of(NVXBuffer& buffer, uint64_t offset) {
        return {buffer.gpuAddress() + offset, &buffer.kervoResource()};
    }

    uint64_t address = 0;
    KervoNuvraResource* resource = nullptr;
};

// The execution parameter record that the two driver programs of indirect command execution read.
struct IndirectExecutionParameters {
    uint32_t firstCommand, lastCommand;
    uint64_t rangeRecord;
    uint64_t trampoline;
    uint8_t inheritsPipeline, _pad25[7];
    uint64_t pipelineIdentifier;
    uint64_t patchGrid;
    uint16_t patchThreadsLimit, _pad50;
    uint32_t preemption;
};
static_assert(sizeof(IndirectExecutionParameters) == 56);

// The side streams of indirect command execution in one compute context, and its two driver programs. The patch
// programs of all executions between two barriers, and the range programs before them, run once, at a placeholder in
// the context's stream that the first of those executions leaves.
class ComputeIndirectExecutionContextGen4 {
public:
    ComputeIndirectExecutionContextGen4(const ComputePipeline& range, const ComputePipeline& patch)
        : rangePipeline(range), patchPipeline(patch) {}
    // With the pair that the device's contexts of `encoding` run, which the first of them makes.
    static ComputeIndirectExecutionContextGen4 of(Device&, CommandEncoding);

    bool isPending() const { return patchStream.gpuAddress != 0; }
    // Links the pending side streams in at the placeholder, ends them with their barriers and a jump to `back`, and
    // forgets them. Gives the larger of the streams' dispatch counts.
    uint32_t patchCDMControlStreamAndReset(DataBufferAllocator&, bool nonCoherentL2s, uint8_t* placeholder,
                                           const BufferView& back);

    struct StreamStart {
        uint64_t gpuAddress = 0;
        uint8_t* cpuAddress = nullptr;
    };
    const ComputePipeline& rangePipeline;
    const ComputePipeline& patchPipeline;
    StreamStart patchStream, rangeStream;
    uint32_t patchDispatches = 0, rangeDispatches = 0;
};

// The pools of a core that serves a compute encoder. The fourth generation's also serves its blits.
DataBufferConfigs computeDataBufferConfigs(const GPUConfiguration&, CommandEncoding);

// Turns bindings and dispatches into compute commands, one for each pass. It borrows its core, and is used by one
// thread at a time.
//
// Any call that takes room may find the kernel resource list full. The pass is then restarted with every binding kept,
// and the call is carried out in the new command.
class ComputeContext {
public:
    ComputeContext(ContextCommon&, const ComputeContextConfig&);
    ComputeContext(const ComputeContext&) = delete;
    ~ComputeContext();  // leaves the command buffer alone

    // Passes.
    void beginComputePass(bool restarting = false);
    // An end that a command follows at once, of the same pass or of their own for what is left, says so: that command
    // takes at its start the end timestamps that this one cannot list.
    enum class NextCommand : bool { None, Follows };
    void endComputePass(bool traceEvents = false, NextCommand = NextCommand::None);
    // At the encoder's end: fences that its skipped last command could not carry get a command of their own.
    // `barriersWait`: the tracker holds barriers that order later work of the queue, and only this command has them.
    void encodeFencesOfSkippedEnd(bool barriersWait = false);
    // Whether the last command that ended was skipped, with the fences that it was to carry.
    bool endedSkipped() const { return _endedSkipped; }
    // Work that moves to the fresh command may need every entry of its list: the timestamps owed to its start are
    // then taken first, by a command of their own, where they stand in the stream.
    enum class OwedTimestamps : bool { ToFreshCommand, FirstOfTheirOwn };
    void restartComputePass(OwedTimestamps = OwedTimestamps::ToFreshCommand);
    // The application's request for a new command. A nest of blocks keeps to one command, and passes it over.
    void insertSplit();
    // Around commands of another kind.
    void suspendComputePass();
    void resumeComputePass();
    // Timestamps that the command which ended left for the start of the next, a skipped one's or those that it could
    // not take at its end, before a command of another kind or one that work moves to: they get a command of their
    // own, which begins where the next would have, and takes no entry that the next needs. Those that it cannot take
    // are lost.
    void encodeStartTimestampsLeftByEnd();
    // A timestamp that the open pass takes at its start or at its end. Its heap's buffer is listed at once, while the
    // list has room for it: work that fills the list before the command ends moves to a fresh command, and the
    // timestamp keeps its place in this one. One for the start of a resumed pass that has no entry left for it takes a
    // command of its own.
    void addStartTimestamp(ZVKTimestampEntry);
    void addEndTimestamp(ZVKTimestampEntry);
    // The resource that keeps the control stream of a suspended or restarted pass resident; null when its pool's
    // first buffer is refused, and the commands then go on without it, as the legacy blits' do.
    KervoNuvraResource* getProxyResourceForRestart();
    void listProxyResource(uint32_t usage);
    bool isPassOpen() const { return _body != nullptr; }
    ZVKComputeCommandRec& commandBody() const { return *_body; }
    void traceEncoderBegin() const;
    void traceEncoderEnd() const;

    // State. The setters of buffers, textures and samplers are those of `bindings`.
    void setComputePipelineState(NVXComputePipelineState*);
    void setPipelineCommon(const ComputePipeline*);
    const ComputePipeline* pipeline() const { return _pipeline; }
    // The pipeline that the application set in its current encoder, which its dispatches and the commands that inherit
    // the pipeline state run. An encoder that continues a parked one has set none, whatever the context still holds.
    const ComputePipeline* applicationPipeline() const { return _pipelineWasSet ? _pipeline : nullptr; }
    // The bound core has been given another variant, which the command must list at the next dispatch.
    void forgetListedPipeline() { _listed.pipeline = nullptr; }
    const ArgumentTable* argumentTable() const { return _argumentTable; }
    void setArgumentTable(const ArgumentTable* table) {  // borrowed; may be null
        _argumentTable = table;
        _tables.setArgumentTable(table);
    }
    void setBytes(uint64_t slot, const void* bytes, uint64_t length, uint64_t stride = 0,
                  std::string_view call = __builtin_FUNCTION());
    // What the application binds in place of bytes that found no room.
    void forgetRefusedBytes(uint64_t first, uint64_t count = 1) {
        if (!_refusedBytes.empty()) [[unlikely]]
            _refusedBytes.forget(BytesStage::Kernel, first, count);
    }
    // A tool's buffer takes only the slot's address: the bytes there, bound or waiting for room, stay what a new offset
    // at the slot moves within, and no command that a restart begins puts them back over the tool's address.
    void setToolsBuffer(uint32_t slot, uint64_t address) {
        if (!_refusedBytes.empty()) [[unlikely]]
            _refusedBytes.holdToolsAddress(BytesStage::Kernel, slot, address);
        bindings.setRawAddress(slot, address);
    }
    // Into the refused bytes that the slot waits for, if it does.
    void setBufferOffset(uint64_t slot, uint64_t offset, uint64_t stride, std::string_view call = __builtin_FUNCTION());
    // An index past the table is refused and said under `call`, the application's setter.
    void setThreadgroupMemoryLength(uint64_t length, uint64_t index, std::string_view call = __builtin_FUNCTION());
    void setImageblockSize(uint64_t width, uint64_t height);
    struct ImageblockSize {
        uint32_t width = 0, height = 0;
    };
    ImageblockSize imageblockSize() const { return {_imageblockWidth, _imageblockHeight}; }
    void setStageInRegion(const NVXRegion&);
    void setStageInRegion(NVXBuffer*, uint64_t offset);
    void encodeIndirectComputeParameters(NVXBuffer*, uint64_t offset, uint32_t slot);
    // The slot that a tool's index names.
    static std::optional<uint32_t> toolsSlot(int64_t index);

    // Empty when no room can be made, even after a restart; the pass has then failed, or asks for a split.
    enum class DataKind : bool { General, Protected };
    DataBuffer allocateDataBuffer(uint64_t length, DataKind = DataKind::General);

    // Residency that no binding brings. It lasts to the end of the command.
    void useResources(std::span<NVXResource* const>, NVXResourceUsage);
    void useHeaps(std::span<NVXHeap* const>);
    void useResidencySets(std::span<NVXResidencySet* const>);

    // The application's dispatches. These note its tokens and stages, and write split records where those are wanted.
    enum class Banding : bool { Never, WhenEnabled };
    void dispatchThreadgroups(const NVXSize& threadgroups, const NVXSize& threadgroup, Banding = Banding::WhenEnabled);
    void dispatchThreads(const NVXSize& threads, const NVXSize& threadgroup);
    void dispatchThreadgroups(const IndirectArguments&, const NVXSize& threadgroup);
    void dispatchThreads(const IndirectArguments&);
    // An application's threadgroup has at least one thread, and no more than the application's pipeline takes; an
    // empty one is reported.
    bool admitsThreadgroup(const NVXSize&) const;
    // The application's direct dispatches, by the form of their grid.
    bool admitsThreadgroupGrid(const NVXSize& threadgroups, const NVXSize& threadgroup) const;
    bool admitsThreadGrid(const NVXSize& threads, const NVXSize& threadgroup) const;
    // Binds the empty split record of a dispatch that is not cut into bands, when the kernel reads one. The record is
    // the dispatch's own, direct or with its indirect arguments: where it finds no room, it moves as the dispatch
    // would.
    void bindWholeGridSplitRecord(const IndirectArguments* indirect = nullptr);
    // While it lives, what is encoded is the application's dispatch, direct or with its indirect arguments: a fresh
    // command begun for it must hold it, and calls of its kind that none holds are bounded (see `_losses`).
    class ApplicationDispatch {
    public:
        explicit ApplicationDispatch(ComputeContext&, const IndirectArguments* indirect = nullptr);
        ~ApplicationDispatch();
        ApplicationDispatch(const ApplicationDispatch&) = delete;
        ApplicationDispatch& operator=(const ApplicationDispatch&) = delete;

    private:
        ComputeContext& _context;
    };

    // The driver's, which leave the pipeline and the bindings as they were. All but the first drop a threadgroup that
    // is too large. The thread-grid form says whether its launch was written.
    void executeKernelCommonImpl(const NVXSize& threadgroup, const NVXSize& threadgroups);
    bool executeKernelThreadsInternal(const NVXSize& threads, const NVXSize& threadgroup);
    void executeKernelThreadgroupsIndirectInternal(const IndirectArguments&, const NVXSize& threadgroup);
    void executeKernelThreadsIndirectInternal(const IndirectArguments&);
    void executeKernelThreadsIndirectWithPipelineInternal(const ComputePipeline&, const IndirectArguments&);
    // What a driver blit lists for its launch: seven resources of its table at most, each a texture that may bring
    // its heap's pages and queue.
    static constexpr size_t kMostBlitResources = 21;
    // Bracket a driver blit's launch and the listing, behind it, of all that it lists for the launch (`own`, null
    // entries ignored): for the bound on fresh commands it is a call of its own kind, held only once that listing fits.
    //
    // A blit whose argument blocks lie in a pool buffer that a fresh command does not list places them there again
    // when a restart moves its launch, so that the fresh command holds the launch as it would hold it alone; it then
    // names what it lists anew with `renameBlitLaunchOwn`.
    class MovedBlitLaunch {
    public:
        virtual void placeBlocksAgain() = 0;

    protected:
        ~MovedBlitLaunch() = default;
    };
    void beginBlitLaunch(std::span<const KervoNuvraResource* const> own, MovedBlitLaunch* = nullptr);
    void renameBlitLaunchOwn(std::span<const KervoNuvraResource* const> own);
    void endBlitLaunch(bool launched);
    // Counts the commands that the pass has begun: data placed under one count lies where a later command may not
    // list it.
    uint64_t commandsBegun() const { return _commandsBegun; }
    // It leaves its own pipeline bound.
    void issueProgressMarkerDispatch(uint64_t carrierID, uint64_t encoderID);

    // Hardware substreams, which run side by side and wait for each other's progress. Their calls are ignored, and
    // reported, where they would leave the GPU waiting for ever or write what it never runs.
    void setSubstream(uint32_t index);
    void signalProgress(uint32_t markerID);
    void waitForProgress(uint32_t markerID);
    // Coalescing starts the next encoder's progress afresh.
    void resetSubstreams();
    // Virtual substreams: independent runs of dispatches that are recorded aside and, when the section ends, replayed
    // in phases with the waits between them that their dependencies ask for. Numbers go on across sections.
    void beginVirtualSubstream();
    uint32_t nextVirtualSubstream();
    void waitForVirtualSubstream(uint32_t number);
    void endVirtualSubstream();
    // Open from the caller's begin to its end, whether its launches are recorded or were lost with their command.
    bool hasOpenSubstreamSection() const { return _isRecordingSubstream || _isSectionLost; }

    // Branches that the GPU takes on a 32-bit value in memory, compared with a reference by the API's comparison. A
    // nest of blocks runs in a command of its own; what goes wrong inside one fails the command, and the end methods
    // then give false.
    void encodeStartIf(NVXBuffer*, uint64_t offset, uint64_t comparison, uint32_t reference);
    void encodeStartElse();
    bool encodeEndIf();
    bool hasOpenControlFlow() const { return !_controlFlowBlocks.empty(); }
    // Blocks that the encoder's end leaves open have nowhere to go on to: their nest fails alone.
    void abandonControlFlow();
    void encodeStartWhile(NVXBuffer*, uint64_t offset, uint64_t comparison, uint32_t reference);
    bool encodeEndWhile();
    void encodeStartDoWhile();
    bool encodeEndDoWhile(NVXBuffer*, uint64_t offset, uint64_t comparison, uint32_t reference);
    // What a block asks of the pass as it begins and ends.
    void handleControlFlowFailure() { failPass(); }
    void handleFirstControlFlowPrologue();
    void handleLastControlFlowEpilogue();
    void handleControlFlowPrologue();
    void handleControlFlowEpilogue();

    // Runs commands of an indirect command buffer with the encoder's state: a range of indices, or the range that a
    // record in GPU memory holds (32-bit location and length). An empty range runs nothing.
    void executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer&, NVXRange);
    // The same without a batch range of its own, for the sampled encoder. False when nothing is executed.
    bool executeCommandRange(ZVKW9XFamilyIndirectCommandBuffer&, NVXRange);
    void executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer&, NVXBuffer& rangeBuffer, uint64_t offset);
    // With the range record at a GPU address whose memory the application keeps resident.
    void executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer&, uint64_t rangeRecord);
    // `rangeBuffer` holds an indirect range's record: each command that holds the execution lists it.
    bool executeCommandsInBufferCommon(Pool, ZVKW9XFamilyIndirectCommandBuffer&,
                                       const IndirectCommandBuffer::ExecutionRange&,
                                       KervoNuvraResource* rangeBuffer = nullptr);

    // Ordering. `encodeBarrier` gives the last word that it wrote, or null.
    uint8_t* encodeBarrier(eZVKBarrierVisibility = eZVKBarrierVisibility::Dispatches);
    // A barrier, and then the new optimisation batch that a concurrent pass needs behind it.
    void encodeMemoryBarrier(eZVKBarrierVisibility = eZVKBarrierVisibility::Dispatches);
    void insertIndirectTGOptKernel();
    void writeControlWord(uint32_t word);
    // An ordering of the queue's work that no other command carries, such as the synchronising pass after aliased
    // resources: unlike a barrier that goes with work, its loss is a loss. A command that a refused buffer leaves
    // unable to run it is followed by a fresh one, and a command that still cannot run it is reported as it is skipped.
    void writeOrderingOfItsOwn(uint32_t word);
    void addBackFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options);
    void updateFence(NVXFence&);
    void waitForFence(NVXFence&);
    bool hasUpdatedFence() const { return _hasUpdatedFence; }

    // Coalescing, in the order of their use.
    void insertBarrierForCoalescingImpl();
    ComputeCoalescingResourceTracker& getComputeCoalescingResourceTrackerImpl() { return _coalescing; }
    void continueWithDispatchType(bool concurrent);
    void elideCoalescingBarrier();

    // What a restart carries into the fresh command: work, or ordering alone (a barrier, a flush or a wait), which
    // follows nothing there, since what it was to order lies in the command that ended.
    enum class Moves : bool { Ordering, Work };
    // For work that writes its own launch records, as indirect command execution and blits do.
    //
    // An attempt is a step that gives false, having written nothing to the stream, when it finds no room. This runs it
    // once more after a restart, and says whether it was carried out.
    template <class Attempt>
    bool encodeOrRestart(Attempt&& attempt, Moves moves = Moves::Work) {
        const bool heldWork = _commandHoldsWork;
        if (attempt()) [[likely]]
            return true;
        // A refused attempt leaves the stream as it was, so the command holds what it held before: one that lost its
        // beginning and held nothing is passed over without a report when the work moves to a fresh command.
        _commandHoldsWork = heldWork;
        if (!makeRoom(moves)) return false;
        if (attempt()) return true;
        // The command begun for the work filled as a pool took its next buffer beside the one it opened with. The
        // command after it begins in that buffer alone, as one begun where the work runs alone does, and the one left
        // holds nothing.
        if (common.allocator.outgrewBufferBegunBehindEarlierData() && !common.bufferRefusedWithRoom()) {
            _commandHoldsWork = false;
            if (!makeRoom(moves)) return false;
            if (attempt()) return true;
        }
        failPass();
        return false;
    }
    // Brings the device's tables into the command; `force` lists them whatever the pipeline uses, and needs none.
    [[nodiscard]] bool prepareForEnqueue(bool force);
    [[nodiscard]] bool reserveStream(uint64_t size) {
        return common.allocator.zvkaReserveCDMTokenSpace(_streamPool, size, linkOptions());
    }
    void listResidentAllocations();
    void failPass() { _passFailed = true; }
    void bindRefusedBytes();
    void placeBytesAgain();

    // The acceleration-structure builder's passes say so in their command, as sparse mappings do.
    void markAsBuilderWork() {
        updatesSparseMappings = true;
        if (_body) _body->updatesSparseMappings = 1;
    }

    bool isConcurrent() const { return _isConcurrent; }
    uint32_t substreamCount() const { return _config.substreamCount; }
    Pool streamPool() const { return _streamPool; }

    ContextCommon& common;
    ComputeDriverArgumentTable driverTable;
    StageBindings bindings;
    ThreadgroupDistribution distribution;
    SpillInfoGen2 spill;

    FenceList waitFences, updateFences;
    ComputeCounterSamplingContextGen1 counterSampling;
    // A blit encoder's samples, which its legacy back end holds and its compute-shader commands take too, by the blit
    // rule: a command samples with either index.
    BlitCounterSamplingContextGen1* blitSampling = nullptr;
    // The encoder whose losses the reports name: a blit encoder's compute-shader commands lose its work, not a compute
    // encoder's.
    const char* encoderKind() const { return blitSampling ? "blit" : "compute"; }
    TimestampList startTimestamps, endTimestamps;
    ZVKATelemetryUsage telemetryUsage;

    bool passHasWork = false;  // of the application's
    // The application's call being encoded, under which the context reports its misuse. Empty where the driver's own
    // encoders drive the context; a report then names the routine that found it.
    std::string_view userCall;
    std::string_view misusedCall(std::string_view finder) const { return userCall.empty() ? finder : userCall; }
    bool isSampled = false;
    // What each user command ran, while the encoder captures program addresses.
    const std::unique_ptr<ProgramAddressCapture> capture;
    // What the capture calls the application's programs that the dispatches in its scope run: an emulated render
    // stage's name, where the context runs that stage.
    class CapturedStage {
    public:
        CapturedStage(ComputeContext& context, std::string_view stage)
            : _context(context), _previous(std::exchange(context._capturedStage, stage)) {}
        CapturedStage(const CapturedStage&) = delete;
        ~CapturedStage() { _context._capturedStage = _previous; }

    private:
        ComputeContext& _context;
        std::string_view _previous;
    };
    bool updatesSparseMappings = false;  // also set for the acceleration-structure builder's work
    bool splitRequested = false;         // until the next pass begins

private:
    void takeTimestampsLeftByEndAheadOfAWait();
    void takeStartTimestampsInACommandOfTheirOwn(std::optional<ZVKTimestampEntry> arriving = {});
    // One launch record, and the records that tell the kernel its grid.
    struct Launch {
        DispatchMode mode;
        Extent grid{};  // in the mode's unit; unknown when it is indirect
        Extent threadgroup{1, 1, 1};
        IndirectArguments arguments{};
        const SplitRecord* split = nullptr;
    };

    // The indirect dispatches whose threadgroups one run of the optimisation kernel will choose.
    struct OptimizationBatch {
        uint8_t* parameters = nullptr;  // null once no more may join
        uint8_t* counter = nullptr;
        uint16_t count = 0;
        uint8_t* launch = nullptr;
        uint8_t* barrier = nullptr;
        uint64_t command = 0;  // the one that holds its kernel
    };

    // What the open command has been given; a new one starts with none of it.
    struct Listed {
        const ComputePipeline* pipeline = nullptr;
        uint32_t statePoolEpoch = 0, residentHeapVersion = 0;
        bool statePoolsListed = false;
        std::array<ChunkInfo, 9> stateTables;
        SamplerTableListing samplerTable;

        // Whether the state pools, the sampler states and the always-resident heaps are listed as they stand: the
        // pools move with one epoch, the samplers with their pool's own generation, the heaps with their version.
        bool hasDeviceTables(uint32_t epoch, const Mempool& samplers, uint32_t heapVersion) const {
            return statePoolsListed && statePoolEpoch == epoch && !samplerTable.isStale(samplers) &&
                   residentHeapVersion == heapVersion;
        }
    };

    // Passes.
    void openCommand();
    void allocateScratchSlots();
    void bindPassRecord();
    void relistBoundState();
    bool freshCommandsAreLost() const {
        return _freshCommands.lost([&](ListedBy by) { return heldByFreshCommand(by) + sectionListsOfItsOwn(); });
    }
    // What a fresh command lists of the application's slots: those that the pipeline reads; with the sample buffer that
    // it lists behind them as it opens, unless `withTheSamples` is false, for an opening refused before it got there.
    size_t heldByFreshCommand(ListedBy = ListedBy::TheWholeCommand, bool withTheSamples = true) const;
    // The buffer behind the pass's counter samples, which every opening lists behind the slots; null without one.
    const KervoNuvraResource* sampleBufferResource() const;
    void closeStream();
    // The end-of-pass fields are left out of a command that is left unended.
    void completeCommand(bool withEndFields);
    void writeEndFields();
    // The samples that the command which ends now takes, its sample buffer listed; none when that finds no room.
    CounterSampleRec takeCounterSamples();
    // That a command which would have run is skipped, and its work lost.
    static void reportSkippedCommand();
    // A failed pass loses what its command held, if anything: one that failed as it began may hold nothing.
    bool failureLosesWork() const { return _passFailed && _commandHoldsWork; }
    [[gnu::cold]] bool makeRoom(Moves moves = Moves::Work);
    bool isStaged() const { return _config.stagedCommand != nullptr; }
    // The kernel passes over a skipped command, so what the pass's first command takes is left for the next one. A
    // staged command's owner decides its skip later.
    bool isSkipped() const { return !isStaged() && common.command().skip; }
    void trace(uint32_t code, uint64_t c = 0, uint64_t d = 0) const;

    // Residency.
    void listStatePools(bool force);
    // A new command holds none of the tables that the slots named: the first dispatch binds them again.
    void unbindStatePools();
    void listSamplerStates();
    void listDeviceTables(bool force);
    void listPipeline();
    // The code and data of a pipeline, the application's or the driver's own, as the driver's allocations.
    void listPipelineAllocations(const ComputePipeline&);
    // What an attempt has put on the kernel list for the command's group tracker, which records it only once the
    // attempt has its place in the command: work that a full list sends to the next command reports its memory there.
    struct ListedBindings {
        const ComputeProgramVariant* variant = nullptr;  // null when no binding was listed
        ArgumentMask<128> buffers, textures;
        const KervoNuvraResource* arguments = nullptr;  // where the grid lies in memory
    };
    // Fills `listed` only when it lists a binding, and says so.
    bool listDirtyBindings(const ComputeProgramVariant&, ListedBindings& listed);
    ListedBindings listBindings(const ComputeProgramVariant&, const ArgumentMask<128>& buffers,
                                const ArgumentMask<128>& textures);
    void trackListedBindings(const ListedBindings&);
    void listIndirectArguments(const IndirectArguments&);
    void trackIndirectArguments(const KervoNuvraResource*);
    // Lists the slot's buffer, and says whether the group tracker is to record it.
    bool listBufferResource(uint32_t slot, bool written);
    bool listTextureResource(uint32_t slot, bool written);
    void bindBufferResourceToCommand(uint32_t slot, bool written);
    void bindTextureResourceToCommand(uint32_t slot, bool written);
    void trackForCoalescing(const KervoNuvraResource*, uint32_t usage);

    // Launches. Those named `try...` are attempts.
    // The application's dispatches and executions, by what a call lists of its own beside the bound state (see
    // `_losses`).
    enum DispatchKind : uint8_t {
        kNoDispatch = 0,
        kDirectDispatch = 1,
        kIndirectDispatch = 2,
        kShapedDispatch = 4,
        kExecution = 8,
        kRangeExecution = 16,  // of the range that a record in memory holds
        kBlit = 32,            // a driver blit's launch, whose table's resources are listed behind it
    };
    template <class Work>
    void runUserDispatch(bool admitted, const IndirectArguments* indirect, Work&&);
    DispatchKind indirectDispatchKind() const;
    // An execution of `buffer`'s commands, as a call of `kind` for the bound on fresh commands.
    bool executeAsUserCall(DispatchKind kind, ZVKW9XFamilyIndirectCommandBuffer& buffer,
                           const IndirectCommandBuffer::ExecutionRange& range,
                           KervoNuvraResource* rangeBuffer = nullptr);
    // Bracket an application's dispatch or execution: its batch range, and the pass's work.
    void beginUserCall();
    void endUserCall(bool encoded = true);
    bool acceptsThreadgroup(const NVXSize&) const;
    bool isEmptyThreadgroup(const NVXSize&) const;
    void dropUserDispatch();
    bool wantsSplitRecord() const;
    bool asksForDispatchAddresses() const;
    bool tryBindDispatchAddresses();
    void dispatchInBands(const Extent& threadgroups, const Extent& threadgroup);
    // False when no launch was written.
    bool performEnqueueKernel(const Launch&);
    // The same for the kernel bound, whose copy, while capturing, the dispatch has already made.
    bool enqueueBoundKernel(const Launch&);
    // With `held`, what the launch listed is left there for the caller to record once its own attempt holds.
    uint8_t* tryEnqueue(const Launch&, ListedBindings* held = nullptr);
    template <class Record>
    bool tryBindRecord(uint32_t slot, const Record&, uint64_t alignment);
    bool tryBindGrid(const Launch&);
    void storeThreadgroup(const Extent&);
    bool tryBindStageInRegion();
    DispatchMode settleGrid(const Launch&);
    uint32_t layOutThreadgroupMemory();
    // True when the command's spill descriptor must be written again: the spill check, then the preemption check.
    bool checkSpill(uint32_t threadsPerThreadgroup);
    // The spill check alone: true when the spill maxima grew.
    bool checkSpillSizes(uint32_t threadsPerThreadgroup);
    // The bound pipeline's spill need per thread, as the spill checks and the trace take it.
    uint32_t scratchBytes() const;
    uint32_t imageblockBytes(const ComputeProgramVariant&) const;
    // The pipeline binds these itself.
    bool pipelineOwnsSlot(uint32_t slot) const;
    bool reserveEnqueueDatabufferSpace(bool indirect);
    uint8_t* emitComputeProgramVariantAndArguments(DispatchMode, uint64_t indirectAddress);
    void duplicateShaderAddresses();
    // A copy of the kernel at code addresses of its own, kept with the work, which a captured dispatch runs.
    const ComputePipeline& capturedCopyOf(const ComputePipeline&);
    // The pool through which kernels find their function tables: a clone's own while its copy runs, else the device's.
    void useFunctionTablePool(Mempool&);
    // The pool that the pipeline's code finds its tables through.
    Mempool& functionTablesReadBy(const ComputePipeline&) const;
    // What a driver kernel enqueued in the middle of other work hands back: a copy of that kernel binds a pool of its
    // own, and the kernel bound before it finds its tables in the pool it had.
    struct BoundKernel {
        const ComputePipeline* pipeline;
        Mempool* functionTables;
    };
    BoundKernel boundKernel() const { return {_pipeline, _visibleFunctionTables}; }
    void rebindKernel(const BoundKernel&);
    void appendProgramAddressTables();
    void appendProgramAddressTables(const ComputePipeline&, std::string_view label);

    // The threadgroup-size optimisation.
    bool mayReshapeThreadgroups() const;
    // Whether the bound kernel lets the driver choose its threadgroup shape, whatever the substreams.
    bool kernelAllowsReshaping() const;
    bool keepsOptimizationBatch() const {
        return _isConcurrent && _config.substreamCount == 0 && _config.opensOptimizationBatches;
    }
    void executeIndirectKernelWithThreadgroupOptimization(const Launch&);
    bool tryEnqueueOptimized(const Launch&);
    bool tryOpenOptimizationBatch();
    bool tryOpenSideStreamOptimizationBatch(Pool, ListedBindings&);
    void closeOptimizationBatch();

    // The stream.
    CDMLinkOptions linkOptions() const {
        return {_isRecordingSubstream, _config.substreamCount ? _currentSubstream : CDMLinkOptions::kNoSubstream};
    }
    bool usesSteppedBarrier() const { return _hasNonCoherentL2s && _config.substreamCount != 0; }
    uint64_t barrierBytes() const { return usesSteppedBarrier() ? sizeof CDMWord::kSteppedBarrier : sizeof(uint32_t); }
    bool writesOwnBarriers() const { return toUnderlying(_streamPool) > toUnderlying(Pool::GeometrySetupStream); }
    bool tryEncodeBarrier(eZVKBarrierVisibility, uint8_t** lastWord = nullptr);
    uint8_t* writeBarrier(eZVKBarrierVisibility);

    // Virtual substreams.
    struct RecordedLaunch {
        const uint8_t* cpuAddress;
        uint64_t gpuAddress;
        uint64_t size;
        bool barrierAfter;
        // An indirect command execution's side streams end in a jump back behind its placeholder, which is aimed
        // where the replay copies it.
        uint8_t* returnJump = nullptr;
    };
    struct VirtualSubstream {
        static constexpr uint32_t kUnset = 0xFFFFFFFF;
        uint32_t firstLaunch = kUnset;
        uint32_t launchCount = 0;
        uint32_t hardwareSubstream = 0;
        uint32_t launchesReplayed = 0;
        uint32_t completionJoin = kUnset;
        uint32_t completionProgress = kUnset;
        uint32_t completionPhase = kUnset;
        uint32_t phases = 1;
        uint32_t startPhase = 0;
        std::vector<uint32_t> dependencies;  // relative to the section's first
    };
    struct ProgressPoint {
        uint32_t substream, counter, generation;
    };
    void writeSubstreamWords(Pool, std::span<const uint32_t>);
    void writePlainSubstreamBarrier(Pool);
    void writeSelectSubstream(Pool, uint32_t index);
    // Room in the replay stream, which its end takes without asking again.
    [[nodiscard]] bool reserveReplay(uint64_t size);
    [[nodiscard]] bool reserveReplayPhases(uint32_t phases);
    [[nodiscard]] bool reserveSubstreamSection();
    [[nodiscard]] bool tryOpenSubstreamSection();
    bool openSubstreamSectionInAnyCommand();
    void openSubstreamSection();
    void replayPhase(uint32_t phase, uint32_t& joins, std::array<uint32_t, 2>& counters, bool& remaining);
    void closeSubstreamSection();
    void dropLostSubstreamSection();

    // Control flow. A block whose words could not be written has null addresses, and fails its pass.
    enum class BlockType : uint32_t { If, Else, While, DoWhile };
    struct ControlFlowBlock {
        uint8_t* cpuAddress = nullptr;  // of the predicate sequence, an else's link, or a loop's start
        uint64_t gpuAddress = 0;
        uint8_t* falseTarget = nullptr;  // the slot that the predicate reads when the condition fails
        BlockType type;
    };
    struct Predicate {
        uint8_t* start = nullptr;
        uint64_t startAddress = 0;
        uint8_t* falseTarget = nullptr;
    };
    Predicate emitPredicate(uint32_t compareFunction, uint64_t valueAddress, uint32_t reference);
    struct LinkPlaceholder {
        uint8_t* cpuAddress = nullptr;
        uint64_t gpuAddress = 0;
    };
    LinkPlaceholder emitLink();
    bool acceptsControlFlowWords();
    bool isInHardwareSubstream() const;
    void openBlock(BlockType, NVXBuffer*, uint64_t offset, uint64_t comparison, uint32_t reference);
    void listCondition(NVXBuffer&);
    bool closeBlock();
    // Always false, as the end methods report it.
    bool failControlFlow();
    void closeExecutionSegment();

    // Where virtual substreams and indirect command execution take part in the above.
    void suspendSubstreamSection();
    void resumeSubstreamSection();
    bool reserveSubstreamReplay(bool indirect);
    void recordSubstreamLaunch(uint8_t* launch, bool barrierAfter, uint8_t* returnJump = nullptr);
    bool recordSubstreamBarrier();
    // One attempt at a word that the stream runs in its place.
    bool tryWriteControlWord(uint32_t word, CDMLinkOptions);
    // The all-stages word that the encoder's aliased back-facing barriers ask of the command that holds them.
    bool tryWriteAliasBarrier();
    bool tryRecordSubstreamWord(uint32_t word);
    void patchPendingIndirectExecution();
    // Every word that orders what follows behind what came before ends the segment of pending indirect executions, so
    // that the driver programs of an execution after it run behind it.
    void endIndirectExecutionSegment();
    // A word of the pass's own that orders what follows behind what came before, and is no barrier (a barrier of the
    // application opens a batch behind it of its own): the segment of pending indirect executions and the
    // threadgroup-shaping batch both end, so that neither an execution's driver programs nor the shaping kernel of a
    // dispatch after the word run ahead of it.
    void endDriverWorkAheadOfOrdering();

    // Indirect command execution.
    struct ExecutionSnapshots;
    // Gives the scratch that the commands run with, and in `driverSlots` what it listed of the driver's slots that
    // they read.
    uint32_t prepareIndirectExecution(ZVKW9XFamilyIndirectCommandBuffer&, KervoNuvraResource* rangeBuffer,
                                      ListedBindings& driverSlots);
    bool tryExecuteCommands(ZVKW9XFamilyIndirectCommandBuffer&, const IndirectCommandBuffer::ExecutionRange&,
                            KervoNuvraResource* rangeBuffer);
    bool inheritsBufferBindings(const IndirectCommandShape&) const;
    // How a buffer that indirect commands inherit is recorded in the command's list and group record, or in the
    // coalescing tracker.
    enum class InheritedRecord : bool { List, Coalescing };
    uint32_t inheritedBufferUsage(const IndirectCommandShape&, uint32_t slot, InheritedRecord) const;
    ZVKBuffer* divideTableFor(const IndirectCommandShape&) const;
    void trackIndirectExecution(const IndirectCommandShape&, std::span<const ListedBindings> listings);
    uint8_t* tryDriverDispatch(Pool, const ComputePipeline&, const Launch&, ListedBindings&);
    // The kernels that an attempt at an execution enqueued into its side streams, for the capture to file once the
    // attempt holds: a refused attempt is encoded again, and its kernels with it.
    struct CapturedKernel {
        const ComputePipeline* pipeline;
        std::string_view label;
    };
    std::array<CapturedKernel, 3> _sideStreamKernels{};
    size_t _sideStreamKernelCount = 0;
    [[nodiscard]] bool reserveSectionExecution(uint64_t streamBytes, uint32_t driverDispatches);
    void recordSectionExecution(uint8_t* placeholder, uint32_t driverDispatches);
    bool tryWriteSnapshots(const ZVKW9XFamilyIndirectCommandBuffer&, uint64_t& stateLoadProgram);
    bool tryOpenPatchSegment();
    bool tryWriteUserSnapshot(IndirectExecutionCommonGen4::ABIAddresses&);

    const ComputeContextConfig _config;
    const bool _hasNonCoherentL2s;
    const bool _limitsResidentThreadgroups;  // so that it can be preempted quickly
    const ContextSwitcherGen3 _contextSwitcher;
    const ProgramEmitter _emitter;
    // What the global binding table of the last placed block names, for commands that inherit the pipeline.
    GlobalTableResources _globalTable;
    ProgramTables _tables;
    Pool _streamPool;
    bool _isConcurrent;
    uint64_t _commandsBegun = 0;

    // The open pass.
    ZVKStreamHardwareCommandRec* _header = nullptr;
    ZVKComputeCommandRec* _body = nullptr;
    KervoNuvraResource* _firstStreamBuffer = nullptr;
    uint8_t* _passRecord = nullptr;
    bool _passIsEmpty = true, _passFailed = false;
    // Work that a skipped command would lose: the threadgroup-shaping kernel that a concurrent command opens with, and
    // that a memory barrier opens again, shapes later dispatches and is none.
    bool _commandHoldsWork = false;
    // The open command failed as it opened. Once the fresh commands are lost so, the pass restarts for room no more.
    bool _lostAsItOpened = false;
    bool _lostCallOfKindShownLost = false;  // a call given up with the open command, of a kind that fresh ones lose
    // The open command was begun for work that found no room, its opening left no free entry, and it has run no work
    // since that it held, under the pipeline that it opened with; what its slots held as it opened.
    bool _filledAsItOpenedForWork = false;
    size_t _heldAsItOpened = 0;
    // The kinds of the application's dispatches and executions: the indirect dispatch lists its arguments, the shaped
    // one the shaping kernel and its record too, an execution its commands and driver programs. Calls of one kind
    // differ only in what `_callsOwn` counts, so one whose moved call found no room there shows that every later call
    // of its kind finds none either, while the pipeline stays and its slots and own listing hold no fewer resources;
    // a call of another kind may still fit. For such calls the command begun for one is marked whatever its opening
    // left free.
    uint8_t _dispatchKind = kNoDispatch;  // of the application's call being encoded
    // What a fresh command lists for the call being encoded, and so whose losses the call shares: the pass's work as a
    // whole, a kind of the application's calls, or a blit of one kernel. `kernel` is the one whose held slots it lists
    // again: a blit's own, the application's behind a driver kernel that serves its call or while the batch's kernel
    // is bound, otherwise the one bound.
    struct FreshCommandCall {
        uint8_t kind = kNoDispatch;
        const ComputePipeline* kernel = nullptr;
        bool batchKernelBound = false;  // what the call moves to a fresh command only orders the work around it
    };
    FreshCommandCall freshCommandCall() const;
    FreshCommandCall _moved;  // the call that the open command was begun for
    // What the call being encoded lists beside what its kernel's slots hold: the slots and resources that it names,
    // each counted once and none that the encoder declared or a slot of its kernel holds. A call of a lost kind that
    // lists less may still fit. It is counted only where the bound is asked.
    struct CallsOwn {
        ArgumentMask<128> slots;
        std::array<const KervoNuvraResource*, kMostBlitResources> resources{};
    } _callsOwn;
    MovedBlitLaunch* _movedBlitLaunch = nullptr;
    void noteCallListsOfItsOwn(const ArgumentMask<128>& slots,
                               std::initializer_list<const KervoNuvraResource*> resources);
    size_t callListsOfItsOwn() const;
    // A call inside a section of virtual substreams needs the section's replay buffer in a fresh command too; the same
    // call outside one does not.
    size_t sectionListsOfItsOwn() const { return hasOpenSubstreamSection() ? 1 : 0; }
    // A full command that has failed replays nothing of its section: the section's calls make room for themselves, as
    // the bound on lost calls allows, and a command begun for the section alone would only be skipped after them.
    bool sectionWaitsForItsCalls() const { return _passFailed && common.isResourceListFull(); }
    // What the bound state and the moved call listed together in the command begun for it; and, where that command was
    // refused before a launch listed the device's tables, the same as its opening counted them: a buffer that shares
    // an allocation with the tables takes an entry of its own there. An opening that listed, or was refused, more
    // behind the slots, as a batch's kernel that launches there and lists the tables, says nothing of later fresh
    // commands by that count: they may open without it. The pass's own record of openings lost keeps the same rule.
    size_t _neededAsItOpened = 0, _neededByTheOpening = SIZE_MAX;
    bool _openingListedPastTheSlots = false;
    // What the calls that share the losses of a fresh command, as `freshCommandCall()` names them by class and kernel,
    // showed of them: a kind of the application's calls with the application's kernel, a blit with its own. What calls
    // of a kind showed with a kernel holds again once the application sets that kernel again. Each lives as long as
    // the command buffer; the pass's work as a whole keeps its own in `_freshCommands`.
    struct LossKey {
        uint8_t kind;
        const ComputePipeline* kernel;
        bool operator==(const LossKey&) const = default;
    };
    struct LossKeyHash {
        size_t operator()(const LossKey& key) const { return std::hash<const void*>{}(key.kernel) ^ key.kind; }
    };
    struct LossRecord {
        bool shown = false;                    // no fresh command holds a call of the class
        size_t needed = 0;                     // while shown: the least that a call of it lost so needed
        size_t neededByTheOpening = SIZE_MAX;  // the same, of those refused before the tables were listed
        // Of a blit: `_callsHeld` as one of its kernel was last lost in the command begun for it.
        size_t lostAfterCallsHeld = SIZE_MAX;
    };
    std::unordered_map<LossKey, LossRecord, LossKeyHash> _losses;
    size_t _callsHeld = 0;  // calls that a command held
    bool dispatchKindShownLost() const {
        const FreshCommandCall call = freshCommandCall();
        const auto found = _losses.find({call.kind, call.kernel});
        if (found == _losses.end() || !found->second.shown) return false;
        const size_t own = callListsOfItsOwn() + sectionListsOfItsOwn();
        return heldByFreshCommand() + own >= found->second.needed ||
               heldByFreshCommand(ListedBy::TheOpening) + own >= found->second.neededByTheOpening;
    }
    // The kernel of the blit being launched, as the blit bound it: a sampled launch runs a copy of it.
    const ComputePipeline* _blitKernel = nullptr;
    uint8_t _kindBeforeBlit = kNoDispatch;
    // Notes the moved call's loss in its class's record, and says whether the class now shows lost. A kind shows at
    // once. A blit lost in the command begun for it may have been the first to take a new pool buffer, which a fresh
    // command for the next would hold in place of the full one: two blits of one kernel lost so, with no call held
    // between them, show that kernel's blits lost. Blits of other kernels may come between: one operation may run
    // several kernels by turns, as a compressed fill runs its headers' kernel and its texels'. Any call that a command
    // holds ends the run.
    bool noteLossShowsItsClassLost(LossRecord&);
    // What the work moved to the open command shows, once that command has failed.
    void noteMovedWorkLost();
    void noteCallHeld() {
        _filledAsItOpenedForWork = false;
        ++_callsHeld;
    }
    const ComputePipeline* freshCommandKernel() const;
    ArgumentMask<128> heldBufferSlots(const ComputePipeline&) const;
    // What a fresh command lists of what these slots hold, and of a resource that it lists beside them.
    size_t heldInSlots(const ArgumentMask<128>& buffers, const ArgumentMask<128>& textures,
                       ListedBy = ListedBy::TheWholeCommand, const KervoNuvraResource* listedBeside = nullptr) const;
    // The shaping kernel runs only for the dispatch behind it: a command that holds it and lost that dispatch holds
    // nothing.
    bool _launchesShapingKernel = false;
    // While a batch is inserted its kernel is bound, or the copy of it that a capturing launch runs.
    bool _batchKernelBound = false;
    // The kernel that the application set, whose dispatch a fresh command must hold, even while a driver kernel that
    // serves the dispatch is bound.
    const ComputePipeline* _applicationKernel = nullptr;
    FreshCommandLoss _freshCommands;
    bool _isBeginning = false;          // what fails now fails the pass
    bool _isEnding = false;             // so does what fails now
    bool _nextCommandFollows = false;   // a command follows the one that ends now at once
    bool _timestampsLeftByEnd = false;  // the start timestamps are owed by the command that ended last
    bool _isResumed = false;            // the pass began at a resume, behind the command that the suspend ended
    // The pass restarts for what found no room: the fresh command must hold that first. Owed timestamps that a
    // restart for ordering leaves to it are listed as it ends, as far as room is left.
    bool _isMovingWork = false;
    Listed _listed;
    OptimizationBatch _batch;
    // What capture files a dispatch's programs under. Empty for the application's dispatches: their binaries go
    // under "compute-sl" and their loads under the open command's label or their kind's.
    std::string_view _dispatchLabel;
    std::string_view _capturedStage = "compute";
    uint32_t _launchesSinceBarrier = 0, _longestRun = 0;
    // A barrier ends the current run of launches, written or recorded for a section's replay.
    void endLaunchRun() {
        _longestRun = std::max(_longestRun, _launchesSinceBarrier);
        _launchesSinceBarrier = 0;
    }
    LastDivision _planeDivision, _rowDivision;
    RememberedComputeTransform::Last _lastLocalMemory;
    const uint16_t _optimizationThreadgroupsPerGPU;

    // What is bound.
    const ComputePipeline* _pipeline = nullptr;
    // Whether the application set a pipeline in its current encoder. One that continues a parked encoder has not, even
    // though the pipeline that encoder or its progress marker bound stays in the context.
    bool _pipelineWasSet = false;
    const ArgumentTable* _argumentTable = nullptr;  // the fourth generation's
    Mempool* _visibleFunctionTables;
    uint32_t _imageblockWidth = 0, _imageblockHeight = 0;
    std::optional<StageInRegion> _stageInRegion;  // none while a buffer holds it
    // Bytes that found no room, which the next command that the pass begins binds, so that the dispatches after them do
    // not read the slot's earlier bytes. A compute encoder has one stage of bindings.
    enum class BytesStage : uint8_t { Kernel };
    WaitingBytes<BytesStage> _refusedBytes;
    // The copy that each application slot's bytes were placed in, while the slot still holds it: a command begun in
    // another block of the pool places them again in its own.
    std::array<DataBuffer, kFirstDriverBufferSlot> _placedBytes{};
    // Bytes that a kernel may write stay where it writes them: a later kernel reads what it wrote there.
    void keepWrittenBytesInPlace(uint64_t slot) {
        if (slot < _placedBytes.size()) _placedBytes[slot] = {};
    }

    bool _hasUpdatedFence = false;
    bool _endedSkipped = false;    // whether the last command that ended was skipped, fence table and all
    bool _encoderWorkRan = false;  // whether a command that ran held a launch or an execution's call
    ComputeCoalescingResourceTracker _coalescing;
    bool _continuesConcurrentEncoder = false;
    uint32_t _stagesBeforeCoalescing = 0;

    uint32_t _currentSubstream = 0;
    std::array<uint32_t, 2> _progressCounters{};
    uint32_t _progressGeneration = 0;  // joins that an overflowing counter forced
    std::map<uint32_t, ProgressPoint> _progressPoints;
    bool _isRecordingSubstream = false;  // a section of virtual substreams is open
    bool _isSectionLost = false;         // the caller's section is open, but found no room in its command
    // The current virtual substream was begun at a split, under the number of the one that the split replayed; the
    // splits after it keep it so, until the next one begins.
    bool _continuesReplayedSubstream = false;
    uint32_t _sectionSplits = 0;  // the splits of sections in this encoder, so far
    std::vector<RecordedLaunch> _recordedLaunches;
    std::vector<VirtualSubstream> _virtualSubstreams;
    uint32_t _virtualSubstreamBase = 0;  // the number of the section's first
    uint32_t _substreamBeforeSection = 0;
    uint32_t _replayPhasesReserved = 1;
    uint32_t _substreamOfResumedSection = 0;
    bool _resumesSubstreams = false;  // after a suspended pass
    bool _hasPendingIndirectExecution = false;
    ComputeIndirectExecutionContextGen4 _indirectExecution;
    // What the launch being encoded listed, between its listing and its room check.
    ListedBindings _launchListing;
    bool _hasExecutedCommands = false;  // in this encoder
    uint8_t* _executionPlaceholder = nullptr;
    BufferView _executionReturn;  // the point right after the placeholder
    uint32_t _preemptionValue = 0;
    std::vector<ControlFlowBlock> _controlFlowBlocks;  // the blocks open, innermost last
};

// A context with a core of its own, as an encoder keeps it in one block.
struct ComputeEncoderContext {
    ComputeEncoderContext(KervoCommandBufferBase& commandBuffer, CommandBuffer& record, const NVXLabeledObject* encoder,
                          uint64_t encoderTraceID, const ComputeContextConfig& config)
        : configs(computeDataBufferConfigs(record.device.gpu(), config.encoding)),
          common({commandBuffer, record, configs, encoder, encoderTraceID}),
          compute(common, config) {}

    const DataBufferConfigs configs;
    ContextCommon common;
    ComputeContext compute;
};

// What an application still asks of an encoder whose context has gone with its end is ignored, and said to be.
// Answers true.
[[gnu::cold]] bool reportCallAfterEnd(std::string_view call, unsigned line);

}  // namespace ZVK
