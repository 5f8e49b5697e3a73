/*
 * Writes a state-load program straight into the caller's memory, which must have room for it: the
 * optional leading instruction, two moves for each address that is not 0, and an ending that
 * depends on the ABI and on whether another program follows.
 */
#include "hardware/zvka_indirect_execution_programs.h"

#include <array>
#include <utility>

#include "hardware/zvka_state_load_words.h"
#include "support/zvks_bytes.h"

namespace ZVK::IndirectExecutionCommonGen4 {
namespace {

// In the order of their loads, each with the first temporary of its pair.
constexpr std::pair<uint64_t ABIAddresses::*, uint32_t> kTemporaries[] = {
    {&ABIAddresses::bufferTable, 6},         {&ABIAddresses::commandArguments, 2},
    {&ABIAddresses::pipelineRecord, 8},      {&ABIAddresses::encoderArguments, 4},
    {&ABIAddresses::threadgroupOffsets, 12}, {&ABIAddresses::attributeStrides, 14},
};

constexpr uint64_t moveToTemporary(uint32_t temporary, uint32_t value) {
    constexpr BitField<10, 5> kTemporary{};
    return ESLWord::kArgumentTableBaseLoads[0] | kTemporary(temporary) | ESLWord::kMovedValue(value);
}

constexpr std::array<uint8_t, kPipelineTailBytes> kPipelineTail{0x62, 0x81, 0,    0,    0, 0,    0,
                                                                0,    0x72, 0x29, 0x20, 0, 0x04, 0x14};
constexpr uint64_t kInheritedEnd = 0x140400A40A42297E;

}  // namespace

uint8_t* emitABIStateLoadProgram(ABI abi, uint8_t* destination, const ABIAddresses& addresses,
                                 std::optional<uint32_t> leadingInstruction, uint64_t nextProgram) {
    // The type of the argument decides how far the destination moves, so a wider or narrower type
    // would shift all that follows.
    const auto append = [&](const auto& words) {
        storeUnaligned(destination, words);
        destination += sizeof words;
    };

    if (leadingInstruction) append(*leadingInstruction);
    for (const auto& [member, temporary] : kTemporaries) {
        // Address 0x123456789 in pair 6 puts 0x23456789 in temporary 6 and 1 in temporary 7.
        if (const uint64_t address = addresses.*member) {
            append(moveToTemporary(temporary, low32(address)));
            append(moveToTemporary(temporary + 1, high32(address)));
        }
    }

    // The pipeline tail precedes any jump and, without a next program, ends the program by itself.
    if (abi == ABI::Pipeline) append(kPipelineTail);
    if (nextProgram != kNoProgram) {
        append(ESLWord::jump(nextProgram));
    } else if (abi != ABI::Pipeline) {
        append(kInheritedEnd);
    }
    return destination;
}

}  // namespace ZVK::IndirectExecutionCommonGen4
