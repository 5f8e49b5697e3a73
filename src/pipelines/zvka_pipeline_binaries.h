// How a pipeline stage describes its code, and that of its libraries, to profilers.
#pragma once

#include <nuvra/program_address_table.h>

#include <string_view>

namespace ZVK {

class LinkedStage;
class ProgramVariant;

// Its whole object file if that is kept, else its code; null without either.
Ref<NVXData> binaryDataOf(const ProgramVariant&);

// The variant's binary goes under `key`, and the libraries' under that key followed by "-dynamic-libraries".
void addStageBinaries(NVXBinariesByLabel&, const ProgramVariant&, const LinkedStage&, std::string_view key);

// The variant's entry has the type `type`; the libraries' have the stage's name followed by "-dylib-resource".
void appendStageAddressTables(NVXMappedBinaries&, const ProgramVariant&, const LinkedStage&, std::string_view stageName,
                              std::string_view type);
inline void appendStageAddressTables(NVXMappedBinaries& entries, const ProgramVariant& variant,
                                     const LinkedStage& stage, std::string_view stageName) {
    appendStageAddressTables(entries, variant, stage, stageName, stageName);
}

}  // namespace ZVK
