/*
 * Turns acceleration-structure builds, refits, copies and compacted-size queries into work for
 * compute kernels. A command narrows its objects to the hardware structure class, checks them,
 * declares what it touches through `steps()`, and hands the work to `_impl`, the state that
 * collects batches. `initWithCommandBuffer` has to succeed first: it makes the compute encoder,
 * then the steps over that encoder's context, then the state over those steps. `endEncoding`
 * flushes the state into the encoder and passes the private data buffers to the command buffer,
 * which holds them until it has completed.
 */
#include "raytracing/zvka_ray_tracing_gpu_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <nuvra/data_type.h>
#include <nuvra/device.h>
#include <nuvra/pass_descriptor.h>

#include "command/zvka_command_buffer.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_trace_event.h"
#include "encoders/compute/zvka_compute_encoder.h"
#include "raytracing/zvka_bvh_debug_log.h"
#include "support/zvks_bytes.h"

using namespace ZVK;

namespace {

constexpr uint32_t kRefitTraceEvent = 0x301;

// The substream count never exceeds this.
constexpr uint64_t evSubstreamCount = std::numeric_limits<uint32_t>::max();

// The result can be null, so the callers that declare a single resource test it first.
NVXResource* bufferOf(const ZVKW9XFamilyRayTracingAccelerationStructure& structure) {
    return structure.backingBuffer();
}

}  // namespace

// Builds the members in dependency order: the steps refer to the compute encoder's context, and
// the state refers to the steps. When no compute encoder can be made it returns with
// `_commandBuffer` set but `_steps` still null, a state that the destructor has to cope with.
bool ZVKW9XFamilyRayTracingGPUBuilder::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                             const NVXAccelerationStructurePassDescriptor* descriptor) {
    _device = commandBuffer.device();
    _commandBuffer = &commandBuffer;
    NVXComputePassDescriptor pass =
        descriptor ? descriptor->convertToComputePassDescriptor() : NVXComputePassDescriptor{};

    const NVXDeviceCapabilities& capabilities = _device->capabilities();
    // The capability is clamped in 64 bits before the cast, because narrowing alone would wrap: a
    // reported 2^32 would become 0 substreams, where the clamp gives 4294967295.
    const auto substreams =
        static_cast<uint32_t>(std::min<uint64_t>(capabilities.maximumComputeSubstreams, evSubstreamCount));
    // Takes at least two substreams, device support, and a descriptor that does not turn
    // substreams off; a null descriptor counts as leaving them on.
    _virtualSubstreamsEnabled =
        substreams >= 2 && (!descriptor || descriptor->enableSubstreams) && capabilities.supportsVirtualSubstreams;
    pass.substreamCount = substreams;
    _computeEncoder = commandBuffer.computeCommandEncoderWithDescriptor(pass);
    if (!_computeEncoder) return false;

    // The downcast is unchecked, so it relies on this command buffer's encoders being of the
    // family's own compute class.
    ComputeContext& context = static_cast<ZVKW9XFamilyComputeContext&>(*_computeEncoder).context();
    _steps = std::make_unique<ComputeContextSteps>(context);
    _impl = std::make_unique<RayTracingGPUBuilderGen1>(*_device, *_steps, Device::of(*_device).gpu().coreCount,
                                                       pass.substreamCount >= 2);
    context.markAsBuilderWork();
    return true;
}

// Replaces the state with a fresh one that writes to `steps`. Batches held by the old state go
// with it, so call this before any command is deferred. The argument `_impl->multipleSubstreams`
// is read while the old state still exists, since the assignment destroys it only after the new
// one is made. `steps` is kept as a bare pointer and must outlive this encoder's use of it.
void ZVKW9XFamilyRayTracingGPUBuilder::recordStepsInto(BuilderSteps& steps) {
    _recording = &steps;
    _impl = std::make_unique<RayTracingGPUBuilderGen1>(*_device, steps, Device::of(*_device).gpu().coreCount,
                                                       _impl->multipleSubstreams);
}

ZVKW9XFamilyRayTracingGPUBuilder::~ZVKW9XFamilyRayTracingGPUBuilder() {
    // Reached with a command buffer only when `endEncoding` was not called, as that clears the
    // pointer; the buffers are thus handed over on one path or the other.
    if (_commandBuffer) keepPrivateBuffersWithCommandBuffer();
}

// Moves the buffers out of `_steps` into a completion handler. The null check covers an
// initialisation that failed before the steps were made.
void ZVKW9XFamilyRayTracingGPUBuilder::keepPrivateBuffersWithCommandBuffer() {
    if (!_steps) return;
    std::vector<Ref<NVXBuffer>> buffers = _steps->takePrivateBuffers();
    if (buffers.empty()) return;
    // The handler's body is empty on purpose: its capture is what matters. The references live as
    // long as the handler does, so kernels can still read the buffers after this encoder is gone.
    _commandBuffer->addCompletedHandler([buffers = std::move(buffers)](NVXCommandBuffer&) {});
}

void ZVKW9XFamilyRayTracingGPUBuilder::setLabel(std::string_view label) {
    NVXAccelerationStructureCommandEncoder::setLabel(label);
    _computeEncoder->setLabel(label);
}

uint64_t ZVKW9XFamilyRayTracingGPUBuilder::globalTraceObjectID() const {
    return static_cast<ZVKW9XFamilyComputeContext&>(*_computeEncoder).globalTraceObjectID();
}

// The order matters. The flush writes launches into the compute encoder, so it must come before
// that encoder ends. The private buffers are collected after the flush, so that any it allocates
// are included, and before `_commandBuffer` is cleared, as the handler is added there. Afterwards
// `device()` returns null.
void ZVKW9XFamilyRayTracingGPUBuilder::endEncoding() {
    _impl->flush();
    _endVirtualSubstream();
    _computeEncoder->endEncoding();
    keepPrivateBuffersWithCommandBuffer();
    _device = nullptr;
    _commandBuffer = nullptr;
}

// Forwarded

void ZVKW9XFamilyRayTracingGPUBuilder::sampleCountersInBuffer(NVXCounterSampleBuffer* buffer, uint64_t sampleIndex,
                                                              bool withBarrier) {
    // This and the calls below go straight to `_computeEncoder`, not through `steps()`, so a
    // target set with `recordStepsInto` does not see them.
    _computeEncoder->sampleCountersInBuffer(buffer, sampleIndex, withBarrier);
}

void ZVKW9XFamilyRayTracingGPUBuilder::updateFence(NVXFence* fence) { _computeEncoder->updateFence(fence); }

void ZVKW9XFamilyRayTracingGPUBuilder::waitForFence(NVXFence* fence) { _computeEncoder->waitForFence(fence); }

void ZVKW9XFamilyRayTracingGPUBuilder::useHeaps(std::span<NVXHeap* const> heaps) { _computeEncoder->useHeaps(heaps); }

void ZVKW9XFamilyRayTracingGPUBuilder::useResources(std::span<NVXResource* const> resources, NVXResourceUsage usage) {
    _computeEncoder->useResources(resources, usage);
}

void ZVKW9XFamilyRayTracingGPUBuilder::barrierAfterQueueStages(NVXStages after, NVXStages before) {
    _computeEncoder->barrierAfterQueueStages(after, before);
}

// An instance descriptor would name the structures it reads; each is visited, and nothing changes.
void ZVKW9XFamilyRayTracingGPUBuilder::substreamSynchronizeDescriptor(const NVXAccelerationStructureDescriptor&,
                                                                      NVXResourceUsage) {}

// What every command checks

bool ZVKW9XFamilyRayTracingGPUBuilder::hasOperands(const FailureSite& command,
                                                   std::initializer_list<Operand> operands) {
    // Stops at the first absent operand, so the order of the caller's list decides which name is
    // reported: with both structure and scratch buffer missing, a build names the structure.
    for (const Operand& operand : operands) {
        if (operand.isPresent) continue;
        reportFailure(command, "no %s that this encoder can use; the command is skipped", operand.name);
        return false;
    }
    return true;
}

// Flushing here keeps program order: a structure refitted by an earlier deferred command is
// refitted in the encoder before the caller's own launches read it.
void ZVKW9XFamilyRayTracingGPUBuilder::beginImmediateCommand(std::span<const Use> uses) {
    for (const Use& use : uses) {
        if (use.resource) steps().useResource(*use.resource, use.usage);
    }
    if (_impl->defers) _impl->flush();
}

// Builds

void ZVKW9XFamilyRayTracingGPUBuilder::buildAccelerationStructure(NVXAccelerationStructure* structure,
                                                                  const NVXAccelerationStructureDescriptor& descriptor,
                                                                  NVXBuffer* scratchBuffer,
                                                                  uint64_t scratchBufferOffset) {
    // Gives null both for a null object and for a structure of another class, so the one check
    // below covers both cases.
    Structure* const built = asHardwareStructure(structure);
    if (!hasOperands(ZVK_HERE,
                     {{built != nullptr, "acceleration structure"}, {scratchBuffer != nullptr, "scratch buffer"}})) {
        return;
    }
    buildAccelerationStructure(*built, descriptor, *scratchBuffer, scratchBufferOffset);
}

// Takes operands that are already checked. It sizes the build, lays out the scratch memory,
// declares the resources and then hands everything to the state.
void ZVKW9XFamilyRayTracingGPUBuilder::buildAccelerationStructure(Structure& structure,
                                                                  const NVXAccelerationStructureDescriptor& descriptor,
                                                                  NVXBuffer& scratchBuffer,
                                                                  uint64_t scratchBufferOffset) {
    const BVHDescriptor bvh(RayTracingGPUBuilderGen1::getSelectedRiaBvhGen(), descriptor, false);
    uint64_t secondSize = 0;
    // Also fills `secondSize`, which only the top-down layout below uses.
    const uint64_t size = _impl->calcRiaBvhSize(bvh, secondSize);
    // Starts empty with the computed size as its capacity. No buffer address goes into it; the
    // scratch buffer and the caller's offset are passed separately at the end.
    ScratchAllocator allocator{.flags = 0, .capacity = size, .offset = 0};

    // The small and medium build methods take the PLOC layout, any other method the top-down one.
    // Both results are wrapped in `ScratchLayout` because the two branches of the conditional need
    // a common type.
    const bool bottomUp = bvh.buildMethod == BVHBuildMethod::Small || bvh.buildMethod == BVHBuildMethod::Medium;
    const ScratchLayout layout = bottomUp ? ScratchLayout(_impl->allocatePLOCScratch(bvh, allocator))
                                          : ScratchLayout(_impl->allocateTopDownScratch(bvh, allocator, secondSize));

    if (NVXResource* buffer = bufferOf(structure)) steps().addToResourceLists(*buffer, ResourceUsage::kRead);
    steps().addToResourceLists(scratchBuffer, ResourceUsage::kRead);
    NVXResource* const used[] = {&structure, bufferOf(structure), &scratchBuffer};
    steps().useResources(used, ResourceUsage::kReadWrite);

    // The CPU address and the resource pointer are null: the scratch memory is described by its
    // GPU address and length alone.
    const BuilderBuffer scratch{scratchBuffer.gpuAddress(), nullptr, scratchBuffer.length(), nullptr};
    _impl->encodeBuildAndEncodeRiaBvh(bvh, allocator, layout, structure, descriptor, scratch, scratchBufferOffset);
}

// Refits

void ZVKW9XFamilyRayTracingGPUBuilder::refitAccelerationStructure(NVXAccelerationStructure* source,
                                                                  const NVXAccelerationStructureDescriptor& descriptor,
                                                                  NVXAccelerationStructure* destination,
                                                                  NVXBuffer* scratchBuffer,
                                                                  uint64_t scratchBufferOffset) {
    // Setting all bits makes `options & 3` equal 3, so vertex data and per-primitive data are both
    // refitted.
    refitAccelerationStructure(source, descriptor, destination, scratchBuffer, scratchBufferOffset, ~uint64_t{0});
}

// Prepares everything the refit needs in CPU-visible memory now, then queues a `Refit` record in a
// batch; the kernels are launched when the batch is encoded.
void ZVKW9XFamilyRayTracingGPUBuilder::refitAccelerationStructure(NVXAccelerationStructure* sourceObject,
                                                                  const NVXAccelerationStructureDescriptor& descriptor,
                                                                  NVXAccelerationStructure* destinationObject,
                                                                  NVXBuffer*, uint64_t, uint64_t options) {
    using Flags = RayTracingGPUBuilderGen1::RefitFlags;
    Structure* const source = asHardwareStructure(sourceObject);
    Structure* const destination = asHardwareStructure(destinationObject);
    // Without a destination the source is refitted in place; one of another class is not the same as none.
    if (!hasOperands(ZVK_HERE, {{source != nullptr, "source structure"},
                                {destination || !destinationObject, "destination structure"}})) {
        return;
    }
    const bool instances = descriptor.kind != NVXAccelerationStructureDescriptor::Kind::Primitive;
    instances ? _endVirtualSubstream() : _beginVirtualSubstream();
    // With a separate destination the source is only read; in place, its one buffer is both read
    // and written.
    if (destination) {
        if (NVXResource* buffer = bufferOf(*source)) steps().useResource(*buffer, ResourceUsage::kRead);
        if (NVXResource* buffer = bufferOf(*destination)) steps().useResource(*buffer, ResourceUsage::kReadWrite);
    } else if (NVXResource* buffer = bufferOf(*source)) {
        steps().useResource(*buffer, ResourceUsage::kReadWrite);
    }

    RayTracingGPUBuilderGen1& builder = *_impl;
    const BVHDescriptor bvh(RayTracingGPUBuilderGen1::getSelectedRiaBvhGen(), descriptor, true);
    // For these two descriptor types no arrays are made here, and `indices` and `addresses` stay
    // 0.
    const bool namedOnlyOnTheGPU =
        bvh.isInstanceDescriptor() && (bvh.instanceDescriptorType == 3 || bvh.instanceDescriptorType == 4);
    uint64_t indices = 0, addresses = 0;
    const bool buildsArrays = bvh.geometryType == BVHGeometryType::Instances && !namedOnlyOnTheGPU;
    if (buildsArrays) {
        const std::vector<NVXAccelerationStructure*>& instanced = descriptor.instancedAccelerationStructures;
        const uint64_t n = instanced.size();
        // At least one element is allocated, so an empty instance list still yields valid
        // addresses: 3 instances take 24 and 12 bytes, none take 8 and 4.
        const BuilderBuffer addressArray =
            builder.BuilderBufferForPrivateAllocation(sizeof(uint64_t) * std::max<uint64_t>(1, n), false);
        const BuilderBuffer indexArray =
            builder.BuilderBufferForPrivateAllocation(sizeof(uint32_t) * std::max<uint64_t>(1, n), false);
        // The loop below skips missing instances without writing, so the zeros must already be
        // there; otherwise their slots would keep whatever the allocation held.
        std::memset(addressArray.cpuAddress, 0, addressArray.length);
        std::memset(indexArray.cpuAddress, 0, indexArray.length);
        // A structure of another class is taken as missing: address and index 0.
        for (uint64_t i = 0; i < n; ++i) {
            const Structure* const instance = asHardwareStructure(instanced[i]);
            if (!instance) continue;
            // Slots are indexed by the instance's position, not packed: instance 2 goes to bytes
            // 16 and 8 even if instance 1 was skipped, which keeps later instances aligned with
            // their entries.
            storeUnaligned(addressArray.cpuAddress + 8 * i,
                           RayTracingGPUBuilderGen1::outputRange(*instance).gpuAddress);
            storeUnaligned(indexArray.cpuAddress + 4 * i, static_cast<uint32_t>(instance->resourceIndex()));
        }
        addresses = addressArray.gpuAddress;
        indices = indexArray.gpuAddress;
    }
    const SharedBuilderBuffer resources = builder.newResourceBuffer(bvh, descriptor);

    Structure* target = source;
    bool copy = false;
    if (destination && destination->backingBuffer() && destination != source) {
        target = destination;
        // Two structure objects can lie over the same memory. The same buffer at the same offset
        // needs no copy, while the same buffer at offsets 0 and 4096, or two different buffers,
        // must have the source copied across before the refit.
        copy = !(destination->backingBuffer() == source->backingBuffer() &&
                 destination->bufferOffset() == source->bufferOffset());
    }

    // The record holds references to both structures, so they stay alive until the deferred batch
    // is encoded, even if the caller drops them.
    Refit refit{.descriptor = bvh,
                .source = Ref<Structure>(source),
                .target = Ref<Structure>(target),
                .resourceBuffer = resources};
    const uint32_t copyBit = copy ? Flags::kCopyFirst : 0;
    // Instance descriptors take this path whatever the options are, since the index and address
    // arrays reach the kernel through the parameter block. A primitive refit with neither low bit
    // set has no block.
    if ((options & 3) != 0 || bvh.isInstanceDescriptor()) {
        constexpr uint32_t kBlockBytes = 128;
        const InlineAllocation block = builder.allocateInline(kBlockBytes, false);
        builder.setupRefit(bvh, *target, resources, block.cpuAddress, indices, addresses, options);
        traceEvent(kRefitTraceEvent, bvh.primitiveCount);
        refit.parameterBuffer = block.asBuffer(kBlockBytes);
        // For example, options 1 with a needed copy and a descriptor flagged `kPrimitive` gives
        // `kCopyFirst | kVertexData`; without that descriptor flag, `kSecondKernelForm` is added.
        refit.flags = copyBit | (options & 1 ? Flags::kVertexData : 0) | (options & 2 ? Flags::kPerPrimitiveData : 0) |
                      (bvh.flags & BVHDescriptorFlags::kPrimitive ? 0 : Flags::kSecondKernelForm);
    } else {
        refit.flags = Flags::kSecondKernelForm | copyBit;
    }
    // An in-place refit names the source as its destination too, so the choice of batch is made
    // knowing that the source is written.
    builder
        .getBatchForCommand(BVHCommandType::Refit, source, destination ? destination : source, {}, buildsArrays,
                            namedOnlyOnTheGPU)
        .refits.push_back(std::move(refit));
}

// Copies

void ZVKW9XFamilyRayTracingGPUBuilder::copyAccelerationStructure(NVXAccelerationStructure* sourceObject,
                                                                 NVXAccelerationStructure* destinationObject) {
    Structure* const source = asHardwareStructure(sourceObject);
    Structure* const destination = asHardwareStructure(destinationObject);
    if (!hasOperands(ZVK_HERE, {{source != nullptr, "source structure"},
                                {destination || !destinationObject, "destination structure"}})) {
        return;
    }
    if (NVXResource* buffer = bufferOf(*source)) steps().useResource(*buffer, ResourceUsage::kRead);
    if (destination) {
        if (NVXResource* buffer = bufferOf(*destination)) steps().useResource(*buffer, ResourceUsage::kReadWrite);
    }
    DeferredBatch& batch = _impl->getBatchForCommand(BVHCommandType::Copy, source, destination, {}, false, false);
    // The two lists run in parallel: entry i of one pairs with entry i of the other, so both must
    // grow together.
    batch.copySources.emplace_back(source);
    batch.copyDestinations.emplace_back(destination ? destination : source);
}

void ZVKW9XFamilyRayTracingGPUBuilder::copyAndCompactAccelerationStructure(
    NVXAccelerationStructure* sourceObject, NVXAccelerationStructure* destinationObject) {
    Structure* const source = asHardwareStructure(sourceObject);
    Structure* const destination = asHardwareStructure(destinationObject);
    // Unlike a plain copy, compaction has no in-place form, so a null destination is refused.
    if (!hasOperands(ZVK_HERE,
                     {{source != nullptr, "source structure"}, {destination != nullptr, "destination structure"}})) {
        return;
    }
    steps().useResource(*source, ResourceUsage::kRead);
    steps().useResource(*destination, ResourceUsage::kReadWrite);
    _impl->encodeCopyAndCompact(source, destination, false);
}

// Compacted sizes

void ZVKW9XFamilyRayTracingGPUBuilder::writeCompactedAccelerationStructureSize(NVXAccelerationStructure* structure,
                                                                               NVXBuffer* buffer, uint64_t offset) {
    writeCompactedAccelerationStructureSize(structure, buffer, offset, NVXDataType::UInt);
}

void ZVKW9XFamilyRayTracingGPUBuilder::writeCompactedAccelerationStructureSize(
    NVXAccelerationStructure* structureObject, NVXBuffer* buffer, uint64_t offset, NVXDataType type) {
    Structure* const structure = asHardwareStructure(structureObject);
    if (!hasOperands(ZVK_HERE, {{structure != nullptr, "acceleration structure"}, {buffer != nullptr, "buffer"}})) {
        return;
    }
    if (NVXResource* memory = bufferOf(*structure)) steps().useResource(*memory, ResourceUsage::kRead);
    steps().useResource(*buffer, ResourceUsage::kReadWrite);
    // The buffer is passed as a bare GPU address, so the `useResource` call above is what tells
    // the pass that it is written.
    _impl->encodeWriteCompactedSize(*structure, buffer->gpuAddress(), offset, type);
}

// Debug logs

BuilderBuffer ZVKW9XFamilyRayTracingGPUBuilder::newDebugLog(std::string label) {
    // Needs `_device` and `_commandBuffer`, so it must be called before `endEncoding`.
    Ref<NVXBuffer> log = _device->newBufferWithLength(BVHDebugLog::kBytes, NVXResourceOptions::None);
    if (!log) return {};
    steps().useResource(*log, ResourceUsage::kReadWrite);
    auto* const contents = static_cast<uint8_t*>(log->contents());
    // Describes the log without owning it. The pointers stay good after `log` is moved below,
    // because the move transfers the reference and not the memory.
    const BuilderBuffer memory{log->gpuAddress(), contents, BVHDebugLog::kBytes, &log->kervoResource()};
    steps().addToResourceLists(*log, ResourceUsage::kRead);
    // Done on the CPU while still encoding, so the log is ready before any kernel of this command
    // buffer can write to it.
    initializeBVHDebugLog(contents);
    // The handler holds the buffer, whose memory it reads.
    _commandBuffer->addCompletedHandler([log = std::move(log), contents, label = std::move(label)](NVXCommandBuffer&) {
        bvhPrintDebugBufferContents(contents, label.c_str(), false);
    });
    return memory;
}

namespace ZVK {

// Returns null when initialisation fails; the half-made builder is then destroyed here.
Ref<NVXAccelerationStructureCommandEncoder> newRayTracingGPUBuilder(
    ZVKW9XFamilyCommandBuffer& commandBuffer, const NVXAccelerationStructurePassDescriptor* descriptor) {
    auto builder = makeRef<ZVKW9XFamilyRayTracingGPUBuilder>();
    return builder->initWithCommandBuffer(commandBuffer, descriptor) ? builder : nullptr;
}

}  // namespace ZVK
