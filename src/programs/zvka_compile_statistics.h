/*
 * Holds one function's compile figures as plain values that start at zero, so a figure that the
 * reply does not supply reads as 0. The compiler's types are only declared here, which keeps its
 * headers out of every file that includes this one.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZVCDeserializedReply;
namespace ZVCCodeGenerator {
struct ShaderInfo;
}

namespace ZVK {

// What a pipeline's performance dictionary reports of one function.
struct CompileStatistics {
    CompileStatistics() = default;
    CompileStatistics(const ZVCDeserializedReply&, const ZVCCodeGenerator::ShaderInfo&);

    uint32_t temporaryRegisterCount = 0;
    uint32_t instructionCount = 0;
    float compilationMilliseconds = 0;
    // Like the other figures that come only from the reply's counters, this stays 0 when the reply
    // has none.
    uint32_t uniformRegisterCount = 0;
    uint32_t aluInstructionCount = 0;
    uint32_t threadgroupAtomicCount = 0, threadgroupLoadCount = 0, threadgroupStoreCount = 0;
    uint32_t deviceAtomicCount = 0, deviceLoadCount = 0, deviceStoreCount = 0;
    uint32_t branchCount = 0;
    uint32_t textureReadCount = 0, textureWriteCount = 0;
    uint32_t waitCount = 0;
    uint32_t fp16InstructionCount = 0, fp32InstructionCount = 0;
    uint32_t int16InstructionCount = 0, int32InstructionCount = 0;
    uint32_t spillCount = 0, threadInvariantSpillCount = 0;
    uint32_t threadgroupMemory = 0;
    // Has a meaning only when hasConstantCalculationPhase is true, since 0 is also the default.
    uint32_t constantCalculationTemporaryRegisterCount = 0;
    bool hasConstantCalculationPhase = false;
    std::vector<std::string> telemetryNames;
    std::vector<uint32_t> telemetryValues;  // one for each name
    std::string remarks;                    // with a final NUL
};

}  // namespace ZVK
