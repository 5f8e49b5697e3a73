// The short state-load programs that hand an indirect command's shader the addresses of its arguments.
#pragma once

#include <cstdint>
#include <optional>

namespace ZVK::IndirectExecutionCommonGen4 {

// Each has a pair of temporaries of its own. One that is 0 is not loaded.
struct ABIAddresses {
    uint64_t bufferTable = 0;
    uint64_t commandArguments = 0;  // the command's own driver arguments
    uint64_t pipelineRecord = 0;
    uint64_t encoderArguments = 0;  // a copy of the encoder's driver table
    uint64_t threadgroupOffsets = 0;
    uint64_t attributeStrides = 0;
};

enum class ABI : uint32_t {
    Pipeline = 0,   // it comes last before a pipeline's own program
    Inherited = 1,  // an encoder's, which a command's program follows
};

inline constexpr uint64_t kNoProgram = 0xFFFFFFFF;

inline constexpr uint32_t kLoadRecordBytes = 16, kPipelineTailBytes = 14, kBranchBytes = 6;

// The program ends in a branch to `nextProgram`, unless that is `kNoProgram`. Gives the end of what it wrote, which is
// not padded.
uint8_t* emitABIStateLoadProgram(ABI, uint8_t* destination, const ABIAddresses&,
                                 std::optional<uint32_t> leadingInstruction, uint64_t nextProgram);

}  // namespace ZVK::IndirectExecutionCommonGen4
