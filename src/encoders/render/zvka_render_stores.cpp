// Store actions and resolve targets that a pass gives while it is encoded. The framebuffer keeps them; the encoder
// lists the new targets.
#include <nuvra/texture.h>

#include <cstdio>

#include "encoders/render/zvka_render_context.h"

namespace ZVK {
namespace {

constexpr uint32_t kResolveUsage = ResourceUsage::kFragmentReadWrite, kCompanionUsage = ResourceUsage::kFragmentRead;

}  // namespace

void RenderContext::setColorStoreAction(NVXStoreAction action, unsigned index) {
    _framebuffer.setColorStoreAction(action, index, false);
}

void storeDepthAction(Framebuffer& framebuffer, ZVKATelemetryUsage& usage, NVXStoreAction action) {
    framebuffer.setDepthStencilStoreAction(kDepthPlane, action);
    usage.set(TelemetryFeature::DepthStore,
              action == NVXStoreAction::Store || action == NVXStoreAction::CustomSampleDepthStore);
}

void storeStencilAction(Framebuffer& framebuffer, ZVKATelemetryUsage& usage, NVXStoreAction action) {
    // A custom depth store means nothing for stencil.
    if (action != NVXStoreAction::CustomSampleDepthStore) framebuffer.setDepthStencilStoreAction(kStencilPlane, action);
    usage.set(TelemetryFeature::StencilStore, action == NVXStoreAction::Store);
}

void RenderContext::setDepthStoreAction(NVXStoreAction action) {
    storeDepthAction(_framebuffer, telemetryUsage, action);
}

void RenderContext::setStencilStoreAction(NVXStoreAction action) {
    storeStencilAction(_framebuffer, telemetryUsage, action);
}

void RenderContext::setColorResolveTexture(unsigned index, const AttachmentImage& target,
                                           std::optional<bool> flipVertically) {
    _framebuffer.setColorResolveTarget(index, target, flipVertically);
    target.resources.addTo(common.kernelResourceList, kResolveUsage, kCompanionUsage);
    if (target.resources.resource) common.addToAPIList(&target.resources.resource->object());
    if (!common.isResourceListFull()) return;

    // The target must be listed with the commands that resolve into it, which the next one of the pass will be.
    if (!_framebuffer.isMemorylessRender() && !_ispIdentity) {
        restartRenderPass(dirty.word, 0, true);
    } else if (!flipVertically) {
        failCommand();
    } else {
        std::fputs("Failed to satisfy render split.\n", stderr);
        restartRenderPass(dirty.word, 0, true);
    }
}

void RenderContext::setDepthStencilResolveTexture(DepthStencilPlane plane, const AttachmentImage& target) {
    _framebuffer.setDepthStencilResolveTarget(plane, target);
    if (KervoNuvraResource* const resource = target.resources.resource) {
        common.addToAPIList(&resource->object());
        common.resourceGroupUsage.setAndBindResource(resource->_res, kResolveUsage);
    }
    target.resources.addTo(common.kernelResourceList, kResolveUsage, kCompanionUsage);
    if (!common.isResourceListFull()) return;
    // Only a pass that can still be split cleanly does so quietly; the others split all the same.
    if (_framebuffer.isMemorylessRender() || _ispIdentity) std::fputs("Failed to satisfy render split.\n", stderr);
    restartRenderPass(dirty.word, 0, true);
}

// A plane that the pass has read keeps its load, whatever the hint says.
void RenderContext::setCleared(DepthStencilPlane plane) {
    if (depthStencilAccess & DepthStencilOperations::load(plane)) return;
    _framebuffer.setCleared(plane);
}

}  // namespace ZVK
