#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/core/zvka_heap.h"
#include "kernel/page.h"

class ZVCDeserializedReply;
namespace ZVCCodeGenerator {
struct ShaderInfo;
}

namespace ZVK {

struct ProgramBindingRemap;
class SamplerGen2;
class SamplerRegistry;
namespace W9X {
class Device;
}

// The GPU memory that a state-load program reads besides the arguments: constant data, constant samplers, the gather
// table and a second array of samplers. A state shares it with its clones.
class StateLoadDataBlock {
public:
    StateLoadDataBlock(W9X::Device&, const ZVCDeserializedReply&, const ZVCCodeGenerator::ShaderInfo&,
                       const ProgramBindingRemap&, bool forIndirectCommandBuffers);
    StateLoadDataBlock(const StateLoadDataBlock&) = delete;
    ~StateLoadDataBlock();

    // Empty when the program reads none of it.
    const Heap::Allocation& allocation() const { return _allocation; }

    // It begins the block.
    const BufferView& constantData() const { return _constantData; }
    // Each is 0 when the block has no such part.
    uint64_t constantSamplersAddress() const { return _constantSamplersAddress; }
    uint64_t gatherTableAddress() const { return _gatherTableAddress; }
    uint64_t secondSamplersAddress() const { return _secondSamplersAddress; }

private:
    void writeConstantSamplers(std::span<uint8_t> area, const ZVCDeserializedReply&,
                               const ZVCCodeGenerator::ShaderInfo&);
    void writeSecondSamplers(std::span<uint8_t> area, const ZVCDeserializedReply&);

    SamplerRegistry& _registry;
    Heap::Allocation _allocation;
    BufferView _constantData;
    uint64_t _constantSamplersAddress = 0, _gatherTableAddress = 0, _secondSamplersAddress = 0;
    std::vector<uint8_t*> _samplerWords;  // the registry keeps these in step with the device
    std::vector<std::shared_ptr<SamplerGen2>> _bindlessSamplers;
};

}  // namespace ZVK
