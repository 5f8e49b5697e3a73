/*
 * Turns editable function descriptions into classic or mesh pipelines and reads back the outcome
 * as a code and a message. A descriptor builder makes functions from the descriptions as they
 * stand, so later edits do not reach it. The create calls write the shared reflection and error,
 * which failureOf then interprets. The compiler's log runs from construction on, and takeRequests
 * empties it.
 */
#pragma once

#include <gmock/gmock.h>

#include <cstring>

#include "compiler/compiler_core.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "testing/device_fixture.h"

namespace Testing {

// Change the descriptions and the settings first: descriptors get new functions, and make the device.
class RenderCreationFixture : public DeviceFixture {
protected:
    using Token = _ZVCStreamToken;
    using Pipeline = Ref<NVXRenderPipelineState>;
    using Option = NVXPipelineOption;

    // A creation's error; code 0 stands for success.
    struct Failure {
        // Compares code and message, so an expected failure has to match the text exactly.
        bool operator==(const Failure&) const = default;
        // GoogleTest finds this by argument-dependent lookup and prints a failed comparison as,
        // say, "1 Failed to allocate a new pipeline".
        friend void PrintTo(const Failure& failure, std::ostream* out) {
            *out << failure.code << " " << failure.message;
        }

        int64_t code = 0;
        std::string message;
    };

    RenderCreationFixture() { compiler().startLog(); }

    // Each call makes a new library, so two calls with one description give two separate
    // functions.
    Ref<NVXFunction> newFunction(const NVXFunctionDescription& description) {
        return device().newLibraryWithDescription({{description}})->newFunctionWithName(description.name);
    }

    NVXRenderPipelineDescriptor renderDescriptor() {
        auto descriptor = withFragmentStage<NVXRenderPipelineDescriptor>();
        descriptor.vertexFunction = newFunction(vertex);
        return descriptor;
    }
    NVXMeshRenderPipelineDescriptor meshDescriptor() {
        auto descriptor = withFragmentStage<NVXMeshRenderPipelineDescriptor>();
        descriptor.meshFunction = newFunction(mesh);
        descriptor.objectFunction = newFunction(object);
        return descriptor;
    }

    Pipeline create(const NVXRenderPipelineDescriptor& descriptor, Option options = Option::None) {
        return device().newRenderPipelineStateWithDescriptor(&descriptor, options, &reflection, &error);
    }
    Pipeline create(const NVXMeshRenderPipelineDescriptor& descriptor, Option options = Option::None) {
        return device().newRenderPipelineStateWithMeshDescriptor(&descriptor, options, &reflection, &error);
    }

    // The descriptor is gone before the compiler answers.
    template <class Descriptor>
    Pipeline createAsynchronously(Descriptor descriptor, Option options = Option::None) {
        Pipeline pipeline;
        int calls = 0;
        // Captures locals by reference, so it must have run before this method returns. The count
        // of calls, checked right after the release, confirms that.
        const auto handler = [&](Pipeline made, Ref<NVXRenderPipelineReflection> madeReflection,
                                 Ref<NVXError> failure) {
            std::tie(pipeline, reflection, error) = std::tie(made, madeReflection, failure);
            ++calls;
        };
        // Held before the request is made: otherwise the answer could arrive while the descriptor
        // is still filled, and the test would prove nothing about its lifetime.
        holdCompiler();
        if constexpr (std::is_same_v<Descriptor, NVXRenderPipelineDescriptor>) {
            device().newRenderPipelineStateWithDescriptor(&descriptor, options, handler);
        } else {
            device().newRenderPipelineStateWithMeshDescriptor(&descriptor, options, handler);
        }
        descriptor = {};
        releaseCompiler();
        EXPECT_EQ(calls, 1);
        return pipeline;
    }

    Failure failureOf(const Pipeline& pipeline) const {
        // Exactly one of the two must be set. An error left from an earlier call next to a new
        // pipeline therefore counts as a failure, which is why tests clear `error` between
        // attempts.
        EXPECT_NE(bool(pipeline), bool(error));
        return error ? Failure{error->code(), error->localizedDescription()} : Failure{};
    }

    // What the compiler was asked to compile for pipeline stages since the last call.
    static std::vector<Platform::CompilerRequest> takeRequests() {
        // Copied before the log is restarted, which would drop the entries.
        auto requests = compiler().requests();
        compiler().startLog();
        // Keeps function requests, and tessellation object requests of whatever kind.
        std::erase_if(requests, [](const auto& request) {
            return request.kind != Platform::CompilerRequest::Kind::Function &&
                   request.token() != Token::TessellationObject;
        });
        return requests;
    }
    static std::vector<Token> takeCompiledStages() {
        // Empties the log as well, so takeRequests called after it does not see the same requests.
        std::vector<Token> tokens;
        for (const auto& request : takeRequests()) tokens.push_back(request.token());
        return tokens;
    }

    static Platform::CompilerCore::KeyData keyOf(const Platform::CompilerRequest& request) {
        // Four bytes for each 32-bit key word: three words give 12 bytes.
        std::vector<uint8_t> bytes(4 * request.keyWords.size());
        std::memcpy(bytes.data(), request.keyWords.data(), bytes.size());
        return Platform::CompilerCore::KeyData::parse(bytes).value();
    }

    // For what no description can say.
    static void editReplies(NVXFunctionDescription function, std::function<void(Platform::CompilerCore::Reply&)> edit) {
        editFunctionReplies(std::move(function), std::move(edit));
    }

    // Dereferences the pipeline, so check the creation first. The reference is good only while the
    // pipeline lives.
    static const ZVK::RenderPipeline& coreOf(const Pipeline& pipeline) {
        return ZVKW9XFamilyRenderPipeline::implOf(*pipeline);
    }
    ZVK::Device& deviceCore() { return ZVK::Device::of(device()); }
    bool reported(ZVK::TelemetryFeature feature) { return deviceCore().telemetry().usage().has(feature); }

    NVXFunctionDescription vertex{.name = "v", .type = NVXFunctionType::Vertex, .outputs = {{{"color"}, {"uv", 2}}}};
    NVXFunctionDescription fragment{.name = "f", .type = NVXFunctionType::Fragment, .fragment = {{{"color"}}}};
    // Copies the vertex outputs when the fixture is built, so `vertex` must be declared first.
    // Later edits to its outputs do not reach `mesh`.
    NVXFunctionDescription mesh{.name = "m", .type = NVXFunctionType::Mesh, .outputs = vertex.outputs};
    NVXFunctionDescription object{.name = "o", .type = NVXFunctionType::Object};

    Ref<NVXRenderPipelineReflection> reflection;
    Ref<NVXError> error;

private:
    template <class Descriptor>
    Descriptor withFragmentStage() {
        Descriptor descriptor;
        descriptor.fragmentFunction = newFunction(fragment);
        // Only the first attachment gets a format. A test whose fragment function writes more has
        // to set the others.
        descriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
        return descriptor;
    }
};

}  // namespace Testing
