/*
 * Fills the statistics of one function from the compiler's reply and the function's shader info.
 * The sources are applied in layers: the initialiser list takes the shader info, then the reply's
 * counters, if there are any, replace some of those figures. Telemetry, the constant program and
 * the remarks follow and touch other fields.
 */
#include "programs/zvka_compile_statistics.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvks_util.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

// Replaces the instruction and branch counts that came from the shader info, but leaves
// temporaryRegisterCount and threadInvariantSpillCount as they were.
void readCounters(CompileStatistics& statistics, const ZVCStatistics::Counters& counters) {
    statistics.instructionCount = counters.instructionCount();
    statistics.uniformRegisterCount = counters.uniformRegisterCount();
    statistics.aluInstructionCount = counters.aluInstructionCount();
    statistics.threadgroupAtomicCount = counters.threadgroupAtomicCount();
    statistics.threadgroupLoadCount = counters.threadgroupLoadCount();
    statistics.threadgroupStoreCount = counters.threadgroupStoreCount();
    statistics.deviceAtomicCount = counters.deviceAtomicCount();
    statistics.deviceLoadCount = counters.deviceLoadCount();
    statistics.deviceStoreCount = counters.deviceStoreCount();
    statistics.branchCount = counters.branchCount();
    statistics.textureReadCount = counters.textureReadCount();
    statistics.textureWriteCount = counters.textureWriteCount();
    statistics.waitCount = counters.waitCount();
    statistics.fp16InstructionCount = counters.fp16InstructionCount();
    statistics.fp32InstructionCount = counters.fp32InstructionCount();
    statistics.int16InstructionCount = counters.int16InstructionCount();
    statistics.int32InstructionCount = counters.int32InstructionCount();
    statistics.spillCount = counters.spillCount();
    statistics.threadgroupMemory = counters.threadgroupMemory();
}

// The names decide the length, so the two vectors stay parallel: 3 names with 2 values give a
// final value of 0, and surplus values are dropped.
void readTelemetry(CompileStatistics& statistics, const ZVCStatistics::Telemetry& telemetry) {
    const auto& names = orEmpty(telemetry.names());
    const auto& values = orEmpty(telemetry.values());
    for (uint32_t i = 0; i < names.size(); ++i) {
        statistics.telemetryNames.emplace_back(orEmpty(names[i]));
        statistics.telemetryValues.push_back(i < values.size() ? values[i] : 0);
    }
}

}  // namespace

CompileStatistics::CompileStatistics(const ZVCDeserializedReply& reply, const ZVCCodeGenerator::ShaderInfo& shader)
    : temporaryRegisterCount(shader.temporaryRegisterCount()),
      instructionCount(shader.instructionCount()),
      branchCount(shader.branchCount()),
      threadInvariantSpillCount(shader.threadInvariantSpillBytes()) {
    // Ticks become nanoseconds through the timebase, then milliseconds: 2,500,000 ns is stored as
    // 2.5.
    const uint64_t nanoseconds = getTimebaseInfo().nanoseconds(orEmpty(reply.timing()).compileTicks());
    compilationMilliseconds = static_cast<float>(nanoseconds) / 1e6f;

    // Tested instead of passed through orEmpty, because empty counters would overwrite the shader
    // info's counts.
    if (reply.counters()) readCounters(*this, *reply.counters());
    readTelemetry(*this, orEmpty(reply.telemetry()));

    // Only the first constant program is reported; with none, the flag stays false and the count
    // 0.
    if (const auto& programs = orEmpty(shader.constantPrograms()); programs.size() != 0) {
        constantCalculationTemporaryRegisterCount = programs[0]->temporaryRegisterCount();
        hasConstantCalculationPhase = true;
    }

    // Copied by length, so zero bytes inside the section are kept. The added NUL counts in size():
    // an empty section gives a string of size 1.
    const auto remarkBytes = reply.section(ZVCSection::Remarks).bytes();
    remarks.assign(remarkBytes.begin(), remarkBytes.end());
    remarks.push_back('\0');
}

}  // namespace ZVK
