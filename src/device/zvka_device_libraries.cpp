// The device's requests for libraries, visible functions and dynamic libraries.
#include <nuvra/pipeline_descriptor.h>

#include "compiler/zvka_binary_archive.h"
#include "device/zvka_device_template.h"
#include "pipelines/zvka_shader_factory.h"
#include "programs/zvka_dynamic_library.h"

using ZVK::TelemetryFeature;

namespace {

// For a synchronous request, which so also clears the caller's error on success.
auto storeInto(Ref<NVXError>* error) {
    // The lambda holds the caller's bare pointer, so it must run before the caller's variable goes
    // out of scope. With a null pointer it drops the result.
    return [error](Ref<NVXError> result) {
        if (error) *error = std::move(result);
    };
}

}  // namespace

Ref<NVXLibrary> ZVKW9XFamilyDevice::newDefaultLibrary() {
    // Here and in the four overrides that follow, the request is counted before the base class
    // does the work, so a failed request counts as well.
    _telemetry.record(TelemetryFeature::OfflineCompile);
    return KervoNuvraDevice::newDefaultLibrary();
}

Ref<NVXLibrary> ZVKW9XFamilyDevice::newLibraryWithData(const NVXData& data, Ref<NVXError>* error) {
    _telemetry.record(TelemetryFeature::OfflineCompile);
    return KervoNuvraDevice::newLibraryWithData(data, error);
}

Ref<NVXLibrary> ZVKW9XFamilyDevice::newLibraryWithFile(const std::string& path, Ref<NVXError>* error) {
    _telemetry.record(TelemetryFeature::SourceCompile);
    return KervoNuvraDevice::newLibraryWithFile(path, error);
}

Ref<NVXLibrary> ZVKW9XFamilyDevice::newLibraryWithSource(std::string_view source, const NVXDictionary* options,
                                                         Ref<NVXError>* error) {
    _telemetry.record(TelemetryFeature::SourceCompile);
    return KervoNuvraDevice::newLibraryWithSource(source, options, error);
}

// The count is taken when the request is made, not when the handler runs. The source view and the
// options pointer are passed on as they are; nothing here copies them for use after the call
// returns.
void ZVKW9XFamilyDevice::newLibraryWithSource(std::string_view source, const NVXDictionary* options,
                                              NVXLibraryHandler handler) {
    _telemetry.record(TelemetryFeature::SourceCompile);
    KervoNuvraDevice::newLibraryWithSource(source, options, std::move(handler));
}

// The family emulates ray tracing, so intersection functions are compiled like any other.
void ZVKW9XFamilyDevice::compileVisibleFunction(NVXFunction& function, const NVXFunctionDescriptor& descriptor,
                                                Ref<NVXError>* error) {
    // The request names no timing and so keeps the default. The result goes through the caller's
    // own pointer, so the compile has to be over when this returns.
    core().commonShaderFactory().createDynamicLibraryForFunction({&function, descriptor}, storeInto(error));
}

void ZVKW9XFamilyDevice::compileVisibleFunction(NVXFunction& function, const NVXFunctionDescriptor& descriptor,
                                                NVXErrorHandler handler) {
    // The timing is set explicitly here, since the caller's handler may run after this method has
    // returned. An empty handler is replaced with one that drops the result, so the factory
    // receives something it can call in either case.
    core().commonShaderFactory().createDynamicLibraryForFunction(
        {.function = &function, .descriptor = descriptor, .timing = ZVK::CompileTiming::Asynchronous},
        handler ? std::move(handler) : storeInto(nullptr));
}

void ZVKW9XFamilyDevice::compileVisibleFunction(NVXFunction& function, const NVXFunctionDescriptor& descriptor,
                                                NVXBinaryArchive* destination, Ref<NVXError>* error) {
    // The destination archive in the request is what separates this from the two overloads above;
    // the result is still reported before the return, through the caller's pointer.
    core().commonShaderFactory().addVisibleFunctionToArchive({&function, descriptor, destination}, storeInto(error));
}

Ref<NVXDynamicLibrary> ZVKW9XFamilyDevice::newDynamicLibraryWithDescriptor(
    const NVXDynamicLibraryDescriptor& descriptor, Ref<NVXError>* error) {
    // A descriptor without a library asks for a load from its URL. This test comes before the
    // validation, because the URL path makes a check of its own; if both a library and a URL are
    // given, the library wins.
    if (!descriptor.library) return newDynamicLibraryWithURL(descriptor.url, descriptor.options, error);
    if (!validateDynamicLibraryDescriptor(descriptor, error)) return nullptr;
    return core().commonShaderFactory().createDynamicLibrary(
        {.library = descriptor.library, .pipelineOptions = descriptor.options}, error);
}

Ref<NVXDynamicLibrary> ZVKW9XFamilyDevice::newDynamicLibrary(NVXLibrary* library,
                                                             const NVXComputePipelineDescriptor* computeDescriptor,
                                                             Ref<NVXError>* error) {
    if (!validateDynamicLibrary(library, error)) return nullptr;
    // Nothing but the driver compiler options is taken from the compute descriptor. A null
    // descriptor is no failure: the library is then built without such options.
    return core().commonShaderFactory().createDynamicLibrary(
        {library, computeDescriptor ? computeDescriptor->driverCompilerOptions.get() : nullptr}, error);
}

Ref<NVXDynamicLibrary> ZVKW9XFamilyDevice::newDynamicLibraryWithURL(const std::string& path, uint64_t options,
                                                                    Ref<NVXError>* error) {
    if (!validateDynamicLibraryURL(path, error)) return nullptr;
    // Loading does not pass through the shader factory: the library object fills itself from the
    // path, and a failed load releases it and answers null.
    const auto library = makeRef<ZVKW9XFamilyDynamicLibrary>();
    return library->initWithURL(path, this, options, error) ? library : nullptr;
}

Ref<NVXBinaryArchive> ZVKW9XFamilyDevice::newBinaryArchiveWithDescriptor(const NVXBinaryArchiveDescriptor& descriptor,
                                                                         Ref<NVXError>* error) {
    auto archive = makeRef<ZVKW9XFamilyBinaryArchive>();
    // The archive gets the `error` pointer itself, so a failure here needs just the null result.
    if (!archive->initWithDevice(this, descriptor, error)) return nullptr;
    return archive;
}
