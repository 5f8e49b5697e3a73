// The one implementation behind every render encoder: a render pass, which becomes one or more hardware commands.
#pragma once

#include <nuvra/pipeline_state.h>
#include <nuvra/render_encoder.h>
#include <nuvra/render_state.h>
#include <nuvra/resource.h>
#include <nuvra/types.h>

#include <array>
#include <forward_list>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "command/zvka_counter_sampling.h"
#include "command/zvka_fence_list.h"
#include "device/core/zvka_mempool_template.h"
#include "device/core/zvka_pooled_allocator.h"
#include "encoders/common/zvka_context_switcher.h"
#include "encoders/common/zvka_framebuffer.h"
#include "encoders/common/zvka_program_emission.h"
#include "encoders/common/zvka_stage_bindings.h"
#include "encoders/common/zvka_state_pool_listing.h"
#include "encoders/common/zvka_waiting_bytes.h"
#include "encoders/render/zvka_clip_rect_context.h"
#include "encoders/render/zvka_fixed_function_state.h"
#include "encoders/render/zvka_render_dirty_bits.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "encoders/render/zvka_tessellation_context.h"
#include "encoders/render/zvka_tile_dispatch_context.h"
#include "hardware/zvka_render_command.h"
#include "hardware/zvka_spill.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "indirect/zvka_render_indirect_execution.h"
#include "support/zvks_failure.h"

class NVXAccelerationStructure;
class NVXBuffer;
class NVXFence;
class NVXHeap;
class NVXIntersectionFunctionTable;
class NVXResource;
class NVXSamplerState;
class NVXTexture;
class NVXVisibleFunctionTable;
class ZVKW9XFamilyIndirectCommandBuffer;
struct NVXRenderPassDescriptor;

namespace ZVK {

class ArgumentTable;
struct DepthStencilState;
class RenderContext;
struct DriverStateBlocks;
class DriverVertexProgramVariant;
struct FastClearPlan;
class FragmentProgramVariant;
class ProgramVariant;
class RenderPipeline;
enum class RenderStage : uint8_t;
class SWGeometryPipelineContext;
enum class GeometryStage : uint8_t;
struct StatePools;
class VertexProgramVariant;
struct IndirectCommandShape;
namespace IndirectCommandBuffer {
struct ExecutionRange;
}

// Why a pass is split. The bits are those that split handlers are told.
namespace SplitReason {
inline constexpr uint64_t kResourceListFull = 1;
inline constexpr uint64_t kScissorsFull = 2;
inline constexpr uint64_t kDepthBiasesFull = 4;
inline constexpr uint64_t kInsertSplit = 8;
inline constexpr uint64_t kMemoryBarrier = 16;
}  // namespace SplitReason

// The stages whose bindings the context keeps itself. Tile, object and mesh bindings go to the engines that run them.
enum class RenderBindingStage : uint8_t { Vertex, Fragment };

// The state of a merge group of passes: the encoder that keeps its command, the one appended last, and what the group
// has gathered so far.
struct SubEncoderChainingContext {
    explicit SubEncoderChainingContext(RenderContext& head) : head(&head) {}

    RenderContext* head;
    RenderContext* previous = nullptr;
    uint32_t scissorCount = 0, depthBiasCount = 0;
    SpillInfoGen2 vertexSpill, fragmentSpill;
    // The head placed the layer mask in its own pool, for the group that ends the pass.
    bool headPlacedLayerMask = false;
    // A follower that wrote no depth-bias record names its first one, and none has been written after it: the record
    // past the copies, which the head claims as that follower joins.
    bool namesPastCopies = false;
    // Sorted: the visibility entries that the pass's earlier parts clear, in this group and the groups before it.
    std::vector<uint16_t>* passClearedVisibility = nullptr;
};

// One encoder of a chain that may be merged, with the storage of the command buffer that holds its command. A null
// encoder ends the chain before it.
struct ChainPart {
    RenderContext* render;
    KervoNuvraCommandBufferStorage* storage;
};
struct ChainGroupEnd {
    size_t last;      // in the parts
    bool isComplete;  // the pass ends with it, rather than a limit before the next
};
// Appends the parts, the first being the head, to the head's chain until the pass ends or a part cannot join: its
// resources, and its residency sets when a list is given, go to the head's command. Empty when the pass goes on past
// the last part.
std::optional<ChainGroupEnd> chainGroup(std::span<const ChainPart>, SubEncoderChainingContext&,
                                        KervoNuvraResidencySetList* residencySets);

// Where an encoder's pass lies in a group of encoders that make one pass together: the sub-encoders of a parallel
// encoder, or fourth-generation encoders that suspend and resume.
struct RenderGroupPlace {
    bool grouped = false, isFirst = false, isLast = false;
};

// The depth and stencil store setters of a pass, for its render encoders and its parallel encoder alike.
void storeDepthAction(Framebuffer&, ZVKATelemetryUsage&, NVXStoreAction);
void storeStencilAction(Framebuffer&, ZVKATelemetryUsage&, NVXStoreAction);

// Says that a render command lost the work it holds, unless the command buffer renders nothing: such a command buffer
// loses nothing that it wants. Every report of lost render work comes through here.
void reportLostRenderWork(const FailureSite&, const KervoCommandBufferBase&, const char* what);

// Gives a value for as long as it lives, and restores the one before after.
template <class Value>
class SetWhileAlive {
public:
    SetWhileAlive(Value& value, Value during) : _value(value), _was(std::exchange(value, during)) {}
    ~SetWhileAlive() { _value = _was; }
    SetWhileAlive(const SetWhileAlive&) = delete;
    SetWhileAlive& operator=(const SetWhileAlive&) = delete;

private:
    Value& _value;
    Value _was;
};

// How a render pass splits for the room of work that its open command refused. `dirtyWord` is the word that the split
// re-dirties, the context's own when null. `pastLostOpening`: a split whose command was lost as it opened, for buffers
// that a command begun now does not list, is made once more at once, before the work is written again.
struct RoomSplit {
    uint64_t* dirtyWord = nullptr;
    uint64_t reasons = 0;
    bool bindNull = true;
    bool pastLostOpening = false;
};
// For room for what follows: what a draw or a setter writes, or a pass end's work.
inline constexpr RoomSplit kSplitForWhatFollows{.pastLostOpening = true};

// Part of an encoder's block, with the core that it borrows; used by one thread at a time. Between the encoder's
// creation and its final end a hardware command is always open, except while a split moves to the next one.
class RenderContext {
public:
    using SplitHandler = std::function<void(uint64_t reasons)>;
    // The views that an amplified draw may map.
    static constexpr uint32_t kMaxAmplifiedViews = 8;

    struct Config {
        RenderGroupPlace group;
        bool capturesProgramAddresses = false;
        // The fourth generation binds argument tables in place of the application's own slots.
        CommandEncoding encoding = CommandEncoding::Classic;
        // A framebuffer shared with contexts on other threads is read and changed only under this lock.
        std::recursive_mutex* framebufferLock = nullptr;
        // The encoder's own pool table, which its allocator reads as each command begins; emulated geometry widens it.
        DataBufferConfigs* dataBufferConfigs = nullptr;
    };

    // Begins the first command. The framebuffer and the descriptor are borrowed for the context's life.
    RenderContext(ContextCommon&, Framebuffer&, const NVXRenderPassDescriptor&, const Config&);
    RenderContext(const RenderContext&) = delete;
    ~RenderContext();

    // Commands
    void beginRenderPass();
    // `partial`: more commands of the pass follow. `emitEnd`: close the stream here.
    void endRenderPassCommon(bool partial, bool emitEnd, bool geometryFlag, bool allowFastClear);
    // Ends the open command as a middle part of the pass, and begins the next with everything bound listed again.
    void restartRenderPass(uint64_t& dirtyWord, uint64_t reasons, bool bindNull);
    // What work written again in the command that a split opened for it found: room, no room for buffers that a
    // command begun past them may still give it, or a loss that no further split mends.
    enum class Retried : uint8_t { Held, Refused, Lost };
    // The one retry of work that the open command had no room for: the pass splits, the work is written again by
    // `retry`, and where that is refused only for buffers that a command begun now does not list, the pass splits
    // once more and the work is written a last time. Whether a command holds the work; what is lost is the caller's.
    template <class Retry>
    bool retryInFreshCommand(Retry&& retry, const RoomSplit& how = {}) {
        uint64_t& dirtyWord = how.dirtyWord ? *how.dirtyWord : dirty.word;
        restartRenderPass(dirtyWord, how.reasons, how.bindNull);
        const bool movedPast =
            how.pastLostOpening && isCommandFailed() && restartPastLeftBuffers(dirtyWord, how.reasons, how.bindNull);
        return writeAgainAfterSplit(retry, how, movedPast);
    }
    // The rest of that retry, once the pass has split for the work: `movedPast`, the split went past left-behind
    // buffers already. A command begun past them begins behind the refused command's own data, which may have filled
    // most of the block that it moved to: where the work outgrows that block too, the one begun after it starts where
    // the work's data went on, and holds what a command begun alone would. That is the work's last try, taken only
    // where the one begun past was refused no more than the blocks that the next would not list.
    template <class Retry>
    bool writeAgainAfterSplit(Retry&& retry, const RoomSplit& how = {}, bool movedPast = false) {
        constexpr int kMostSplitsPast = 2;
        uint64_t& dirtyWord = how.dirtyWord ? *how.dirtyWord : dirty.word;
        for (int splitsPast = movedPast ? 1 : 0;; ++splitsPast) {
            const Retried retried = retry();
            if (retried != Retried::Refused) return retried == Retried::Held;
            if (splitsPast == kMostSplitsPast || (splitsPast > 0 && !oneBegunPastMayHoldWhatItRefused()) ||
                !restartPastLeftBuffers(dirtyWord, how.reasons, how.bindNull))
                return false;
        }
    }
    // After a split for work that the open command had no room for: where the split's command was lost as it opened
    // with nothing of the bound state listed, it was lost for buffers that it lists beside what is bound, and one begun
    // past those left behind may hold the work. One lost for the bound state itself is not followed: the next would
    // list that state again and be lost too, and the work after it would begin behind that one's data. Whether that
    // one was begun.
    bool movedPastLeftBuffersWhereLostHoldingNothing(uint64_t reasons) {
        return isCommandFailed() && boundResources(ListedBy::TheWholeCommand) == 0 &&
               restartPastLeftBuffers(dirty.word, reasons, true);
    }
    // Work that the open command refused. Where fresh commands are judged lost, one begun past the lost commands' data
    // may hold it, and it is written there once; else, where `mayRestart()` says so, it is retried as above. That is
    // asked after the command begun past the lost commands' data, when one was begun and lost too.
    template <class Retry, class MayRestart>
    bool retryRefusedWork(Retry&& retry, MayRestart&& mayRestart) {
        if (beganPastLeftBuffersWhereFreshCommandsAreLost()) return retry() == Retried::Held;
        return mayRestart() && retryInFreshCommand(retry);
    }
    // Goes on in a fresh command, for what follows.
    void restartForRoom() {
        retryInFreshCommand([] { return Retried::Held; }, kSplitForWhatFollows);
    }
    // The same for the loads, stores and resolves of a lost command.
    void restartForLostEnd() {
        const auto forTheEnd = askingForTheEnd();
        restartForRoom();
    }
    // While it lives, a fresh command is asked for a pass's end, for a lost command's loads, stores and resolves or for
    // what the end places: fresh commands judged lost to tile dispatches, which list what the tile stage's slots hold,
    // are not lost to it.
    [[nodiscard]] SetWhileAlive<bool> askingForTheEnd() { return {_splittingForTheEnd, true}; }
    // A copy in room that `allocate` gives, in the next command of the pass when the open one has none. Empty, with
    // the command failed, when even that has no room, and empty while the open command is failed. A pool refused for a
    // full resource list splits even a pass that may not split otherwise (the next draw's room check would); bytes
    // longer than any of the pool's buffers split only a pass that may split, whose earlier draws then keep their
    // command.
    template <class Allocate>
    DataBuffer copyBytes(const void* bytes, uint64_t length, Allocate&& allocate) {
        // A failed command never runs: the bytes wait for the draw that replaces it, which places them in the command
        // that it runs in. A command begun for them now could begin in a data block that the lost work left nearly
        // full and place them there, so that a split before the draw would list that block beside its own. Where no
        // split may be made they wait so too (the bound state that judges a fresh command may be that of work before
        // the draw that reads them), and the command is failed again.
        if (isFailedCommandReplaceable() && mayRestartForRoom()) return {};
        const auto allocateWhereItRuns = [&] { return isCommandFailed() ? DataBuffer{} : allocate(); };
        const DataBuffer copy = DataBuffer::copy(bytes, length, allocateWhereItRuns, [this] {
            if (!mayRestartForRoom()) return false;
            restartForRoom();
            return true;
        });
        if (!copy) failCommand();
        return copy;
    }
    // For emulated geometry that could not begin in the open command: the next command begins it again, and is lost
    // when that fails too.
    void restartForGeometryBegin(uint64_t reasons);
    void emitEndCommandStream();
    // After the final end: what is owed to the device, then the context lets go of the command buffer.
    void commitCommon();
    // At the encoder's end: fences that a skipped last command could not carry get a command of their own.
    void encodeFencesOfSkippedEnd();
    // Depth that the pass wrote into the bounce buffer reaches the texture by a command of its own at the commit.
    bool copiesDepthBack() const {
        return depthReadWrite.buffer && depthReadWrite.mode == Framebuffer::DepthReadWriteWAState::Mode::Redirected;
    }
    // The command that the commit follows leaves the fragment side's updates to the command that completes the pass's
    // work after it: the resolve, or the copy back that makes the depth written visible. A command buffer that renders
    // nothing passes over those, but not the pass's own commands.
    bool leavesFragmentUpdatesToTrailingCommand() const {
        if (common.commandBuffer.skipRender() || _restarting) return false;
        return (stores() && _framebuffer.needsResolveCommand()) || copiesDepthBack();
    }

    void insertSplit() { restartRenderPass(dirty.word, SplitReason::kInsertSplit, true); }
    // Newest first; each is told of every later split. A handler may add another while it is called: the walk of the
    // list goes on past it, and the new one hears of the next split.
    void addSplitHandler(SplitHandler handler) { _splitHandlers.push_front(std::move(handler)); }

    // This command carries out the load actions, or the store actions. A command that a split ends never stores, even
    // in the encoder that ends the pass: the rest of the pass follows it.
    bool loads() const { return !_restartedAfterSplit && (!_group.grouped || _group.isFirst); }
    bool stores() const { return !_inSplitEnd && (_final || !_group.grouped || _group.isLast); }
    // Set by merging and by a parallel encoder's end.
    void markFinal() { _final = true; }
    // An offset whose clear no draw has placed is still to be cleared: a command of its own holds it where one can
    // begin. A split's end leaves it to the next draw.
    void placePendingVisibilityClearEntries();
    // The parts of a pass are encoded apart, and each clears the offsets that it counts into; merged, a later part's
    // clears run after the earlier parts' draws. Takes the offsets in `passCleared` (sorted) out of every clear of this
    // part, then adds to it those that this part's commands that run clear.
    void clearOnlyWhatEarlierPartsDidNot(std::vector<uint16_t>& passCleared);
    // After the group that this part heads has ended: a skipped command cleared nothing of what the group gave it.
    void keepWhatTheGroupCleared(std::vector<uint16_t>& passCleared, const std::vector<uint16_t>& beforeGroup) const;
    // Once nothing more is drawn into the open command: its visibility clear and rate-map patch draw are closed, or
    // jumped over when they were given nothing. Doing it again changes nothing.
    void settleDriverDraws();
    bool isGrouped() const { return _group.grouped; }
    // An end of the command that leaves the pass open: it goes on in the next encoder of the group, or, while a split
    // ends the command, in the split's new one.
    bool continuesChain() const { return !_final && (_inSplitEnd || (_group.grouped && !_group.isLast)); }
    // The encoder goes on with a pass that an earlier encoder suspended.
    bool resumesPass() const { return _group.grouped && !_group.isFirst; }
    uint32_t passCount() const { return _passCount; }

    // Bindings. Null objects empty their slots. `call` is the application's setter, which names a refused index.
    void setBuffer(RenderBindingStage, uint64_t slot, NVXBuffer*, uint64_t offset, uint64_t stride = 0,
                   std::string_view call = __builtin_FUNCTION());
    void setBuffers(RenderBindingStage, uint64_t first, std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                    std::span<const uint64_t> strides = {}, std::string_view call = __builtin_FUNCTION());
    void setBufferOffset(RenderBindingStage, uint64_t slot, uint64_t offset, uint64_t stride = 0,
                         std::string_view call = __builtin_FUNCTION());
    // Binds a copy in the command's data.
    void setBytes(RenderBindingStage, uint64_t slot, const void* bytes, uint64_t length, uint64_t stride = 0,
                  std::string_view call = __builtin_FUNCTION());
    void setVisibleFunctionTable(RenderBindingStage, uint64_t slot, NVXVisibleFunctionTable*,
                                 std::string_view call = __builtin_FUNCTION());
    // Under ray-tracing emulation only; elsewhere they do nothing.
    void setAccelerationStructure(RenderBindingStage, uint64_t slot, NVXAccelerationStructure*,
                                  std::string_view call = __builtin_FUNCTION());
    void setIntersectionFunctionTable(RenderBindingStage, uint64_t slot, NVXIntersectionFunctionTable*,
                                      std::string_view call = __builtin_FUNCTION());
    void setTextures(RenderBindingStage, uint64_t first, std::span<NVXTexture* const>,
                     std::string_view call = __builtin_FUNCTION());
    void setSamplers(RenderBindingStage, uint64_t first, std::span<NVXSamplerState* const>,
                     std::string_view call = __builtin_FUNCTION());
    void setSamplers(RenderBindingStage, uint64_t first, std::span<NVXSamplerState* const>,
                     std::span<const float> lodMinClamps, std::span<const float> lodMaxClamps,
                     std::string_view call = __builtin_FUNCTION());
    void setFragmentTextureAndSampler(NVXTexture*, uint64_t textureSlot, NVXSamplerState*, uint64_t samplerSlot,
                                      std::string_view call = __builtin_FUNCTION());
    // The tile stage's, which its dispatches bind; they mark nothing of the draws'.
    void setTileBytes(uint64_t slot, const void* bytes, uint64_t length, std::string_view call = __builtin_FUNCTION());
    void setTileBufferOffset(uint64_t slot, uint64_t offset, std::string_view call = __builtin_FUNCTION());
    // Bytes of the tile stage that still wait for a command give way to whatever a tile setter binds in their place.
    void forgetPendingTileBytes(uint64_t first, uint64_t count = 1) {
        _pendingBytes.forget(BytesStage::Tile, first, count);
    }
    // The emulated object and mesh stages' bytes that find no room wait with the other stages' for the next draw, and
    // give way in the same way to what is bound in their place; an offset set while they wait moves into them.
    void keepPendingGeometryBytes(GeometryStage, uint64_t slot, const void* bytes, uint64_t length);
    void forgetPendingGeometryBytes(GeometryStage, uint64_t first, uint64_t count = 1);
    bool holdPendingGeometryBytesOffset(GeometryStage, uint64_t slot, uint64_t offset);
    void holdPendingGeometryBytesToolsAddress(GeometryStage, uint64_t slot, uint64_t address);
    // Fourth generation. The table is borrowed and may be null; binding another one gathers all of it again, as does an
    // edit of the bound one.
    void setArgumentTable(RenderBindingStage, const ArgumentTable*);
    // The vertex and fragment stages' copies reach their programs at the next draw that reads them. An index past a
    // stage's slots is reported under `call`, the application's, for each stage named.
    void setToolsDispatchBuffer(uint64_t address, uint32_t index, NVXRenderStages,
                                std::string_view call = __builtin_FUNCTION());
    // Null for the identity.
    void setColorAttachmentMap(const ColorAttachmentMap*);

    // Fixed-function state
    void setViewports(std::span<const NVXViewport>);
    void setScissors(std::span<const NVXScissorRect>);
    void setFrontFacingWinding(NVXWinding);
    void setCullMode(NVXCullMode);
    void setDepthClipMode(NVXDepthClipMode);
    void setDepthBias(float bias, float slopeScale, float clamp);
    void setTriangleFillMode(NVXTriangleFillMode);
    void setLineWidth(float);
    void setPointSize(float);
    void setBlendColor(float red, float green, float blue, float alpha);
    void setAlphaTestReferenceValue(float);
    void setViewportTransformEnabled(bool);
    // 0 first, 1 last, and any other value the hardware's own choice.
    void setProvokingVertexMode(uint64_t);
    void setPrimitiveRestart(bool enabled, uint32_t index);
    void setDepthStencilState(const DepthStencilState&);
    // Each is clamped to 255.
    void setStencilReferences(uint32_t front, uint32_t back);
    void setVisibilityResultMode(NVXVisibilityResultMode, uint64_t offset);
    // Mode 1: the value is a mask of views; else a count of them.
    void setVertexAmplificationMode(uint64_t mode, uint64_t value);
    // Null mappings take the default table. Pipelines call it too, to settle the default count.
    void setVertexAmplificationCount(uint32_t count, const NVXVertexAmplificationViewMapping* mappings);

    // Stores and resolves that the pass left open.
    void setColorStoreAction(NVXStoreAction, unsigned index);
    void setDepthStoreAction(NVXStoreAction);
    void setStencilStoreAction(NVXStoreAction);
    // Without a flip, the target is flipped as its attachment is.
    void setColorResolveTexture(unsigned index, const AttachmentImage&, std::optional<bool> flipVertically);
    void setDepthStencilResolveTexture(DepthStencilPlane, const AttachmentImage&);
    // The pass clears the plane itself, so it need not be loaded. A later sub-encoder of a parallel pass keeps its hint
    // until the pass ends: the draws before it include those of the sub-encoders before it, which encode meanwhile.
    void setCleared(DepthStencilPlane);
    // By the parallel pass as it ends, in the sub-encoders' order: `readBefore` holds the loads that the draws of the
    // sub-encoders before this one made.
    void settleDeferredClearedHints(uint16_t readBefore);
    // The loads that this context's draws made. Those of a command that a split ended are forgotten, so after a split
    // every plane counts as read.
    uint16_t depthStencilReads() const;

    // Ordering and residency
    void memoryBarrier(NVXRenderStages after, NVXRenderStages before);
    void barrierAfterQueueStages(uint64_t after, uint64_t before);
    // Fourth generation. The queue barrier takes the API's stage masks as given; the encoder-stage barrier its render
    // stages.
    void barrierAfterQueueStages(uint64_t after, uint64_t before, uint64_t options);
    void barrierAfterEncoderStages(NVXRenderStages after, NVXRenderStages before, uint64_t options);
    // The timestamp is taken before the pass's work until a draw has been encoded.
    void writeTimestamp(NVXRenderStages, const ZVKTimestampEntry&);
    // Both sides' lists of updates or of waits.
    void addFence(NVXFence&, NVXRenderStages, bool isUpdate);
    // Null resources and heaps are skipped. Without stages, both sides may use them.
    void useResources(std::span<NVXResource* const>, NVXResourceUsage, std::optional<NVXRenderStages>);
    void useHeaps(std::span<NVXHeap* const>, std::optional<NVXRenderStages>);
    static uint32_t resourceUsageWord(NVXResourceUsage, NVXRenderStages);

    // Pipelines
    // `copied` is the application's pipeline where `pipeline` is a copy of it that a sampled draw runs.
    void setRenderPipelineStateCommon(const RenderPipeline& pipeline, const RenderPipeline* copied = nullptr);
    const RenderPipeline* pipeline() const { return _pipeline; }

    // Draws. The primitive types after the API's five are the driver's.
    void drawPrimitives(NVXPrimitiveType, uint32_t vertexStart, uint32_t vertexCount, uint32_t instanceCount,
                        uint32_t baseInstance);
    struct IndexBuffer {
        NVXIndexType type;
        NVXBuffer* buffer;    // null in the fourth generation
        uint64_t address;     // with the offset
        uint64_t limitBytes;  // readable from the address on
    };
    void drawIndexedPrimitives(NVXPrimitiveType, uint32_t indexCount, const IndexBuffer&, uint32_t instanceCount,
                               int32_t baseVertex, uint32_t baseInstance);
    // The buffer is null in the fourth generation.
    void drawPrimitivesIndirect(NVXPrimitiveType, NVXBuffer*, uint64_t argumentAddress);
    void drawIndexedPrimitivesIndirect(NVXPrimitiveType, const IndexBuffer&, NVXBuffer*, uint64_t argumentAddress);

    // Merging. Appends this encoder's pass to the group's, whose head's command takes it over.
    void appendSubEncoderToChain(SubEncoderChainingContext&);
    // For the part that ends a merged pass: its software end of tile, once in its command. A follower writes it before
    // it joins, so that its records and resources are counted with the rest of it.
    void storeEndOfTileForChain(RenderContext* mergedInto);
    // The same before the part joins, while its command is still its own: false when it found no room, and the part
    // then stays out of the group, whose command it has not entered.
    bool storeEndOfTileBeforeJoining();
    // At the group's end, on its head: takes each follower's per-draw records and lists, closes the stream in the one
    // appended last, and ends the command. A group cut short by a limit ends as a split does.
    void finishChain(SubEncoderChainingContext&, std::span<RenderContext* const> followers, bool isComplete);
    // Whether this follower's records fit the group's command, the depth-bias record past the copies that it names
    // without writing one included.
    bool canJoinChain(const SubEncoderChainingContext&);
    // On the head: room in its pools for a joining follower's scissor and depth-bias records after the chain's. False
    // when a pool cannot grow, and the follower then begins a group of its own.
    bool reserveRoomToJoin(const SubEncoderChainingContext&, RenderContext& follower);
    // On the head, before the part that ends the pass joins: the resolve targets that the merged command's end lists,
    // so that the join leaves them their entries. False when the list refused one; the head's own end, split or not,
    // lists them too, so nothing is taken that it would not take.
    bool tryListResolveTargets();
    // On the head of the next group of a pass: the start samples that the earlier group's commands, all skipped, left.
    // The first of this context's commands that ran takes them, ended or not, for the command buffer is not yet
    // submitted; one that ended without listing the sample buffer cannot, and they are reported lost. Its timestamps
    // go on too, and whether any command of the pass has run so far.
    void takeStartsLeftBy(const RenderContext& earlier);
    // Whether the samples of the pass hold work of its own: a command of this context, or of an earlier group, ran.
    bool anyCommandOfThePassRan() const { return _firstRunSamples || _earlierGroupRan; }
    // A group whose pass no later part goes on with: the timestamps that its last command, skipped, left are lost.
    void reportTimestampsLeftToNone() const;

    // Runs commands of an indirect command buffer with the encoder's state: those of a range, or those of the range
    // record that the GPU reads at an address (of `rangeBuffer`, which the classic form lists). A buffer that cannot
    // run here is reported and encodes nothing.
    void executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer&, NVXRange);
    void executeCommandsInBuffer(ZVKW9XFamilyIndirectCommandBuffer&, NVXBuffer* rangeBuffer, uint64_t rangeRecord);
    void executeCommandsInBufferCommon(ZVKW9XFamilyIndirectCommandBuffer&, const IndirectCommandBuffer::ExecutionRange&,
                                       NVXBuffer* rangeBuffer = nullptr);
    // Whether an execution can run any command, as far as the buffer and the range tell; one that cannot encodes
    // nothing, so a profiler's encoder binds no copy of the pipeline for it.
    static bool mayRunCommands(const ZVKW9XFamilyIndirectCommandBuffer&);
    static bool mayRunCommands(const ZVKW9XFamilyIndirectCommandBuffer&, NVXRange);

    // Emits what is dirty, splitting the pass first when it has no more room. False when the command failed.
    bool encodeAndEmitRenderState(bool forced = false);

    // Patches, drawn by the tessellator with the bound post-tessellation function.
    void setTessellationFactorBuffer(NVXBuffer*, uint64_t offset, uint32_t instanceStride);
    void setTessellationFactorScale(float);
    // `call` is the application's, which names the draw's misuse.
    void drawPatches(uint32_t controlPoints, const HWTessellationContext::Patches&, uint32_t patchStart,
                     uint32_t patchCount, uint32_t instanceCount, uint32_t baseInstance, std::string_view call);
    void drawPatches(uint32_t controlPoints, const HWTessellationContext::Patches&, NVXBuffer& indirect,
                     uint64_t indirectOffset, std::string_view call);
    // Whether the vertex function reads its first vertex and instance.
    bool readsDrawValues() const;
    // Points the function at a draw's first vertex and instance, written into the command's data or read from indirect
    // arguments. False when the command's data had no room for them.
    bool writeDrawData(uint32_t baseVertex, uint32_t baseInstance);
    bool pointDrawDataAtIndirect(NVXBuffer*, uint64_t argumentAddress, bool indexed);
    // For a draw's values that found no room before its state was emitted, and were `written` in the command that the
    // emission's split began: their slots are emitted again. False when the command failed.
    bool emitLateDrawData(bool written);

    // Tile dispatches. Without an index they run for every layer.
    uint32_t framebufferWidth() const { return _framebuffer.width(); }
    uint32_t framebufferHeight() const { return _framebuffer.height(); }
    uint32_t tileWidth() const { return _framebuffer.tileWidth(); }
    uint32_t tileHeight() const { return _framebuffer.tileHeight(); }
    // False when the dispatch was not encoded: its command could not hold it, even after a split.
    bool dispatchThreadsImpl(NVXSize threadsPerTile, std::span<const NVXRegion>, std::optional<uint32_t> index);
    // Over a region in screen pixels, which a rate map warps.
    bool dispatchWarpedThreads(NVXSize threadsPerTile, const NVXRegion&, std::optional<uint32_t> index);
    // A draw or tile dispatch that encodes nothing has no batch range, even where driver draws have moved the sequence
    // on since the last call's range.
    void dropDraw() { common.tokenWindowStart = common.tokenWindowEnd; }
    // False, with nothing changed, for an index beyond the tables.
    bool setThreadgroupMemoryLength(uint64_t length, uint64_t offset, uint64_t index);

    // The driver's own draws. The patch draw's records lie from `records` on; it gives where its draw words lie, whose
    // vertex count the caller keeps equal to them. Null when the command failed.
    uint8_t* emitVRRPatchDraw(const RenderPipeline& program, uint64_t records);
    // Splits the pass when it has no room, unless the pass is merged into another's command, which then fails. False
    // when it found no room.
    bool emitSWEndOfTileIfNeeded(RenderContext* mergedInto = nullptr);
    // One try in the open command, which fails nothing: false when it found no room, the words written jumped over.
    bool tryEmitSWEndOfTile();
    // A fast render command after the pass: its resolves, or else the copy of depth into the bounce buffer. With
    // `waitForFences` it carries the updates of the pass's fragment side.
    void encodeDepthCopy(bool resolve, bool waitForFences, NVXBuffer* depthBounce = nullptr);
    // One try of it. With `mayPassOver`, a command that a refused buffer left incomplete is passed over, having lost
    // nothing, and the answer is false: it is to be written once more in a fresh command, where the pools ask again.
    bool writeDepthCopyCommand(bool resolve, bool waitForFences, NVXBuffer* depthBounce, bool mayPassOver);
    // The fences that a command that was to carry the pass's last ones leaves when it is skipped go to the next command
    // after it that carries fences, and at the last to a fence command of their own.
    bool isEndingCommandSkipped() const;
    // A command that is skipped as it ends runs none of its work, and the GPU must not write samples into memory that
    // the command does not list (a sample location set while the list was full): either way it takes none of its
    // samples, which wait for the next command. A stage's record is none unless the command takes them. `pairs` are
    // those of `ContextCommon::listSampleBuffer` that the command takes: a resolve or copy back takes only the fragment
    // pair, and leaves the vertex pair waiting.
    bool takesCounterSamples(uint8_t pairs);
    CounterSampleRec counterSampleOf(bool takes, uint32_t& startIndex, uint32_t endIndex) const;
    void collectLeftoverFences(FenceList& waits, FenceList& updates) const;
    void collectLeftoverWaits(FenceList& waits) const;
    bool leavesFenceUpdates() const { return !vertexUpdates.empty() || !fragmentUpdates.empty(); }
    void clearLeftoverFences();

    // The emulated object and mesh stages, created on first need inside an open pass; null before that, and for the
    // rest of the encoder once their block was refused: the encoder's object and mesh work is then left out.
    SWGeometryPipelineContext* geometry();
    SWGeometryPipelineContext* existingGeometry() const { return _geometry.get(); }
    bool hasQueueBarrierBeforeGeometry() const { return _queueBarrierBeforeGeometry; }
    CommandEncoding encoding() const { return _encoding; }
    // For the emulated stages' draws: the pass has draws even when nothing is drawn.
    void markPassHasDraws() { _drawsEmitted = true; }
    const VertexProgramVariant* vertexVariant() const { return _vertex; }
    const FragmentProgramVariant* fragmentVariant() const { return _fragment; }
    bool isCommandSkipped() const { return !_command || isCommandFailed(); }
    // Before any work goes into the command: what a setter could not place goes first, into a fresh command in place of
    // one that the setter failed. False when it still finds no room, and the command is lost with the work: it refused
    // that work, so it says so as it ends.
    bool placeAnyPendingBlocks();
    void skipCurrentCommand() { failCommand(); }
    // A lost command runs none of the work given to it: the work about to be written goes into a fresh command in its
    // place, where the pass may begin one. `AsItBegan` when the lost command held nothing yet, so that the fresh one is
    // where the work is first tried; `AfterEarlierWork` when earlier work lost it, so that the fresh one is the work's
    // retry. `Lost` when the command stays lost, or the fresh one is lost as it opens.
    enum class LostCommand : uint8_t { Lost, AsItBegan, AfterEarlierWork };
    LostCommand replaceLostCommand();
    // The failed command refused work while another pipeline was bound: it stands for no try of work drawn now.
    bool lostToAnotherPipelinesWork() const {
        return isCommandFailed() && _opened.refusedWork && _opened.refusedWithPipeline != _pipeline;
    }
    // While it lives, the work encoded is a mesh draw's, which lists what the emulated stages' slots hold, and the
    // buffer that it is drawn from, if any: a fresh command that refused it may hold other work.
    [[nodiscard]] SetWhileAlive<FreshCommandLoss::OwnListing> encodingMeshWork(const KervoNuvraResource* arguments) {
        return {_workListing, {.meshStages = true, .argumentsOfItsOwn = arguments && takesEntryOfItsOwn(*arguments)}};
    }
    // Emits the state of a mesh draw's output, then draws what its sub-stream holds. `Split` when the pass was split
    // for the state's room, `Failed` when the command is lost.
    enum class EmulatedDraw : uint8_t { Drawn, Split, Failed };
    EmulatedDraw emitEmulatedMeshState(NVXPrimitiveType);
    void drawEmulatedMesh(uint64_t subStream);

    bool isMemorylessRender() const { return _framebuffer.isMemorylessRender(); }
    // The pass was turned into fast clears; these are the programs that they ran, the first for every attachment.
    bool isFastClearConverted() const { return _fastClearConverted; }
    std::vector<const DriverVertexProgramVariant*> fastClearPrograms() const;
    Framebuffer& framebuffer() const { return _framebuffer; }
    ZVKRenderCommandRec* renderRecord() const { return _record; }
    uint32_t primitiveCount() const { return _primitiveCount; }
    bool isPrimitiveCountValid() const { return _isPrimitiveCountValid; }

    ContextCommon& common;
    VertexDriverArgumentTable vertexDriver;
    FragmentDriverArgumentTable fragmentDriver;
    StageBindings vertexBindings, fragmentBindings;
    RenderDirtyBits dirty;
    FixedFunctionState fixedFunction;
    ClipRectContextGen3 clipRects;
    RenderUSCStateLoader stateLoader;
    ContextSwitcherGen3 contextSwitcher;
    RenderTileDispatchContext tileDispatch;

    FenceList vertexUpdates, fragmentUpdates, vertexWaits, fragmentWaits;
    RenderCounterSamplingContextGen1 counterSampling;
    TimestampList vertexStartTimestamps, vertexEndTimestamps, fragmentStartTimestamps, fragmentEndTimestamps;
    ZVKATelemetryUsage telemetryUsage;

    uint16_t depthStencilAccess = 0;         // accumulated over the command
    uint32_t currentDepthStencilAccess = 0;  // of the bound depth-stencil state, with its information word above
    uint32_t skippedDriverDraws = 0;         // jumped over: the encoder's user draw-token offset
    uint32_t vertexBarrierCount = 0;
    uint32_t primitiveRestartIndex = 0xFFFFFFFF;
    bool isPrimitiveRestartEnabled = true;
    bool needsStallWorkaround = false, isStallWorkaroundArmed = false;
    bool visibilityResultsUsed = false;
    bool accumulatedFragmentFlag = false;
    bool fragmentWritesResources = false;  // some fragment program bound in the encoder writes a buffer or texture
    bool workEncoded = false;              // decides which timestamps come before the pass's work
    // A pass that samples the depth it writes: the buffer that depth goes through, kept for the encoder's life.
    Framebuffer::DepthReadWriteWAState depthReadWrite;

private:
    // A resolve target is listed before the framebuffer takes it, so that a command whose list refuses it never
    // resolves into it: the pass is split first, or the command fails. `quietFailure` is the unflipped colour form's.
    // `takeInPlace`, given where the target replaces one that the framebuffer holds, lets it take the new one early.
    void listResolveTarget(const AttachmentImage&, bool quietFailure, const std::function<void()>& takeInPlace);
    // By every command as it ends, for its end of tile names them: a sub-encoder of a parallel pass may give a resolve
    // target after another one's command began.
    void listResolveTargets();
    // By the last command: a resolve given during the pass may need a layer mask that the commands' begins had none of.
    // Where it finds no room, a pass that may split goes on in a fresh command, which places it as it begins.
    void placeLateFramebufferBlocks(bool maySplitHere);
    // False when the pool or the list refused them.
    bool placeAndListFramebufferBlocks();
    // False when the list refused them.
    bool listVisibilityResources();
    struct DrawCost {
        uint64_t vertexArguments = 0, fragmentArguments = 0;
        uint64_t vertexStateLoad = 0, fragmentStateLoad = 0;
    };

    // Commands
    // False when the command is lost before it can be set up.
    bool openHardwareCommand();
    void setUpHardwareCommand();
    void attachDepthBounceBufferIfNeeded();
    [[gnu::cold]] void attachDepthBounceBuffer();
    bool samplesDepthAttachment() const;
    // False when it split the pass: the command that the split began is set up in full, and this one is ended.
    bool beginGeometryPass();
    // `relisted`: a split opened it, listing what is bound again.
    void noteOpened(bool relisted);
    // A command lost as it opened, which took no work and wrote no shader data since, leaves its place in the shader
    // data to the next command: nothing reads what its opening wrote, which the next opening writes again.
    void forgetOpenCommandData();
    void noteRefusedAsFreshCommandsWould();
    bool placeStallWorkaround();
    PPPEncoderGen5::RasterToken stallRasterToken() const;
    void fillCommandHeader();
    void reserveDefaultScissor();
    void writePassBlock();
    void addDriverResources();
    void listResidentDriverResources();
    // Work that a failed command refuses once it is open is lost with it.
    void failCommand() {
        common.skipCommand();
        if (_isOpening) return;
        _opened.refusedWork = true;
        _opened.refusedWithPipeline = _pipeline;
        const bool listRefused = common.isResourceListFull();
        noteListRefusalOfFirstWork();
        // A list that the command's opening filled refuses what is bound in a fresh command as well, which lists it
        // again as it opens.
        _opened.refusedWhatAFreshCommandMayHold |=
            !(_opened.lostAsItOpened && (_opened.listFilledAsItOpened || listRefused));
    }
    // The list refused work as a fresh command opened the same way would: the command was opened by a split with what
    // is bound, and this is its first work. A pool buffer refused while entries are left says nothing of that room, nor
    // does a list that also holds a buffer that a pool grew past unused: a fresh command begins in the fresh one alone.
    void noteListRefusalOfFirstWork() {
        if (common.isResourceListFull() && !common.bufferRefusedWithRoom() &&
            !common.allocator.movedPastAListedBuffer() && _opened.relistedAsItOpened && !_opened.lostAsItOpened &&
            !_opened.tookWork)
            noteRefusedAsFreshCommandsWould();
    }
    // The last split's command listed the ended command's data block apart from the block that it began in, where a
    // command begun now begins in that one and lists it alone.
    bool listsEndedDataBlockAFreshCommandDoesNot() const {
        return _listedEndedDataBlockApart && common.allocator.nextCommandBeginsInCurrentBuffer(Pool::ShaderData);
    }
    // The open command outgrew a data block that it began behind earlier data, and its list refused no more resources
    // than it lists for such blocks and for the ended command's block apart: one begun where the pools now stand lists
    // none of them, and may hold the refused work. One refused more is refused the same work, and is lost with it.
    bool oneBegunPastMayHoldWhatItRefused() const {
        const DataBufferAllocator& allocator = common.allocator;
        if (!allocator.outgrewBufferBegunBehindEarlierData()) return false;
        const uint32_t leftBehind =
            allocator.poolsOutgrownBehindEarlierData() + (listsEndedDataBlockAFreshCommandDoesNot() ? 1 : 0);
        // The list stops counting distinct refusals above any room a fresh command can gain, so this stays exact.
        static_assert(kDataBufferPoolCount + 1 < KervoResourceList::kMostRefusedResourcesKept);
        return common.kernelResourceList.refusedResourceCount() <= leftBehind;
    }
    // A failed command is passed over with the work it holds: it is said as it ends. One lost as it opened that a
    // split ends holds nothing: its work goes on in the fresh command, and it is passed over without a word.
    void reportSkippedCommand() const;
    // Work lost with a command, said unless the command buffer renders nothing (`reportLostRenderWork`).
    void reportLostWork() const;
    bool heldNothingWhenLost() const;
    // Lost as it opened, and given no work since: a split that ends it says nothing.
    bool tookNothingSinceLost() const;
    // The open command took work of its own: a draw of any kind, a tile dispatch, executed commands or a visibility
    // clear entry. Barriers are not work: with no draw before them in the command they order nothing.
    void noteWorkTaken() {
        _opened.tookWork = true;
        if (std::exchange(_opened.listsTimestampsAfterFirstWork, false)) listPendingTimestampSamples();
    }
    bool supportsAfterFragmentBarriers() const;
    // False when the command failed.
    bool writeVertexBarrier(uint32_t word);
    // The barrier that holds later vertex work back until earlier stores can be seen, in every L2 that needs it.
    bool writeVertexBarrier();
    // The queue barrier of aliased barriers whose command the kernel passes over, again at the start of the next one.
    void writePendingQueueBarrier();
    // The word of the first aliased queue barrier, and the room that the emulated geometry stages keep for theirs.
    void writeQueueBarrier(uint64_t beforeStages);
    bool clearsVisibilityResults() const;
    bool isCommandFailed() const { return common.command().skip != 0; }
    // A split can begin a command in place of the failed one. A fresh command that failed while the waiting blocks were
    // placed in it is replaced too, by the next draw: what it could not take waits for that one.
    bool isFailedCommandReplaceable() const { return isCommandFailed() && isRoomWorthARestart(); }
    void finalizeStores();
    void endNormally(bool emitEnd);
    // In place of the normal end, for a pass that only clears. False, having written nothing, when the command cannot
    // list or hold all of the conversion.
    bool convertToFastClears();
    bool reserveFastClears(FastClearPlan&);
    void encodeFastClears(FastClearPlan&);
    void endCommonTail();
    uint64_t computeSplitReasons() const;
    void relistBoundState(bool bindNull);
    // Lists the buffers of the timestamps that wait for a command, while it has entries free.
    void listPendingTimestampSamples();
    uint64_t redirtyValue() const;
    void traceScratch(const RenderPipeline&, RenderStage, uint32_t event) const;
    // Tells the current command that the bound programs may write memory.
    void recordProgramSideFlags();
    void trace(uint32_t code, uint64_t first = 0, uint64_t second = 0) const;

    // Bindings
    StageBindings& bindings(RenderBindingStage);
    static const RenderDirty::StageBindingBits& bindingBitsOf(RenderBindingStage);
    void markBuffers(RenderBindingStage, bool withResources);
    void markTextures(RenderBindingStage, bool noteInStateWord);
    void markSamplers(RenderBindingStage);
    // A copy in the pool, in the next command of the pass when the list refuses the pool's growth. Empty, with the
    // command failed, when even that has no room.
    DataBuffer copyBytes(Pool, const void* bytes, uint64_t length);

    // Emission
    void noteArgumentTableEdits();
    void noteISPIndexBlock();
    void listStatePools(bool forced);
    [[gnu::cold]] void listChangedStatePools(StatePools&, uint32_t epoch, bool forced);
    [[gnu::cold]] void listSamplerTable(StatePools&);
    // A new command has none of them listed, and holds none of the buffers that the slots named: the first draw binds
    // them again.
    void forgetListedStatePools();
    // False when the list refuses the table that it was asked to list now.
    bool bindStatePool(uint32_t slot, const ChunkInfo&, bool listNow);

public:
    // Room for `count` more scissor records of the open command. Growth moves the records written so far, and the
    // patch records that target them follow. False when the pool could not grow.
    bool reserveScissorRecords(uint32_t count);
    // Room for `count` more depth-bias records of the open command, with the same growth. False when the pool could
    // not grow.
    bool reserveDepthBiasRecords(uint32_t count) {
        return reserveDepthBiasSpace(common.allocator, _record->fragment.common, count);
    }
    // Room for the depth-bias record 0 that a tile dispatch's reference word names in a command with none. While the
    // part that ends a merged pass writes its end of tile to join, the head's array keeps it instead.
    bool reserveNamedDepthBiasRecord() {
        if (_namedRecordKeptByHead) {
            _endOfTileNamesHeadsRecord = true;
            return true;
        }
        return reserveDepthBiasRecords(1);
    }
    // After a join that failed once the end of tile was written on the head's room, the part keeps room of its own
    // for the record; without it, its command is lost, and the part stores its tiles again in a fresh one as it heads
    // its own group.
    void keepOwnRoomForEndOfTile();
    // Whether, with this follower joined, the group's last follower to write no depth-bias record, with none written
    // after it, names its first one: that is the record past the copies, which the head's array keeps too.
    bool namesPastCopiesAfterJoining(const SubEncoderChainingContext& chain) {
        (void)common.allocator.getPointer(Pool::DepthBiases);
        if (depthBiasRecordCount(common.allocator) != 0) return false;
        return chain.namesPastCopies || !_ispIndexBlocks.empty();
    }
    // The pool in which a private copy of a pipeline keeps its function tables' indices, bound in place of the
    // device's; null for the device's own.
    void useFunctionTablePool(Mempool* pool) {
        if (pool == _functionTablePool) return;
        _functionTablePool = pool;
        _statePoolChunks[RenderStatePool::kFunctionTables] =
            _statePoolChunks[RenderStatePool::kFunctionTables + 1] = {};
        _hasListedStatePools = false;
        tileDispatch.useFunctionTablePool(pool);
    }

private:
    bool needsDepthRangeTable(bool forced) const;
    bool writeDepthRangeTable();
    bool writePendingMetadata();
    // After a split, into the new command's data block: the depth-range table wherever the draw or the executed
    // commands read one (the split dirties it again, whoever wrote the old one), and the metadata.
    bool writeSmallBlocksAgain(bool forced);
    void addDirtyResidency(uint64_t word, const DirtyBindings& vertexSlots, const DirtyBindings& fragmentSlots);
    [[gnu::cold]] void noteCompressedWrites(uint64_t word);
    void noteFragmentMemoryAccess();
    // A compressed texture that the encoder declares it writes concerns the parts of the command whose stage stores to
    // textures.
    void noteDeclaredCompressedWrites();
    // Whether the bound pipeline's program of the vertex or the fragment stage stores to textures.
    bool pipelineStageStoresTextures(bool fragmentStage) const;
    void bindVertexBufferResource(uint32_t slot, uint32_t usage, bool bindNull);
    void bindFragmentBufferResource(uint32_t slot, bool written, bool bindNull);
    void bindStageBufferResource(StageBindings&, uint32_t slot, uint32_t usage, bool bindNull);
    void bindFragmentTextureResources(uint32_t slot, bool written);
    void bindVertexTextureResource(uint32_t slot, bool written, uint32_t furtherUsage);
    // False also when the command must be split before the draw.
    // May add to the word what a patch draw that it opens displaces.
    bool reserveDraw(uint64_t& word);
    // A draw writes a scissor record for each viewport, and one without viewports still its one.
    uint32_t drawScissorRecords() const { return std::max(clipRects.regionCount(), 1u); }
    bool overrunsScissorRecords(uint32_t records) const {
        return ZVK::overrunsScissorRecords(common.allocator, records);
    }
    void emitState(uint64_t word, bool forExecution);
    void emitClipState(uint64_t& word);
    [[gnu::noinline]] void writeViewportPatches(uint64_t rasterToken);
    void emitFragmentState();

    // The five blocks of a draw of the driver's that rasterises nothing.
    template <class Third>
    void emitDriverState(const DriverStateBlocks&, const Third& third, Pool stream = Pool::VertexStream);

    // Visibility clears. False when a pool could not grow.
    [[nodiscard]] bool reserveVisibilityClearDatabufferSpace();
    void emitVisibilityClear();
    void finalizeVisibilityClear();
    // Links over a clear draw that is to run no entries, so that the GPU never reaches it.
    void jumpOverVisibilityClear(uint8_t*& recordStart, uint64_t resumeAddress);
    // An entry given while the command is failed, or that finds no room even in a new command, is kept: the next work
    // appends it before it runs, or the pass's end does.
    void appendVisibilityClearEntry(uint16_t entry);
    // False when the command failed.
    bool appendPendingVisibilityClearEntries();
    void settleClearedVisibilityEntries(bool skipped);
    bool isVisibilityEntryCleared(uint16_t entry) const;
    // The stages whose inline bytes may wait for a command that can hold them.
    enum class BytesStage : uint8_t { Vertex, Fragment, Tile, Object, Mesh };
    static BytesStage bytesStageOf(RenderBindingStage stage) {
        return stage == RenderBindingStage::Vertex ? BytesStage::Vertex : BytesStage::Fragment;
    }
    static BytesStage bytesStageOf(GeometryStage);
    bool placePendingBytes();
    void placeToolsAddress(const WaitingBytes<BytesStage>::Bytes&, NVXRenderStages);
    bool hasPendingBlocks() const {
        return _areViewMappingsPending || !_pendingBytes.empty() || !_pendingVisibilityClearEntries.empty();
    }

    // Tile dispatches
    void bindTilePipeline(const RenderPipeline&);
    void growTileProgramSpill(const RenderPipeline&);
    // Every descriptor that asks for scratch names the device's utility program, which sets the scratch up.
    void writeSpillDescriptor(SpillInfoGen2&, ZVKSpillDesc&) const;
    void bindLinkingTables(const RenderPipeline&);
    void noteNewUses(StageBindings&, const ProgramVariant& now, const ProgramVariant* before, uint64_t buffersBit,
                     uint64_t texturesBit);
    // With a bit for each of the pipeline's resource records.
    void listCodeAllocations(const RenderPipeline&, uint32_t mask);
    // Retries once in a new command when the dispatch did not fit. `reopen` prepares that command before the retry;
    // false when it cannot. False when the dispatch failed its command.
    template <class Dispatch, class Reopen>
    bool runTileDispatch(Dispatch&&, Reopen&&);
    std::vector<NVXRegion> warpedRegions(const NVXRegion&, std::optional<uint32_t> index) const;
    // Room for one more patch record, and a patch draw that reads it. Null when the pool could not grow.
    uint8_t* reserveTileDispatchPatchRecord();
    // A patch draw for the records of pool 21's current block. False when a pool could not grow.
    bool openRatePatchDraw();
    // The open patch draw reads one more record.
    void notePatchRecord();
    // Room for the patch records of one draw of a mutable rate map. False when a pool could not grow.
    bool reserveRatePatches();
    // Jumps over a patch draw that was given no record.
    void skipEmptyPatchDraw();
    // The patch records whose target lies in the `size` bytes at `from` target the same bytes at `to`.
    static void retargetScissorPatches(std::span<uint8_t* const> patches, uint64_t from, uint64_t size, uint64_t to);
    // For work refused in the command that a split opened for it: a command that moved past a buffer it began in
    // still lists that buffer, and one whose full list holds the ended command's data block beside its own lists that
    // block, which a command begun now does not. Splits once more, to one opened where the pools stand now; false,
    // doing nothing, when neither holds. `bindNull` is the split's own.
    bool restartPastLeftBuffers(uint64_t& dirtyWord, uint64_t reasons, bool bindNull);
    // Whether either holds: the open command lists a buffer left behind that one begun now does not.
    bool listsBuffersThatOneBegunPastDoesNot() const;
    // Where fresh commands are judged lost for the work: the open one may be lost only for the ended command's data
    // block, which it listed apart, and one begun where the pools now stand may hold the work. Whether one was begun
    // that runs.
    bool beganPastLeftBuffersWhereFreshCommandsAreLost() {
        return freshCommandsAreLost() && restartPastLeftBuffers(dirty.word, 0, true) && !isCommandFailed();
    }
    // As that, where the command begun past them lists the ended command's block apart from its own and is lost for
    // that entry as it opens: the one begun after it lists its own block alone.
    bool beganPastLeftBuffersAndTheEndedBlock();
    bool maySplit() const { return !_framebuffer.isMemorylessRender() && !_ispIdentity; }
    // Where a setter found no room: a full resource list splits even a pass that may not split otherwise, as the next
    // draw's room check would. Blocks placed in the command that was begun for them split no further: the fresh command
    // has nothing to keep, and the next one would have no more room.
    bool mayRestartForRoom() const { return !_isPlacingInFreshCommand && isRoomWorthARestart(); }
    // Not once a fresh command has failed as it opened in place of one that failed so too, its list filled by what it
    // opens with: the next would be begun the same way and fail the same way, a command for each draw that finds it
    // lost.
    bool isRoomWorthARestart() const { return !freshCommandsAreLost() && (maySplit() || common.isResourceListFull()); }
    // While a pass's end asks for a fresh command, the work judged is the end's: it lists nothing of the tile stage's
    // slots.
    bool freshCommandsAreLost() const {
        return _freshCommands.lost([&](ListedBy by) { return boundResources(by, !_splittingForTheEnd); }, _workListing);
    }
    // How many resources a fresh command lists of what the stages' slots hold. Without `withTileStage`, those of the
    // tile stage, which only a tile dispatch lists, are left out.
    size_t boundResources(ListedBy = ListedBy::TheWholeCommand, bool withTileStage = true) const;
    // Their allocations, in ascending order, and with `withInheritedBuffers` those of every buffer bound in the slots
    // that indirect commands inherit.
    std::vector<uint32_t> listedForBoundState(ListedBy, bool withInheritedBuffers, bool withTileStage = true) const;
    bool isPostTessellationBound() const;

    // Indirect command buffers
    bool acceptsIndirectCommands(const ZVKW9XFamilyIndirectCommandBuffer&) const;
    void beginIndirectExecutions();
    // Whether an execution lists the bound buffers for commands that inherit them: a fourth-generation encoder's
    // commands find them in its argument tables.
    bool listsInheritedBuffers(const IndirectCommandShape&) const;
    // How many entries of a fresh command's list that adds to what it lists for the bound state.
    size_t inheritedBufferCount(const IndirectCommandShape&) const;
    // Whether a buffer that work reads, an execution's range or a mesh draw's arguments, takes an entry that a fresh
    // command would not list for it; `withInheritedBuffers`, where the work lists the buffers that its commands
    // inherit.
    bool takesEntryOfItsOwn(const KervoNuvraResource&, bool withInheritedBuffers = false) const;
    void listInheritedBufferResources();
    void listKeptToolsCopies();
    void listLastGlobalTableBuffers();
    void trackInheritedBufferResources();
    enum class Preparation { Ready, Refused, Failed };
    [[nodiscard]] bool openIndirectPlaceholder();
    Preparation prepareIndirectExecution(ZVKW9XFamilyIndirectCommandBuffer&, const IndirectCommandShape&, bool direct,
                                         NVXBuffer* rangeBuffer);
    bool emitIndirectExecutionState(ZVKW9XFamilyIndirectCommandBuffer&, const IndirectCommandShape&, bool direct);
    [[nodiscard]] bool reserveIndirectExecution(const IndirectCommandShape&, bool direct);
    void growSpillForIndirectCommands();
    void growSpillForInheritedPipeline();
    uint64_t emitIndirectRangeRecord(const ZVKW9XFamilyIndirectCommandBuffer&, uint64_t rangeRecord,
                                     uint64_t& patchArgumentsSlot);
    BufferView writeIndirectParameters(const IndirectCommandShape&, const IndirectCommandBuffer::ExecutionRange&);
    void writeInheritedPipelineParameters(uint8_t* parameters) const;
    void emitIndirectPatchDraw(const ZVKW9XFamilyIndirectCommandBuffer&, const IndirectCommandBuffer::ExecutionRange&,
                               const BufferView& parameters, uint64_t rangeRecordPatchField);
    struct IndirectPrograms {
        uint64_t vertex = 0, fragment = 0;
    };
    IndirectPrograms writeInheritedStatePrograms(const IndirectCommandShape&);
    void emitOwnPipelineWords(const IndirectPrograms&);
    void emitInheritedPipelineState(const IndirectPrograms&);
    void emitIndirectCall(const ZVKW9XFamilyIndirectCommandBuffer&, const IndirectCommandBuffer::ExecutionRange&,
                          uint64_t callTarget, bool inheritsPipeline);
    // Runs the side streams that the executions since the last close have filled, at their placeholder.
    void closeIndirectSideStreams();

    // Draws
    void beforeDraw(NVXPrimitiveType, bool indexed);
    void useIndexBuffer(const IndexBuffer&);
    void useIndirectBuffer(NVXBuffer*);
    // The index and indirect buffers of the last draws that were encoded, which a split lists again for the draws after
    // it, and the slots where the vertex function finds a draw's first vertex and instance, which an indirect draw
    // points into its own buffer. A draw that is given up leaves them as they were: no later draw reads its buffers,
    // and a fresh command that listed them would hold less, or nothing, of the work that follows.
    struct DrawBuffers {
        NVXBuffer* index;
        NVXBuffer* indirect;
        std::array<uint64_t, 2> valueAddresses;
        std::array<KervoNuvraResource*, 2> valueResources;
    };
    DrawBuffers drawBuffers() const;
    void giveUpDraw(const DrawBuffers& before);
    bool restartFor(NVXPrimitiveType) const;
    // Writes the restart word pair that leads an indexed draw's record, and gives the index limit of the record.
    uint32_t emitIndexedDrawOpening(const IndexBuffer&);
    void closeTokenWindow() { common.tokenWindowEnd = common.userDrawToken; }
    void afterDraw() {
        closeTokenWindow();
        noteWorkTaken();
    }
    void countPrimitives(NVXPrimitiveType, uint32_t count, uint32_t instances);
    // Made on first need; null for the rest of the encoder once its block was refused, and its patch work is left out.
    HWTessellationContext* tessellation();
    void noteFragmentTexture(const NVXTexture*, uint64_t slot);
    // Where the programs read the tools dispatch buffer: a copy of its address. False when the pool has no room.
    bool copyToolsDispatchAddresses();
    // After a change of the view count: the bound vertex program's amplification words and the emulated stages' count.
    void updateAmplificationWords();
    // False when the command failed.
    bool uploadViewMappings();
    // Before a draw. False when the command failed.
    bool placePendingBlocks();

    // Holds the shared framebuffer's lock, when it has one, until the result goes. A split inside takes it again.
    std::unique_lock<std::recursive_mutex> lockFramebuffer() const;

    Framebuffer& _framebuffer;
    std::recursive_mutex* const _framebufferLock;
    const NVXRenderPassDescriptor& _descriptor;
    const RenderGroupPlace _group;
    const bool _hasMultipleNonCoherentL2s;

    bool _restartedAfterSplit = false, _final = false, _inSplitEnd = false;
    bool _isRetryingGeometryBegin = false;
    bool _isPlacingInFreshCommand = false;
    bool _queueBarrierBeforeGeometry = false;  // for the rest of the pass
    bool _drawsEmitted = false;
    bool _fastClearConverted = false;
    bool _wasLastDrawIndexed = false;
    bool _hasBaseVertex = true;
    uint32_t _residentHeapVersion = 0;
    bool _hasListedResidentHeaps = false;
    // Fragment textures bound in the current command, by whether their memory is linear.
    uint32_t _linearFragmentTextures = 0, _otherFragmentTextures = 0;
    // A tools dispatch buffer was set since the last draw.
    bool _isVertexToolsBufferPending = false, _isFragmentToolsBufferPending = false;
    // While one is, the block of the copy that its slot still names, which executed commands read.
    KervoNuvraResource *_vertexToolsCopyBlock = nullptr, *_fragmentToolsCopyBlock = nullptr;
    // Per stage, what the global binding table of the last placed block names, for commands that inherit the pipeline.
    std::array<GlobalTableResources, 2> _globalTables;
    std::array<NVXVertexAmplificationViewMapping, kMaxAmplifiedViews> _viewMappings{};
    uint32_t _viewMappingCount = 0;  // of `_viewMappings`, uploaded for the vertex stage
    bool _areViewMappingsPending = false;
    uint32_t _passCount = 1;
    uint16_t _deferredClearedHints = 0;  // the load bits of the planes
    std::forward_list<SplitHandler> _splitHandlers;
    bool _isTellingSplitHandlers = false;

    HardwareCommand<ZVKRenderCommandRec>* _command = nullptr;
    ZVKRenderCommandRec* _record = nullptr;
    SpillInfoGen2 _vertexSpill, _fragmentSpill;
    uint64_t _stallBlockStart = 0;
    uint8_t* _stallReturnSlot = nullptr;
    uint32_t _defaultScissorIndex = 0;
    bool _usesScissorRecords = false;
    bool _hasNoScissorRecords = false;  // of its own, in a command that has just begun

    const RenderPipeline* _pipeline = nullptr;
    const VertexProgramVariant* _vertex = nullptr;
    const FragmentProgramVariant* _fragment = nullptr;
    // The raster block that draws emit: that of the last pipeline bound that is not a tile pipeline; none before.
    std::optional<CullTokenIndirect> _rasterBlock;
    std::optional<uint32_t> _ispIdentity;
    bool _ispIdentityChanged = false;
    // A pipeline without an ISP identity was bound before any with one: joined after a part that bound one, this part
    // changed the identity as such a binding in one encoder would.
    bool _boundWithoutIdentityFirst = false;
    NVXBuffer* _lastIndexBuffer = nullptr;
    NVXBuffer* _lastIndirectBuffer = nullptr;

    RenderStatePoolChunks _statePoolChunks;
    SamplerTableListing _samplerTable;
    Mempool* _functionTablePool = nullptr;
    uint32_t _statePoolEpoch = 0;
    bool _hasListedStatePools = false;

    uint32_t _primitiveCount = 0;
    bool _isPrimitiveCountValid = true;

    // The open draw that clears the pass's visibility results, and its entries in their pool.
    struct VisibilityClear {
        uint8_t* recordStart = nullptr;
        uint8_t* countField = nullptr;
        uint8_t* firstEntry = nullptr;  // with room for a second behind it
        uint64_t resumeAddress = 0;
        uint32_t entryCount = 0;
    } _visibilityClear;
    // Every clear of the pass that was given entries, the open one among them.
    std::vector<VisibilityClear> _visibilityClearLists;
    std::vector<uint16_t> _pendingVisibilityClearEntries;
    // Sorted: the entries that the pass's clears hold, in the commands that ran and the open one; and the open one's.
    std::vector<uint16_t> _clearedVisibilityEntries;
    std::vector<uint16_t> _openCommandVisibilityEntries;
    // Inline bytes that no command could hold: the next draw or tile dispatch binds them, where a new command can
    // begin.
    WaitingBytes<BytesStage> _pendingBytes;
    bool _storesFinalized = false;
    // The command being opened.
    bool _isOpening = false;
    // How the open command opened, and what it has taken since; `noteOpened` begins it again for each command, and a
    // split's command is judged by what the one that it replaced left in it.
    struct CommandOpening {
        // What a command lost as it opened has taken since: work that it holds, or work that it refused.
        bool lostAsItOpened = false, tookWork = false, refusedWork = false;
        // The pipeline bound when it refused work: the work that it stands for.
        const RenderPipeline* refusedWithPipeline = nullptr;
        // Lost as it opened to a pool buffer refused while its list had entries left, not for room.
        bool refusedWithRoomAsItOpened = false;
        bool listsTimestampsAfterFirstWork = false;
        bool listFilledAsItOpened = false, refusedWhatAFreshCommandMayHold = false;
        // Whether a split opened it, listing what is bound again, and whether the one that it replaced was lost as it
        // opened.
        bool relistedAsItOpened = false, replacesOneLostAsItOpened = false;
        // What the slots held as a split opened it, when it replaced one lost as it opened: allocations, ascending.
        std::vector<uint32_t> heldAsItOpened;
        // The shader data's write position once it had opened.
        const uint8_t* dataEndAsItOpened = nullptr;
        // Opened past the buffers that the command before it began behind the lost commands' data.
        bool begunPastLeftBuffers = false;
        // It was lost as it opened, or its list refused its first work only for a block that it began behind the lost
        // commands' data, with nothing of the bound state listed: what that taught of fresh commands may not hold for
        // one begun past it.
        bool lossLearntBehindLostData = false;
    } _opened;
    // Once the fresh commands are lost as they open, the pass splits for room no more.
    FreshCommandLoss _freshCommands;
    // What the work being encoded lists of its own: set for the length of an execution of indirect commands, whose own
    // resources may be what a fresh command has no room for, where a draw would still fit.
    FreshCommandLoss::OwnListing _workListing{};
    bool _restarting = false;  // the command ends for a split: the next command of this context follows, not the commit
    bool _splittingForTheEnd = false;        // a pass's end asks for a fresh command
    bool _splittingPastLeftBuffers = false;  // a split's command lost to a buffer that it moved past is split again
    // The last split's command listed the ended command's data block as an entry of its own, beside the block that it
    // began in.
    bool _listedEndedDataBlockApart = false;
    // How many of the timestamps after the work a command took or told of: those beyond are owed to a later command.
    size_t _endTimestampsSettled = 0;
    // What was settled before the ending command's tail took them, until it is known whether that command runs.
    std::optional<size_t> _settledBeforeTail;
    // The loss of timestamps that the ending command's tail could not take, told once that command is known to run.
    const char* _timestampLossAtTail = nullptr;
    size_t endTimestampCount() const { return vertexEndTimestamps.size() + fragmentEndTimestamps.size(); }
    // Part of `takeStartsLeftBy`: the timestamps that the earlier group's last command, skipped, did not write.
    void takeTimestampsLeftBy(const RenderContext& earlier);
    bool _endSkipped = false;      // whether a command that was to carry the pass's last fences was skipped
    bool _lastEndSkipped = false;  // whether the last command that ended was skipped, so wrote no timestamps
    // Where the sample records of this context's first command that ran lie in the kernel command buffer, which may
    // move as it grows: vertex, then fragment.
    std::optional<std::array<size_t, 2>> _firstRunSamples;
    bool _earlierGroupRan = false;    // whether a command of an earlier group of this context's pass ran
    bool _startsRedirection = false;  // whether the open command's end moved the pass's depth into the bounce buffer

    // The open patch draw of the rate map, and the stream word that jumps over it while it has no record.
    struct RatePatchDraw {
        uint8_t* linkPosition = nullptr;
        uint8_t* draw = nullptr;
        uint32_t recordCount = 0;
        uint64_t afterAddress = 0;
    } _ratePatches;
    ProgramTables _vertexTables, _fragmentTables;
    PooledPtr<HWTessellationContext> _tessellation;  // made on first need
    // A context made after a refusal would lack what the calls before it set.
    bool _tessellationRefused = false, _geometryRefused = false;
    DataBufferConfigs* const _dataBufferConfigs;

    // Fourth generation: the bound tables and the generation of each that was gathered.
    static constexpr uint64_t kNothingGathered = ~uint64_t{0};
    struct BoundTable {
        const ArgumentTable* table = nullptr;
        uint64_t gathered = kNothingGathered;
    };
    std::array<BoundTable, 2> _argumentTables;
    const CommandEncoding _encoding;

    // Indirect command buffers: the side streams, and where the encoder's stream runs them.
    std::optional<RenderIndirectExecutionContextGen4> _indirectExecution;
    uint8_t* _executionPlaceholder = nullptr;
    uint64_t _executionReturn = 0;
    bool _hasExecutedCommands = false;  // in this command

    // A grouped encoder's ISP index blocks of its open command, which a merge rebases.
    std::vector<uint8_t*> _ispIndexBlocks;
    // The rate-map patch records of the open command's scissor records, which follow those records wherever they
    // are moved or copied.
    std::vector<uint8_t*> _scissorPatchRecords;
    // The open command holds the software end of tile that ends a merged pass.
    bool _hasChainEndOfTile = false;
    // While the part writes its end of tile to join, the record that the end of tile names is the head's to keep.
    bool _namedRecordKeptByHead = false;
    // The part's end of tile names a record that only the head's array keeps, so it runs only in the head's command.
    bool _endOfTileNamesHeadsRecord = false;

    // Last, so that it goes first: its compute contexts borrow the core.
    PooledPtr<SWGeometryPipelineContext> _geometry;
};

inline void startDrawCall(RenderContext& context) { context.dropDraw(); }

}  // namespace ZVK
