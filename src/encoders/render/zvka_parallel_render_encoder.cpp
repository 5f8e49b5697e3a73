// The parallel render encoder: its sub-encoders, and the end that joins their passes into the parent command buffer.
#include "encoders/render/zvka_parallel_render_encoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <tuple>

#include "base/events.h"
#include "command/zvka_command_buffer.h"
#include "command/zvka_fence_list.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_fence_command.h"
#include "encoders/render/zvka_render_encoder.h"
#include "encoders/render/zvka_render_state_loader.h"
#include "hardware/zvka_mesh_emulation_records.h"
#include "hardware/zvka_render_command.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr uint32_t kSubEncoderTracePoint = 0x85300008;
constexpr uint32_t kSidebandAlignment = 8;

KervoNuvraCommandBufferStorage& storageOf(KervoNuvraCommandBuffer& commandBuffer) {
    return *commandBuffer.commandBufferStorage();
}

// Adds the fences of the table at `range` of `source`'s sideband to the waits and the updates.
void noteFences(FenceList& waits, FenceList& updates, const KervoNuvraCommandBufferStorage& source,
                SidebandRange range) {
    if (range.size == 0) return;
    const uint8_t* const table = source.sidebandBuffer.start + range.offset;
    const auto counts = loadUnaligned<SidebandTableCounts>(table);
    const uint8_t* id = table + sizeof counts;
    for (size_t list = 0; list < counts.size(); ++list) {
        // The waits of both sides come first, then the updates.
        for (uint32_t index = 0; index < counts[list]; ++index, id += sizeof(uint16_t))
            (list < 2 ? waits : updates).insertFence(loadUnaligned<uint16_t>(id));
    }
}

// A command's stream record, then those of the geometry stages that a command with emulation carries behind its body:
// each may name a table of the sideband.
template <class Visit>
void forEachStreamRecord(uint8_t* record, Visit visit) {
    visit(record);
    const auto kind = loadUnaligned<HardwareCommandKind>(record + offsetof(ZVKStreamHardwareCommandRec, kind));
    if (kind != HardwareCommandKind::RenderWithEmulation) return;
    uint8_t* stage =
        record + sizeof(ZVKStreamHardwareCommandRec) + sizeof(ZVKRenderCommandRec) + MeshEmulation::Payload::kCommands;
    for (int index = 0; index < 3; ++index, stage += MeshEmulation::Payload::kCommandBytes) visit(stage);
}

// The fences of copied commands that lost their tables go to a command of their own after them, as those of a pass
// whose last command is skipped do: a waiter on an update is released, after the waits.
void placeLostFences(ZVKW9XFamilyCommandBuffer& commandBuffer, FenceList& waits, FenceList& updates) {
    if (waits.empty() && updates.empty()) return;
    // No command of the parent is open: the copy comes between two encoders.
    const DataBufferConfigs configs = RenderUSCStateLoader::dataBufferConfigs(commandBuffer.impl().device.gpu());
    ContextCommon common({commandBuffer, commandBuffer.impl(), configs});
    if (encodeFenceCommand(common, Pool::GeometrySetupStream, waits, updates, "render", false))
        commandBuffer.core().telemetry().record(TelemetryFeature::Fences);
}

}  // namespace

// The framebuffer that every sub-encoder borrows, and what the pass as a whole reports.
struct ZVKW9XFamilyThreadedRenderPass::PassBlock {
    explicit PassBlock(W9X::Device& device) : framebuffer(device) {}

    Framebuffer framebuffer;
    // The sub-encoders run on threads of their own: each of them, and this encoder's store setters, read and change
    // the framebuffer under it. Recursive, for a setter or a command end may split the pass and end a command inside.
    std::recursive_mutex framebufferLock;
    ZVKATelemetryUsage telemetryUsage{TelemetryFeature::ParallelRender};
};

ZVKW9XFamilyThreadedRenderPass::~ZVKW9XFamilyThreadedRenderPass() {
    for (ZVKW9XFamilyRenderContext* sub : _subRenderCommandEncoders) sub->destroyImpl();
}

bool ZVKW9XFamilyThreadedRenderPass::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                           const NVXRenderPassDescriptor& descriptor) {
    uint64_t width = 0, height = 0;
    const bool isValid = descriptor.validate(commandBuffer.device(), &width, &height);
    if (!KervoNuvraParallelRenderCommandEncoder::initWithCommandBuffer(commandBuffer)) return false;
    _parent = &commandBuffer;
    _descriptor = descriptor;
    _subEncoders.reserve(16);
    _subRenderCommandEncoders.reserve(16);

    W9X::Device& device = commandBuffer.core();
    // Without memory for the block the encoder is ended; its creator then lets go of it.
    _impl.reset(new (std::nothrow) PassBlock(device));
    if (!_impl) {
        endEncoding();
        return false;
    }
    // Its sub-encoders' passes keep the load and store actions as given.
    const FramebufferDriverConfig config(descriptor, eZVKLoadStorePatchMode{0});
    const std::optional<Framebuffer::PassSize> size = isValid ? Framebuffer::passSizeOf(width, height) : std::nullopt;
    if (!size || !_impl->framebuffer.init(commandBuffer.impl(), config, size->width, size->height)) {
        _impl.reset();
        KervoNuvraParallelRenderCommandEncoder::endEncoding();
        return false;
    }
    return true;
}

Ref<NVXRenderCommandEncoder> ZVKW9XFamilyThreadedRenderPass::renderCommandEncoder() {
    return newSubEncoder({}, __func__);
}

Ref<NVXRenderCommandEncoder> ZVKW9XFamilyThreadedRenderPass::sampledRenderCommandEncoderWithProgramInfoBuffer(
    NVXProgramInfoBuffer ring) {
    return newSubEncoder(ring, __func__);
}

Ref<NVXRenderCommandEncoder> ZVKW9XFamilyThreadedRenderPass::newSubEncoder(std::optional<NVXProgramInfoBuffer> ring,
                                                                           std::string_view call, unsigned line) {
    if (!_impl) return nullptr;
    KervoNuvraCommandBuffer* const sub = _renderCommandEncoderCommon();
    if (!sub) return nullptr;
    auto& commandBuffer = static_cast<ZVKW9XFamilyCommandBuffer&>(*sub);
    // Its commands go into the parent, which the groups are declared to, before the pass begins with the sub-encoder
    // and while it is open.
    commandBuffer.impl().resourceGroupUsage.followDeclarationsOf(&_parent->impl().resourceGroupUsage);
    const SubRenderPass part{low32(_subCommandBuffers.size() - 1), &_impl->framebuffer, &_impl->framebufferLock};
    Ref<NVXRenderCommandEncoder> encoder =
        ring ? commandBuffer.sampledSubRenderCommandEncoderWithDescriptor(_descriptor, part, *ring, call, line)
             : commandBuffer.subRenderCommandEncoderWithDescriptor(_descriptor, part);
    if (!encoder) {
        // The pass's end pairs each sub-encoder with the sub command buffer of its index, and the next sub-encoder
        // takes this index: a sub command buffer without an encoder must not stay.
        _subCommandBuffers.pop_back();
        return nullptr;
    }
    if (Platform::isTracing()) {
        const uint64_t subID = static_cast<ZVKW9XFamilyRenderContext&>(*encoder).globalTraceObjectID();
        Platform::record(Platform::TracePoint{kSubEncoderTracePoint, {globalTraceObjectID(), subID, 0, 0}});
    }
    std::lock_guard guard(_lock);
    _subEncoders.push_back(encoder);
    _subRenderCommandEncoders.push_back(&static_cast<ZVKW9XFamilyRenderContext&>(*encoder));
    return encoder;
}

// Stores

void ZVKW9XFamilyThreadedRenderPass::setColorStoreAction(NVXStoreAction action, uint64_t colorAttachmentIndex) {
    if (!_impl || colorAttachmentIndex >= kMaxDrawBuffers) return;
    std::lock_guard guard(_impl->framebufferLock);
    _impl->framebuffer.setColorStoreAction(action, low32(colorAttachmentIndex), false);
}

void ZVKW9XFamilyThreadedRenderPass::setDepthStoreAction(NVXStoreAction action) {
    if (!_impl) return;
    std::lock_guard guard(_impl->framebufferLock);
    storeDepthAction(_impl->framebuffer, _impl->telemetryUsage, action);
}

void ZVKW9XFamilyThreadedRenderPass::setStencilStoreAction(NVXStoreAction action) {
    if (!_impl) return;
    std::lock_guard guard(_impl->framebufferLock);
    storeStencilAction(_impl->framebuffer, _impl->telemetryUsage, action);
}

bool ZVKW9XFamilyThreadedRenderPass::isMemorylessRender() const {
    return _impl && _impl->framebuffer.isMemorylessRender();
}

// End

void ZVKW9XFamilyThreadedRenderPass::endEncoding() {
    if (!_impl) return KervoNuvraParallelRenderCommandEncoder::endEncoding();
    if (_subEncoders.empty()) {
        // The pass exists even when nobody drew in it.
        if (const Ref<NVXRenderCommandEncoder> only = renderCommandEncoder()) only->endEncoding();
    }
    _parent->core().telemetry().record(_impl->telemetryUsage);
    {
        std::lock_guard guard(_lock);
        commit();
    }
    _impl.reset();
    KervoNuvraParallelRenderCommandEncoder::endEncoding();
}

// Joins the sub-encoders' passes group by group, as merging does, and copies each group's command into the parent.
void ZVKW9XFamilyThreadedRenderPass::commit() {
    const size_t count = _subRenderCommandEncoders.size();
    if (count == 0) {
        // The end gives a pass that nobody drew in a sub-encoder of its own; only a lack of memory leaves it none.
        _impl->framebuffer.finalizeStoreActions();
        reportFailure(ZVK_HERE, "a parallel render pass could not make a sub-encoder; the pass has no command");
        return;
    }
    std::vector<RenderContext*> contexts;
    for (ZVKW9XFamilyRenderContext* sub : _subRenderCommandEncoders) {
        // Only this end and the encoder's destruction take a registered sub-encoder's context.
        stopUnless(sub->heldContext() != nullptr,
                   "a parallel pass's sub-encoder lost its context before the pass ended");
        contexts.push_back(sub->heldContext());
    }
    // What a sub-encoder's own end would have placed, had its thread ended it, while it can still begin a command.
    for (RenderContext* context : contexts) context->placePendingVisibilityClearEntries();
    // Every sub-encoder has drawn now, so a later one's cleared hint can see what the ones before it read.
    uint16_t readBefore = 0;
    for (RenderContext* context : contexts) {
        context->settleDeferredClearedHints(readBefore);
        readBefore |= context->depthStencilReads();
    }
    _impl->framebuffer.finalizeStoreActions();
    contexts.back()->markFinal();

    std::vector<ChainPart> parts;
    for (size_t index = 0; index < count; ++index)
        parts.push_back({contexts[index], &storageOf(*_subCommandBuffers[index])});
    std::vector<Ref<KervoNuvraCommandBufferStorage>> heads;
    std::vector<uint16_t> clearedVisibility;
    for (size_t first = 0; first < count;) {
        RenderContext& head = *contexts[first];
        SubEncoderChainingContext chain(head);
        const std::vector<uint16_t> clearedBefore = clearedVisibility;
        chain.passClearedVisibility = &clearedVisibility;
        // The last sub-encoder ends the pass, so every group ends.
        const ChainGroupEnd end = chainGroup(std::span(parts).subspan(first), chain, nullptr)
                                      .value_or(ChainGroupEnd{count - first - 1, true});
        const size_t last = first + end.last;
        const std::vector<RenderContext*> followers(contexts.begin() + first + 1, contexts.begin() + last + 1);
        // The head's command runs the followers' work, which each recorded in its own sub command buffer.
        for (RenderContext* follower : followers) {
            follower->common.takeUpDeclaredUses();
            head.common.resourceGroupUsage.takeCommandUsageOf(follower->common.resourceGroupUsage);
        }
        head.finishChain(chain, followers, end.isComplete);
        head.keepWhatTheGroupCleared(clearedVisibility, clearedBefore);
        // The next group goes on with the pass, so it takes the starts that this group's commands, all skipped, left.
        if (last + 1 < count) contexts[last + 1]->takeStartsLeftBy(head);
        heads.emplace_back(&storageOf(*_subCommandBuffers[first]));
        first = last + 1;
    }
    _parent->placeParallelPassCommands(std::move(heads));
    // The sub command buffers encode nothing more, and may outlive the parent.
    for (const Ref<KervoNuvraCommandBuffer>& sub : _subCommandBuffers)
        static_cast<ZVKW9XFamilyCommandBuffer&>(*sub).impl().resourceGroupUsage.followDeclarationsOf(nullptr);
    for (ZVKW9XFamilyRenderContext* sub : _subRenderCommandEncoders) sub->destroyImpl();
    _subRenderCommandEncoders.clear();
    _subEncoders.clear();
}

void copyParallelPassCommands(ZVKW9XFamilyCommandBuffer& commandBuffer, KervoNuvraCommandBufferStorage& source) {
    KervoNuvraCommandBufferStorage& parent = storageOf(commandBuffer);
    uint32_t sidebandOffset = 0;
    bool tablesPlaced = true;
    if (const size_t used = source.sidebandBuffer.usedSize()) {
        SidebandBufferAllocator sideband(parent);
        uint8_t* const tables = sideband.allocate(low32(used), kSidebandAlignment, &sidebandOffset);
        // The copied commands name their tables by offset: without the room, none of them can run as encoded, and
        // the kernel passes over them (the allocator has reported the refusal).
        tablesPlaced = tables != nullptr;
        if (tablesPlaced) std::memcpy(tables, source.sidebandBuffer.start, used);
    }

    FenceGroupPool& fenceGroups = commandBuffer.core().fenceGroupPool();
    FenceList lostWaits(fenceGroups), lostUpdates(fenceGroups);
    const uint8_t* const commands = source.kernelCommandBuffer.start;
    const bool isSingle = source.segments().size() == 1;
    for (const KervoSegment& segment : source.segments()) {
        if (segment.isKernelCommands) continue;
        uint8_t *start = nullptr, *current = nullptr, *end = nullptr;
        commandBuffer.getCurrentKernelCommandBufferStart(&start, &current, &end);
        if (static_cast<size_t>(end - current) < segment.size) {
            commandBuffer.setCurrentKernelCommandBufferPointer(current);
            commandBuffer.growKernelCommandBuffer(segment.size);
            commandBuffer.getCurrentKernelCommandBufferStart(&start, &current, &end);
        }
        commandBuffer.beginSegment(current);
        // A copy whose resources the parent's command cannot list must not run: it would reach memory that it does not
        // list, which nothing keeps alive for it either.
        const bool listed = isSingle ? KervoResourceListMergeLists(&parent, &source)
                                     : KervoResourceListMerge(&parent, &source, segment);
        std::memcpy(current, commands + segment.offset, segment.size);
        // The parent decides which of its commands comes first.
        uint8_t* const flags = current + sizeof(KernelRecordHeader) + offsetof(ZVKStreamHardwareCommandRec, flags);
        // A command that the kernel passes over leaves the mark to the next.
        uint8_t* const skip = current + sizeof(KernelRecordHeader) + offsetof(ZVKStreamHardwareCommandRec, skip);
        if (!tablesPlaced || !listed) {
            const bool runs = loadUnaligned<uint32_t>(skip) == 0;
            if (runs && !listed)
                reportLostRenderWork(ZVK_HERE, commandBuffer,
                                     "a render command could not list all of its resources; the command is skipped");
            forEachStreamRecord(current + sizeof(KernelRecordHeader), [&](uint8_t* record) {
                // Its fences exist only in its tables: a command after the copy takes them.
                if (runs)
                    noteFences(
                        lostWaits, lostUpdates, source,
                        loadUnaligned<SidebandRange>(record + offsetof(ZVKStreamHardwareCommandRec, fenceTable)));
                // It names no table that is not there.
                for (const size_t table : {offsetof(ZVKStreamHardwareCommandRec, fenceTable),
                                           offsetof(ZVKStreamHardwareCommandRec, timestampTable)})
                    storeUnaligned(record + table, SidebandRange{});
            });
            storeUnaligned(skip, uint32_t{1});
        }
        const bool isFirst = loadUnaligned<uint32_t>(skip) == 0 && commandBuffer.impl().takeFirstCommandMarker();
        storeUnaligned(flags, (loadUnaligned<uint32_t>(flags) & ~ZVKStreamHardwareCommandRec::kFirstCommand) |
                                  (isFirst ? ZVKStreamHardwareCommandRec::kFirstCommand : 0));
        commandBuffer.setCurrentKernelCommandBufferPointer(current + segment.size);
        parent.currentSegment()->sidebandOffset = sidebandOffset;
        commandBuffer.endCurrentSegment();
    }
    placeLostFences(commandBuffer, lostWaits, lostUpdates);
}

Ref<NVXParallelRenderCommandEncoder> newParallelRenderEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                              const NVXRenderPassDescriptor& descriptor) {
    const auto encoder = makeRef<ZVKW9XFamilyThreadedRenderPass>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor) ? encoder : nullptr;
}

}  // namespace ZVK
