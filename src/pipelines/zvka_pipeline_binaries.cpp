#include "pipelines/zvka_pipeline_binaries.h"

#include "pipelines/zvka_linked_stage.h"
#include "programs/zvka_program_variant.h"

namespace ZVK {
namespace {

// The whole object file when debuggers have asked to keep it, else only the code.
Ref<NVXData> binaryData(const KeptObjectCopy& object, const BufferView& text) {
    if (!object.bytes().empty()) return makeRef<NVXData>(object.bytes().data(), object.bytes().size());
    return text.cpuAddress && text.size ? makeRef<NVXData>(text.cpuAddress, text.size) : nullptr;
}

BufferView textOf(const DynamicLibraryUse& library) { return library->moduleInfo().sections.text; }

}  // namespace

Ref<NVXData> binaryDataOf(const ProgramVariant& variant) { return binaryData(variant.objectCopy(), variant.code()); }

void addStageBinaries(NVXBinariesByLabel& binaries, const ProgramVariant& variant, const LinkedStage& stage,
                      std::string_view key) {
    binaries[std::string(key)] = {{binaryDataOf(variant), variant.uniqueIdentifier(), variant.identity().functionID}};
    auto& libraries = binaries[std::string(key) + "-dynamic-libraries"];
    for (const DynamicLibraryUse& library : stage.dylib_resources) {
        libraries.push_back(
            {binaryData(library->keptObject(), textOf(library)), library->binaryUniqueId(), library->functionId()});
    }
}

void appendStageAddressTables(NVXMappedBinaries& entries, const ProgramVariant& variant, const LinkedStage& stage,
                              std::string_view stageName, std::string_view type) {
    entries.push_back({variant.code().gpuAddress, variant.code().size, variant.uniqueIdentifier(), std::string(type)});
    for (const DynamicLibraryUse& library : stage.dylib_resources) {
        const BufferView text = textOf(library);
        entries.push_back(
            {text.gpuAddress, text.size, library->binaryUniqueId(), std::string(stageName) + "-dylib-resource"});
    }
}

}  // namespace ZVK
