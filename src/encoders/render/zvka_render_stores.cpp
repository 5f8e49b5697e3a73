// Store actions and resolve targets that a pass gives while it is encoded. The framebuffer keeps them; the encoder
// lists the new targets.
#include <nuvra/texture.h>

#include <cstdio>

#include "encoders/render/zvka_render_context.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr uint32_t kResolveUsage = ResourceUsage::kFragmentReadWrite, kCompanionUsage = ResourceUsage::kFragmentRead;

}  // namespace

void RenderContext::setColorStoreAction(NVXStoreAction action, unsigned index) {
    const auto held = lockFramebuffer();
    _framebuffer.setColorStoreAction(action, index, false);
}

void storeDepthAction(Framebuffer& framebuffer, ZVKATelemetryUsage& usage, NVXStoreAction action) {
    framebuffer.setDepthStencilStoreAction(kDepthPlane, action);
    usage.set(TelemetryFeature::DepthStore,
              action == NVXStoreAction::Store || action == NVXStoreAction::CustomSampleDepthStore);
}

void storeStencilAction(Framebuffer& framebuffer, ZVKATelemetryUsage& usage, NVXStoreAction action) {
    // A custom depth store means nothing for stencil: the framebuffer keeps it and acts on it no further.
    framebuffer.setDepthStencilStoreAction(kStencilPlane, action);
    usage.set(TelemetryFeature::StencilStore, action == NVXStoreAction::Store);
}

void RenderContext::setDepthStoreAction(NVXStoreAction action) {
    const auto held = lockFramebuffer();
    storeDepthAction(_framebuffer, telemetryUsage, action);
}

void RenderContext::setStencilStoreAction(NVXStoreAction action) {
    const auto held = lockFramebuffer();
    storeStencilAction(_framebuffer, telemetryUsage, action);
}

void RenderContext::setColorResolveTexture(unsigned index, const AttachmentImage& target,
                                           std::optional<bool> flipVertically) {
    // Its listing may split the pass, which takes the lock again.
    const auto held = lockFramebuffer();
    if (!_framebuffer.canStoreIntoColorResolveTarget(index, target)) {
        // The pass would store through the page queue of the target it replaces, which its later commands no longer
        // list.
        reportFailure(ZVK_HERE,
                      "a resolve target without a sparse page queue cannot replace one with a queue during "
                      "the pass; the target is ignored");
        return;
    }
    if (target.resources.resource) common.addToAPIList(&target.resources.resource->object());
    const auto take = [&] { _framebuffer.setColorResolveTarget(index, target, flipVertically); };
    listResolveTarget(target, !flipVertically, _framebuffer.hasResolveTarget(index) ? take : std::function<void()>{});
    take();
}

void RenderContext::setDepthStencilResolveTexture(DepthStencilPlane plane, const AttachmentImage& target) {
    const auto held = lockFramebuffer();
    if (KervoNuvraResource* const resource = target.resources.resource) {
        common.addToAPIList(&resource->object());
        common.resourceGroupUsage.setAndBindResource(resource->_res, kResolveUsage);
    }
    const auto take = [&] { _framebuffer.setDepthStencilResolveTarget(plane, target); };
    const bool replaces = _framebuffer.hasResolveTarget(attachmentOf(plane));
    listResolveTarget(target, false, replaces ? take : std::function<void()>{});
    take();
}

void RenderContext::listResolveTarget(const AttachmentImage& target, bool quietFailure,
                                      const std::function<void()>& takeInPlace) {
    const auto list = [&] {
        target.resources.addTo(common.kernelResourceList, kResolveUsage, kCompanionUsage);
        return !common.isResourceListFull();
    };
    if (list()) return;
    if (!isRoomWorthARestart()) {
        failCommand();
        return;
    }
    // The target must be listed with the commands that resolve into it, which the next one of the pass will be. Only
    // a pass that can still be split cleanly does so quietly.
    if (!maySplit()) {
        if (quietFailure) {
            failCommand();
            return;
        }
        std::fputs("Failed to satisfy render split.\n", stderr);
    }
    // Refused there only for a data block that the new command was begun behind: one begun now lists the target.
    const auto listed = [&] { return list() ? Retried::Held : Retried::Refused; };
    if (retryInFreshCommand(listed)) return;
    // The split's command began while the pass still named the target that this one replaces, and listed that one in
    // its place. The command is lost either way: one begun once the framebuffer holds the new target lists it alone.
    if (takeInPlace) {
        failCommand();
        takeInPlace();
        _splittingPastLeftBuffers = true;
        restartRenderPass(dirty.word, 0, true);
        _splittingPastLeftBuffers = false;
        if (writeAgainAfterSplit(listed)) return;
    }
    failCommand();
}

void RenderContext::placeLateFramebufferBlocks(bool maySplitHere) {
    if (placeAndListFramebufferBlocks()) return;
    // The split keeps the command's draws; the pass is lost only if the fresh command has no room either.
    const auto placeAgain = [&] {
        finalizeVisibilityClear();
        return placeAndListFramebufferBlocks() ? Retried::Held : Retried::Lost;
    };
    if (maySplitHere && maySplit() && retryInFreshCommand(placeAgain, kSplitForWhatFollows)) return;
    failCommand();
}

bool RenderContext::placeAndListFramebufferBlocks() {
    const uint32_t refusals = common.kernelResourceList.refusalCount();
    // What is placed already stays; the mask asks for no attachment, only for the blocks.
    if (!_framebuffer.allocateDatabufferResources(common.allocator)) return false;
    _framebuffer.addGPUResources(common.kernelResourceList, common.resourceGroupUsage, 0);
    return common.kernelResourceList.refusalCount() == refusals;
}

bool RenderContext::tryListResolveTargets() {
    constexpr uint32_t kResolveTargets = Framebuffer::kColorResolveResources | Framebuffer::kDepthResolveResources |
                                         Framebuffer::kStencilResolveResources;
    const uint32_t refusals = common.kernelResourceList.refusalCount();
    _framebuffer.addGPUResources(common.kernelResourceList, common.resourceGroupUsage, kResolveTargets);
    return common.kernelResourceList.refusalCount() == refusals;
}

void RenderContext::listResolveTargets() {
    // The command would resolve into memory that it does not list. What it lists already costs no entry.
    if (!tryListResolveTargets()) failCommand();
}

// A plane that the pass has read keeps its load, whatever the hint says.
void RenderContext::setCleared(DepthStencilPlane plane) {
    if (depthStencilAccess & DepthStencilOperations::load(plane)) return;
    if (_group.grouped && !_group.isFirst) {
        _deferredClearedHints |= DepthStencilOperations::load(plane);
        return;
    }
    const auto held = lockFramebuffer();
    _framebuffer.setCleared(plane);
}

void RenderContext::settleDeferredClearedHints(uint16_t readBefore) {
    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        const uint16_t load = DepthStencilOperations::load(plane);
        if ((_deferredClearedHints & load) && !(readBefore & load)) _framebuffer.setCleared(plane);
    }
    _deferredClearedHints = 0;
}

uint16_t RenderContext::depthStencilReads() const {
    return _passCount > 1 ? DepthStencilOperations::kLoads : depthStencilAccess & DepthStencilOperations::kLoads;
}

}  // namespace ZVK
