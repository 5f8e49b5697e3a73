// The queue's merge of render passes that suspend in one command buffer and resume in the next: which encoders form
// one hardware command, the store actions that each group applies, and what is submitted.
#include "command/zvka_command_buffer4.h"
#include "command/zvka_command_queue4.h"
#include "command/zvka_encoder_factories.h"
#include "encoders/render/zvka_render_encoder_block.h"
#include "runtime/failure.h"

namespace ZVK {
namespace {

class MergeList {
public:
    explicit MergeList(std::span<NVX4CommandBuffer* const> commandBuffers) : _commandBuffers(commandBuffers) {}

    size_t size() const { return _commandBuffers.size(); }
    ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer(size_t index) const {
        return static_cast<ZVKW9XFamilyCommandBuffer_nvxnext&>(*_commandBuffers[index]);
    }
    // Null without a mergeable render.
    RenderContext* render(size_t index) const {
        RenderEncoderBlock* const block = commandBuffer(index).mergeableRender().context.get();
        return block ? &block->render : nullptr;
    }
    // Null for a command buffer that holds no commands (never begun, or emptied by an earlier merge).
    KervoNuvraCommandBufferStorage* storage(size_t index) const { return commandBuffer(index).commandBufferStorage(); }

private:
    std::span<NVX4CommandBuffer* const> _commandBuffers;
};

// Whether the chain of the encoder at `index` goes on in the next command buffer's. A chain ends with the encoder that
// ends its pass, or where the next command buffer has no pass to go on in; each chain applies one record of store
// actions.
bool chainGoesOnAfter(const MergeList& list, size_t index) {
    return list.render(index)->continuesChain() && index + 1 < list.size() && list.render(index + 1);
}

void reportUnresumedPass(int line) {
    NVXReportFailure("mergeRenderEncoders", line,
                     "A render pass that suspends is committed without the pass that resumes it");
}

StoreActionGroup storeActionsOf(const Framebuffer& framebuffer) {
    StoreActionGroup actions;
    for (unsigned attachment = 0; attachment < kAttachmentCount; ++attachment)
        actions[attachment] = framebuffer.storeAction(attachment);
    return actions;
}

// One record for each chain: the last known store action of each attachment over the chain's encoders.
void gatherStoreActionGroups(const MergeList& list, std::vector<StoreActionGroup>& groups) {
    groups.clear();
    for (size_t index = 0; index < list.size(); ++index) {
        const RenderContext* render = list.render(index);
        if (!render) continue;
        StoreActionGroup actions = storeActionsOf(render->framebuffer());
        while (chainGoesOnAfter(list, index)) {
            render = list.render(++index);
            // A pass that begins here leaves the one before unresumed, though the chain takes it all the same.
            if (!render->resumesPass()) reportUnresumedPass(__LINE__);
            const StoreActionGroup later = storeActionsOf(render->framebuffer());
            for (unsigned attachment = 0; attachment < kAttachmentCount; ++attachment) {
                if (later[attachment] != NVXStoreAction::Unknown) actions[attachment] = later[attachment];
            }
        }
        groups.push_back(actions);
    }
}

void applyStoreActions(RenderContext& head, const StoreActionGroup& actions) {
    Framebuffer& framebuffer = head.framebuffer();
    for (unsigned color = 0; color < kMaxDrawBuffers; ++color) {
        if (actions[color] != NVXStoreAction::Unknown) framebuffer.setColorStoreAction(actions[color], color, false);
    }
    if (actions[kDepthAttachment] != NVXStoreAction::Unknown) head.setDepthStoreAction(actions[kDepthAttachment]);
    if (actions[kStencilAttachment] != NVXStoreAction::Unknown) head.setStencilStoreAction(actions[kStencilAttachment]);
    framebuffer.finalizeStoreActions();
}

// The merge ends a part's pass after its encoder has ended, and may jump over more of its driver draws.
void giveBatchIdOffset(const MergeableRender& part) {
    if (part.batchIdOffset)
        part.batchIdOffset->store(part.context->render.skippedDriverDraws, std::memory_order_relaxed);
}

// The encoders from `first` on, until a command buffer that has none.
std::vector<ChainPart> chainPartsFrom(const MergeList& list, size_t first) {
    std::vector<ChainPart> parts;
    for (size_t index = first; index < list.size(); ++index) parts.push_back({list.render(index), list.storage(index)});
    return parts;
}

}  // namespace

void mergeRenderEncoders(ZVKW9XFamilyCommandQueue_nvxnext& queue, std::span<NVX4CommandBuffer* const> commandBuffers,
                         KervoCommitFeedback* feedback) {
    const MergeList list(commandBuffers);
    // A pass that goes on past the commit cannot be ended, whichever group its last part would join; nothing is
    // submitted, and the commit has no result that could say so. Nothing is chained either, so that a later commit that
    // holds the rest of the pass merges each part once.
    if (const RenderContext* last = list.size() ? list.render(list.size() - 1) : nullptr;
        last && last->continuesChain()) {
        reportUnresumedPass(__LINE__);
        return;
    }
    gatherStoreActionGroups(list, queue.store_action_groups);
    std::vector<NVX4CommandBuffer*>& submitted = queue.post_merge_command_buffers;
    submitted.clear();

    size_t storeActions = 0;
    // The visibility entries that the chain's earlier parts clear.
    std::vector<uint16_t> clearedVisibility;
    for (size_t first = 0; first < list.size();) {
        RenderContext* const head = list.render(first);
        if (!head) {
            submitted.push_back(commandBuffers[first++]);
            continue;
        }
        SubEncoderChainingContext chain(*head);
        const std::vector<uint16_t> clearedBefore = clearedVisibility;
        chain.passClearedVisibility = &clearedVisibility;
        KervoNuvraResidencySetList residencySets = KervoNuvraResidencySetListCreate(list.storage(first));
        applyStoreActions(*head, queue.store_action_groups[storeActions]);
        // Only a pass that goes on past the commit, refused above, leaves its chain open.
        std::optional<ChainGroupEnd> end = chainGroup(chainPartsFrom(list, first), chain, &residencySets);
        if (!end) {
            reportUnresumedPass(__LINE__);
            return;
        }
        end->last += first;
        // A group that a limit cut goes on with its chain's record; one cut where the chain broke does not. A broken
        // chain's pass is stored as for a part that follows, and its own end, resolves and all, never runs.
        const bool chainEnds = end->isComplete || !chainGoesOnAfter(list, end->last);
        if (chainEnds && !end->isComplete) reportUnresumedPass(__LINE__);

        std::vector<RenderContext*> followers;
        for (size_t index = first + 1; index <= end->last; ++index) followers.push_back(list.render(index));
        if (!followers.empty())
            KervoNuvraCommandBufferStorageFinalizeResidencySetList(list.storage(first), residencySets);
        head->finishChain(chain, followers, end->isComplete);
        head->keepWhatTheGroupCleared(clearedVisibility, clearedBefore);
        if (!chainEnds) {
            if (RenderContext* const next = list.render(end->last + 1)) next->takeStartsLeftBy(*head);
        } else if (!end->isComplete) {
            head->reportTimestampsLeftToNone();
        }

        for (size_t index = first; index <= end->last; ++index) {
            giveBatchIdOffset(list.commandBuffer(index).mergeableRender());
            list.commandBuffer(index).releaseMergeableRender();
        }
        for (size_t index = first + 1; index <= end->last; ++index)
            KervoResourceListMergeLists(list.storage(first), list.storage(index));
        submitted.push_back(commandBuffers[first]);
        for (size_t index = first + 1; index <= end->last; ++index) list.commandBuffer(index).resetCommandBuffer();
        if (chainEnds) {
            ++storeActions;
            clearedVisibility.clear();
        }
        first = end->last + 1;
    }
    queue.noMergeCommit(submitted, feedback);
}

}  // namespace ZVK
