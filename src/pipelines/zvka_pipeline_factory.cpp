#include "pipelines/zvka_pipeline_factory.h"

#include "compiler/zvka_binary_function.h"
#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_descriptor_conversion.h"

namespace ZVK {
namespace {

namespace Conversion = Nuvra4To3ConversionUtility;

constexpr const char* kBinaryFunctionError = "Internal error creating binary function";

// The factories of a compiler object use the newer interfaces, and are not the device's for trace events.
constexpr uint64_t kTraceID = 0;

template <class Factory>
std::shared_ptr<const Factory> newShaderFactory(Device& device) {
    return std::make_shared<const Factory>(device, Compiler::shouldUseOIRNTInterfaces(true), kTraceID);
}

// The last step of an asynchronous binary function, once its function has been compiled or has failed.
UserCommonShaderFactory::VisibleFunctionCompletion createVisibleFunction(Ref<NVXFunction> function,
                                                                         NVX4BinaryFunctionHandler handler) {
    return [function = std::move(function), handler = std::move(handler)](Ref<NVXError> error) {
        handler(error ? nullptr : makeBinaryFunction(function), std::move(error));
    };
}

}  // namespace

UserPipelineFactory::UserPipelineFactory(Device& device)
    : _device(device),
      _queue("pipeline factory"),
      _commonShaderFactory(newShaderFactory<UserCommonShaderFactory>(device)),
      _tileShaderFactory(newShaderFactory<UserTileShaderFactory>(device)) {}

template <class Descriptor, class Linking, class Delivery>
auto UserPipelineFactory::create(const Descriptor& descriptor, const Linking* linking,
                                 const NVX4CompilerTaskOptions& options, NVXBinaryArchive* harvest,
                                 Ref<NVX4CompilerTask> task, Delivery delivery) const {
    std::remove_pointer_t<decltype(delivery.pipeline)> result;
    if (!delivery.handler && !delivery.pipeline) delivery.pipeline = &result;

    ConversionContext context{.destination = harvest, .device = &_device.object()};
    if (!options.lookupArchives.empty()) {
        auto archives = Conversion::convertBinaryArchives(options.lookupArchives);
        if (archives.error) {
            delivery.fail(archives.error);
            return result;
        }
        context.archives = std::move(archives.archives);
    }
    if (delivery.handler) {
        context.group.emplace();
        context.queue = _queue;
    }

    auto converted = Conversion::createNVXPipelineDescriptor(descriptor, linking, context);
    const auto start = [converted, options = descriptor.options, harvest = Ref<NVXBinaryArchive>(harvest),
                        task = std::move(task), delivery = std::move(delivery), common = _commonShaderFactory,
                        tile = _tileShaderFactory] {
        const NVXPipelineOption bits = Conversion::convertPipelineOptions(options, converted->descriptor);
        if (const Ref<NVXError> failure = converted->failure.get()) return delivery.fail(failure);
        ClassicShaderFactories{*common, *tile}.create(
            &converted->descriptor, {.options = bits, .destinationArchive = harvest, .task = task}, delivery);
    };
    if (context.group) {
        context.group->notify(_queue, start);
    } else {
        start();
    }
    return result;
}

Ref<NVXRenderPipelineState> UserPipelineFactory::createRenderPipeline(
    const NVX4AnyRenderPipelineDescriptor* descriptor, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    const NVX4CompilerTaskOptions& options, NVXBinaryArchive* harvest, Ref<NVX4CompilerTask> task,
    RenderPipelineDelivery delivery) const {
    if (!descriptor) {
        // A handler must still hear of it.
        if (delivery.handler) delivery.fail(PipelineError::Failed, "pipeline descriptor is nil");
        return nullptr;
    }
    return std::visit(
        [&](const auto& any) { return create(any, linking, options, harvest, std::move(task), std::move(delivery)); },
        *descriptor);
}

Ref<NVXComputePipelineState> UserPipelineFactory::createComputePipeline(
    const NVX4ComputePipelineDescriptor* descriptor, const NVX4PipelineStageDynamicLinkingDescriptor* linking,
    const NVX4CompilerTaskOptions& options, NVXBinaryArchive* harvest, Ref<NVX4CompilerTask> task,
    ComputePipelineDelivery delivery) const {
    if (!descriptor) {
        delivery.fail(PipelineError::Failed, "pipeline descriptor is nil");
        return nullptr;
    }
    return create(*descriptor, linking, options, harvest, std::move(task), std::move(delivery));
}

UserBinaryFunctionFactory::UserBinaryFunctionFactory(Device& device)
    : _device(device),
      _queue("binary function factory"),
      _commonShaderFactory(newShaderFactory<UserCommonShaderFactory>(device)) {}

Ref<NVX4BinaryFunction> UserBinaryFunctionFactory::createBinaryFunction(const NVX4BinaryFunctionDescriptor& descriptor,
                                                                        NVXBinaryArchive* destination,
                                                                        const NVX4CompilerTaskOptions& options,
                                                                        Ref<NVXError>* error,
                                                                        Ref<NVX4CompilerTask> task,
                                                                        NVX4BinaryFunctionHandler handler) const {
    struct Outcome {
        Ref<NVX4BinaryFunction> function;
        Ref<NVXError> error;
    };
    const auto outcome = std::make_shared<Outcome>();
    const auto fail = [outcome, handler](Ref<NVXError> failure) {
        outcome->error = failure;
        if (handler) handler(nullptr, std::move(failure));
    };

    const auto classic = std::make_shared<NVXFunctionDescriptor>();
    classic->options = NVXFunctionDescriptor::kCompileToBinary;
    if (descriptor.pipelineOptions.shaderValidation == NVXShaderValidation::Enabled)
        classic->pipelineOptions |= rawValue(NVXPipelineOption::ShaderValidation);
    if (hasAny(descriptor.options, NVX4BinaryFunctionOptions::PipelineIndependent))
        classic->options |= NVXFunctionDescriptor::kPipelineIndependent;

    ConversionContext context{.destination = destination, .device = &_device.object()};
    if (!options.lookupArchives.empty()) {
        auto archives = Conversion::convertBinaryArchives(options.lookupArchives);
        if (archives.error) {
            fail(archives.error);
            if (error) *error = outcome->error;
            return nullptr;
        }
        classic->binaryArchives = context.archives = std::move(archives.archives);
    }
    if (handler) {
        context.group.emplace();
        context.queue = _queue;
    }

    const FunctionHandler compile = [outcome, fail, classic, factory = _commonShaderFactory,
                                     destination = Ref<NVXBinaryArchive>(destination), task,
                                     handler](Ref<NVXFunction> function, Ref<NVXError> failure) {
        if (!function || failure) {
            return fail(failure ? failure : makePipelineError(PipelineError::Internal, kBinaryFunctionError));
        }
        const UserCommonShaderFactory::VisibleFunctionRequest request{
            .function = function,
            .descriptor = *classic,
            .destinationArchive = destination.get(),
            .timing = handler ? CompileTiming::Asynchronous : CompileTiming::Synchronous,
            .task = handler ? task.get() : nullptr};
        if (handler) {
            factory->createDynamicLibraryForFunction(request, createVisibleFunction(function, handler));
        } else {
            factory->createDynamicLibraryForFunction(request, [outcome, function](Ref<NVXError> compileError) {
                outcome->error = std::move(compileError);
                if (!outcome->error) outcome->function = makeBinaryFunction(function);
            });
        }
    };
    // Without a descriptor it fails like one whose function is missing.
    const NVX4FunctionDescriptor* function = descriptor.functionDescriptor.get();
    if (function) {
        Conversion::createFunction(function, context, compile);
    } else {
        compile(nullptr, nullptr);
    }
    if (handler) return nullptr;
    if (error) *error = outcome->error;
    return outcome->function;
}

void ClassicShaderFactories::create(const NVXRenderPipelineDescriptor* descriptor, PipelineRequest request,
                                    RenderPipelineDelivery delivery) const {
    common.createRenderPipeline(descriptor, std::move(request), std::move(delivery));
}

void ClassicShaderFactories::create(const NVXMeshRenderPipelineDescriptor* descriptor, PipelineRequest request,
                                    RenderPipelineDelivery delivery) const {
    common.createRenderPipeline(descriptor, std::move(request), std::move(delivery));
}

void ClassicShaderFactories::create(const NVXTileRenderPipelineDescriptor* descriptor, PipelineRequest request,
                                    RenderPipelineDelivery delivery) const {
    tile.createTileRenderPipeline(descriptor, std::move(request), std::move(delivery));
}

void ClassicShaderFactories::create(const NVXComputePipelineDescriptor* descriptor, PipelineRequest request,
                                    ComputePipelineDelivery delivery) const {
    common.createComputePipeline(descriptor, std::move(request), std::move(delivery));
}

Ref<NVX4BinaryFunction> makeBinaryFunction(Ref<NVXFunction> function) {
    auto binary = makeRef<ZVKW9XFamilyBinaryFunction>();
    binary->initWithFunction(std::move(function));
    return binary;
}

}  // namespace ZVK
