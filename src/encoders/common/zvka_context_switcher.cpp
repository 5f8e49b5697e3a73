#include "encoders/common/zvka_context_switcher.h"

#include "command/zvka_data_buffer_allocator.h"
#include "device/core/zvks_gpu_configuration.h"
#include "hardware/zvka_compute_command.h"
#include "support/zvks_bits.h"

namespace ZVK {
namespace {

constexpr uint64_t kAreaAlignment = 128;
constexpr uint64_t kVertexAreaAlignment = 32;

uint64_t addressField(uint64_t address, uint64_t alignment) { return alignDown(address & lowBits(40), alignment); }

}  // namespace

ContextSwitcherGen3::ContextSwitcherGen3(const GPUConfiguration& gpu)
    : sizes(gpu.clusterCount, gpu.averageCoresPerCluster()) {}

void ContextSwitcherGen3::setupComputeCommand(ZVKComputeCommandRec& command, DataBufferAllocator& allocator) const {
    const BufferView area = allocator.allocateOrAbort(Pool::ContextState, sizes.compute, kAreaAlignment);
    command.contextSwitchArea = addressField(area.gpuAddress, kAreaAlignment);
}

RenderContextSwitchAreas ContextSwitcherGen3::setupRenderCommand(DataBufferAllocator& allocator) const {
    const BufferView vertex = allocator.allocateOrAbort(Pool::ContextState, sizes.vertex, kVertexAreaAlignment);
    return {.vertexState = addressField(vertex.gpuAddress + sizes.vertexStateOffset, kVertexAreaAlignment),
            .vertex = addressField(vertex.gpuAddress, kVertexAreaAlignment),
            .fragment = setupFastRenderCommand(allocator)};
}

uint64_t ContextSwitcherGen3::setupFastRenderCommand(DataBufferAllocator& allocator) const {
    return allocator.allocateOrAbort(Pool::FragmentContextState, sizes.fragment, kAreaAlignment).gpuAddress;
}

}  // namespace ZVK
