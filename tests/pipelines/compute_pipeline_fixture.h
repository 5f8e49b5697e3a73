// Kernels, functions and libraries for the tests of compute pipelines.
#pragma once

#include <gmock/gmock.h>
#include <nuvra/nuvra.h>

#include "device/core/zvka_device.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"

namespace Testing {

class ComputePipelineFixture : public DeviceFixture {
protected:
    using Option = NVXPipelineOption;
    using Pipeline = Ref<NVXComputePipelineState>;

    void SetUp() override {
        DeviceFixture::SetUp();
        // Starts the log after the base is set up, so that a test counts its own requests only.
        compiler().startLog();
    }

    ZVK::Device& core() { return ZVK::Device::of(device()); }
    // The result refers into the pipeline, which must not be null and must outlive it.
    static const ZVK::ComputePipeline& coreOf(const Pipeline& pipeline) {
        return ZVKW9XFamilyComputePipeline::implOf(*pipeline);
    }

    Ref<NVXFunction> function(NVXFunctionDescription description, uint64_t options = 0) {
        // Copied first, because the description is moved away before the name is used.
        const std::string name = description.name;
        return device()
            .newLibraryWithDescription({{std::move(description)}})
            ->newFunctionWithDescriptor({.name = name, .options = options}, nullptr);
    }
    Ref<NVXFunction> visibleFunction(const char* name) {
        return function({.name = name, .type = NVXFunctionType::Visible});
    }
    Ref<NVXFunction> binaryFunction(NVXFunctionDescription description) {
        description.type = NVXFunctionType::Visible;
        return function(std::move(description), NVXFunctionDescriptor::kCompileToBinary);
    }
    Ref<NVXDynamicLibrary> library(NVXFunctionDescription exported) {
        exported.type = NVXFunctionType::Visible;
        // A function "deep" gives a library named "libdeep".
        const std::string name = "lib" + exported.name;
        return device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, name}).get(), nullptr);
    }

    // Each call makes a new library and function, so two kernels with equal descriptions do not
    // share cached variants. Reuse one descriptor to test the cache.
    NVXComputePipelineDescriptor kernel(NVXFunctionDescription description = {.name = "k"}) {
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = function(std::move(description));
        return descriptor;
    }
    // Overwrites the shared error, and a success clears it, so check failure() before the next
    // create.
    Pipeline create(const NVXComputePipelineDescriptor& descriptor, Option options = Option::None,
                    Ref<NVXComputePipelineReflection>* reflection = nullptr) {
        return device().newComputePipelineStateWithDescriptor(&descriptor, options, reflection, &error);
    }

    // Counts compute compiles since the last startLog(), leaving out requests for reflection
    // alone.
    static size_t compileCount() { return compiler().requests(_ZVCStreamToken::Compute).size(); }

    // The code and the message of the last error.
    std::pair<int64_t, std::string> failure() const { return describe(error); }
    static std::pair<int64_t, std::string> describe(const Ref<NVXError>& made) {
        // Without an error the pair is zero and an empty text.
        if (!made) return {};
        return {made->code(), made->localizedDescription()};
    }

    // Written by create(); asynchronous calls hand their error to the handler instead.
    Ref<NVXError> error;
};

}  // namespace Testing
