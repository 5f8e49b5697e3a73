// The two ways the builder tests drive a builder: into a recorder, which keeps what the builder asks of its compute
// encoder, or into a real command buffer, whose submission is read back.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nuvra/nuvra.h>

#include "command/zvka_command_buffer.h"
#include "raytracing/zvka_ray_tracing_gpu_builder.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "testing/device_fixture.h"
#include "tests/raytracing/builder_recorder.h"

namespace Testing {

class RecordedBuilderFixture : public DeviceFixture {
protected:
    explicit RecordedBuilderFixture(uint32_t substreams = 2, bool concurrent = false)
        : recorder(substreams, concurrent) {}

    // Made at first use; it uses several substreams when the recorder offers them.
    ZVK::RayTracingGPUBuilderGen1& builder() {
        if (!_builder) _builder.emplace(device(), recorder, 10, recorder.substreamCount() >= 2);
        return *_builder;
    }
    // A structure over the whole of a new buffer.
    Ref<ZVK::GPUStructure> structure(uint64_t bufferLength = 4096) {
        const Ref<NVXBuffer> buffer = device().newBufferWithLength(bufferLength, {});
        auto made = makeRef<ZVK::GPUStructure>();
        EXPECT_TRUE(made->initWithBuffer(*buffer, device(), bufferLength, 0));
        return made;
    }

    BuilderRecorder recorder;

private:
    std::optional<ZVK::RayTracingGPUBuilderGen1> _builder;
};

class EncodedBuilderFixture : public DeviceFixture {
protected:
    // Each builder encodes into a new command buffer of one queue.
    Ref<ZVKW9XFamilyRayTracingGPUBuilder> newBuilder(const NVXAccelerationStructurePassDescriptor* descriptor = nullptr,
                                                     bool retainsReferences = true) {
        if (!_queue) _queue = device().newCommandQueue();
        commandBuffer = retainsReferences ? _queue->commandBuffer() : _queue->commandBufferWithUnretainedReferences();
        auto builder = makeRef<ZVKW9XFamilyRayTracingGPUBuilder>();
        EXPECT_TRUE(
            builder->initWithCommandBuffer(static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer), descriptor));
        return builder;
    }
    Ref<ZVKW9XFamilyRayTracingAccelerationStructure> structure(uint64_t length = 4096) {
        auto made = makeRef<ZVKW9XFamilyRayTracingAccelerationStructure>();
        EXPECT_TRUE(made->initWithDevice(device(), length));
        return made;
    }
    Submission commit() {
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        return takeSubmission();
    }

    Ref<NVXCommandBuffer> commandBuffer;

private:
    Ref<NVXCommandQueue> _queue;
};

// A builder on a real command buffer whose commands go into a recorder instead.
class RecordedEncoderFixture : public EncodedBuilderFixture {
protected:
    RecordedEncoderFixture() { builder->recordStepsInto(recorder); }
    ~RecordedEncoderFixture() override { builder->endEncoding(); }

    using Declared = std::pair<NVXResource*, uint32_t>;
    // The objects declared to the command, with their usage, in order.
    std::vector<Declared> declared() const {
        std::vector<Declared> found;
        for (const BuilderStep& step : recorder.of(BuilderStep::UseResource))
            found.emplace_back(step.object, step.usage);
        return found;
    }
    size_t lastDeclaration() const {
        size_t last = 0;
        for (size_t i = 0; i < recorder.steps.size(); ++i)
            if (recorder.steps[i].kind == BuilderStep::UseResource) last = i;
        return last;
    }
    static uint64_t imageOf(const ZVKW9XFamilyRayTracingAccelerationStructure& structure) {
        return structure.backingBuffer()->gpuAddress() + structure.bufferOffset();
    }

    BuilderRecorder recorder;
    const Ref<ZVKW9XFamilyRayTracingGPUBuilder> builder = newBuilder();
};

}  // namespace Testing
