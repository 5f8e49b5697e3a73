// Builder steps that record what the builder asks of its compute encoder, with a memory arena for its inline blocks.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "raytracing/zvka_bvh_builder_steps.h"

namespace Testing {

// One flat record serves all kinds of step. A step sets the fields that apply to its kind and
// leaves the others at their defaults. The recorder fills it with designated initialisers, which
// C++ accepts only in the order of declaration, so moving a field means reordering those as well.
struct BuilderStep {
    enum Kind {
        Launch,
        Barrier,
        Indirect,
        InlineBytes,
        Bind,
        SetBuffer,
        ThreadgroupMemory,
        UseResource,
        AddToLists,
        BeginVirtual,
        NextVirtual,
        WaitVirtual,
        EndVirtual,
        Select,
        Signal,
        Wait,
        BeginSection,
        EndSection,
    };
    Kind kind;
    uint32_t kernel = 0;  // launches; the index of bindings; the value of substream steps
    bool variant = false;
    ZVK::LaunchGrid grid = ZVK::LaunchGrid::Threads;
    NVXSize size{}, threadgroup{};
    // A GPU address for bindings and indirect launches, but a byte offset into `buffer` for
    // SetBuffer steps.
    uint64_t address = 0;
    // The pointers in a step are not owned, so a test that follows one must keep the object alive
    // itself.
    KervoNuvraResource* resource = nullptr;
    std::vector<uint8_t> bytes;
    NVXResource* object = nullptr;
    // The usage flags of a resource; for ThreadgroupMemory steps it holds the length in bytes.
    uint32_t usage = 0;
    NVXBuffer* buffer = nullptr;  // of application-buffer bindings
    std::string label;
};

class BuilderRecorder final : public ZVK::BuilderSteps {
public:
    // GPU addresses given out are this base plus an offset into the arena. The lookups by address
    // subtract it again, so they take only addresses that came from this recorder.
    static constexpr uint64_t kArenaBase = 0x7000'0000'0000;

    explicit BuilderRecorder(uint32_t substreams = 2, bool concurrent = false)
        : _substreams(substreams), _concurrent(concurrent) {
        // Sized once to 4 MiB and not resized later, so the CPU addresses handed to the builder
        // stay valid as long as the recorder does.
        _arena.resize(1 << 22);
    }

    void launch(ZVK::BuilderKernel kernel, ZVK::LaunchGrid grid, const NVXSize& size,
                const NVXSize& threadgroup) override {
        steps.push_back({.kind = BuilderStep::Launch,
                         .kernel = kernel.index,
                         .variant = kernel.variant,
                         .grid = grid,
                         .size = size,
                         .threadgroup = threadgroup});
    }
    void barrier() override { steps.push_back({.kind = BuilderStep::Barrier}); }
    void launchIndirect(ZVK::BuilderKernel kernel, uint64_t arguments, KervoNuvraResource* resource) override {
        steps.push_back({.kind = BuilderStep::Indirect,
                         .kernel = kernel.index,
                         .variant = kernel.variant,
                         .address = arguments,
                         .resource = resource});
    }
    void setInlineBytes(uint32_t index, std::span<const uint8_t> content) override {
        // The content is copied, because a span does not keep the caller's bytes alive until the
        // test looks at them.
        steps.push_back({.kind = BuilderStep::InlineBytes, .kernel = index, .bytes = {content.begin(), content.end()}});
    }
    void bindBuffer(uint32_t index, uint64_t address, KervoNuvraResource* resource) override {
        steps.push_back({.kind = BuilderStep::Bind, .kernel = index, .address = address, .resource = resource});
    }
    void setBuffer(uint32_t index, NVXBuffer* buffer, uint64_t offset) override {
        steps.push_back({.kind = BuilderStep::SetBuffer, .kernel = index, .address = offset, .buffer = buffer});
    }
    void setThreadgroupMemoryLength(uint32_t index, uint32_t bytes) override {
        steps.push_back({.kind = BuilderStep::ThreadgroupMemory, .kernel = index, .usage = bytes});
    }
    uint32_t maxThreadsPerThreadgroup(ZVK::BuilderKernel) const override { return maxThreads; }
    // Requests are left out of `steps`, so they do not shift the positions that tests look up. The
    // step count noted with each request tells which launches came after it.
    void requestPipeline(ZVK::BuilderKernel kernel) override {
        requested.push_back(kernel.index);
        stepsBeforeRequest.push_back(steps.size());
    }
    ZVK::InlineAllocation allocateInline(int32_t size, bool gpuWritable) override {
        // Rounds up to the next multiple of 16: with 20 bytes used, 35 / 16 * 16 gives 32. A block
        // of size 0 uses up nothing, so the next block gets the same address and replaces its
        // entry in `writable`.
        const uint64_t start = (_used + 15) / 16 * 16;
        _used = start + static_cast<uint64_t>(size);
        writable[kArenaBase + start] = gpuWritable;
        return {_arena.data() + start, kArenaBase + start, gpuWritable ? writablePool : dataPool};
    }

    void useResource(NVXResource& resource, uint32_t usage) override {
        steps.push_back({.kind = BuilderStep::UseResource, .object = &resource, .usage = usage});
    }
    void useResources(std::span<NVXResource* const> resources, uint32_t usage) override {
        // Null entries are skipped, and each remaining resource becomes a step of its own, just as
        // if it had been declared singly.
        for (NVXResource* resource : resources)
            if (resource) useResource(*resource, usage);
    }
    void addToResourceLists(NVXResource& resource, uint32_t usage) override {
        steps.push_back({.kind = BuilderStep::AddToLists, .object = &resource, .usage = usage});
    }
    ZVK::BuilderBuffer newPrivateBuffer(uint64_t length, bool gpuWritable) override {
        // Private buffers come out of the same arena as the inline blocks, so a test can read
        // their contents by GPU address too. Only the pool in the result sets them apart.
        const ZVK::InlineAllocation block = allocateInline(static_cast<int32_t>(length), gpuWritable);
        privateBuffers.push_back(block.gpuAddress);
        return {block.gpuAddress, block.cpuAddress, length, privatePool};
    }

    bool isConcurrent() const override { return _concurrent; }
    uint32_t substreamCount() const override { return _substreams; }
    void beginVirtualSubstream() override { steps.push_back({.kind = BuilderStep::BeginVirtual}); }
    // Numbered from 1, as the steps record them.
    uint32_t nextVirtualSubstream() override {
        // Incremented before use, so the recorded number and the returned one agree, and a later
        // WaitVirtual step can be matched to the step that began its substream.
        steps.push_back({.kind = BuilderStep::NextVirtual, .kernel = ++_virtualSubstreams});
        return _virtualSubstreams;
    }
    void waitForVirtualSubstream(uint32_t number) override {
        steps.push_back({.kind = BuilderStep::WaitVirtual, .kernel = number});
    }
    void endVirtualSubstream() override { steps.push_back({.kind = BuilderStep::EndVirtual}); }
    void selectSubstream(uint32_t index) override { steps.push_back({.kind = BuilderStep::Select, .kernel = index}); }
    void signalProgress(uint32_t value) override { steps.push_back({.kind = BuilderStep::Signal, .kernel = value}); }
    void waitForProgress(uint32_t value) override { steps.push_back({.kind = BuilderStep::Wait, .kernel = value}); }
    void beginSection(const char* label) override {
        steps.push_back({.kind = BuilderStep::BeginSection, .label = label});
    }
    void endSection() override { steps.push_back({.kind = BuilderStep::EndSection}); }

    // What the builder wrote at a GPU address of the arena.
    template <class T>
    T read(uint64_t gpuAddress) const {
        T value;
        // Copied bytewise, since the address need not be aligned for T. T has to be trivially
        // copyable.
        std::memcpy(&value, _arena.data() + (gpuAddress - kArenaBase), sizeof value);
        return value;
    }
    const uint8_t* at(uint64_t gpuAddress) const { return _arena.data() + (gpuAddress - kArenaBase); }

    // Returns copies in the order of recording but without their positions; indexOf gives those.
    std::vector<BuilderStep> of(BuilderStep::Kind kind) const {
        std::vector<BuilderStep> found;
        for (const BuilderStep& step : steps)
            if (step.kind == kind) found.push_back(step);
        return found;
    }
    // Launches and indirect launches, by kernel.
    std::vector<uint32_t> kernels() const {
        std::vector<uint32_t> found;
        for (const BuilderStep& step : steps)
            if (step.kind == BuilderStep::Launch || step.kind == BuilderStep::Indirect) found.push_back(step.kernel);
        return found;
    }
    // The binding of `index` last made before step `before`.
    const BuilderStep* bindingBefore(size_t before, uint32_t index) const {
        // The test comes before the decrement takes effect in the body, so the search starts at
        // `before` - 1, ends at step 0 and finds nothing when `before` is 0. SetBuffer steps do
        // not count as bindings here. The pointer returned leads into `steps` and goes stale once
        // another step is recorded.
        for (size_t i = before; i-- > 0;)
            if (steps[i].kind == BuilderStep::Bind && steps[i].kernel == index) return &steps[i];
        return nullptr;
    }
    size_t indexOf(BuilderStep::Kind kind, uint32_t kernel, size_t from = 0) const {
        for (size_t i = from; i < steps.size(); ++i)
            if (steps[i].kind == kind && steps[i].kernel == kernel) return i;
        // The step count stands for "not found", so a result must be checked against it before it
        // is used as an index.
        return steps.size();
    }

    std::vector<BuilderStep> steps;
    // Public, so that a test can lower the limit the builder is told before it launches anything.
    uint32_t maxThreads = 1024;
    std::vector<uint32_t> requested;  // pipelines asked for ahead of their launches, in order
    // Runs parallel to `requested`: element i is the number of steps already recorded when
    // pipeline i was asked for.
    std::vector<size_t> stepsBeforeRequest;
    std::map<uint64_t, bool> writable;  // by block address
    std::vector<uint64_t> privateBuffers;
    // Stand-ins that tell the pools apart; never dereferenced.
    KervoNuvraResource* const dataPool = tag(1);
    KervoNuvraResource* const writablePool = tag(2);
    KervoNuvraResource* const privatePool = tag(3);

private:
    // Multiples of 0x1000 give each pool a distinct pointer that is not null, which is all that
    // comparisons need.
    static KervoNuvraResource* tag(uintptr_t n) { return reinterpret_cast<KervoNuvraResource*>(n * 0x1000); }

    uint32_t _substreams;
    bool _concurrent;
    std::vector<uint8_t> _arena;
    uint64_t _used = 0;
    uint32_t _virtualSubstreams = 0;
};

}  // namespace Testing
