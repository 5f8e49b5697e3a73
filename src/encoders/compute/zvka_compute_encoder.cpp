/*
 * Drives a compute pass on behalf of an application, as a thin layer over the ComputeContext held
 * in _impl. Nearly all calls ask hasEnded first and then hand their arguments to that context or
 * its bindings. Ending an encoder need not end its command: the encoder can be parked on the
 * command buffer with _impl alive, and reInitWithCommandBuffer then continues the same open
 * command. deferredEndEncoding is the step that really closes the pass and destroys the context. A
 * parked encoder is thus one that has _impl but no command buffer, and several methods rely on
 * that distinction.
 */
#include "encoders/compute/zvka_compute_encoder.h"

#include <nuvra/counters.h>

#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/common/zvka_counter_sampling_sdk.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kervo/device_reference.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"

using namespace ZVK;

namespace {

NVXSize sizeOf(const NVXSize& size) { return size; }

}  // namespace

// A continued encoder released without an end still ends the command that holds the pass ended before it, which must
// not run what this one left open.
ZVKW9XFamilyComputeContext::~ZVKW9XFamilyComputeContext() {
    // An encoder that has been parked has no command buffer any more, and one that has fully ended
    // has no _impl, so just an encoder released in the middle of encoding takes this path.
    if (_impl && commandBuffer()) {
        _impl->common.releaseOpenCommand(
            [this] {
                // Closed without a report, since the application made no endEncoding call that a
                // message could refer to. It has to precede the deferred end, which destroys the
                // context that knows what is open.
                closeWhatIsLeftOpen(false);
                deferredEndEncoding();
            },
            !compute().updateFences.empty());
    }
    // Covers the cases in which no deferred end has run. Resetting an empty _impl does nothing.
    destroyImpl();
}

// Sets up the base class first, then the context, then begins the pass. On false there is no
// context, and the encoder must not be used for encoding.
bool ZVKW9XFamilyComputeContext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                       const EncoderComputeServiceConfigA& config) {
    if (!KervoNuvraCommandEncoder::initWithCommandBuffer(commandBuffer)) return false;
    CommandBuffer& record = commandBuffer.impl();
    // The descriptor may be null: usedForRaytracingEmulation is then false, and the counter
    // sampling is built from the null pointer.
    const NVXComputePassDescriptor* const pass = config.descriptor;
    const ComputeContextConfig contextConfig{
        .encoding = CommandEncoding::Classic,
        .streamPool = Pool::ComputeStream,
        .concurrentDispatch = config.concurrentDispatch,
        .substreamCount = config.substreamCount,
        .usedForRaytracingEmulation = pass && pass->usedForRaytracingEmulation,
        .captureProgramAddressTable = config.captureProgramAddressTable,
        .sampledEncoder = config.sampledEncoder,
        .priority = config.priority,
        .counterSampling = ComputeCounterSamplingContextGen1::of(pass),
    };
    _impl = record.device.blockPools().encoders.make<ComputeEncoderContext>(commandBuffer, record, this,
                                                                            globalTraceObjectID(), contextConfig);
    if (!_impl) {
        // The base class has already accepted the command buffer at this point, so the encoding is
        // finished before the failure is returned.
        finishEncoding();
        return false;
    }
    compute().traceEncoderBegin();
    compute().beginComputePass();
    _reportsExecutionStatus = commandBuffer.reportsExecutionStatus();
    // The marker starts out equal to the encoder's own trace ID. deferredEndEncoding compares the
    // two, and as long as they are equal it issues no marker dispatch.
    if (_reportsExecutionStatus) _markerID = globalTraceObjectID();
    return true;
}

void ZVKW9XFamilyComputeContext::destroyImpl() { _impl.reset(); }

// End, parking and continuation

void ZVKW9XFamilyComputeContext::endEncoding() {
    // With no context there is no pass to close, and the base class alone finishes.
    if (!_impl) return finishEncoding();
    ComputeContext& context = compute();
    // A parked encoder still has _impl but has lost its command buffer, which is how a repeated
    // end is recognised here.
    if (!commandBuffer()) {
        NVXReportFailure(__func__, __LINE__, "endEncoding has already been called");
        return;
    }
    // Must come before the encoder is parked, or a continuing encoder would inherit an open
    // substream section or control flow block.
    closeWhatIsLeftOpen(true);
    context.common.device.telemetry().record(context.telemetryUsage);
    context.traceEncoderEnd();

    ZVKW9XFamilyCommandBuffer& commandBuffer = owner();
    const KervoResourceList& list = context.common.kernelResourceList;
    // An encoder whose resource list is at least a sixteenth full ends its command now instead of
    // being parked. With a capacity of 100, 6 entries give 96 and parking remains possible, while
    // 7 give 112 and the command ends. The product is taken in 64 bits so that a large count
    // cannot wrap.
    const uint32_t used = list.capacity() - list.freeCount();
    // A sixteenth of a capacity that is no multiple of 16 is not rounded down.
    if (uint64_t{used} * 16 >= list.capacity()) {
        deferredEndEncoding();
        return finishEncoding();
    }
    context.elideCoalescingBarrier();
    if (commandBuffer.disableDeferredEndEncoding()) {
        deferredEndEncoding();
    } else {
        // Parks the encoder: the context stays alive and its pass unended until
        // reInitWithCommandBuffer continues it or deferredEndEncoding closes it.
        commandBuffer.setPreviousComputeCommandEncoder(this);
    }
    finishEncoding();
}

// A section of virtual substreams ends; blocks of GPU control flow have no end to jump to, and their nest fails.
void ZVKW9XFamilyComputeContext::closeWhatIsLeftOpen(bool report) {
    ComputeContext& context = compute();
    if (context.hasOpenSubstreamSection()) {
        // The messages spell out endEncoding because __func__ would give the name of this helper,
        // which the application never called.
        if (report)
            NVXReportFailure("endEncoding", __LINE__, "endEncoding with virtual substreams open; they end here");
        context.endVirtualSubstream();
    }
    // Tested separately from the substreams, as both can be open at once; the substream section is
    // then ended first.
    if (context.hasOpenControlFlow()) {
        if (report)
            NVXReportFailure("endEncoding", __LINE__, "endEncoding with GPU control flow open; its blocks fail");
        context.abandonControlFlow();
    }
}

// Writes the end that endEncoding may have put off. A second call returns at once because the
// first one destroyed the context. It must not ask for the command buffer, which a parked encoder
// has already given up.
void ZVKW9XFamilyComputeContext::deferredEndEncoding() {
    if (!_impl) return;
    // The command buffer has gone when an application keeps a parked encoder longer.
    const bool reportsStatus = _reportsExecutionStatus;
    // The IDs differ once a continuation has stored a new marker. If the trace ID is 7 and the
    // marker is still 7, nothing is issued; if a continuation has set the marker to 9, a dispatch
    // carries 7 and 9. Being a dispatch, it has to go in before the pass ends.
    if (reportsStatus && globalTraceObjectID() != _markerID)
        compute().issueProgressMarkerDispatch(globalTraceObjectID(), _markerID);
    compute().endComputePass();
    compute().encodeFencesOfSkippedEnd();
    compute().common.reportSamplesLeftAtEnd("compute");
    // The fence table that the end writes is a feature of its own.
    compute().common.device.telemetry().record(compute().telemetryUsage);
    // Comes last because each step above still reads the context.
    destroyImpl();
}

// Continues a parked encoder in the command it left open. Unlike initWithCommandBuffer it keeps
// the existing context and does not call beginComputePass, so it needs a live _impl and cannot
// follow deferredEndEncoding.
void ZVKW9XFamilyComputeContext::reInitWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                         NVXProgramInfoBuffer) {
    compute().traceEncoderBegin();
    // From here on the open command holds work of an encoding that has properly ended. The
    // destructor has to end such a command even if this continuation is released without an end.
    compute().common.noteOpenCommandHoldsEndedPass();
    compute().listResidentAllocations();
    if (compute().substreamCount() >= 2) compute().resetSubstreams();
    resumeEncoding(commandBuffer);
    // The label belonged to the encoding that ended and must not carry over to the new one.
    setLabel("");
    _reportsExecutionStatus = commandBuffer.reportsExecutionStatus();
    if (_reportsExecutionStatus) {
        // Stores a fresh marker and keeps the former one for the dispatch. With a marker of 7 and
        // a next ID of 9, the dispatch below receives 7, and 9 waits for the next continuation or
        // the deferred end.
        const uint64_t previous = std::exchange(_markerID, KervoDeviceGetNextGlobalTraceID(deviceRef()));
        compute().issueProgressMarkerDispatch(globalTraceObjectID(), previous);
    }
    // Empties the parking place, so that this encoder is not offered for continuation while it is
    // encoding again.
    commandBuffer.setPreviousComputeCommandEncoder(nullptr);
}

// Answers Serial once the context has been destroyed, even for an encoder that was created as
// concurrent.
NVXDispatchType ZVKW9XFamilyComputeContext::dispatchType() const {
    return _impl && compute().isConcurrent() ? NVXDispatchType::Concurrent : NVXDispatchType::Serial;
}

// Bindings

void ZVKW9XFamilyComputeContext::setComputePipelineState(NVXComputePipelineState* pipeline) {
    if (hasEnded(__func__)) return;
    compute().setComputePipelineState(pipeline);
}

void ZVKW9XFamilyComputeContext::setThreadgroupMemoryLength(uint64_t length, uint64_t index) {
    if (hasEnded(__func__)) return;
    compute().setThreadgroupMemoryLength(length, index);
}

void ZVKW9XFamilyComputeContext::setImageblockWidth(uint64_t width, uint64_t height) {
    if (hasEnded(__func__)) return;
    compute().setImageblockSize(width, height);
}

void ZVKW9XFamilyComputeContext::setBytes(const void* bytes, uint64_t length, uint64_t attributeStride,
                                          uint64_t index) {
    if (hasEnded(__func__)) return;
    compute().setBytes(index, bytes, length, attributeStride);
}

void ZVKW9XFamilyComputeContext::setBuffer(NVXBuffer* buffer, uint64_t offset, uint64_t attributeStride,
                                           uint64_t index) {
    if (hasEnded(__func__)) return;
    // Drops what is remembered of a setBytes refused at this index, since the new binding takes
    // its place. The other setters for buffer slots do the same.
    compute().forgetRefusedBytes(index);
    compute().bindings.setBuffer(index, buffer, offset, attributeStride);
}

void ZVKW9XFamilyComputeContext::setBuffers(std::span<NVXBuffer* const> buffers, std::span<const uint64_t> offsets,
                                            std::span<const uint64_t> attributeStrides, uint64_t firstIndex) {
    if (hasEnded(__func__)) return;
    // Covers the whole range being bound: a first index of 3 with two buffers clears slots 3 and
    // 4.
    compute().forgetRefusedBytes(firstIndex, buffers.size());
    compute().bindings.setBuffers(firstIndex, buffers, offsets, attributeStrides);
}

void ZVKW9XFamilyComputeContext::setBufferOffset(uint64_t offset, uint64_t attributeStride, uint64_t index) {
    if (hasEnded(__func__)) return;
    // Goes through the context, not straight to the bindings, and forgets no refused bytes here: a
    // new offset does not put another buffer in the slot.
    compute().setBufferOffset(index, offset, attributeStride);
}

void ZVKW9XFamilyComputeContext::setVisibleFunctionTable(NVXVisibleFunctionTable* table, uint64_t bufferIndex) {
    if (hasEnded(__func__)) return;
    compute().forgetRefusedBytes(bufferIndex);
    compute().bindings.setVisibleFunctionTable(bufferIndex, table);
}

void ZVKW9XFamilyComputeContext::setVisibleFunctionTables(std::span<NVXVisibleFunctionTable* const> tables,
                                                          uint64_t firstIndex) {
    if (hasEnded(__func__)) return;
    compute().forgetRefusedBytes(firstIndex, tables.size());
    // A null entry is passed on like the others and takes up its index, so the tables after it
    // keep their places.
    for (NVXVisibleFunctionTable* table : tables) compute().bindings.setVisibleFunctionTable(firstIndex++, table);
}

void ZVKW9XFamilyComputeContext::setIntersectionFunctionTable(NVXIntersectionFunctionTable* table,
                                                              uint64_t bufferIndex) {
    if (hasEnded(__func__)) return;
    // The refused bytes are forgotten only if the bindings accept the table; otherwise the record
    // for this slot stays as it was.
    if (compute().bindings.setIntersectionFunctionTable(bufferIndex, table)) compute().forgetRefusedBytes(bufferIndex);
}

void ZVKW9XFamilyComputeContext::setIntersectionFunctionTables(std::span<NVXIntersectionFunctionTable* const> tables,
                                                               uint64_t firstIndex) {
    if (hasEnded(__func__)) return;
    for (NVXIntersectionFunctionTable* table : tables) {
        if (compute().bindings.setIntersectionFunctionTable(firstIndex, table))
            compute().forgetRefusedBytes(firstIndex);
        // Advances after a refusal too. With three tables from index 2 and the second one refused,
        // the third still goes to index 4.
        ++firstIndex;
    }
}

void ZVKW9XFamilyComputeContext::setAccelerationStructure(NVXAccelerationStructure* structure, uint64_t bufferIndex) {
    if (hasEnded(__func__)) return;
    if (compute().bindings.setAccelerationStructure(bufferIndex, structure)) compute().forgetRefusedBytes(bufferIndex);
}

void ZVKW9XFamilyComputeContext::setTextures(std::span<NVXTexture* const> textures, uint64_t firstIndex) {
    if (hasEnded(__func__)) return;
    compute().bindings.setTextures(firstIndex, textures);
}

void ZVKW9XFamilyComputeContext::setTexture(NVXTexture* texture, uint64_t index) {
    if (hasEnded(__func__)) return;
    // The one-element span points at the parameter itself, so it is valid only for the duration of
    // this call.
    compute().bindings.setTextures(index, {&texture, 1});
}

void ZVKW9XFamilyComputeContext::setSamplerStates(std::span<NVXSamplerState* const> samplers, uint64_t firstIndex) {
    if (hasEnded(__func__)) return;
    compute().bindings.setSamplers(firstIndex, samplers);
}

void ZVKW9XFamilyComputeContext::setSamplerState(NVXSamplerState* sampler, uint64_t index) {
    if (hasEnded(__func__)) return;
    compute().bindings.setSamplers(index, {&sampler, 1});
}

void ZVKW9XFamilyComputeContext::setSamplerStates(std::span<NVXSamplerState* const> samplers,
                                                  std::span<const float> lodMinClamps,
                                                  std::span<const float> lodMaxClamps, uint64_t firstIndex) {
    if (hasEnded(__func__)) return;
    compute().bindings.setSamplers(firstIndex, samplers, lodMinClamps, lodMaxClamps);
}

void ZVKW9XFamilyComputeContext::setSamplerState(NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp,
                                                 uint64_t index) {
    if (hasEnded(__func__)) return;
    // Both clamps are wrapped like the sampler, which gives three spans of equal length that end
    // with this call.
    compute().bindings.setSamplers(index, {&sampler, 1}, {&lodMinClamp, 1}, {&lodMaxClamp, 1});
}

void ZVKW9XFamilyComputeContext::setStageInRegion(NVXRegion region) {
    if (hasEnded(__func__)) return;
    compute().setStageInRegion(region);
}

void ZVKW9XFamilyComputeContext::setStageInRegionWithIndirectBuffer(NVXBuffer* buffer, uint64_t offset) {
    if (hasEnded(__func__)) return;
    compute().setStageInRegion(buffer, offset);
}

void ZVKW9XFamilyComputeContext::setToolsDispatchBufferSPI(NVXGPUAddress address, int64_t index) {
    if (hasEnded(__func__)) return;
    // The index is signed, and toolsSlot decides which values name a slot. For the others the
    // rejected number is reported and no address is set.
    const std::optional<uint32_t> slot = ComputeContext::toolsSlot(index);
    if (!slot) {
        NVXReportFailure(__func__, __LINE__, "tools buffer index " + std::to_string(index) + " names no buffer slot");
        return;
    }
    compute().setToolsBuffer(*slot, address);
}

// Residency

void ZVKW9XFamilyComputeContext::useResources(std::span<NVXResource* const> resources, NVXResourceUsage usage) {
    if (hasEnded(__func__)) return;
    compute().useResources(resources, usage);
}

void ZVKW9XFamilyComputeContext::useHeaps(std::span<NVXHeap* const> heaps) {
    if (hasEnded(__func__)) return;
    compute().useHeaps(heaps);
}

void ZVKW9XFamilyComputeContext::useResidencySets(std::span<NVXResidencySet* const> sets) {
    if (hasEnded(__func__)) return;
    compute().useResidencySets(sets);
}

// Dispatches

void ZVKW9XFamilyComputeContext::dispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    compute().dispatchThreadgroups(threadgroupsPerGrid, threadsPerThreadgroup);
}

void ZVKW9XFamilyComputeContext::dispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    compute().dispatchThreads(threadsPerGrid, threadsPerThreadgroup);
}

void ZVKW9XFamilyComputeContext::dispatchThreadgroupsWithIndirectBuffer(NVXBuffer* buffer, uint64_t offset,
                                                                        NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    // Has to pass before the next line, which dereferences the buffer. If it fails, the dispatch
    // is dropped.
    if (!holdsRecord<NVXDispatchThreadgroupsIndirectArguments>(buffer, offset)) return;
    compute().dispatchThreadgroups(IndirectArguments::of(*buffer, offset), sizeOf(threadsPerThreadgroup));
}

void ZVKW9XFamilyComputeContext::dispatchThreadsWithIndirectBuffer(NVXBuffer* buffer, uint64_t offset) {
    if (hasEnded(__func__)) return;
    // The caller gives no threadgroup size in this form, so the check is for a different record
    // type than in the threadgroup form above.
    if (!holdsRecord<NVXDispatchThreadsIndirectArguments>(buffer, offset)) return;
    compute().dispatchThreads(IndirectArguments::of(*buffer, offset));
}

void ZVKW9XFamilyComputeContext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    if (hasEnded(__func__)) return;
    if (!buffer) return;
    // The cast is not checked at run time, so the indirect command buffer has to be of this
    // family's own class.
    compute().executeCommandsInBuffer(static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer), range);
}

void ZVKW9XFamilyComputeContext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer,
                                                         NVXBuffer* indirectRangeBuffer, uint64_t offset) {
    if (hasEnded(__func__)) return;
    // The command buffer is tested first; if it is null, the range buffer is not looked at and
    // nothing is executed.
    if (!buffer || !holdsRecord<NVXIndirectCommandBufferExecutionRange>(indirectRangeBuffer, offset)) return;
    compute().executeCommandsInBuffer(static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer), *indirectRangeBuffer,
                                      offset);
}

// Ordering

// Only the concurrent dispatch type needs the barrier; the framework hears of every one.
void ZVKW9XFamilyComputeContext::memoryBarrierWithScope(NVXBarrierScope scope) {
    if (hasEnded(__func__)) return;
    // The scope does not narrow the barrier: encodeMemoryBarrier takes no argument, and the scope
    // reaches only the notification.
    if (compute().isConcurrent()) compute().encodeMemoryBarrier();
    memoryBarrierNotificationWithScope(scope);
}

void ZVKW9XFamilyComputeContext::memoryBarrierWithResources(std::span<NVXResource* const> resources) {
    if (hasEnded(__func__)) return;
    // The resources do not narrow the barrier either, so an empty list still encodes one on a
    // concurrent encoder.
    if (compute().isConcurrent()) compute().encodeMemoryBarrier();
    memoryBarrierNotificationWithResources(resources);
}

void ZVKW9XFamilyComputeContext::barrierAfterQueueStages(NVXStages after, NVXStages beforeStages) {
    if (hasEnded(__func__)) return;
    compute().addBackFacingBarrier(static_cast<uint64_t>(after), static_cast<uint64_t>(beforeStages), 0);
}

void ZVKW9XFamilyComputeContext::updateFence(NVXFence* fence) {
    if (hasEnded(__func__)) return;
    // A null fence is ignored without a report.
    if (fence) compute().updateFence(*fence);
}

void ZVKW9XFamilyComputeContext::waitForFence(NVXFence* fence) {
    if (hasEnded(__func__)) return;
    if (fence) compute().waitForFence(*fence);
}

void ZVKW9XFamilyComputeContext::insertSplit() {
    if (hasEnded(__func__)) return;
    compute().insertSplit();
}

// Does not ask hasEnded itself and uses the context at once, so callers must have made that check,
// as the methods below do.
void ZVKW9XFamilyComputeContext::writeControlWord(uint32_t word) { compute().writeControlWord(word); }

void ZVKW9XFamilyComputeContext::insertCompressedTextureReinterpretationFlush() {
    if (hasEnded(__func__)) return;
    writeControlWord(CDMWord::barrier(true));
}

void ZVKW9XFamilyComputeContext::dispatchWaitFlush() {
    if (hasEnded(__func__)) return;
    // Words put together by hand here start from kPlaceholder and add the bits of the operation
    // wanted.
    writeControlWord(CDMWord::kPlaceholder | CDMWord::kWait);
}

void ZVKW9XFamilyComputeContext::dispatchFlushInvalidate() {
    if (hasEnded(__func__)) return;
    constexpr uint32_t kInvalidateStreamCaches = 1 << 21;
    // On a device with several L2 caches that are not coherent with one another, the word has to
    // include them as well.
    const bool l2s = compute().common.device.constants().hasMultipleNonCoherentL2s;
    // The stream cache bit, 0x200000, is not part of what is asked of flushAndInvalidate and is
    // added to its result.
    writeControlWord(CDMWord::flushAndInvalidate(l2s) | kInvalidateStreamCaches);
}

void ZVKW9XFamilyComputeContext::dispatchFlushOnly() {
    if (hasEnded(__func__)) return;
    const bool l2s = compute().common.device.constants().hasMultipleNonCoherentL2s;
    // A flush writes cached data back but leaves old lines in place. Reading what was written
    // elsewhere takes an invalidate too, as in dispatchFlushInvalidate.
    writeControlWord(CDMWord::kPlaceholder | CDMWord::kFlush | (l2s ? CDMWord::kFlushL2s : 0));
}

void ZVKW9XFamilyComputeContext::dispatchInvalidateOnly() {
    if (hasEnded(__func__)) return;
    const bool l2s = compute().common.device.constants().hasMultipleNonCoherentL2s;
    // Uses the invalidate bit for the L2 caches, not the flush bit of the method above, so that
    // the word asks for no write-back.
    writeControlWord(CDMWord::kPlaceholder | CDMWord::kInvalidate | (l2s ? CDMWord::kInvalidateL2s : 0));
}

void ZVKW9XFamilyComputeContext::dispatchFenceOnly() {
    if (hasEnded(__func__)) return;
    writeControlWord(CDMWord::kPlaceholder | CDMWord::kFence);
}

void ZVKW9XFamilyComputeContext::setThreadgroupDistributionMode(uint64_t mode) {
    if (hasEnded(__func__)) return;
    // Stored in the context, not encoded at once. The cluster group variant below writes the same
    // field, so the later of the two calls decides.
    compute().distribution = ThreadgroupDistribution::ofMode(mode);
}

void ZVKW9XFamilyComputeContext::setThreadgroupDistributionModeWithClusterGroupIndex(uint32_t index) {
    if (hasEnded(__func__)) return;
    compute().distribution = ThreadgroupDistribution::ofClusterGroup(static_cast<uint8_t>(index));
}

// Counters and tools

void ZVKW9XFamilyComputeContext::sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t, bool) {
    // The SDK version decides only whether the call is reported; no counters are sampled in either
    // case. A version equal to the constant does report.
    if (Platform::settings().sdkVersion < kSampleCountersReportedFromSDK) return;
    NVXReportFailure(__func__, __LINE__,
                     "NVXComputeCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this "
                     "device");
}

bool ZVKW9XFamilyComputeContext::setNVXCounterSampleLocationWithBuffer(NVXCounterSampleBuffer* buffer,
                                                                       uint64_t startIndex, uint64_t endIndex) {
    if (hasEnded(__func__)) return false;
    if (!buffer) return false;
    ComputeCounterSamplingContextGen1& sampling = compute().counterSampling;
    // Pairs each index with the sampling field it belongs to and passes start and end in one call,
    // so that a single result covers both.
    if (!sampling.sampleAt(*buffer, {{sampling.startIndex, startIndex}, {sampling.endIndex, endIndex}})) return false;
    // Done only after the location has been accepted, so a refused buffer does not enter the
    // resource list.
    compute().common.addResource(sampling.sampleBuffer->kervoResource(), ResourceUsage::kCounterSamples);
    return true;
}

void ZVKW9XFamilyComputeContext::filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t) {
    if (hasEnded(__func__)) return;
    compute().common.firstCountedBatch = firstBatch;
    compute().common.lastCountedBatch = lastBatch;
}

bool ZVKW9XFamilyComputeContext::commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) {
    // On an ended encoder both outputs are left unwritten, so the caller has to look at the result
    // before reading them.
    if (hasEnded(__func__)) return false;
    return compute().common.userDrawTokenIndex(minimum, maximum);
}

Ref<NVXData> ZVKW9XFamilyComputeContext::newKernelDebugInfo() const {
    // Asks for the context and not hasEnded, so a parked encoder can still answer. Without a
    // context or an application pipeline the result is null.
    const ComputePipeline* const pipeline = _impl ? compute().applicationPipeline() : nullptr;
    if (!pipeline) return nullptr;
    const std::string& text = pipeline->getComputeVariant().kernel().debugInfo;
    // Empty debug text gives null, not an object of length zero.
    return text.empty() ? nullptr : makeRef<NVXData>(text.data(), text.size());
}
