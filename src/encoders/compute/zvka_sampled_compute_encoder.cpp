#include "encoders/compute/zvka_sampled_compute_encoder.h"

#include "command/zvka_encoder_factories.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "programs/zvka_compute_variant.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"

using namespace ZVK;

bool ZVKW9XFamilySampledComputeContext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                              const EncoderComputeServiceConfigA& config,
                                                              NVXProgramInfoBuffer ring) {
    if (!ZVKW9XFamilyComputeContext::initWithCommandBuffer(commandBuffer, config)) return false;
    _ring = ProgramInfoRing(ring);
    W9X::Device& device = compute().common.device;
    if (!device.shaderSampleBuffer().isMapped()) compute().common.encoderIdentifier = takeSamplingIdentifier(device);
    return true;
}

void ZVKW9XFamilySampledComputeContext::reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                                NVXProgramInfoBuffer ring) {
    // The marker that the base places for the encoder before this one still goes into that encoder's table.
    ZVKW9XFamilyComputeContext::reInitWithCommandBuffer(commandBuffer, ring);
    if (compute().capture) compute().capture->startNextTable();
    _ring.reset(ring);
}

// Without a batch range of its own, but as the application's dispatch all the same, which a fresh command must hold.
template <class Enqueue>
void ZVKW9XFamilySampledComputeContext::dispatchAndRecord(Enqueue&& enqueue, const IndirectArguments* indirect) {
    ComputeContext& context = compute();
    // No grid is cut into bands here, but a kernel built for split grids still reads its record.
    context.bindWholeGridSplitRecord(indirect);
    {
        const ProgramAddressCapture::Scope scope(context.capture.get());
        context.passHasWork = true;
        context.common.barriers.deferredUnion.after |= InternalStage::kDispatch;
        const ComputeContext::ApplicationDispatch dispatch(context, indirect);
        enqueue(context);
    }
    const ComputePipeline* const pipeline = context.pipeline();
    if (!pipeline) return;
    const BufferView code = pipeline->getComputeVariant().code();
    _ring.write(SampledProgram::Compute, context.common.encoderIdentifier, _dispatchCount,
                context.common.device.shaderSampleBuffer().isMapped(), code.gpuAddress, code.size);
    ++_dispatchCount;
}

void ZVKW9XFamilySampledComputeContext::dispatchThreadgroups(NVXSize threadgroupsPerGrid,
                                                             NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    if (!compute().admitsThreadgroupGrid(threadgroupsPerGrid, threadsPerThreadgroup)) return;
    dispatchAndRecord(
        [&](ComputeContext& context) { context.executeKernelCommonImpl(threadsPerThreadgroup, threadgroupsPerGrid); });
}

void ZVKW9XFamilySampledComputeContext::dispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    if (!compute().admitsThreadGrid(threadsPerGrid, threadsPerThreadgroup)) return;
    dispatchAndRecord(
        [&](ComputeContext& context) { context.executeKernelThreadsInternal(threadsPerGrid, threadsPerThreadgroup); });
}

void ZVKW9XFamilySampledComputeContext::dispatchThreadgroupsWithIndirectBuffer(NVXBuffer* buffer, uint64_t offset,
                                                                               NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    if (!holdsRecord<NVXDispatchThreadgroupsIndirectArguments>(buffer, offset) ||
        !compute().admitsThreadgroup(threadsPerThreadgroup))
        return;
    compute().common.addToAPIList(buffer);
    const IndirectArguments arguments = IndirectArguments::of(*buffer, offset);
    dispatchAndRecord(
        [&](ComputeContext& context) {
            context.executeKernelThreadgroupsIndirectInternal(arguments, threadsPerThreadgroup);
        },
        &arguments);
}

void ZVKW9XFamilySampledComputeContext::dispatchThreadsWithIndirectBuffer(NVXBuffer* buffer, uint64_t offset) {
    if (hasEnded(__func__)) return;
    if (!holdsRecord<NVXDispatchThreadsIndirectArguments>(buffer, offset) || !compute().applicationPipeline()) return;
    compute().common.addToAPIList(buffer);
    const IndirectArguments arguments = IndirectArguments::of(*buffer, offset);
    dispatchAndRecord([&](ComputeContext& context) { context.executeKernelThreadsIndirectInternal(arguments); },
                      &arguments);
}

void ZVKW9XFamilySampledComputeContext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    if (hasEnded(__func__)) return;
    if (!buffer) return;
    // Like the dispatches, it leaves the encoder's batch range as it was.
    if (compute().executeCommandRange(static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer), range))
        compute().passHasWork = true;
}

// The end may be deferred, and what it runs (the progress marker of a coalesced encoder) reaches the table handed out
// here. After the deferred end the context, and with it what was captured, has gone: the table is empty.
_NVXProgramAddressTable ZVKW9XFamilySampledComputeContext::endEncodingAndRetrieveProgramAddressTable() {
    ProgramAddressCapture* const capture = hasContext() ? compute().capture.get() : nullptr;
    _NVXProgramAddressTable table = capture ? capture->share() : _NVXProgramAddressTable{};
    endEncoding();
    return table;
}

// Once ended, the encoder has no context left to capture with: a second end is reported and answers an empty table.
_NVXProgramAddressTable ZVKW9XFamilySampledComputeContext_nvxnext::endEncodingAndRetrieveProgramAddressTable() {
    if (!hasContext()) {
        NVXReportFailure(__func__, __LINE__, "endEncoding has already been called");
        return {};
    }
    const Ref<KervoNuvra4CommandBuffer> ended = performEndEncoding();
    _NVXProgramAddressTable table = compute().capture ? compute().capture->take() : _NVXProgramAddressTable{};
    destroyImpl();
    return table;
}

namespace ZVK {

Ref<NVXComputeCommandEncoder> newSampledComputeEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                       const EncoderComputeServiceConfigA& config,
                                                       NVXProgramInfoBuffer ring) {
    const auto encoder = makeRef<ZVKW9XFamilySampledComputeContext>();
    return encoder->initWithCommandBuffer(commandBuffer, config, ring) ? encoder : nullptr;
}

Ref<ComputeEncoder4> newSampledComputeEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer) {
    const auto encoder = makeRef<ZVKW9XFamilySampledComputeContext_nvxnext>();
    return encoder->initWithCommandBuffer(commandBuffer, true) ? encoder : nullptr;
}

}  // namespace ZVK
