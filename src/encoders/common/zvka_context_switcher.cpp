#include "encoders/common/zvka_context_switcher.h"

#include "command/zvka_data_buffer_allocator.h"
#include "device/core/zvks_gpu_configuration.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_render_command.h"
#include "support/zvks_bits.h"

namespace ZVK {
namespace {

constexpr uint64_t kAreaAlignment = 128;
constexpr uint64_t kVertexAreaAlignment = 32;

uint64_t addressField(uint64_t address, uint64_t alignment) { return alignDown(address & lowBits(40), alignment); }

}  // namespace

ContextSwitcherGen3::ContextSwitcherGen3(const GPUConfiguration& gpu)
    : sizes(gpu.clusterCount, gpu.averageCoresPerCluster()) {}

bool ContextSwitcherGen3::setupComputeCommand(ZVKComputeCommandRec& command, DataBufferAllocator& allocator) const {
    const BufferView area = allocator.allocate(Pool::ContextState, sizes.compute, kAreaAlignment);
    if (!area.cpuAddress) return false;
    command.contextSwitchArea = addressField(area.gpuAddress, kAreaAlignment);
    return true;
}

bool ContextSwitcherGen3::setupRenderCommand(ZVKRenderCommandRec& command, DataBufferAllocator& allocator) const {
    const BufferView area = allocator.allocate(Pool::ContextState, sizes.vertex, kVertexAreaAlignment);
    if (!area.cpuAddress) return false;
    const BufferView fragment = allocator.allocate(Pool::FragmentContextState, sizes.fragment, kAreaAlignment);
    if (!fragment.cpuAddress) return false;
    command.vertex.contextSwitchState = addressField(area.gpuAddress + sizes.vertexStateOffset, kVertexAreaAlignment);
    command.vertex.contextSwitchArea = addressField(area.gpuAddress, kVertexAreaAlignment);
    command.fragment.common.contextSwitchArea = fragment.gpuAddress;
    return true;
}

bool ContextSwitcherGen3::setupFastRenderCommand(ZVKFastRenderCommandRec& command,
                                                 DataBufferAllocator& allocator) const {
    const BufferView area = allocator.allocate(Pool::FragmentContextState, sizes.fragment, kAreaAlignment);
    if (!area.cpuAddress) return false;
    command.common.contextSwitchArea = area.gpuAddress;
    return true;
}

}  // namespace ZVK
