// Indirect command buffers: a header and regions of per-command records in one block of GPU memory.
#pragma once

#include <nuvra/indirect_command_buffer.h>

#include <optional>

#include "device/core/zvka_mempool_template.h"
#include "device/core/zvks_gpu_configuration.h"
#include "indirect/zvka_indirect_command_layout.h"
#include "kervo/buffer_backed.h"

class ZVKW9XFamilyBuffer;

namespace ZVK {

// Where a buffer's records lie, for the CPU and for the GPU. Every stored address is formed from `gpuBase`.
template <class Layout>
struct CommandRecords {
    using RegionName = typename Layout::RegionName;

    Layout layout;
    uint8_t* cpuBase = nullptr;
    uint64_t gpuBase = 0;

    bool has(RegionName name) const { return layout[name].present(); }
    uint8_t* at(RegionName name, uint32_t index) const { return cpuBase + layout[name].at(index); }
    uint64_t addressOf(RegionName name, uint32_t index) const { return gpuBase + layout[name].at(index); }
    uint32_t stride(RegionName name) const { return layout[name].stride; }
};
using ComputeCommandRecords = CommandRecords<ComputeCommandLayout>;
using RenderCommandRecords = CommandRecords<RenderCommandLayout>;

// Turns off the shift of the backing memory's GPU address into the aperture window.
inline constexpr uint64_t kUnshiftedAddressOption = 0x800000;

// Fills `bytes` with `word` laid from `destination` on; the last copy may be cut short.
void fillWords(uint8_t* destination, uint64_t bytes, uint32_t word);

// Empties commands [first, first + count) of a compute buffer.
void resetComputeCommands(const ComputeCommandRecords&, const W9X::DeviceConstants&, uint32_t first, uint32_t count);
// Of a render buffer. The object, mesh and stride tables keep their contents.
void resetRenderCommands(const RenderCommandRecords&, uint32_t first, uint32_t count);

namespace IndirectCommandBuffer {
// The commands that an execution runs: an inclusive range of indices, or the address of a range record in GPU memory
// (32-bit location and length) that the GPU reads.
struct ExecutionRange {
    enum Kind : uint32_t { Indirect = 0, Direct = 1 };

    static ExecutionRange direct(uint32_t first, uint32_t last) { return {Direct, first, last, 0}; }
    static ExecutionRange indirect(uint64_t rangeRecord) { return {Indirect, 0, 0, rangeRecord}; }

    Kind kind;
    uint32_t first, last;
    uint64_t rangeRecord;
};
}  // namespace IndirectCommandBuffer

}  // namespace ZVK

// The application's indirect command buffer. It mirrors the memory of its backing buffer, which it owns.
class ZVKW9XFamilyIndirectCommandBuffer final : public KervoNuvraIndirectCommandBuffer {
public:
    enum class Kind : uint32_t { Compute, Render };

    ~ZVKW9XFamilyIndirectCommandBuffer() override;
    bool initWithDevice(KervoNuvraDevice&, const NVXIndirectCommandBufferDescriptor&, uint64_t count,
                        NVXResourceOptions);
    // The framework's initialiser over a ready buffer is retired here: the layout of the memory comes from the
    // descriptor, so a buffer is made only through `initWithDevice`. Calling it stops the process.
    [[noreturn]] void initWithBuffer(KervoNuvraBuffer&, uint64_t maxCommandCount);

    Kind kind() const { return _type; }
    // What the blits that copy and reset commands tell their programs the commands are.
    bool holdsComputeCommands() const { return _type == Kind::Compute; }
    // Null for the other kind.
    const ZVK::ComputeCommandRecords* computeRecords() const { return _compute ? &*_compute : nullptr; }
    const ZVK::RenderCommandRecords* renderRecords() const { return _render ? &*_render : nullptr; }
    const ZVK::IndirectCommandShape& shape() const { return *_shape; }
    const ZVK::W9X::DeviceConstants& constants() const { return *_constants; }
    ZVKW9XFamilyBuffer& backingBuffer() const { return *_buffer; }
    // The GPU address of the commands' memory, which every record, header and execution address is formed from: the
    // backing memory shifted into the aperture window unless the options turn that off. The backing buffer's own
    // `gpuAddress()` answers the unshifted alias, which the commands are not executed from.
    uint64_t commandsGPUAddress() const { return _res.gpuAddress; }
    uint64_t totalSize() const;
    // The commands of a range that exist: the only ones that a reset, on the CPU or the GPU, may touch.
    struct Commands {
        uint32_t first = 0, count = 0;
    };
    Commands commandsWithin(NVXRange) const;
    // A copy of `range` of `source` to `destinationIndex` on: the source commands that exist, as many as the
    // destination has room for, and none between buffers of different kinds.
    struct CommandCopy {
        uint32_t source = 0, destination = 0, count = 0;
    };
    static CommandCopy copyWithin(const ZVKW9XFamilyIndirectCommandBuffer& source, NVXRange range,
                                  const ZVKW9XFamilyIndirectCommandBuffer& destination, uint64_t destinationIndex);

    uint64_t resourceIndex() const override { return _resourceIndex.index; }
    uint64_t uniqueIdentifier() const override { return commandsGPUAddress(); }
    uint64_t size() const override { return _count; }
    Ref<NVXIndirectRenderCommand> indirectRenderCommandAtIndex(uint64_t) override;
    Ref<NVXIndirectComputeCommand> indirectComputeCommandAtIndex(uint64_t) override;
    void resetWithRange(NVXRange) override;

private:
    bool createBackingBuffer(KervoNuvraDevice&, NVXResourceOptions, uint64_t totalSize);
    void writeComputeCommands();
    void writeRenderCommands();

    Kind _type = Kind::Compute;
    uint32_t _count = 0;
    std::optional<ZVK::IndirectCommandShape> _shape;
    Ref<ZVKW9XFamilyBuffer> _buffer;
    std::optional<ZVK::ComputeCommandRecords> _compute;
    std::optional<ZVK::RenderCommandRecords> _render;
    const ZVK::W9X::DeviceConstants* _constants = nullptr;
    ZVK::RangeAllocation _resourceIndex;
};
