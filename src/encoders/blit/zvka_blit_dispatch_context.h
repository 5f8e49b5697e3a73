// The writer of the legacy blit back end's hardware commands: compute commands for compute blits, fast render
// commands for rectangle blits into one target, and render commands for vertex-stage blits. It decides when a command
// begins, goes on or ends, and which fences and counter samples it carries.
//
// It borrows an encoder's context: the classic blit encoder's, the resource-state encoder's, or that of a
// fourth-generation compute encoder that hosts legacy blits. One thread uses it at a time.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "command/zvka_counter_sampling.h"
#include "command/zvka_fence_list.h"
#include "encoders/blit/zvka_blit_dependencies.h"
#include "encoders/blit/zvka_blit_state_loader.h"
#include "encoders/common/zvka_context_switcher.h"
#include "hardware/zvka_primitive_block.h"
#include "hardware/zvka_spill.h"

class KervoNuvraBareResource;
class KervoNuvraResource;
class NVXResource;
struct NVXBlitPassDescriptor;
struct NVXResourceStatePassDescriptor;

namespace ZVK {

class ContextCommon;
class Framebuffer;
struct FramebufferDriverConfig;
class Texture;
struct BlitRegion;
struct ZVKComputeCommandRec;
struct ZVKFastRenderCommandRec;
struct ZVKRenderCommandRec;
struct BlitVertexArgumentTable;
struct BlitVertexDriverTable;
class DriverVertexProgramVariant;

// Trace events around each blit, and at a mipmap generation.
enum class BlitTraceEvent : uint32_t { BlitStart = 67, BlitEnd = 68, Mipmaps = 69 };

// Tells tools of a blit by the identifiers of the command buffer and of the encoder that encode it.
void traceBlitEvent(BlitTraceEvent, const ContextCommon&);

// A copy between buffers when `source` is given, else a fill of the destination with a pattern of 1, 2, 4, 8 or 16
// bytes.
struct BufferBlit {
    NVXResource& destination;
    uint64_t destinationAddress;
    NVXResource* source = nullptr;
    uint64_t sourceAddress = 0;
    uint64_t length = 0;
    std::span<const uint8_t> pattern{};
};

// How a buffer blit of `length` bytes splits: the unaligned head and tail go byte by byte, the body in units of
// 2^unitLog2 bytes, the widest that both addresses allow (16 bytes for a fill, whose pattern block is aligned).
struct BufferBlitSplit {
    uint32_t unitLog2;
    uint64_t head, count, tail;  // bytes, units, bytes

    static BufferBlitSplit of(uint64_t destination, uint64_t source, uint64_t length, bool isFill);
    uint64_t unitBytes() const { return uint64_t{1} << unitLog2; }
};

// A set of the flags of one enumeration, as one 32-bit value.
template <class Flag>
struct FlagsConfiguration {
    static constexpr FlagsConfiguration of(std::initializer_list<Flag> flags) {
        FlagsConfiguration set;
        for (Flag flag : flags) set.bits |= static_cast<uint32_t>(flag);
        return set;
    }
    constexpr bool has(Flag flag) const { return (bits & static_cast<uint32_t>(flag)) != 0; }

    uint32_t bits = 0;
};

// What a render blit's caller asks of it.
enum class eZVKBlitFlags : uint32_t {
    LinearFiltering = 1,  // of the source; nearest otherwise
    FirstKernelOption = 2,
    SecondKernelOption = 4,
    ThirdKernelOption = 8,
};
using BlitFlags = FlagsConfiguration<eZVKBlitFlags>;

class BlitDispatchContext {
public:
    // What the callers of `render3D` tell its fragment program.
    struct Blit3DConfig {
        uint32_t programKind = 0;  // 4 bits
        uint32_t sampleCount = 0;  // 4 bits
        uint32_t argumentALow = 0, argumentAHigh = 0;
        uint32_t format = 0;  // 5 bits
        uint32_t argumentB = 0, argumentC = 0, argumentD = 0;
        uint32_t framebufferWidth = 0, framebufferHeight = 0;
        uint32_t argumentE = 0;
        uint32_t unused = 0;
        uint32_t destinationX = 0, destinationY = 0;
        uint32_t destinationSlice = 0;
        uint32_t width = 0, height = 0;
        uint32_t argumentF = 0;
        std::array<uint8_t, 4> keyFlags{};  // the key descriptor's bits 10, 11, 12 and 9
    };

    static constexpr uint64_t kBounceBytes = 32768;
    static constexpr uint32_t kInitialFeatureMask = 32;
    static constexpr uint64_t kFenceTableFeature = uint64_t{1} << 18;  // in the second mask

    enum class Host : uint8_t { BlitEncoder, ResourceStateEncoder, ComputeEncoder };

    // The encoder that owns the context, and its pass descriptor, which may be null.
    struct Owner {
        Host host = Host::BlitEncoder;
        const NVXBlitPassDescriptor* blitPass = nullptr;
        const NVXResourceStatePassDescriptor* resourceStatePass = nullptr;
        // For a host whose command-buffer storage other encoders also write into.
        bool refreshWritePosition = false;
        // Whether the host is a sampled encoder, which every command it writes tells the tools.
        bool sampledEncoder = false;
    };

    BlitDispatchContext(ContextCommon&, const Owner&);
    BlitDispatchContext(const BlitDispatchContext&) = delete;
    virtual ~BlitDispatchContext();

    // Every compute blit starts here; it goes on in the open compute command, or begins one. With `flushPending`
    // a derived context first issues the work that it has held back.
    virtual ZVKStreamHardwareCommandRec& beginComputePassIfNeeded(bool flushPending = false);
    // Finishes the open compute record.
    virtual void endComputePass(ZVKStreamHardwareCommandRec&);
    virtual void setupSparseStateForCompute(const Texture* destination, const Texture* source);

    // Opens a new compute command, whatever is open.
    ZVKStreamHardwareCommandRec& beginComputePass();
    // Closes whatever is pending, with its waits; only a final one takes the update fences.
    void endPreviousBlitCommand(bool final);
    // Gives fences that no command carries a command of their own, which holds only a barrier.
    void encodeOrphanedFences();
    // Commands that hold only a barrier, and take what is pending: the waits, the start sample, and with final the
    // update fences. A refused buffer or a full list skips one, and leaves all that behind: a fresh one is tried once
    // more. Answers whether `taken` holds in the end.
    template <class Taken>
    bool encodeBarrierCommandUntil(bool final, Taken&& taken) {
        for (unsigned attempt = 0; attempt < 2 && !taken(); ++attempt) encodeBarrierCommand(final);
        return taken();
    }
    // Once, when the encoder ends. The context then no longer uses the command buffer.
    void commit();

    // Whether the next compute blit must follow a barrier (see `DependentBlitTracker`).
    bool checkDependentBlits(GPUVirtualAddressRange source, GPUVirtualAddressRange destination,
                             GPUVirtualAddressRange sourceMetadata = {},
                             GPUVirtualAddressRange destinationMetadata = {}) {
        return _dependencies.checkDependentBlits(source, destination, sourceMetadata, destinationMetadata);
    }
    // Copies or fills bytes in up to three dispatches: the unaligned head and tail byte by byte, the body in the
    // widest unit that both addresses allow.
    void blitCDMBuffer(const BufferBlit&);

    // A fast render command: a fragment-only rectangle draw into one target. The caller has ended the pending
    // command; the new one stays pending after `endFast2DHardwareCommand`.
    HardwareCommand<ZVKFastRenderCommandRec>& startFast2DHardwareCommand();
    void endFast2DHardwareCommand(HardwareCommand<ZVKFastRenderCommandRec>&);
    // Points the fragment front end at the command's primitive block. False when the stream's pool cannot grow.
    [[nodiscard]] bool emitFast2DControlStream(ZVKFastRenderCommandRec&, ISPPFEncoderGen2::PrimitiveBlock::StreamWords);
    // Lists what a render blit draws into and reads. A source that is the destination is listed once, as it. A
    // framebuffer that holds its attachments' resources lists them itself.
    void bindFast2DResources(NVXResource& destination, NVXResource* source, const Framebuffer* = nullptr);

    // Draws a rectangle of `source` into `destination` at `slice`, the whole level without a region; without a
    // source only clears the destination to `clearValue`. The textures are blit views.
    // The resources are the textures' own, or of the textures that they are views of.
    void renderTexture(NVXResource& destinationResources, const Texture& destination, NVXResource* sourceResources,
                       const Texture* source, BlitFlags, uint32_t slice, const BlitRegion*, uint32_t clearValue);
    // Draws the configured rectangle with a fragment program that reads `source` or the bytes at `sourceAddress`, or
    // a copy of `inlineData` when that is not empty.
    void render3D(NVXResource& destinationResources, const Texture& destination, NVXResource* sourceResources,
                  const Texture* source, uint64_t sourceAddress, std::span<const uint8_t> inlineData,
                  const Blit3DConfig&, BlitFlags);
    // Writes levels `sourceLevel` + 1 to `sourceLevel` + 1 + `furtherLevels` of `view`, a blit view of all levels and
    // slices, from level `sourceLevel`, by drawing into the first of them. Blit type 7 gives the pass two
    // attachments, 5 and 6 one.
    void renderMRCDownsample(NVXResource& resources, const Texture& view, uint32_t blitType, uint32_t sourceLevel,
                             uint32_t furtherLevels, uint32_t sliceCount);
    // One dispatch over `region` (the whole destination level without one) of a texture, or of a buffer seen as rows
    // of texels; without a source, a fill of the destination with `pattern`.
    enum class BarrierMode : uint32_t { None = 0, After = 1, IfDependent = 2 };
    struct TextureBlit {
        NVXResource& destinationResources;
        const Texture* destination = nullptr;
        uint64_t destinationAddress = 0;  // of a buffer destination
        NVXResource* sourceResources = nullptr;
        const Texture* source = nullptr;
        uint64_t sourceAddress = 0;  // of a buffer source
        BlitFlags flags{};
        uint32_t slice = 0;  // the depth plane of the destination
        const BlitRegion* region = nullptr;
        uint32_t blitTextureFormat = 0;  // of a buffer side
        uint32_t bytesPerElement = 0, bytesPerRow = 0;
        std::span<const uint8_t> pattern{};
        BarrierMode barrierMode = BarrierMode::None;
    };
    void blitCDM(const TextureBlit&);

    // Vertex-stage blits: a render command whose vertex program does the work, one store per vertex, with nothing
    // rasterised. Its fragment side is a dummy 1 x 1 target. The command stays pending.
    HardwareCommand<ZVKRenderCommandRec>& startTAHardwareCommand();
    // Lists what a vertex-stage blit writes and reads (`read` may be null).
    void bindTAResources(NVXResource& written, NVXResource* read);
    // False when a pool cannot grow.
    [[nodiscard]] bool encodeTACommonDrawState();
    [[nodiscard]] bool encodeTADraw(const DriverVertexProgramVariant&, BlitVertexArgumentTable&, BlitVertexDriverTable&,
                                    uint32_t vertexCount, uint32_t instanceCount);

    // One vertex per texel of a row of `region`, one instance per row, into the rows at `destinationAddress`.
    void blitTextureToBufferWithTA(NVXResource& destination, uint64_t destinationAddress, NVXResource& source,
                                   const Texture& sourceView, const BlitRegion&, uint32_t bytesPerElement,
                                   uint32_t bytesPerRow, uint32_t blitTextureFormat);
    // Over the commands of an indirect command buffer, through its backing buffer.
    void blitResetICBWithTA(NVXResource& buffer, uint32_t location, uint32_t length, bool holdsComputeCommands);
    void blitCopyICBWithTA(NVXResource& destination, uint32_t destinationIndex, NVXResource& source,
                           uint32_t sourceLocation, uint32_t sourceLength, bool holdsComputeCommands);

    // Every legacy blit command lists the encoder's proxy buffer.
    void bindTrackedProxyResource(uint32_t usage);
    // Lists an allocation that the blit under way uses in the open command; false when the list refuses it. All that a
    // compute blit lists of its own comes through here, and counts in what the blit names: what a lost blit is known
    // to need is all that it listed.
    bool listBlitResource(const KervoNuvraResource&, uint32_t usage);
    // Counts a resource among what the blit under way names, for one that is listed by other means.
    void nameBlitResource(const KervoNuvraResource&);

    // The 16 bytes from which a fill's kernels take their pattern.
    static std::array<uint8_t, 16> fillPatternBlock(std::span<const uint8_t> pattern);

    // Lists what a compute blit writes and reads; false when the kernel's list is full.
    bool bindComputeResources(NVXResource& written, NVXResource* read, bool writesSparseResources = false);

    // One compute blit's answer to a kernel resource list that is full or a pool that cannot grow: it goes on in a
    // fresh compute command, where `relist` lists what the blit uses and records its ranges again. A list that stays
    // full there marks the command skipped, and the blit's words are still written; a reservation that fails there
    // too skips the command. What ran before the move stays in the old command, which ends untouched. `relist` gives
    // false when the list is full.
    struct ListedAlready {};
    template <class Relist>
    class FreshCommandRetry {
    public:
        FreshCommandRetry(BlitDispatchContext& blits, const Relist& relist) : _blits(blits), _relist(relist) {
            _blits._named.clear();
        }
        // For a blit that listed itself in the open command before the retry was made (after `beginBlitNaming`), so
        // that what it named there counts.
        FreshCommandRetry(BlitDispatchContext& blits, const Relist& relist, const ListedAlready&)
            : _blits(blits), _relist(relist) {}

        // Lists in the open command, or else in a fresh one: unless the open command has lost its work already and a
        // fresh one is known to lose the blit too, which is then given up where it is.
        void bind() {
            if (_relist()) return _blits.noteBlitHeld();
            if (_blits.freshCommandLosesBlit()) {
                _moved = true;
                _blits.giveUpOpenCommand();
                return;
            }
            begin();
        }
        // Runs `step`, which reserves all it needs before it writes, so that one that fails has written nothing; when
        // it fails, once more in a fresh command. False, with the command skipped, when it fails there too.
        template <class Step>
        bool run(const Step& step) {
            if (step()) return true;
            if (move() && step()) return true;
            _blits.giveUpOpenCommand();
            return false;
        }
        // For a step whose words a fresh command does not need, such as a barrier: it follows all that came before.
        // False, with the command skipped, when the blit has moved once already.
        bool orMove(bool done) {
            if (done || move()) return true;
            _blits.giveUpOpenCommand();
            return false;
        }
        // For a blit that the open command could not list: on in a fresh command, unless the open command has lost
        // its work already and a fresh one is known to lose the blit too, which is then given up where it is. False
        // when given up.
        bool moveUnlessKnownLost() {
            if (!_blits.freshCommandLosesBlit()) return move();
            _moved = true;
            _blits.giveUpOpenCommand();
            return false;
        }

    private:
        // Once for the blit.
        bool move() {
            if (_moved) return false;
            _moved = true;
            begin();
            return true;
        }
        void begin() {
            _blits.leaveOpenCommand();
            _blits.endPreviousBlitCommand(false);
            _blits.beginComputePass();
            _blits.holdsBlitWork();
            _blits.noteOpeningOfFreshCommand();
            const bool openingFilled = _blits.resourceListIsFull();
            // A buffer refused with entries left says nothing of a fresh command's room, however full the relisting
            // then leaves the list.
            const bool refusedWithRoom = _blits.bufferRefusedWithRoom();
            if (_relist()) return _blits.noteBlitHeldInCommandBegunForIt();
            _blits.skipOpenCommand();
            if (!refusedWithRoom && _blits.resourceListIsFull()) _blits.noteBlitLostInCommandBegunForIt(openingFilled);
        }

        BlitDispatchContext& _blits;
        const Relist& _relist;
        bool _moved = false;
    };

    // Marks the open command skipped: the kernel runs none of it.
    void skipOpenCommand();
    // For a blit that cannot run in the open command and goes no further: the command is skipped with the blit lost in
    // it, which its end reports, whether or not a later blit moves on from it.
    void giveUpOpenCommand();
    // For a blit with a command of its own that a refused pool buffer left incomplete: the command is marked skipped,
    // having lost nothing, so that the blit is drawn once more in a fresh one, where the pools ask again. False, with
    // the command left as it is, when a fresh command would fare no better: the list is too short for the blit, or
    // the command buffer renders nothing.
    [[nodiscard]] bool passOverIncompleteCommand();
    // The open command carries blits, so that skipping it loses work, which its end reports. A command of fences
    // alone, or of nothing, is passed over without a word.
    void holdsBlitWork() { _commandHoldsBlits = true; }
    // The blit that is running moves on to a fresh command after it claimed the open one: that command loses only the
    // dispatches written into it, and the blits given up in it.
    void leaveOpenCommand();

    // The barrier between dependent dispatches; false when the stream cannot grow.
    [[nodiscard]] bool encodeBarrier();
    // The same, or without room for it the end of the open command, which the next one follows whole.
    void barrierOrEndCommand();
    // Lists a driver compute program's code in the open command and grows the command's spill buffer for it, for
    // threadgroups of `threads`.
    const BlitComputeProgramVariant& prepareVariant(const BlitComputeProgramVariant&, uint32_t threads);
    uint32_t barrierWord() const;

    // A resource whose first `kBounceBytes` bytes the caller may use until the command buffer completes. Null when
    // no buffer can be had.
    KervoNuvraBareResource* getBlitBounceBuffer();
    // The same from any encoder's pools.
    static KervoNuvraBareResource* takeBounceBuffer(DataBufferAllocator&);

    // The fence lists, made on first use.
    FenceList& waitFences();
    FenceList& updateFences();
    bool hasUpdateFences() const { return _updateFences && _updateFences->count() != 0; }

    bool isComputePassOpen() const { return _compute != nullptr; }
    BlitUSCStateLoader& loader() { return _loader; }
    BlitDependencyTracker& dependencies() { return _dependencies; }
    ZVKComputeCommandRec* computeRecord() const { return _compute; }
    ContextCommon& context() const { return _context; }
    SpillInfoGen2& spill() { return _spill; }
    const ContextSwitcherGen3& contextSwitcher() const { return _contextSwitcher; }
    BlitCounterSamplingContextGen1& counterSampling() { return _counterSampling; }
    // Lists the sample buffer in the open command; a command that cannot list it takes no samples.
    void listCounterSampleBuffer();

    // While counter data is copied, sources are tracked differently.
    bool resolvingCounters = false;
    // Which features the encoder used, for the device's telemetry when encoding ends.
    std::array<uint64_t, 2> featureMasks{kInitialFeatureMask, 0};

protected:
    // A blit that lists itself before it makes its `FreshCommandRetry`, which then takes `ListedAlready`, starts its
    // count of what it names here.
    void beginBlitNaming() { _named.clear(); }
    // The skip word, the spill record and the command-state bits of a command that begins. Render commands use both
    // stage halves.
    void initializeCommand(ZVKStreamHardwareCommandRec&, bool bothHalves);

    // Sparse dispatches set it; the kernel then orders the command after earlier mapping updates.
    bool _updatesSparseMappings = false;

private:
    // One command that holds only a barrier (see `encodeBarrierCommandUntil`).
    void encodeBarrierCommand(bool final);
    // At a command's end: whether the encoder's samples still wait for a command.
    void settleCounterSamples(bool skipped);
    // Whether the open compute command's stream is still as it began.
    bool streamHoldsNoWord();

    struct BufferBlitPart {
        uint64_t elements;
        uint32_t unitBytes;
        const BlitComputeProgramVariant* variant;
        uint64_t spillThreads;  // what the variant's spill check counts on
    };

    struct RenderBlit;
    struct VertexStageBlit;

    // The kernel usages of a stage, and that of the sparse resources of what it writes.
    struct StageUsages {
        uint32_t read, readWrite, writtenSparse;
    };
    // Lists the resource read, if any, then the one written or the attachments of `framebuffer`, then the proxy.
    void listBlitResources(NVXResource& written, NVXResource* read, const Framebuffer*, StageUsages);
    void attachFences(bool final);
    // The one routine of both render blits.
    void encodeRenderBlit(const RenderBlit&);
    HardwareCommand<ZVKFastRenderCommandRec>& startRenderBlitCommand(const Framebuffer&, bool built);
    // Writes the blit into the command begun for it; false when the command cannot be complete.
    [[nodiscard]] bool drawRenderBlit(const RenderBlit&, const FramebufferDriverConfig&, Framebuffer&,
                                      ZVKFastRenderCommandRec&);
    [[nodiscard]] bool dispatchBufferBlitPart(const BufferBlitPart&, uint64_t destination, uint64_t source);
    // Gives the 16-byte aligned place it leaves 4 bytes behind, null when the pool cannot grow. The pool is the one
    // that the protection options substitute for it, if any.
    BufferView prepareFragmentContextPool();
    // The one routine of the vertex-stage blits: traced, in a command of its own.
    void encodeVertexStageBlit(const VertexStageBlit&);
    // Its command, which a blit in several pieces writes once for each; there is something to draw.
    void encodeVertexStageCommand(const VertexStageBlit&);
    [[nodiscard]] bool drawVertexStageBlit(const VertexStageBlit&, HardwareCommand<ZVKRenderCommandRec>&);
    [[nodiscard]] bool setupVertexStageCommand(ZVKRenderCommandRec&);
    void finishVertexStageCommand(HardwareCommand<ZVKRenderCommandRec>&, bool complete);
    // The counter sample record of a command that ends; only the encoder's first command carries the start sample.
    CounterSampleRec takeCounterSample();
    // A render-kind command stays open after its blit; it samples when it ends, as a compute command does, so that the
    // end index of an encoder continued in it reaches it.
    void sampleAtCommandEnd(CounterSampleRec&);

    ContextCommon& _context;
    const ContextSwitcherGen3 _contextSwitcher;
    ZVKComputeCommandRec* _compute = nullptr;
    SpillInfoGen2 _spill;
    std::unique_ptr<FenceList> _updateFences;
    std::unique_ptr<FenceList> _waitFences;
    BlitCounterSamplingContextGen1 _counterSampling;
    BlitDependencyTracker _dependencies;
    BlitUSCStateLoader _loader;
    uint64_t _vertexStageInstances = 0;                   // of the open render command
    uint32_t _takenStartIndex = CounterSampleRec::kNone;  // the start sample that the open command took
    CounterSampleRec* _pendingCounterSample = nullptr;    // of an open render-kind command whose blit has ended
    bool _samplesListed = false;                          // whether the open command lists the sample buffer
    bool _commandHasSamples = false;                      // whether the open command has samples to take
    bool _commandHoldsBlits = false;                      // see `holdsBlitWork`
    bool _commandLostBlit = false;                        // see `giveUpOpenCommand`
    bool _endTakesFences = false;                         // whether the compute command that ends carries fences
    // What a fresh command is known to lose. Compute blits that no fresh command holds, one after another, begin a
    // command for the first two of them only: a blit lost in the command begun for it, whose list its opening or the
    // blit filled, may have been the first to take a new pool buffer, which a fresh command for the next would hold in
    // place of the full one; two lost so in a row show that every later blit that names as many resources is lost the
    // same way (all of them, where the opening filled the list). Any blit that a command holds ends the row.
    // Counted by allocation, as the kernel lists them, and only those that a fresh command does not list as it opens:
    // many textures share one allocation, which may be one that every command lists anyway.
    std::vector<uint32_t> _named;            // the allocations that the blit under way names, each once
    std::vector<uint32_t> _listedAtOpening;  // those that the last fresh command begun for a blit listed as it opened
    bool _blitLostLast = false;
    bool _blitsShownLost = false;
    size_t _namedWhenShownLost = 0;
    void noteBlitHeld() { _blitLostLast = false; }
    void noteBlitHeldInCommandBegunForIt();
    void noteOpeningOfFreshCommand();
    size_t namedAndUnlistedAtOpening() const;
    void noteBlitLostInCommandBegunForIt(bool openingFilled);
    bool resourceListIsFull() const;
    // A pool's buffer was refused while the list had entries left.
    bool bufferRefusedWithRoom() const;
    bool freshCommandLosesBlit() const;
    uint32_t _tokenAtCommandBegin = 0;  // the dispatch count when the open command began
    const uint32_t _commandKindFlag;
    const bool _refreshWritePosition;
    const bool _sampledEncoder;
};

}  // namespace ZVK
