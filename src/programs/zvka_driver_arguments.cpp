/*
 * Turns a function's requests for driver values into numbers that say where each 32-bit word comes
 * from. A request names a kind, a code and a destination index; writeRequest finds the row for the
 * kind, first among the program's own rows and then among the shared binding rows, and computes
 * one position per word. Its two callers differ in the encoding they hand it: writeGatherEntries
 * combines segment and word for the gather plan, while executeIndirectOffsets walks the shader's
 * recorded requests and produces offsets for indirect commands. The rows are constants, so the
 * lookups share no changing state.
 */
#include "programs/zvka_driver_arguments.h"

#include <algorithm>

#include "compiler/metadata.h"
#include "programs/zvka_argument_table_layout.h"
#include "support/zvks_math.h"

namespace ZVK {

using ZVCCodeGenerator::BindingCode;

namespace {

#define COMPUTE_WORD(field) ZVK_TABLE_WORD(ComputeDriverArgumentTable, field)
#define VERTEX_WORD(field) ZVK_TABLE_WORD(VertexDriverArgumentTable, field)
#define FRAGMENT_WORD(field) ZVK_TABLE_WORD(FragmentDriverArgumentTable, field)
#define TILE_WORD(field) ZVK_TABLE_WORD(TileDriverArgumentTable, field)

constexpr auto inCommand = DriverEIOffsetFields::inCommand;

// Strides in the rows count 32-bit words, so the record lengths are doubled here.
constexpr uint32_t kTextureRecordWords = 2 * UserArgumentTableWords::kTextureRecord;
constexpr uint32_t kSamplerRecordWords = 2 * UserArgumentTableWords::kSamplerRecord;

// The word is a position within one texture's record. The default code mask keeps the low 20 bits
// of the code, so slot 3 reads three whole records further on, whatever the upper bits hold.
constexpr DriverValue textureValue(uint8_t kind, uint32_t word, uint32_t count = 1) {
    return {
        .kind = kind, .word = word, .count = count, .stride = kTextureRecordWords, .segment = GatherSegment::Textures};
}

constexpr DriverValue samplerValue(uint8_t kind, uint32_t count) {
    return {.kind = kind, .word = 0, .count = count, .stride = kSamplerRecordWords, .segment = GatherSegment::Samplers};
}

// Unlike the texture and sampler rows, these multiply the stride by the whole code. Kind 0x6E with
// code 3 gives word 1 + 2 * 3 = 7, right after word 6 for kind 0x6D.
constexpr DriverValue indexedValue(uint8_t kind, GatherSegment segment, uint32_t word, uint32_t stride,
                                   std::optional<DriverEIOffset> indirectOffset = std::nullopt) {
    return {.kind = kind,
            .word = word,
            .indirectOffset = indirectOffset,
            .stride = stride,
            .codeMask = DriverValue::kWholeCode,
            .segment = segment};
}

// A placeholder gets word 0 of the driver segment with stride 0, so its slot has no effect. Since
// that value no longer belongs to the texture segment, the argument-table test in writeRequest
// does not apply to it.
DriverValue textureIdentifier(uint32_t code) {
    return BindingCode{code}.isPlaceholder() ? DriverValue{0x5D, 0} : textureValue(0x5D, 12);
}

// Searched only when the program's own table has no row for the kind, so a program replaces one of
// these by listing the same kind itself.
constexpr DriverValue kBindingValues[] = {
    textureValue(0x0C, 0, 4),
    textureValue(0x0B, 4, 4),
    textureValue(0x0D, 8),
    textureValue(0x10, 9),
    textureValue(0x11, 10),
    textureValue(0x3E, 11),
    {.kind = 0x5D, .word = 0, .byCode = textureIdentifier},
    textureValue(0x61, 14, 2),
    samplerValue(0x62, 2),
    samplerValue(0x71, 1),
    indexedValue(0x6D, GatherSegment::BufferBounds, 0, 2),
    indexedValue(0x6E, GatherSegment::BufferBounds, 1, 2),
    indexedValue(0x83, GatherSegment::BufferStrides, 0, 1, DriverEIOffsetFields::kAttributeStrides),
};

// The columns are kind, word, word count and the offset for indirect commands. A row without the
// last column uses its table word for indirect commands too. With a count of 3, kind 0x48 covers
// words 0x0C to 0x0E of the command.
constexpr DriverValue kComputeValues[] = {
    {0x20, COMPUTE_WORD(threadsPerGrid) + 0, 1, inCommand(0x1B)},
    {0x21, COMPUTE_WORD(threadsPerGrid) + 1, 1, inCommand(0x1C)},
    {0x22, COMPUTE_WORD(threadsPerGrid) + 2, 1, inCommand(0x1D)},
    {0x23, COMPUTE_WORD(threadsPerThreadgroup) + 0, 1, inCommand(0x15)},
    {0x24, COMPUTE_WORD(threadsPerThreadgroup) + 1, 1, inCommand(0x16)},
    {0x25, COMPUTE_WORD(threadsPerThreadgroup) + 2, 1, inCommand(0x17)},
    {0x26, COMPUTE_WORD(threadgroupsPerGrid) + 0, 1, inCommand(0x12)},
    {0x27, COMPUTE_WORD(threadgroupsPerGrid) + 1, 1, inCommand(0x13)},
    {0x28, COMPUTE_WORD(threadgroupsPerGrid) + 2, 1, inCommand(0x14)},
    {0x2A, COMPUTE_WORD(threadgroupMemoryBytes), 1, inCommand(0x20)},
    indexedValue(kThreadgroupOffsetKind, GatherSegment::Driver, COMPUTE_WORD(threadgroupOffsets), 1, inCommand(0x22)),
    {0x2C, COMPUTE_WORD(dispatchValue), 2, inCommand(0x1E)},
    {0x2D, COMPUTE_WORD(totalThreadsPerThreadgroup), 1, inCommand(0x18)},
    {0x2E, COMPUTE_WORD(planeDivision), 1, inCommand(0x19)},
    {0x2F, COMPUTE_WORD(rowDivision), 1, inCommand(0x1A)},
    {0x3A, COMPUTE_WORD(dispatchFlags)},
    {0x40, COMPUTE_WORD(uniformRegion), 2},
    {0x48, COMPUTE_WORD(stageInOrigin), 3, inCommand(0x0C)},
    {0x49, COMPUTE_WORD(stageInSize), 3, 0x0F},
    {0x54, COMPUTE_WORD(amplificationCount)},
    {0x5E, COMPUTE_WORD(imageblockBytes), 1, inCommand(0x21)},
    {0x6F, COMPUTE_WORD(passValue), 1, inCommand(0x45)},
    {0x76, COMPUTE_WORD(geometryDrawRecord), 2},
    {0x77, COMPUTE_WORD(geometryStateBlock), 2},
};

// The code picks a word of the patch arguments through the array: code 2 reads word 16 of them.
// Codes from 17 on read the zero word instead of running past the array.
DriverValue patchValue(uint32_t code) {
    constexpr uint8_t kKind = 0x3C;
    constexpr uint8_t kWordInPatchArguments[] = {0, 2, 16, 3, 4, 12, 1, 13, 14, 15, 6, 7, 8, 9, 10, 11, 5};
    if (code >= std::size(kWordInPatchArguments)) return {kKind, VERTEX_WORD(zero)};

    const uint32_t word = VERTEX_WORD(patch) + kWordInPatchArguments[code];
    // These two words have a place of their own in an indirect command. The comparison is by word
    // and not by code, so it still holds if the array is reordered.
    if (word == VERTEX_WORD(patch.hasPatchIndexBuffer)) return {kKind, word, 1, inCommand(0x1E)};
    if (word == VERTEX_WORD(patch.controlPointCount)) return {kKind, word, 1, inCommand(0x1F)};
    return {kKind, word};
}

// For kind 0x3C the row only names the function; patchValue returns a complete value that replaces
// the row, including its word.
constexpr DriverValue kVertexValues[] = {
    {.kind = 0x3C, .word = 0, .byCode = patchValue},
    {0x3D, VERTEX_WORD(tessellationFactorScale)},
    {0x40, VERTEX_WORD(uniformRegion), 2},
    {0x4A, VERTEX_WORD(zero)},
    {0x54, VERTEX_WORD(amplificationCount)},
    {0x55, VERTEX_WORD(viewMask)},
    {0x6C, VERTEX_WORD(drawValue)},
    {0x76, VERTEX_WORD(geometryDrawRecord), 2},
    {0x77, VERTEX_WORD(geometryStateBlock), 2},
};

// Kind 0x83 is listed here to hide the shared binding row, which carries an indirect offset for
// the strides. Kind 0x4B takes two words per sample, so its length depends on the sample count
// that the caller passes.
constexpr DriverValue kFragmentValues[] = {
    {0x18, FRAGMENT_WORD(facing)},
    {0x19, FRAGMENT_WORD(alphaTestReference)},
    {0x1B, FRAGMENT_WORD(blendColor), 4},
    {0x1C, FRAGMENT_WORD(sampleCoverage), 2},
    indexedValue(kThreadgroupOffsetKind, GatherSegment::Driver, FRAGMENT_WORD(threadgroupOffsets), 1),
    {0x38, FRAGMENT_WORD(tileParameter)},
    {0x40, FRAGMENT_WORD(common.uniformRegion), 2},
    {.kind = 0x4B, .word = FRAGMENT_WORD(samplePositions), .count = 2, .isPerSample = true},
    {0x69, FRAGMENT_WORD(common.spillArea.address), 2},
    {0x6A, FRAGMENT_WORD(common.spillArea.bytesPerTile)},
    {0x6B, FRAGMENT_WORD(common.spillArea.imageblockBytes)},
    {0x6F, FRAGMENT_WORD(passValue)},
    {0x70, FRAGMENT_WORD(provokingVertexIsLast)},
    // Indirect commands keep no strides for this stage.
    indexedValue(0x83, GatherSegment::BufferStrides, 0, 1),
    {0x8C, FRAGMENT_WORD(common.spillArea.extraWord)},
    {0x8E, FRAGMENT_WORD(attachmentWords), 256},
};

constexpr DriverValue kTileValues[] = {
    {.kind = kThreadgroupOffsetKind, .word = TILE_WORD(threadgroupOffsets), .stride = 1},
    {0x36, TILE_WORD(threadsPerTile) + 0},
    {0x37, TILE_WORD(threadsPerTile) + 1},
    {0x38, TILE_WORD(toolsDispatchBuffers) + 2},
    {0x39, TILE_WORD(toolsDispatchBuffers) + 3},
    {0x40, TILE_WORD(common.uniformRegion), 2},
    {0x69, TILE_WORD(common.spillArea.address), 2},
    {0x6A, TILE_WORD(common.spillArea.bytesPerTile)},
    {0x6B, TILE_WORD(common.spillArea.imageblockBytes)},
    {0x6F, TILE_WORD(passValue)},
    {0x8C, TILE_WORD(common.spillArea.extraWord)},
    {0x8E, TILE_WORD(attachmentWords), 256},
};

// The first match wins, so a kind listed twice in one table would leave the later row unreachable.
// The pointer leads into the table itself and is null if the kind is absent.
const DriverValue* findKind(std::span<const DriverValue> values, uint8_t kind) {
    const auto found = std::ranges::find(values, kind, &DriverValue::kind);
    return found == values.end() ? nullptr : &*found;
}

// Stores `encode(value, distance)` for each word of the request, with the word's distance from the value's first.
void writeRequest(const DriverValueTable& table, const DriverValueTable::Request& request, uint32_t sampleCount,
                  std::span<uint32_t> words, auto encode) {
    const DriverValue* row = findKind(table.values, request.kind);
    if (!row && table.hasBindingValues) row = findKind(kBindingValues, request.kind);
    if (!row) return;
    // Resolved before the segment is looked at, because the code can decide which segment the
    // value comes from.
    const DriverValue value = row->byCode ? row->byCode(request.code) : *row;

    // What lies in an argument buffer, the function reads from there.
    const bool isOfBoundObject = value.segment == GatherSegment::Textures || value.segment == GatherSegment::Samplers;
    // The destination words keep what the caller put there, for instance the unassigned mark that
    // executeIndirectOffsets starts from.
    if (isOfBoundObject && BindingCode{request.code}.isInArgumentTable()) return;

    const uint32_t count = value.count * (value.isPerSample ? sampleCount : 1);
    // The index is widened first so that a very large one cannot wrap round to the start of the
    // destination. A value that only partly fits is cut short: four words at index 6 of 8 store
    // two.
    for (uint32_t i = 0; i < count && size_t{request.index} + i < words.size(); ++i) {
        // The distance is that of the chosen element plus that of the word within it.
        words[request.index + i] = encode(value, value.stride * (request.code & value.codeMask) + value.step * i);
    }
}

}  // namespace

// Being constinit, the tables are ready before any dynamic initializer runs, so static objects
// elsewhere can use them.
constinit const DriverValueTable kComputeDriverValues{kComputeValues}, kVertexDriverValues{kVertexValues},
    kFragmentDriverValues{kFragmentValues}, kTileDriverValues{kTileValues};

void DriverValueTable::writeGatherEntries(const Request& request, std::span<uint32_t> entries,
                                          uint32_t sampleCount) const {
    writeRequest(*this, request, sampleCount, entries, [](const DriverValue& value, uint32_t distance) {
        return DriverArgumentOffset::in(value.segment, value.word + distance);
    });
}

std::vector<DriverEIOffset> unassignedEIOffsets(const ZVCCodeGenerator::ShaderInfo& shader) {
    // A partly used last word still needs an entry: 10 bytes give 3 words.
    const size_t words = divideRoundingUp(shader.driverArgumentBytes(), sizeof(uint32_t));
    return std::vector(words, kUnassignedEIOffset);
}

std::vector<DriverEIOffset> DriverValueTable::executeIndirectOffsets(const ZVCCodeGenerator::ShaderInfo& shader,
                                                                     uint32_t sampleCount) const {
    // Words that no recorded request covers stay marked as unassigned in the result.
    std::vector<DriverEIOffset> offsets = unassignedEIOffsets(shader);
    for (const ZVCCodeGenerator::Binding* record : ZVCMetadata::orEmpty(shader.driverArguments())) {
        writeRequest(*this, {record->kind(), record->code(), record->index()}, sampleCount, offsets,
                     [](const DriverValue& value, uint32_t distance) {
                         const DriverEIOffset first = value.indirectOffset.value_or(value.word);
                         // Only the low 30 bits take the sum, and the source in the top two stays
                         // that of the row. Kind 0x2B with code 2 in a compute program starts from
                         // inCommand(0x22) and ends at word 0x24 of the command.
                         return DriverEIOffsetFields::kWord.with(first, first + distance);
                     });
    }
    return offsets;
}

}  // namespace ZVK
