// The driver's own programs that encoders bind as they would an application's pipeline.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/lock.h"
#include "compiler/zvka_driver_keys.h"

namespace ZVK {

class ComputePipeline;
class RenderPipeline;

namespace W9X {
class Device;
}

// The programs whose key is nothing but a token.
enum class DriverKernel {
    ThreadgroupSizeOptimization,
    ProgressMarker,
    IndirectRange,
    IndirectPatch,
    GeometrySetup,
    GeometryPostObject,
    GeometryPreMesh,
    Count,
};
enum class DriverVertexFunction { IndirectPatchUp, IndirectRange, VariableRatePatch, Count };

// Pipelines by number, each made once. Finding one takes a single load; all that are being made share one lock.
template <class Pipeline, size_t Count>
class PipelineSlots {
public:
    template <class Create>
    const Pipeline& findOrCreate(size_t slot, Create&& create) {
        if (const Pipeline* ready = _published.at(slot).load(std::memory_order_acquire)) [[likely]]
            return *ready;
        const std::lock_guard guard(_lock);
        if (!_owned[slot]) {
            _owned[slot] = create();
            _published[slot].store(_owned[slot].get(), std::memory_order_release);
        }
        return *_owned[slot];
    }

private:
    std::array<std::atomic<const Pipeline*>, Count> _published{};
    Platform::UnfairLock _lock;
    std::array<std::unique_ptr<Pipeline>, Count> _owned;
};

// Owned by the device core. Any thread may ask for a pipeline; the first to do so compiles it, and it then lasts as
// long as the device. A program that does not compile ends the process.
class DriverPipelines {
public:
    explicit DriverPipelines(W9X::Device&);
    ~DriverPipelines();

    const ComputePipeline& findOrCreateUberBlitPipeline(const UberBlitProgramKey&);
    const ComputePipeline& findOrCreateTensorBlitPipeline(const TensorBlitProgramKey&);
    const ComputePipeline& findOrCreateComputeFastClearPipeline(const BlitFastClearProgramKey&);
    const ComputePipeline& findOrCreateBVHBuilderPipeline(const BVHBuilderProgramKey&);

    // The encoders of each API generation bind copies of their own.
    enum class Generation : bool { Classic, Next };
    const ComputePipeline& kernel(DriverKernel, Generation = Generation::Classic);
    // These pipelines have no fragment stage, and rasterise nothing.
    const RenderPipeline& vertexPipeline(DriverVertexFunction, Generation = Generation::Classic);

    // For the deferred setup.
    void createTGOptimizationDriverShaderAndBufferIfNeeded();

private:
    static constexpr size_t kTensorBlitCount = 17, kFastClearCount = 9;

    W9X::Device& _device;
    PipelineSlots<ComputePipeline, size_t(UberBlitKind::Count)> _uberBlits;
    PipelineSlots<ComputePipeline, kTensorBlitCount> _tensorBlits;
    PipelineSlots<ComputePipeline, kFastClearCount> _fastClears;
    PipelineSlots<ComputePipeline, 2 * BVHBuilderProgramKey::kKernelCount> _builderKernels;
    std::array<PipelineSlots<ComputePipeline, size_t(DriverKernel::Count)>, 2> _kernels;
    std::array<PipelineSlots<RenderPipeline, size_t(DriverVertexFunction::Count)>, 2> _vertexPipelines;
};

}  // namespace ZVK
