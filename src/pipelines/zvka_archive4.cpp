#include "pipelines/zvka_archive4.h"

#include "device/core/zvka_device.h"
#include "device/core/zvka_pipeline_labels.h"
#include "kervo/device.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_descriptor_conversion.h"
#include "pipelines/zvka_pipeline_factory.h"
#include "pipelines/zvka_render_pipeline_object.h"

namespace ZVK {
namespace {

namespace Conversion = Nuvra4To3ConversionUtility;

constexpr const char* kLookupError = "Internal error looking up binary function";

}  // namespace

ArchivePipelineFactory::ArchivePipelineFactory(const UserCommonShaderFactory& common, const UserTileShaderFactory& tile,
                                               ZVKW9XFamilyArchive_nvxnext& owner)
    : _commonShaderFactory(common), _tileShaderFactory(tile), _owner(owner) {}

const ArchivePipelineFactory::ClassicArchive& ArchivePipelineFactory::getOrCreateBinaryArchive() {
    _once.run([this] {
        _classicArchive.archive =
            _owner.device()->newBinaryArchiveWithDescriptor({.url = _owner.url()}, &_classicArchive.error);
    });
    return _classicArchive;
}

template <class Descriptor, class Linking, class Result, class Reflection>
Result ArchivePipelineFactory::lookup(const Descriptor& descriptor, const Linking* linking, Reflection* reflection,
                                      Ref<NVXError>* error) const {
    Result pipeline;
    const auto converted = Conversion::createNVXPipelineDescriptor(descriptor, linking, {.device = _owner.device()});
    const NVXPipelineOption options = Conversion::convertPipelineOptions(descriptor.options, converted->descriptor);
    if (const Ref<NVXError> failure = converted->failure.get()) {
        if (error) *error = failure;
        return nullptr;
    }
    ClassicShaderFactories{_commonShaderFactory, _tileShaderFactory}.create(
        &converted->descriptor, {.options = options, .lookup = ArchiveLookupInfo{&_owner, &descriptor}},
        {&pipeline, reflection, error});
    return pipeline;
}

Ref<NVXComputePipelineState> ArchivePipelineFactory::lookupComputePipeline(
    const NVX4ComputePipelineDescriptor& descriptor, const NVX4PipelineStageDynamicLinkingDescriptor* linking,
    Ref<NVXComputePipelineReflection>* reflection, Ref<NVXError>* error) const {
    return lookup<NVX4ComputePipelineDescriptor, NVX4PipelineStageDynamicLinkingDescriptor,
                  Ref<NVXComputePipelineState>>(descriptor, linking, reflection, error);
}

Ref<NVXRenderPipelineState> ArchivePipelineFactory::lookupRenderPipeline(
    const NVX4AnyRenderPipelineDescriptor& descriptor, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    Ref<NVXRenderPipelineReflection>* reflection, Ref<NVXError>* error) const {
    return std::visit(
        [&]<class Descriptor>(const Descriptor& any) {
            return lookup<Descriptor, NVX4RenderPipelineDynamicLinkingDescriptor, Ref<NVXRenderPipelineState>>(
                any, linking, reflection, error);
        },
        descriptor);
}

Ref<NVX4BinaryFunction> ArchivePipelineFactory::lookupBinaryFunction(const NVX4BinaryFunctionDescriptor& descriptor,
                                                                     Ref<NVXError>* error) {
    Ref<NVX4BinaryFunction> found;
    Ref<NVXError> failure;
    const ClassicArchive& classic = getOrCreateBinaryArchive();
    const NVXBinaryArchives archives{classic.archive};
    const auto compile = [&](Ref<NVXFunction> function, Ref<NVXError> conversionError) {
        if (!function || conversionError) {
            failure = conversionError ? conversionError : makePipelineError(PipelineError::Internal, kLookupError);
            return;
        }
        NVXFunctionDescriptor compiled{
            .options = NVXFunctionDescriptor::kCompileToBinary | NVXFunctionDescriptor::kFailOnBinaryArchiveMiss,
            .binaryArchives = archives};
        if (hasAny(descriptor.options, NVX4BinaryFunctionOptions::PipelineIndependent))
            compiled.options |= NVXFunctionDescriptor::kPipelineIndependent;
        _commonShaderFactory.createDynamicLibraryForFunction(
            {.function = function, .descriptor = compiled},
            [&](Ref<NVXError> compileError) { failure = std::move(compileError); });
        if (!failure) found = makeBinaryFunction(std::move(function));
    };

    const NVX4FunctionDescriptor* function = descriptor.functionDescriptor.get();
    if (!classic.archive) {
        failure = classic.error ? classic.error : makePipelineError(PipelineError::Internal, kLookupError);
    } else if (function) {
        Conversion::createFunction(
            function, {.archives = archives, .failOnArchiveMiss = true, .device = _owner.device()}, compile);
    } else {
        compile(nullptr, nullptr);
    }
    if (error) *error = failure;
    return found;
}

}  // namespace ZVK

ZVKW9XFamilyArchive_nvxnext::~ZVKW9XFamilyArchive_nvxnext() = default;

bool ZVKW9XFamilyArchive_nvxnext::initWithDevice(NVXDevice* device, Ref<NVXError>* error) {
    if (!_NVX4Archive::initWithDevice(device)) return false;
    const ZVK::Device& core = ZVK::Device::of(*device);
    _archive_pipeline_factory =
        std::make_unique<ZVK::ArchivePipelineFactory>(core.commonShaderFactory(), core.tileShaderFactory(), *this);
    if (error) error->reset();
    return true;
}

bool ZVKW9XFamilyArchive_nvxnext::loadFromURL(const std::string& path, Ref<NVXError>* error) {
    if (!_NVX4Archive::loadFromURL(path, error)) return false;
    std::lock_guard guard(_lock);
    _url = path;
    return true;
}

std::string ZVKW9XFamilyArchive_nvxnext::url() const {
    std::lock_guard guard(_lock);
    return _url;
}

Ref<NVXComputePipelineState> ZVKW9XFamilyArchive_nvxnext::newComputePipelineStateWithName(const std::string&,
                                                                                          Ref<NVXError>*) {
    return nullptr;
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyArchive_nvxnext::newRenderPipelineStateWithName(const std::string&,
                                                                                        Ref<NVXError>*) {
    return nullptr;
}

Ref<NVXComputePipelineState> ZVKW9XFamilyArchive_nvxnext::newComputePipelineStateWithDescriptor(
    const NVX4ComputePipelineDescriptor& descriptor, const NVX4PipelineStageDynamicLinkingDescriptor* linking,
    Ref<NVXError>* error) {
    Ref<NVXComputePipelineReflection> reflection;
    Ref<NVXComputePipelineState> pipeline =
        _archive_pipeline_factory->lookupComputePipeline(descriptor, linking, &reflection, error);
    if (pipeline) static_cast<ZVKW9XFamilyComputePipeline&>(*pipeline).setReflection(std::move(reflection));
    ZVK::storeComputePipelineState(*device(), pipeline);
    return pipeline;
}

Ref<NVXRenderPipelineState> ZVKW9XFamilyArchive_nvxnext::newRenderPipelineStateWithDescriptor(
    const NVX4AnyRenderPipelineDescriptor& descriptor, const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
    Ref<NVXError>* error) {
    Ref<NVXRenderPipelineReflection> reflection;
    Ref<NVXRenderPipelineState> pipeline =
        _archive_pipeline_factory->lookupRenderPipeline(descriptor, linking, &reflection, error);
    if (pipeline) static_cast<ZVKW9XFamilyRenderPipeline&>(*pipeline).setReflection(std::move(reflection));
    ZVK::storeRenderPipelineState(*device(), pipeline);
    return pipeline;
}

Ref<NVX4BinaryFunction> ZVKW9XFamilyArchive_nvxnext::newBinaryFunctionWithDescriptor(
    const NVX4BinaryFunctionDescriptor& descriptor, Ref<NVXError>* error) {
    return _archive_pipeline_factory->lookupBinaryFunction(descriptor, error);
}
