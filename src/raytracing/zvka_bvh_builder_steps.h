// How the GPU builder drives its compute encoder: the memory values it describes GPU memory with, and the few steps
// through which every launch, barrier, binding and substream operation passes. Tests put a recorder behind the steps.
#pragma once

#include <nuvra/buffer.h>
#include <nuvra/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "command/zvka_resource_usage.h"

class KervoNuvraResource;
class NVXResource;

namespace ZVK {

class ComputeContext;
class ComputePipeline;

// A range of GPU memory that the builder uses. It owns nothing.
struct BuilderBuffer {
    uint64_t gpuAddress = 0;
    uint8_t* cpuAddress = nullptr;           // only where the builder allocated the memory itself
    uint64_t length = 0;                     // inside an application's buffer, that whole buffer's
    KervoNuvraResource* resource = nullptr;  // null where the memory is made resident by other means
};

// A builder buffer that the CPU fills before the GPU reads it.
using SharedBuilderBuffer = BuilderBuffer;

// An operand known while encoding, or only present in GPU memory at the start of a buffer.
template <class T>
struct BuilderBufferOrValue {
    static BuilderBufferOrValue value(T value) { return {value, {}, true}; }
    static BuilderBufferOrValue inBuffer(const BuilderBuffer& buffer) { return {T{}, buffer, false}; }

    T immediate{};
    BuilderBuffer buffer;
    bool isValue = true;
};

// A block carved out of the command's data-buffer pools.
struct InlineAllocation {
    uint8_t* cpuAddress = nullptr;
    uint64_t gpuAddress = 0;
    KervoNuvraResource* resource = nullptr;

    BuilderBuffer asBuffer(uint64_t length) const { return {gpuAddress, cpuAddress, length, resource}; }
};

// A builder kernel, by its index, and whether its second form is asked for (only some kernels have one).
struct BuilderKernel {
    uint32_t index = 0;
    bool variant = false;
    bool operator==(const BuilderKernel&) const = default;
};

// The kernels that the builder's shared encoders launch.
namespace BuilderKernels {
constexpr BuilderKernel kCompactingCopy{57};
constexpr BuilderKernel kPrepareCompaction{58};
constexpr BuilderKernel kWriteCompactedSizes{59};
constexpr BuilderKernel kCopy{123};
constexpr BuilderKernel kCopyBatch{124};
constexpr BuilderKernel kStridedCopy{126};
constexpr BuilderKernel kCopyPerPrimitiveData{128};
constexpr BuilderKernel kIndirectThreadCount{131};
}  // namespace BuilderKernels

// How a direct launch gives its size: a thread count, or a threadgroup count.
enum class LaunchGrid : bool { Threads, Threadgroups };

// The labels of the sections of deferred work.
namespace BuilderSection {
constexpr const char* kRefits = "driver-refit-acceleration-structure";
constexpr const char* kCopies = "driver-copy-acceleration-structure";
constexpr const char* kCopyAndCompact = "driver-copy-compact-acceleration-structure";
constexpr const char* kCompactedSizes = "driver-write-compacted-acceleration-structure-size";
constexpr const char* kBuilds = "driver-build-acceleration-structure";
}  // namespace BuilderSection

class BuilderSteps {
public:
    virtual ~BuilderSteps() = default;

    // The kernel's pipeline, set for one dispatch, with a barrier behind it in a concurrent pass. A threads launch
    // whose threadgroup exceeds the pipeline's limit is dropped.
    virtual void launch(BuilderKernel, LaunchGrid, const NVXSize& grid, const NVXSize& threadgroup) = 0;
    // Nothing in a serial pass.
    virtual void barrier() = 0;
    // The grid is read by the GPU from the 24-byte record at `arguments`.
    virtual void launchIndirect(BuilderKernel, uint64_t arguments, KervoNuvraResource*) = 0;
    virtual void setInlineBytes(uint32_t index, std::span<const uint8_t> content) = 0;
    // Changes neither the length nor the stride of the binding.
    virtual void bindBuffer(uint32_t index, uint64_t gpuAddress, KervoNuvraResource*) = 0;
    // An application's buffer from `offset` on, with its length and bounds; null unbinds.
    virtual void setBuffer(uint32_t index, NVXBuffer*, uint64_t offset) = 0;
    virtual void setThreadgroupMemoryLength(uint32_t index, uint32_t bytes) = 0;
    // Of the kernel's pipeline.
    virtual uint32_t maxThreadsPerThreadgroup(BuilderKernel) const = 0;
    // Has the kernel's pipeline made now, if it has not been; one that cannot be made ends the process here, before
    // anything of the work that needs it is encoded.
    virtual void requestPipeline(BuilderKernel) = 0;
    // Aborts when the pools cannot make room.
    virtual InlineAllocation allocateInline(int32_t size, bool gpuWritable) = 0;

    // Residency, with equal words for the kernel list and the resource group.
    virtual void useResource(NVXResource&, uint32_t usage) = 0;
    virtual void useResources(std::span<NVXResource* const>, uint32_t usage) = 0;
    // Into the command's resource lists directly.
    virtual void addToResourceLists(NVXResource&, uint32_t kernelUsage) = 0;
    // A new buffer of the device, declared to the command, whose kernel list keeps its memory for the command.
    virtual BuilderBuffer newPrivateBuffer(uint64_t length, bool gpuWritable) = 0;

    // Substreams.
    virtual bool isConcurrent() const = 0;
    virtual uint32_t substreamCount() const = 0;
    virtual void beginVirtualSubstream() = 0;
    virtual uint32_t nextVirtualSubstream() = 0;
    virtual void waitForVirtualSubstream(uint32_t) = 0;
    virtual void endVirtualSubstream() = 0;
    virtual void selectSubstream(uint32_t) = 0;
    virtual void signalProgress(uint32_t value) = 0;
    virtual void waitForProgress(uint32_t value) = 0;

    // The label of the dispatches that follow, where the pass keeps such labels.
    virtual void beginSection(const char* label) = 0;
    virtual void endSection() = 0;
};

// The steps on a real compute context, with pipelines from the device's builder cache.
class ComputeContextSteps final : public BuilderSteps {
public:
    explicit ComputeContextSteps(ComputeContext& context) : _context(context) {}

    void launch(BuilderKernel, LaunchGrid, const NVXSize& grid, const NVXSize& threadgroup) override;
    void barrier() override;
    void launchIndirect(BuilderKernel, uint64_t arguments, KervoNuvraResource*) override;
    void setInlineBytes(uint32_t index, std::span<const uint8_t> content) override;
    void bindBuffer(uint32_t index, uint64_t gpuAddress, KervoNuvraResource*) override;
    void setBuffer(uint32_t index, NVXBuffer*, uint64_t offset) override;
    void setThreadgroupMemoryLength(uint32_t index, uint32_t bytes) override;
    uint32_t maxThreadsPerThreadgroup(BuilderKernel) const override;
    void requestPipeline(BuilderKernel) override;
    InlineAllocation allocateInline(int32_t size, bool gpuWritable) override;

    void useResource(NVXResource&, uint32_t usage) override;
    void useResources(std::span<NVXResource* const>, uint32_t usage) override;
    void addToResourceLists(NVXResource&, uint32_t kernelUsage) override;
    BuilderBuffer newPrivateBuffer(uint64_t length, bool gpuWritable) override;

    bool isConcurrent() const override;
    uint32_t substreamCount() const override;
    void beginVirtualSubstream() override;
    uint32_t nextVirtualSubstream() override;
    void waitForVirtualSubstream(uint32_t) override;
    void endVirtualSubstream() override;
    void selectSubstream(uint32_t) override;
    void signalProgress(uint32_t value) override;
    void waitForProgress(uint32_t value) override;

    void beginSection(const char* label) override;
    void endSection() override;

    // Compiled once per device; the flag asks for the kernel's second form, which only some kernels have.
    const ComputePipeline& getOrCreatePipeline(int index, std::optional<bool> flag = std::nullopt) const;

    // The buffers made for the builder's own data. The command's lists alone do not keep them alive when the command
    // buffer retains no references, so their owner hands them to the command buffer.
    std::vector<Ref<NVXBuffer>> takePrivateBuffers() { return std::exchange(_privateBuffers, {}); }

private:
    ComputeContext& _context;
    std::vector<Ref<NVXBuffer>> _privateBuffers;
};

}  // namespace ZVK
