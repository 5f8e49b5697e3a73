/*
 * Runs a fourth-generation command buffer from begin to end: it hands out encoders one at a time
 * and encodes small compute passes of its own for barriers, timestamps and counter resolves.
 * Beginning on an allocator comes first, because storage for commands and memory for encoders come
 * with it. The calls that give the application an encoder refuse, with a report, when the command
 * buffer is not begun, holds a mergeable render or has another encoder open. A new begin drops
 * what the previous encoding left behind. The encoder for sparse mappings stands apart: it is made
 * on demand and kept until the command buffer ends or is begun again.
 */
#include "command/zvka_command_buffer4.h"

#include "command/zvka_encoder_factories.h"
#include "command/zvka_kernel_records.h"
#include "command/zvka_nvx_counters.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace {

// This command buffer is made from a device, with no queue whose priority could be read, so it is
// created with a fixed one.
constexpr uint32_t kPriority = 1;

}  // namespace

bool ZVKW9XFamilyCommandBuffer_nvxnext::initWithDevice(KervoNuvraDevice& device) {
    if (KervoNuvra4CommandBuffer::initWithDevice(device)) {
        _impl = CommandBuffer::create(Device::of(device), nullptr, kPriority);
    }
    // `_impl` stays null when the base fails as well as when its own creation does, so this one
    // test reports both.
    return _impl != nullptr;
}

void ZVKW9XFamilyCommandBuffer_nvxnext::beginCommandBufferWithAllocator(NVX4CommandAllocator* newAllocator,
                                                                        const NVX4CommandBufferOptions& options) {
    // Without an allocator there is nothing to take storage from; the command buffer stays as it was.
    if (!newAllocator) {
        NVXReportFailure(__func__, __LINE__, "A command buffer must be begun on a command allocator");
        return;
    }
    _options = options;
    // These point into the storage that is being left. So does a pass kept back by a commit that did not end it.
    releaseMergeableRender();
    _internalSparseMappingEncoder.reset();
    // `_impl` itself is kept from one begin to the next. What it gathered for the previous
    // encoding has to be cleared by hand, or it would be carried into the new one.
    _impl->progressMarkers.clear();
    _impl->resourceGroupUsage.reset();

    // The base takes on the new allocator here. allocator() on the next line reads it back, so the
    // activity alert cannot come earlier.
    KervoNuvra4CommandBuffer::beginCommandBufferWithAllocator(newAllocator);
    allocator().alertCommandBufferActivityStart();
    useInternalResidencySet(core().internalResidencySet());
}

void ZVKW9XFamilyCommandBuffer_nvxnext::endCommandBuffer() {
    // The encoder is finished, and the local reference to it gone, before the base ends the
    // command buffer. endCommandBufferInternal() called directly skips this step.
    if (const auto encoder = std::move(_internalSparseMappingEncoder)) encoder->destroyImpl();
    endCommandBufferInternal();
}

void ZVKW9XFamilyCommandBuffer_nvxnext::fillCommandBufferArgs(HxCommandBufferArgs& args) {
    // Nothing in this class takes a deadline, so both fields are zeroed instead of keeping what
    // the caller's `args` held.
    args.deadline = 0;
    args.deadlineNamespaceID = 0;
    KervoNuvra4CommandBuffer::fillCommandBufferArgs(args);
}

// Encoders

bool ZVKW9XFamilyCommandBuffer_nvxnext::refusesEncoder(std::string_view call, unsigned line) const {
    // The order matters: refusesSecondEncoder() dereferences the allocator, which is absent until
    // the command buffer is begun. The short circuit also limits a refused call to one report.
    return cannotEncode(call, line) || refusesSecondEncoder(call, line);
}

// The allocator refuses the block of a second encoder too, but only the command buffer knows the application's call.
bool ZVKW9XFamilyCommandBuffer_nvxnext::refusesSecondEncoder(std::string_view call, unsigned line) const {
    // The allocator keeps its open encoders by owner, so another command buffer encoding on the
    // same allocator does not cause a refusal here.
    if (!allocator().hasOpenEncoder(this)) return false;
    NVXReportFailure(call, line, "A command encoder is already encoding to this command buffer");
    return true;
}

bool ZVKW9XFamilyCommandBuffer_nvxnext::cannotEncode(std::string_view call, unsigned line) const {
    // Until it is begun (again, after a merge has taken its commands) there is no allocator for an encoder's memory and
    // no storage for its commands.
    if (!_storage) {
        NVXReportFailure(call, line, "The command buffer has not been begun");
        return true;
    }
    if (!_mergeableRender) return false;
    // Its command would be written over the open one, and merging empties the command buffers that follow a head.
    NVXReportFailure(call, line,
                     "A render pass that suspends or resumes must be the last encoder of its command buffer");
    return true;
}

Ref<NVX4ComputeCommandEncoder> ZVKW9XFamilyCommandBuffer_nvxnext::computeCommandEncoder() {
    // The default arguments are filled in at this call, so a report names computeCommandEncoder()
    // and not the helper.
    if (refusesEncoder()) return nullptr;
    return newOwnComputeEncoder();
}

Ref<ComputeEncoder4> ZVKW9XFamilyCommandBuffer_nvxnext::newOwnComputeEncoder() {
    // The use is recorded before the encoder is made, so it stands even when null is returned.
    // This helper makes no refusal check of its own.
    _impl->computeEncoderUsed = true;
    return newComputeEncoder(*this);
}

Ref<NVX4RenderCommandEncoder> ZVKW9XFamilyCommandBuffer_nvxnext::renderCommandEncoderWithDescriptor(
    const NVXRenderPassDescriptor& descriptor, NVX4RenderEncoderOptions options) {
    if (refusesEncoder()) return nullptr;
    Ref<RenderEncoder4> encoder = newRenderEncoder(*this, descriptor, options);
    if (!encoder) return nullptr;
    // The encoder hands over the part that must outlive it. Once that is held, cannotEncode()
    // refuses further encoders until releaseMergeableRender() is called. A pass with nothing to
    // merge leaves the member as it was.
    if (MergeableRender render = encoder->takeMergeableRender()) {
        releaseMergeableRender();
        _mergeableRender = std::move(render);
    }
    return encoder;
}

void ZVKW9XFamilyCommandBuffer_nvxnext::releaseMergeableRender() {
    _mergeableRender.framebuffer.reset();
    _mergeableRender.context.reset();
    _mergeableRender.encoder = nullptr;
    _mergeableRender.batchIdOffset.reset();
}

Ref<NVX4MachineLearningCommandEncoder> ZVKW9XFamilyCommandBuffer_nvxnext::machineLearningCommandEncoder() {
    if (refusesEncoder()) return nullptr;
    return newMachineLearningEncoder(*this);
}

void ZVKW9XFamilyCommandBuffer_nvxnext::checkSampledEncoder(NVXProgramInfoBuffer ring, const char* notEnabledMessage,
                                                            std::string_view call, unsigned line) const {
    constexpr char kNoRing[] = "Sampling supports NULL buffer mode only in Nuvra 4";
    // These checks report and do not refuse: the callers go on to make the encoder. A ring with
    // both records and a capacity is reported twice, while the default, empty ring passes.
    if (ring.records) NVXReportFailure(call, line, kNoRing);
    if (ring.capacity) NVXReportFailure(call, line, kNoRing);
    if (!core().shaderSampleBuffer().isSamplingEnabled()) NVXReportFailure(call, line, notEnabledMessage);
}

Ref<NVX4ComputeCommandEncoder> ZVKW9XFamilyCommandBuffer_nvxnext::sampledComputeCommandEncoder(
    NVXProgramInfoBuffer ring) {
    // The two halves of refusesEncoder() are called separately so that the sampling checks fall
    // between them. A command buffer that is not begun gives one report and stops, whereas an open
    // encoder is reported after any sampling misuse.
    if (cannotEncode()) return nullptr;
    checkSampledEncoder(ring, "Sampling not enabled on ComputeCommand.device");
    if (refusesSecondEncoder()) return nullptr;
    return newSampledComputeEncoder(*this);
}

Ref<NVX4RenderCommandEncoder> ZVKW9XFamilyCommandBuffer_nvxnext::sampledRenderCommandEncoderWithDescriptor(
    const NVXRenderPassDescriptor& descriptor, NVXProgramInfoBuffer ring) {
    if (cannotEncode()) return nullptr;
    checkSampledEncoder(ring, "Sampling not enabled on RenderCommand.device");
    if (refusesSecondEncoder()) return nullptr;
    return newSampledRenderEncoder(*this, descriptor);
}

ComputeEncoder4* ZVKW9XFamilyCommandBuffer_nvxnext::allocateInternalSparseMappingEncoder() {
    // One encoder serves all calls until the command buffer ends or is begun again, and the
    // command buffer owns what the returned pointer refers to. After a failed attempt the member
    // is still null, so the next call tries again.
    if (!_internalSparseMappingEncoder) {
        _impl->computeEncoderUsed = true;
        _internalSparseMappingEncoder = newQueueSparseOperationEncoder(*this);
    }
    return _internalSparseMappingEncoder.get();
}

void ZVKW9XFamilyCommandBuffer_nvxnext::commitEncoder() {
    // Only the encoder's open command is closed. The encoder stays in the member, and
    // endCommandBuffer() destroys it.
    if (_internalSparseMappingEncoder) _internalSparseMappingEncoder->endBlitCommandAndOrphanedFences();
}

// Records for the kernel

uint8_t* ZVKW9XFamilyCommandBuffer_nvxnext::reserveKernelCommandBufferSpace(size_t bytes) {
    // The qualification is needed: without it the name would find this one-argument member and not
    // the free function.
    return ZVK::reserveKernelCommandBufferSpace(*this, bytes);
}

void ZVKW9XFamilyCommandBuffer_nvxnext::closeKernelCommands(size_t bytes, const uint8_t* records) {
    // Dereferences `_storage`, so the command buffer must have been begun.
    ZVK::closeKernelCommands(*_storage, bytes, records);
}

// Work between encoders

void ZVKW9XFamilyCommandBuffer_nvxnext::encodeSyncComputeWithBackFacingBarrierSrcMask(StageBarrier backFacing,
                                                                                      StageBarrier frontFacing) {
    const Ref<ComputeEncoder4> encoder = newOwnComputeEncoder();
    if (!encoder) return;
    encoder->encodeSyncComputeWithBackFacingBarrierSrcMask(backFacing, frontFacing);
    encoder->endEncoding();
}

void ZVKW9XFamilyCommandBuffer_nvxnext::writeTimestampIntoHeap(NVX4CounterHeap* heap, uint64_t index) {
    // The slot is checked first, so only an index that hasSlot() accepts is narrowed to 32 bits
    // below.
    if (!ZVKTimestampCounterHeap::hasSlot(heap, index) || refusesEncoder()) return;
    const Ref<ComputeEncoder4> encoder = newOwnComputeEncoder();
    if (!encoder) return;
    encoder->setLabel("DriverCmdBufLevelTimestampCounter");
    encoder->sampleTimestampsAtEndOfEncoder();
    // The marker is the only dispatch in this encoder. Sampling is requested before it, and the
    // heap slot is attached before the encoder ends.
    encoder->dispatchAnonymousProgressMarker();
    encoder->appendEndOfEncoderTimestamp(*heap, static_cast<uint32_t>(index));
    encoder->endEncoding();
}

void ZVKW9XFamilyCommandBuffer_nvxnext::resolveCounterHeap(NVX4CounterHeap* heap, NVXRange entries, NVXBuffer* buffer,
                                                           uint64_t offset, NVXFence* waitFence,
                                                           NVXFence* updateFence) {
    // Without a heap or a destination there is nothing to copy, and no encoder is made for it.
    if (!heap || !buffer) return;
    resolveCounterHeapInto(*heap, entries, {buffer->gpuAddress() + offset, buffer, resolveRoom(*buffer, offset)},
                           waitFence, updateFence, __func__);
}

void ZVKW9XFamilyCommandBuffer_nvxnext::resolveCounterHeap(NVX4CounterHeap* heap, NVXRange entries,
                                                           NVX4BufferRange destination, NVXFence* waitFence,
                                                           NVXFence* updateFence) {
    if (!heap) return;
    // A bare address range has no buffer object to pass along, so the resource is null and the
    // range's own length serves as the room.
    resolveCounterHeapInto(*heap, entries, {destination.bufferAddress, nullptr, destination.length}, waitFence,
                           updateFence, __func__);
}

void ZVKW9XFamilyCommandBuffer_nvxnext::resolveCounterHeapInto(NVX4CounterHeap& heap, NVXRange entries,
                                                               ResolveDestination destination, NVXFence* waitFence,
                                                               NVXFence* updateFence, std::string_view call,
                                                               unsigned line) {
    // The caller's name and line are handed on. Left to the defaults, a report would name this
    // helper.
    if (refusesEncoder(call, line)) return;
    // The copy reads only the heap's entries and writes only the room it is given, as a sample buffer's resolve is
    // bounded. A refused copy still leaves the fences waited for and updated, so that work ordered by them runs.
    const bool fits = resolveFits(entries, heap.count(), destination.room, kTimestampSampleBytes);
    if (!fits) reportFailure(ZVK_HERE, "Cannot resolve counter heap data: out of bounds access");
    const Ref<ComputeEncoder4> encoder = newOwnComputeEncoder();
    if (!encoder) return;
    encoder->setLabel("TimestampCounterResolve");
    if (waitFence) encoder->waitForFence(waitFence, NVXStages::Blit);
    if (fits) {
        // Entries become bytes here, after the bounds check: location 2 and length 3 give a start
        // of two samples and a size of three.
        encoder->internalResolveCounterHeap(heap, entries.location * kTimestampSampleBytes,
                                            entries.length * kTimestampSampleBytes, destination.address,
                                            destination.resource);
    }
    if (updateFence) encoder->updateFence(updateFence, NVXStages::Blit);
    encoder->endEncoding();
}
