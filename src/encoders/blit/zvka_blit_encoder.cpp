// The blit encoder object: its block of contexts, its start, and how it parks, continues and ends.
#include "encoders/blit/zvka_blit_encoder.h"

#include "device/core/zvka_creation_flags.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/blit/zvka_blit_path_choice.h"
#include "kervo/device_reference.h"

using namespace ZVK;

namespace ZVK {
namespace {

ComputeContextConfig blitComputeConfig(const CommandBuffer& record) {
    // Dispatches run side by side unless the application asked for the old behaviour; the blits then place their
    // own barriers where one depends on another. No blit dispatches indirectly, so no pass opens a threadgroup-size
    // batch.
    return {.encoding = CommandEncoding::Classic,
            .streamPool = Pool::ComputeStream,
            .concurrentDispatch = !record.device.has(CreationFlag::CompatConcurrentDispatch),
            .opensOptimizationBatches = false};
}

}  // namespace

BlitEncoderContext::BlitEncoderContext(ZVKW9XFamilyCommandBuffer& commandBuffer, const NVXLabeledObject* encoder,
                                       uint64_t encoderTraceID, const NVXBlitPassDescriptor* pass)
    : configs(BlitUSCStateLoader::dataBufferConfigs(commandBuffer.impl().device.gpu())),
      common({commandBuffer, commandBuffer.impl(), configs, encoder, encoderTraceID}),
      compute(common, blitComputeConfig(commandBuffer.impl())),
      legacy(common, {.host = BlitDispatchContext::Host::BlitEncoder, .blitPass = pass}),
      computeBlits(compute, tracker) {
    compute.blitSampling = &legacy.counterSampling();
}

}  // namespace ZVK

ZVKW9XFamilyBlitContext::~ZVKW9XFamilyBlitContext() {
    if (_impl && commandBuffer())
        _impl->common.releaseOpenCommand([this] { deferredEndEncoding(); },
                                         !_impl->compute.updateFences.empty() || legacy().hasUpdateFences());
    destroyImpl();
}

bool ZVKW9XFamilyBlitContext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                    const NVXBlitPassDescriptor* descriptor) {
    if (!KervoNuvraCommandEncoder::initWithCommandBuffer(commandBuffer)) return false;
    _impl = makeInOwnBlock<BlitEncoderContext>(commandBuffer, this, globalTraceObjectID(), descriptor);
    if (!_impl) {
        finishEncoding();
        return false;
    }
    // The legacy back end begins its commands at its first blit; the compute-shader one works in an open pass.
    _encodingLegacyBlit = true;
    if (!BlitUtil::requireLegacyBlit<false>(nullptr)) {
        _encodingLegacyBlit = false;
        _impl->compute.beginComputePass();
    }
    return true;
}

void ZVKW9XFamilyBlitContext::destroyImpl() { _impl.reset(); }

void ZVKW9XFamilyBlitContext::recordUsage() {
    ZVKATelemetryUsage used;
    used.words = legacy().featureMasks;
    // A fence table is the encoder's, whichever back end wrote it. The rest of the compute pass's words describe a
    // compute encoder, which this is not.
    if (_impl->compute.telemetryUsage.has(TelemetryFeature::Fences)) used.set(TelemetryFeature::Fences);
    common().device.telemetry().record(used);
}

void ZVKW9XFamilyBlitContext::endEncoding() {
    if (_impl && commandBuffer()) {
        recordUsage();
        ZVKW9XFamilyCommandBuffer& commandBuffer = owner();
        if (commandBuffer.disableDeferredEndEncoding()) {
            deferredEndEncoding();
        } else {
            commandBuffer.setPreviousBlitCommandEncoder(this);
        }
    }
    finishEncoding();
}

void ZVKW9XFamilyBlitContext::deferredEndEncoding() {
    if (!_impl) return;
    if (_encodingLegacyBlit) {
        legacy().commit();
        // The fence table that the commit writes is a feature of its own.
        recordUsage();
    } else {
        _impl->compute.endComputePass();
        _impl->compute.encodeFencesOfSkippedEnd();
        _impl->tracker.clear();
        // As the commit does: the pass that ends here writes the final fence table.
        recordUsage();
        // The legacy commands of this encoder listed its tracked proxy; the next encoder starts one of its own.
        common().allocator.retireBuffer(Pool::Proxy);
    }
    common().reportSamplesLeftAtEnd("blit");
    destroyImpl();
}

void ZVKW9XFamilyBlitContext::reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer) {
    resumeEncoding(commandBuffer);
    // The block goes on as it was parked: the token window still holds the last operation's range until it is asked
    // for or the next operation sets it, as the compute encoder's continuation keeps it.
    ContextCommon& core = common();
    core.noteOpenCommandHoldsEndedPass();
    // This encoder's pass may bring a sample buffer, which the legacy command that goes on samples into as it ends.
    if (_encodingLegacyBlit && core.isCommandOpen()) legacy().listCounterSampleBuffer();
    commandBuffer.setPreviousBlitCommandEncoder(nullptr);
}

// Back ends

void ZVKW9XFamilyBlitContext::switchContextIfNeededImpl(bool wantCompute) {
    if (_encodingLegacyBlit != wantCompute) return;
    ContextCommon& core = common();
    ComputeContext& compute = _impl->compute;
    if (wantCompute) {
        // The legacy side ends with a command of its own, which carries the update fences recorded so far.
        if (!core.isCommandOpen()) legacy().beginComputePass();
        compute.listProxyResource(ResourceUsage::kReadWrite);
        legacy().endPreviousBlitCommand(true);
        legacy().encodeOrphanedFences();
        compute.beginComputePass();
        compute.listProxyResource(ResourceUsage::kReadWrite);
        _encodingLegacyBlit = false;
    } else {
        compute.listProxyResource(ResourceUsage::kReadWrite);
        compute.endComputePass();
        // Waits that a skipped compute command left for the next one hold the legacy command back too.
        if (!compute.waitFences.empty()) {
            legacy().waitFences().merge(compute.waitFences);
            compute.waitFences.clear();
        }
        // Its updates then go with the legacy side's, which its last command carries. A command that ran has carried
        // them already, and the compute side keeps them for its next pass.
        if (compute.endedSkipped() && !compute.updateFences.empty()) {
            legacy().updateFences().merge(compute.updateFences);
            compute.updateFences.clear();
        }
        _impl->tracker.clear();
        compute.listProxyResource(ResourceUsage::kReadWrite);
        _encodingLegacyBlit = true;
    }
}
