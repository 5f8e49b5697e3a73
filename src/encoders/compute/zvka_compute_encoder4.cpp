/*
 * Passes an application's compute calls on to the context held in `_impl`, then closes and
 * releases that context when encoding ends. Setters, dispatches and ordering calls go through
 * `hasEnded` first, which stops them once `_impl` is empty and otherwise names the call for misuse
 * reports. Dispatches also run inside a program address capture scope. Timestamps are attached to
 * the start or end of the running command, and a precise one splits the pass. `endEncoding` runs
 * `performEndEncoding` and then `destroyImpl`, which saves the stages used and may ask the command
 * buffer for a synchronising pass; that order must hold, because each step reads what the next one
 * releases.
 */
#include "encoders/compute/zvka_compute_encoder4.h"

#include <nuvra/counters.h>

#include "command/zvka_nvx_counters.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/compute/zvka_compute_encoder4_blits.h"
#include "indirect/zvka_argument_table.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

using namespace ZVK;

namespace {

// The one stage that `barrierAfterEncoderStages` masks out. It equals bit 2 of the tracker's stage
// word after the shift below: 2 + 27 = 29.
constexpr uint64_t kAccelerationStructureStages = uint64_t{1} << 29;
// Distance between the tracker's low stage bits and their place in `NVXStages`; `stages` shifts by
// it.
constexpr uint32_t kAPIStageShift = 27;

// An alias barrier gets the widest visibility, since the same memory may be used through another
// resource at any stage. Other option bits make no difference here.
eZVKBarrierVisibility visibilityOf(NVX4VisibilityOptions options) {
    return hasAny(options, NVX4VisibilityOptions::ResourceAlias) ? eZVKBarrierVisibility::AllStages
                                                                 : eZVKBarrierVisibility::Dispatches;
}

}  // namespace

ZVKW9XFamilyComputeContext_nvxnext::~ZVKW9XFamilyComputeContext_nvxnext() {
    // Released while still open: no command end is written for what it had begun.
    if (_impl && commandBuffer())
        compute().common.abandonOpenCommand(compute().common.isCommandOpen() && !compute().updateFences.empty());
    // Does nothing after a normal end, which has already emptied `_impl`. For an encoder released
    // open it still hands pending aliased barriers to the command buffer.
    destroyImpl();
}

bool ZVKW9XFamilyComputeContext_nvxnext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                                               bool captureProgramAddressTable) {
    ZVKW9XFamilyCommandAllocator_nvxnext& allocator = commandBuffer.allocator();
    if (!initWithCommandAllocator(allocator)) return false;
    setCommandBuffer(&commandBuffer);
    // The same command buffer under its concrete type, unretained. It is used at teardown, so
    // something else must keep the command buffer alive until then.
    _command_buffer = &commandBuffer;

    CommandBuffer& record = commandBuffer.impl();
    record.computeEncoderUsed = true;
    const ComputeContextConfig config{
        .encoding = CommandEncoding::Next,
        .streamPool = Pool::ComputeStream,
        .concurrentDispatch = true,
        .captureProgramAddressTable = captureProgramAddressTable,
        // Only the sampled encoder captures its program addresses here.
        .sampledEncoder = captureProgramAddressTable,
        .priority = record.creationPriority,
    };
    // The context is built inside the allocator's implementation block, so its storage belongs to
    // the allocator while `_impl` ends its lifetime.
    _impl = allocator.make<ComputeEncoder4Block>(EncoderBlock::Implementation, &commandBuffer, commandBuffer, record,
                                                 this, globalTraceObjectID(), config);
    // A failure leaves `_impl` empty, so later application calls are reported and ignored just as
    // after the end.
    if (!_impl) return false;
    compute().beginComputePass();
    compute().traceEncoderBegin();
    return true;
}

// Bindings

void ZVKW9XFamilyComputeContext_nvxnext::setArgumentTable(NVX4ArgumentTable* table) {
    if (hasEnded(__func__)) return;
    // Binding the same table again is skipped. New contents reach the table through its own
    // setters, such as `setAddress`, and need no rebinding.
    if (table == _argumentTable.get()) return;
    _argumentTable = table;
    // The context gets a bare pointer into the table, so `_argumentTable` must hold its reference
    // for as long as the table is bound. Null unbinds.
    compute().setArgumentTable(table ? &ZVKW9XFamilyArgumentTable_nvxnext::implOf(*table) : nullptr);
}

void ZVKW9XFamilyComputeContext_nvxnext::setComputePipelineState(NVXComputePipelineState* pipeline) {
    if (hasEnded(__func__)) return;
    compute().setComputePipelineState(pipeline);
}

void ZVKW9XFamilyComputeContext_nvxnext::setThreadgroupMemoryLength(uint64_t length, uint64_t index) {
    if (hasEnded(__func__)) return;
    compute().setThreadgroupMemoryLength(length, index);
}

void ZVKW9XFamilyComputeContext_nvxnext::setImageblockWidth(uint64_t width, uint64_t height) {
    if (hasEnded(__func__)) return;
    compute().setImageblockSize(width, height);
}

void ZVKW9XFamilyComputeContext_nvxnext::setToolsDispatchBufferSPI(NVXGPUAddress address, int64_t index) {
    if (hasEnded(__func__)) return;
    const std::optional<uint32_t> slot = ComputeContext::toolsSlot(index);
    if (!slot) {
        NVXReportFailure(__func__, __LINE__, "tools buffer index " + std::to_string(index) + " names no buffer slot");
        return;
    }
    // Slots from `kFirstDriverBufferSlot` up are the driver's and are bound directly. Lower ones
    // belong to the application and come from its argument table, so the address has to be written
    // there.
    if (*slot >= kFirstDriverBufferSlot) {
        compute().bindings.setRawAddress(*slot, address);
        return;
    }
    if (!_argumentTable) {
        NVXReportFailure(__func__, __LINE__, "a tools buffer for an application's slot needs a bound argument table");
        return;
    }
    // This changes the application's own table, so the address stays in it after this encoder has
    // ended.
    _argumentTable->setAddress(address, *slot);
}

// Dispatches

void ZVKW9XFamilyComputeContext_nvxnext::dispatchThreadgroups(NVXSize threadgroupsPerGrid,
                                                              NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    // The scope must be a named local: it lasts to the closing brace and so covers the dispatch,
    // whereas an unnamed temporary would end before it.
    const ProgramAddressCapture::Scope scope(compute().capture.get());
    compute().dispatchThreadgroups(threadgroupsPerGrid, threadsPerThreadgroup);
}

void ZVKW9XFamilyComputeContext_nvxnext::dispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    const ProgramAddressCapture::Scope scope(compute().capture.get());
    compute().dispatchThreads(threadsPerGrid, threadsPerThreadgroup);
}

void ZVKW9XFamilyComputeContext_nvxnext::dispatchThreadgroupsWithIndirectBuffer(NVXGPUAddress arguments,
                                                                                NVXSize threadsPerThreadgroup) {
    if (hasEnded(__func__)) return;
    const ProgramAddressCapture::Scope scope(compute().capture.get());
    // Wrapping the address in `IndirectArguments` selects the overload that takes the grid from
    // memory. The threadgroup size is still given by the caller here, unlike in
    // `dispatchThreadsWithIndirectBuffer`.
    compute().dispatchThreadgroups(IndirectArguments{arguments}, threadsPerThreadgroup);
}

void ZVKW9XFamilyComputeContext_nvxnext::dispatchThreadsWithIndirectBuffer(NVXGPUAddress arguments) {
    if (hasEnded(__func__)) return;
    const ProgramAddressCapture::Scope scope(compute().capture.get());
    compute().dispatchThreads(IndirectArguments{arguments});
}

void ZVKW9XFamilyComputeContext_nvxnext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer, NVXRange range) {
    if (hasEnded(__func__)) return;
    // Null is ignored without a report. The test has to precede the cast, which dereferences the
    // pointer, and follows `hasEnded` so that a call after the end is still reported.
    if (!buffer) return;
    const ProgramAddressCapture::Scope scope(compute().capture.get());
    compute().executeCommandsInBuffer(static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer), range);
}

void ZVKW9XFamilyComputeContext_nvxnext::executeCommandsInBuffer(NVXIndirectCommandBuffer* buffer,
                                                                 NVXGPUAddress indirectRangeBuffer) {
    if (hasEnded(__func__)) return;
    if (!buffer) return;
    const ProgramAddressCapture::Scope scope(compute().capture.get());
    compute().executeCommandsInBuffer(static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer), indirectRangeBuffer);
}

// Ordering

void ZVKW9XFamilyComputeContext_nvxnext::barrierAfterQueueStages(NVXStages after, NVXStages beforeStages,
                                                                 NVX4VisibilityOptions options) {
    if (hasEnded(__func__)) return;
    // Back-facing: stages of earlier queue work come before stages of this encoder.
    compute().addBackFacingBarrier(static_cast<uint64_t>(after), static_cast<uint64_t>(beforeStages),
                                   static_cast<uint64_t>(options));
}

void ZVKW9XFamilyComputeContext_nvxnext::barrierAfterStages(NVXStages after, NVXStages beforeQueueStages,
                                                            NVX4VisibilityOptions options) {
    if (hasEnded(__func__)) return;
    // Front-facing: this encoder's stages come before later queue work. It is only noted in the
    // tracker here, and what is left of it at teardown can become a synchronising pass.
    compute().common.barriers.addFrontFacingBarrier(
        static_cast<uint64_t>(after), static_cast<uint64_t>(beforeQueueStages), static_cast<uint64_t>(options));
}

void ZVKW9XFamilyComputeContext_nvxnext::barrierAfterEncoderStages(NVXStages after, NVXStages,
                                                                   NVX4VisibilityOptions options) {
    if (hasEnded(__func__)) return;
    // Acceleration-structure work alone leaves the stream as it is, and so what the blits so far wait for.
    if (!(static_cast<uint64_t>(after) & ~kAccelerationStructureStages)) return;
    // With bits 27 and 29 set, the mask leaves bit 27 and a barrier is written; with bit 29 alone,
    // or no stage, the method has already returned. The unnamed second stage argument has no
    // influence.
    compute().encodeMemoryBarrier(visibilityOf(options));
    // Valid only after the barrier word is in the stream, since that word now orders the earlier
    // blits.
    forgetBlitDependencies();
}

void ZVKW9XFamilyComputeContext_nvxnext::encodeSyncComputeWithBackFacingBarrierSrcMask(StageBarrier backFacing,
                                                                                       StageBarrier frontFacing) {
    ComputeContext& context = compute();
    // There is no `hasEnded` test before this, so the caller must hold an encoder with a live
    // context.
    context.writeOrderingOfItsOwn(CDMWord::kAllStagesBarrier);
    BarrierTracker& tracker = context.common.barriers;
    // Both faces are replaced, not merged: whatever the tracker held in them before is gone.
    tracker.backFacing = backFacing;
    tracker.frontFacing = frontFacing;
    // All four masks are gathered into `after`, which `stages` later reads. Back-facing masks 1
    // and 2 with front-facing 4 and 0 add 7.
    tracker.deferredUnion.after |= backFacing.after | backFacing.before | frontFacing.after | frontFacing.before;
}

void ZVKW9XFamilyComputeContext_nvxnext::updateFence(NVXFence* fence, NVXStages) {
    if (hasEnded(__func__)) return;
    // A null fence is ignored without a report. The stage argument is unused, so the fence applies
    // to the encoder as a whole.
    if (fence) compute().updateFence(*fence);
}

void ZVKW9XFamilyComputeContext_nvxnext::waitForFence(NVXFence* fence, NVXStages) {
    if (hasEnded(__func__)) return;
    if (fence) compute().waitForFence(*fence);
}

NVXStages ZVKW9XFamilyComputeContext_nvxnext::stages() {
    gatherStages();
    // Keeps the three low bits and moves them to bits 27 to 29: 5 becomes 0x28000000. It also
    // answers after the end, from what `destroyImpl` gathered.
    return static_cast<NVXStages>(uint64_t{_usedStages & 7} << kAPIStageShift);
}

void ZVKW9XFamilyComputeContext_nvxnext::gatherStages() {
    // Accumulates with `|=`, so repeated calls are harmless and stages once seen are never lost.
    if (_impl) _usedStages |= compute().common.barriers.deferredUnion.after;
}

// Counters

void ZVKW9XFamilyComputeContext_nvxnext::writeTimestampWithGranularity(NVX4TimestampGranularity granularity,
                                                                       NVX4CounterHeap* heap, uint64_t index) {
    if (hasEnded(__func__)) return;
    // Both the dereference of `heap` and the narrowing of `index` to 32 bits below rely on this
    // test.
    if (!ZVKTimestampCounterHeap::hasSlot(heap, index)) return;
    ComputeContext& context = compute();
    const ZVKTimestampEntry entry{&ZVKTimestampCounterHeap::backingOf(*heap), static_cast<uint32_t>(index)};
    // Before any work, the start of the pass is already the right moment, so the granularity does
    // not matter and nothing is split.
    if (!context.passHasWork) return context.addStartTimestamp(entry);
    // Must precede the suspension below, so that the command being ended can still take the
    // sample. Without `Precise` it waits for that command's end, which may come after work encoded
    // later.
    context.addEndTimestamp(entry);
    if (granularity == NVX4TimestampGranularity::Precise) {
        context.suspendComputePass();
        forgetBlitDependencies();
        // A sample that the command which ran up to here had no entry left to list takes a command of its own, as at
        // the encoder's end: the resumed one may have none left either once it has opened. One that was passed over
        // ends where the resumed one begins, which takes its samples at its start.
        if (!context.endedSkipped()) context.encodeStartTimestampsLeftByEnd();
        context.resumeComputePass();
    }
}

void ZVKW9XFamilyComputeContext_nvxnext::filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch,
                                                                          uint32_t) {
    if (hasEnded(__func__)) return;
    compute().common.firstCountedBatch = firstBatch;
    compute().common.lastCountedBatch = lastBatch;
}

bool ZVKW9XFamilyComputeContext_nvxnext::commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) {
    // On false from an ended encoder, neither output has been written.
    if (hasEnded(__func__)) return false;
    return compute().common.userDrawTokenIndex(minimum, maximum);
}

// Counts the pass as having work although nothing was dispatched, so a later
// `writeTimestampWithGranularity` samples at the end instead of the start.
void ZVKW9XFamilyComputeContext_nvxnext::sampleTimestampsAtEndOfEncoder() { compute().passHasWork = true; }

void ZVKW9XFamilyComputeContext_nvxnext::dispatchAnonymousProgressMarker() {
    compute().issueProgressMarkerDispatch(0, 0);
}

void ZVKW9XFamilyComputeContext_nvxnext::appendEndOfEncoderTimestamp(NVX4CounterHeap& heap, uint32_t index) {
    // Goes to the end whatever `passHasWork` says and without a slot test, so the caller must pass
    // a valid index.
    compute().addEndTimestamp({&ZVKTimestampCounterHeap::backingOf(heap), index});
}

// End and teardown

Ref<KervoNuvra4CommandBuffer> ZVKW9XFamilyComputeContext_nvxnext::performEndEncoding() {
    ComputeContext& context = compute();
    BarrierTracker& barriers = context.common.barriers;
    // An aliased barrier comes to face both ways: then the last command orders later work of the queue after earlier
    // work, with or without work of its own, and when it is skipped a command of their own carries them.
    const bool ordersLaterWork = !barriers.deferredBackFacing.empty();
    // `ordersLaterWork` is read before this call because it must tell what was still deferred
    // before the fold.
    barriers.foldDeferredBackFacingBarriers();
    // Timestamps that the last command cannot take at its end are taken right behind it, by a command of their own.
    context.endComputePass(false, ComputeContext::NextCommand::Follows);
    // Has to follow `endComputePass`, as only then is it settled whether the last command was
    // skipped.
    context.encodeFencesOfSkippedEnd(ordersLaterWork);
    if (!context.endedSkipped()) context.encodeStartTimestampsLeftByEnd();
    // After the end, which writes the fence table that is a feature of its own. The hardware blit context's masks are
    // this encoder's too: its blit commands have ended, fence tables and all.
    ZVKATelemetryUsage used = context.telemetryUsage;
    // Null when the encoder made no blit, and then there are no hardware masks to add.
    if (const ComputeBlitContexts* const contexts = blits()) {
        ZVKATelemetryUsage hardware;
        hardware.words = contexts->hardware.featureMasks;
        used |= hardware;
    }
    context.common.device.telemetry().record(used);
    context.traceEncoderEnd();
    // The next request for a proxy resource reserves anew.
    context.common.allocator.retireBuffer(Pool::Proxy);
    // Taken before the base class ends and lets go of the command buffer.
    Ref<KervoNuvra4CommandBuffer> ended{commandBuffer()};
    KervoNuvra4ComputeCommandEncoder::endEncoding();
    return ended;
}

void ZVKW9XFamilyComputeContext_nvxnext::endEncoding() {
    // A repeated end, or one without a context, reaches just the base class.
    if (!_impl) return KervoNuvra4ComputeCommandEncoder::endEncoding();
    // `ended` looks unused but must live until `destroyImpl` returns: it keeps the command buffer
    // alive while the unretained `_command_buffer` may still be called.
    const Ref<KervoNuvra4CommandBuffer> ended = performEndEncoding();
    destroyImpl();
}

void ZVKW9XFamilyComputeContext_nvxnext::destroyImpl() {
    if (!_impl) return;
    const BarrierTracker& tracker = compute().common.barriers;
    // Copied by value, because `tracker` refers into the context that is about to be destroyed.
    const StageBarrier pending = tracker.deferralEnabled ? tracker.deferredFrontFacing : StageBarrier{};
    // The context goes, but what the encoder used stays its answer.
    gatherStages();
    _impl.reset();
    // Released after the context, which held a pointer into the table.
    _argumentTable = nullptr;
    // Aliased resources that later work may touch get a synchronising pass of their own.
    if (!pending.empty() && _command_buffer)
        _command_buffer->encodeSyncComputeWithBackFacingBarrierSrcMask(pending, pending);
}
