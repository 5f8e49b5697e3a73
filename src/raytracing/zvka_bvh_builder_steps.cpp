/*
 * Carries out the builder's abstract steps on one compute context, which is held by reference and
 * must outlive the object. A launch marks the acceleration-structure stage in the context's
 * deferred barrier state, finds the pipeline by kernel index and variant, and then dispatches with
 * it. Bindings, substreams and progress values pass straight to the same context, so they share
 * its state with whatever else encodes there. Buffers from newPrivateBuffer also collect in the
 * object until takePrivateBuffers moves them out; one made after that call waits for the next.
 */
#include "raytracing/zvka_bvh_builder_steps.h"

#include <cstring>

#include <nuvra/buffer.h>
#include <nuvra/device.h>

#include "device/core/zvka_device.h"
#include "encoders/compute/zvka_compute_context.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

// The OR keeps stages that earlier work has already put there. Both launch and launchIndirect call
// this before they dispatch.
void noteBuilderStage(ComputeContext& context) {
    context.common.barriers.deferredUnion.after |= InternalStage::kAccelerationStructure;
}

}  // namespace

// An absent flag counts as false, so nullopt and false give the same key and the same pipeline.
const ComputePipeline& ComputeContextSteps::getOrCreatePipeline(int index, std::optional<bool> flag) const {
    return _context.common.device.driverPipelines().findOrCreateBVHBuilderPipeline(
        BVHBuilderProgramKey::forKernel(static_cast<uint32_t>(index), flag.value_or(false)));
}

void ComputeContextSteps::launch(BuilderKernel kernel, LaunchGrid grid, const NVXSize& size,
                                 const NVXSize& threadgroup) {
    noteBuilderStage(_context);
    // The pipeline set before is remembered and put back at the end, so a launch does not disturb
    // the caller's choice. If none was set, the kernel's pipeline stays in place.
    const ComputePipeline* const previous = _context.pipeline();
    _context.setPipelineCommon(&getOrCreatePipeline(int(kernel.index), kernel.variant));
    // The two calls take their sizes in opposite order, grid first for threads and threadgroup
    // first for threadgroups. Both arguments have the same type, so a swap would compile and, for
    // a grid of 1 and a threadgroup of 256, launch 256 groups of one thread.
    if (grid == LaunchGrid::Threads) {
        _context.executeKernelThreadsInternal(size, threadgroup);
    } else {
        _context.executeKernelCommonImpl(threadgroup, size);
    }
    if (_context.isConcurrent()) _context.encodeBarrier();
    if (previous) _context.setPipelineCommon(previous);
}

void ComputeContextSteps::barrier() {
    if (_context.isConcurrent()) _context.encodeMemoryBarrier();
}

// The pipeline travels with the call, so nothing is saved or restored here. Unlike launch, this
// adds no barrier behind the dispatch; a caller in a concurrent pass that needs one must ask for
// it.
void ComputeContextSteps::launchIndirect(BuilderKernel kernel, uint64_t arguments, KervoNuvraResource* resource) {
    noteBuilderStage(_context);
    _context.executeKernelThreadsIndirectWithPipelineInternal(getOrCreatePipeline(int(kernel.index), kernel.variant),
                                                              {arguments, resource});
}

void ComputeContextSteps::setInlineBytes(uint32_t index, std::span<const uint8_t> content) {
    _context.setBytes(index, content.data(), content.size());
}

// Writes to the binding table directly, so the context's note of refused bytes at this index has
// to be cleared here too. setBuffer follows the same order.
void ComputeContextSteps::bindBuffer(uint32_t index, uint64_t gpuAddress, KervoNuvraResource* resource) {
    _context.forgetRefusedBytes(index);
    _context.bindings.setBufferAddress(index, gpuAddress, resource);
}

void ComputeContextSteps::setBuffer(uint32_t index, NVXBuffer* buffer, uint64_t offset) {
    _context.forgetRefusedBytes(index);
    _context.bindings.setBuffer(index, buffer, offset);
}

uint32_t ComputeContextSteps::maxThreadsPerThreadgroup(BuilderKernel kernel) const {
    return getOrCreatePipeline(int(kernel.index), kernel.variant).maxTotalThreadsPerThreadgroup();
}

void ComputeContextSteps::requestPipeline(BuilderKernel kernel) {
    (void)getOrCreatePipeline(int(kernel.index), kernel.variant);
}

// The context takes the byte count first and the index second, the reverse of this function.
void ComputeContextSteps::setThreadgroupMemoryLength(uint32_t index, uint32_t bytes) {
    _context.setThreadgroupMemoryLength(bytes, index);
}

InlineAllocation ComputeContextSteps::allocateInline(int32_t size, bool gpuWritable) {
    // The size passes through uint32_t before it is widened, so -1 would ask for 4294967295 bytes
    // and not for nearly 2^64.
    const DataBuffer block = _context.allocateDataBuffer(
        static_cast<uint64_t>(static_cast<uint32_t>(size)),
        gpuWritable ? ComputeContext::DataKind::Protected : ComputeContext::DataKind::General);
    stopUnless(static_cast<bool>(block), "no room for the acceleration-structure builder's data");
    return {block.cpuAddress, block.gpuAddress, block.resource};
}

void ComputeContextSteps::useResource(NVXResource& resource, uint32_t usage) {
    _context.common.useResourceCommon(resource, usage, usage);
}

void ComputeContextSteps::useResources(std::span<NVXResource* const> resources, uint32_t usage) {
    _context.common.useResourcesCommon(resources, usage, usage);
}

void ComputeContextSteps::addToResourceLists(NVXResource& resource, uint32_t kernelUsage) {
    _context.common.addDeclaredResource(resource.kervoResource(), kernelUsage);
}

BuilderBuffer ComputeContextSteps::newPrivateBuffer(uint64_t length, bool gpuWritable) {
    const Ref<NVXBuffer> buffer = _context.common.device.object().newBufferWithLength(length, NVXResourceOptions::None);
    stopUnless(buffer != nullptr, "no memory for the acceleration-structure builder's data");
    const uint32_t usage = gpuWritable ? ResourceUsage::kReadWrite : ResourceUsage::kRead;
    _context.common.useResourceCommon(*buffer, usage, usage);
    _context.common.addDeclaredResource(buffer->kervoResource(), usage);
    // The returned BuilderBuffer holds plain pointers and the local reference ends here, so this
    // stored one carries the ownership until takePrivateBuffers.
    _privateBuffers.push_back(buffer);
    return {buffer->gpuAddress(), static_cast<uint8_t*>(buffer->contents()), length, &buffer->kervoResource()};
}

bool ComputeContextSteps::isConcurrent() const { return _context.isConcurrent(); }

uint32_t ComputeContextSteps::substreamCount() const { return _context.substreamCount(); }

void ComputeContextSteps::beginVirtualSubstream() { _context.beginVirtualSubstream(); }

uint32_t ComputeContextSteps::nextVirtualSubstream() { return _context.nextVirtualSubstream(); }

void ComputeContextSteps::waitForVirtualSubstream(uint32_t number) { _context.waitForVirtualSubstream(number); }

void ComputeContextSteps::endVirtualSubstream() { _context.endVirtualSubstream(); }

void ComputeContextSteps::selectSubstream(uint32_t index) { _context.setSubstream(index); }

void ComputeContextSteps::signalProgress(uint32_t value) { _context.signalProgress(value); }

void ComputeContextSteps::waitForProgress(uint32_t value) { _context.waitForProgress(value); }

// This compute context keeps no per-dispatch labels, so the sections go unlabelled.
void ComputeContextSteps::beginSection(const char*) {}

void ComputeContextSteps::endSection() {}

}  // namespace ZVK
