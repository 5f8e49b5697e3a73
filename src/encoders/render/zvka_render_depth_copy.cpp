// The command that follows a pass to resolve its depth and stencil, or to copy depth out of tile memory.
#include <nuvra/buffer.h>

#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_fragment_command.h"

namespace ZVK {

void RenderContext::encodeDepthCopy(bool resolve, bool waitForFences, NVXBuffer* depthBounce) {
    if (!writeDepthCopyCommand(resolve, waitForFences, depthBounce, true))
        (void)writeDepthCopyCommand(resolve, waitForFences, depthBounce, false);
}

bool RenderContext::writeDepthCopyCommand(bool resolve, bool waitForFences, NVXBuffer* depthBounce, bool mayPassOver) {
    HardwareCommand<ZVKFastRenderCommandRec>& command = common.newCommand<ZVKFastRenderCommandRec>();
    ZVKFastRenderCommandRec& body = command.body;
    if (common.commandBuffer.skipRender()) failCommand();

    // This command carries the fragment side's updates of the pass, and all that a skipped last command of the pass
    // left: no update may run before the waits that it did not run. A copy back that the resolve follows leaves the
    // fences to the resolve, but it writes the texture, so it too waits for what the skipped command did not.
    FenceList waits(common.device.fenceGroupPool()), updates(common.device.fenceGroupPool());
    const bool takesLeftovers = waitForFences && _endSkipped;
    if (takesLeftovers) {
        collectLeftoverFences(waits, updates);
    } else if (waitForFences) {
        updates.merge(fragmentUpdates);
    } else if (_endSkipped) {
        collectLeftoverWaits(waits);
    }
    const bool carriesFences = !waits.empty() || !updates.empty();
    if (carriesFences && common.encodeFences({nullptr, nullptr, &waits, &updates}, false))
        telemetryUsage.set(TelemetryFeature::Fences);

    body.isDepthCopy = 1;
    // A command whose pools are refused is skipped; the pass before it stands.
    if (!contextSwitcher.setupFastRenderCommand(body, common.allocator)) failCommand();
    if (!stateLoader.setupResolveCommand(body.common, _framebuffer)) failCommand();

    const RenderUSCStateLoader::SpillRequirements& needs = stateLoader.resolveSpillRequirements();
    SpillInfoGen2 spill;
    if (spill.checkSpillParams(SpillInfoGen2::getSpillParams(needs.spillBytes, 0, needs.registerCount)))
        writeSpillDescriptor(spill, body.common.spill);

    body.geometry = _framebuffer.geometry();
    body.encoder = common.encoderIdentity(common.sampledEncoder);

    if (resolve) {
        _framebuffer.assignResolveRenderRegisters(body.common);
    } else if (depthBounce) {
        _framebuffer.assignDepthCopyRenderRegisters(body.common, *depthBounce);
        common.addResource(depthBounce->kervoResource(), ResourceUsage::kFragmentReadWrite);
    }
    _framebuffer.addAPIResources(common.apiResourceList, common.apiResourceList);
    _framebuffer.addGPUResources(common.kernelResourceList, common.resourceGroupUsage,
                                 Framebuffer::kAttachmentResources);
    if (common.isResourceListFull()) failCommand();
    if (mayPassOver && isEndingCommandSkipped() && common.mayWriteAgainInFreshCommand()) {
        failCommand();
        common.endCommand();
        return false;
    }
    // As for a render command: one that is skipped, or cannot list the sample buffer, takes none of the samples, which
    // then wait for the next command.
    const bool takesSamples = takesCounterSamples(ContextCommon::kFragmentSamplePair);
    body.common.counterSample =
        counterSampleOf(takesSamples, counterSampling.fragmentStartIndex, counterSampling.fragmentEndIndex);
    reportSkippedCommand();
    if (carriesFences) {
        if (isEndingCommandSkipped()) {
            _endSkipped = true;
        } else if (takesLeftovers) {
            clearLeftoverFences();
        }
    }
    common.endCommand();
    return true;
}

}  // namespace ZVK
