// Compiles code apart from any pipeline: single visible functions, and whole dynamic libraries.
#include <nuvra/binary_archive.h>

#include "compiler/zvka_compile_options.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "device/core/zvka_trace_event.h"
#include "kervo/device.h"
#include "pipelines/zvka_pipeline_error.h"
#include "pipelines/zvka_shader_factory.h"
#include "programs/zvka_dynamic_library.h"

namespace ZVK {
namespace {

enum class LibraryTraceEvent : uint32_t { CompileStart = 512, CompileEnd = 513 };

bool hasCode(const NVXBinaryRequestReply& reply) { return reply.error == NVXCompilerError::NoError && reply.binary; }

// Also for a reply that reports no error, but whose code is missing or unreadable.
Ref<NVXError> failureOf(const NVXBinaryRequestReply& reply) {
    const NVXCompilerError error =
        reply.error == NVXCompilerError::NoError ? NVXCompilerError::CompilationError : reply.error;
    return makePipelineError(pipelineErrorFor(error), reply.message.value_or(Compiler::kInternalError));
}

void keepDebugData(auto& compiled, const NVXBinaryRequestReply& reply) {
    if (!reply.debugInstrumentationData) return;
    compiled.setDebugInstrumentationData(makeRef<NVXDebugInstrumentationData>(reply.debugInstrumentationData));
}

bool attachLibrary(NVXFunction& function, const NVXBinaryRequestReply& reply, NVXDevice& device) {
    const auto library = makeRef<ZVKW9XFamilyDynamicLibrary>();
    if (!hasCode(reply) || !library->initWithBinaryData(reply.binary.get(), function.name(), &device)) return false;
    function.setVendorPrivate(library);
    function.setPrecompiledOutput(makeRef<NVXData>(std::vector<uint8_t>()));
    Device::of(device).telemetry().record(TelemetryFeature::SeparateCompile);
    return true;
}

Ref<NVXDynamicLibrary> makeLibrary(const NVXLibrary& source, const NVXBinaryRequestReply& reply, NVXDevice& device) {
    const auto library = makeRef<ZVKW9XFamilyDynamicLibrary>();
    if (!hasCode(reply) || !library->initWithLibrary(source, reply.binary, &device, nullptr)) return nullptr;
    Device::of(device).telemetry().record(TelemetryFeature::SeparateCompile);
    keepDebugData(*library, reply);
    return library;
}

}  // namespace

void UserCommonShaderFactory::compileVisibleFunction(const VisibleFunctionRequest& wanted,
                                                     NVXCompiler::BinaryHandler completion) const {
    const uint64_t traceID = _traceID, functionID = reinterpret_cast<uintptr_t>(wanted.function.get());
    traceEvent(LibraryTraceEvent::CompileStart, traceID, functionID, wanted.timing == CompileTiming::Asynchronous);

    auto request = NVXCompileFunctionRequestData::newVisibleRequestWithFunction(wanted.function, wanted.descriptor);
    request.useOIRNTInterfaces = _useOIRNTInterfaces;
    request.sync = wanted.timing == CompileTiming::Synchronous;
    request.destinationBinaryArchive = wanted.destinationArchive;
    request.driverKeyData = serialize(DynamicLibraryKey(DeviceKeyState::of(_device)));
    request.vendorPluginFunctionId = NVXUINT256_t{};
    _device.compiler().recordArchiveUse(request);

    _device.compiler().runtimeCompiler().compileFunctionRequest(
        request, wanted.task,
        [=, function = wanted.function, completion = std::move(completion)](const NVXBinaryRequestReply& reply) {
            traceEvent(LibraryTraceEvent::CompileEnd, traceID, functionID);
            keepDebugData(*function, reply);
            completion(reply);
        });
}

void UserCommonShaderFactory::createDynamicLibraryForFunction(const VisibleFunctionRequest& request,
                                                              VisibleFunctionCompletion completion) const {
    compileVisibleFunction(request, [device = Ref<NVXDevice>(&_device.object()), function = request.function,
                                     completion = std::move(completion)](const NVXBinaryRequestReply& reply) {
        completion(attachLibrary(*function, reply, *device) ? nullptr : failureOf(reply));
    });
}

void UserCommonShaderFactory::addVisibleFunctionToArchive(const VisibleFunctionRequest& request,
                                                          VisibleFunctionCompletion completion) const {
    compileVisibleFunction(request, [completion = std::move(completion)](const NVXBinaryRequestReply& reply) {
        completion(hasCode(reply) ? nullptr : failureOf(reply));
    });
}

void UserCommonShaderFactory::compileDynamicLibrary(const DynamicLibraryRequest& request, CompileTiming timing,
                                                    DynamicLibraryHandler handler) const {
    traceEvent(LibraryTraceEvent::CompileStart, _traceID, 0, timing == CompileTiming::Asynchronous);
    _device.compiler().runtimeCompiler().compileLibraryRequest(
        {.sync = timing == CompileTiming::Synchronous,
         .library = request.library,
         .pipelineOptions = uint32_t(request.pipelineOptions),
         .driverKeyData = serialize(DynamicLibraryKey(DeviceKeyState::of(_device), request.driverCompilerOptions)),
         .useOIRNTInterfaces = _useOIRNTInterfaces},
        request.task,
        [device = Ref<NVXDevice>(&_device.object()), source = request.library, traceID = _traceID,
         handler = std::move(handler)](const NVXBinaryRequestReply& reply) {
            traceEvent(LibraryTraceEvent::CompileEnd, traceID);
            const Ref<NVXDynamicLibrary> library = makeLibrary(*source, reply, *device);
            handler(library, library ? nullptr : failureOf(reply));
        });
}

Ref<NVXDynamicLibrary> UserCommonShaderFactory::createDynamicLibrary(const DynamicLibraryRequest& request,
                                                                     Ref<NVXError>* error) const {
    Ref<NVXDynamicLibrary> result;
    compileDynamicLibrary(request, CompileTiming::Synchronous,
                          [&](Ref<NVXDynamicLibrary> library, Ref<NVXError> failure) {
                              result = std::move(library);
                              if (error) *error = std::move(failure);
                          });
    return result;
}

void UserCommonShaderFactory::createDynamicLibrary(const DynamicLibraryRequest& request,
                                                   DynamicLibraryHandler handler) const {
    compileDynamicLibrary(request, CompileTiming::Asynchronous, std::move(handler));
}

}  // namespace ZVK
