/*
 * Checks indirect command buffers by the bytes that their commands leave in memory. Such a buffer
 * starts with a header that gives the offset and stride of each region of per-command records; the
 * helpers read that header, and the tests then follow a command's index into each region. Commands
 * hold no state of their own: setters write straight into the records and getters decode them
 * again. Many tests compare a snapshot of the whole memory from before a call with one from after
 * it, to show that the other commands and records did not move. A draw or dispatch that cannot be
 * recorded must leave the command empty, with no earlier one behind.
 */
#include <gmock/gmock.h>

#include <nuvra/argument_encoder.h>
#include <nuvra/error.h>
#include <nuvra/indirect_command_buffer.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/events.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "hardware/zvka_state_load_words.h"
#include "indirect/zvka_indirect_command_buffer.h"
#include "indirect/zvka_indirect_command_layout.h"
#include "pipelines/zvka_render_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_bytes.h"
#include "testing/death_tests.h"
#include "testing/device_fixture.h"
#include "tests/pipelines/compute_pipeline_fixture.h"
#include "tests/pipelines/render_creation_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using enum NVXIndirectCommandType;

// What the address that a command buffer reports has over the GPU address of its backing buffer.
// The backing memory test expects it by default, and not when option bit 0x800000 is given.
constexpr uint64_t kShift = 0x1100000000;

// The reads must not assume alignment: a mesh-only draw record is 22 bytes long, and the addresses
// inside a state-load program start two bytes into each instruction.
uint32_t word(const uint8_t* bytes, uint64_t offset) { return loadUnaligned<uint32_t>(bytes + offset); }
uint64_t dword(const uint8_t* bytes, uint64_t offset) { return loadUnaligned<uint64_t>(bytes + offset); }

// The offset is in bytes and the count in 32-bit words.
std::vector<uint32_t> words(const uint8_t* bytes, uint64_t offset, size_t count) {
    std::vector<uint32_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = word(bytes, offset + 4 * i);
    return out;
}

// A region as the header at the start of the memory gives it; read apart from the code that placed it.
struct HeaderRegion {
    std::string name;
    uint32_t offset, stride;
    // Kept in 64 bits so that records * stride is not cut when a region's end is computed.
    uint64_t records;
    // The header marks an absent region in two ways, stride 0 or all ones. Both occur in one
    // layout: with an inherited pipeline the compute pipeline records have all ones, and the
    // pipeline state addresses have 0.
    bool present() const { return stride != 0 && stride != 0xFFFFFFFF; }
};

// Word 1 of the header is the command count. Ten pairs of offset and stride follow from byte 24,
// in the order of the names, and end at 24 + 10 * 8 = 104, where the control records begin.
std::vector<HeaderRegion> computeRegions(const uint8_t* memory) {
    const uint32_t n = word(memory, 4);
    const char* names[] = {"control",  "buffers",   "driver",   "pipeline", "programs",
                           "tgmemory", "psaddress", "dispatch", "kind",     "strides"};
    std::vector<HeaderRegion> regions;
    for (uint32_t i = 0; i < 10; ++i)
        regions.push_back({names[i], word(memory, 24 + 8 * i), word(memory, 28 + 8 * i), n});
    return regions;
}

// Twenty pairs start at byte 124 in the order of the names. Five more stand apart, further on in
// the header, and the last of them ends at 372 + 8 = 380, the header's size.
std::vector<HeaderRegion> renderRegions(const uint8_t* memory) {
    const uint32_t n = word(memory, 4);
    const char* names[] = {"draws", "stage", "fprog", "fbuf",  "vprog",    "vbuf",    "oprog",
                           "obuf",  "mprog", "mbuf",  "vargs", "oargs",    "margs",   "fargs",
                           "vpipe", "opipe", "mpipe", "fpipe", "drawbase", "meshdisp"};
    std::vector<HeaderRegion> regions;
    for (uint32_t i = 0; i < 20; ++i)
        regions.push_back({names[i], word(memory, 124 + 8 * i), word(memory, 128 + 8 * i), n});
    // The draw records have one more than there are commands: the extra one holds the return word
    // that ends execution.
    regions[0].records = n + 1u;
    const std::pair<const char*, uint32_t> tail[] = {
        {"strides", 324}, {"tess", 332}, {"bookkeeping", 348}, {"tgmemory", 364}, {"tgoffsets", 372}};
    for (const auto& [name, at] : tail) regions.push_back({name, word(memory, at), word(memory, at + 4), n});
    return regions;
}

// The name must be one of those listed, as the result of the search is dereferenced without a
// check. The reference points into the vector, so a caller that passes a temporary has to copy the
// region or use it within the same expression.
const HeaderRegion& named(const std::vector<HeaderRegion>& regions, std::string_view name) {
    return *std::ranges::find(regions, name, &HeaderRegion::name);
}

class IndirectCommands : public Testing::DeviceFixture {
protected:
    Ref<NVXIndirectCommandBuffer> make(const NVXIndirectCommandBufferDescriptor& descriptor, uint64_t count,
                                       NVXResourceOptions options = {}) {
        return device().newIndirectCommandBufferWithDescriptor(descriptor, count, options);
    }
    static ZVKW9XFamilyIndirectCommandBuffer& implOf(NVXIndirectCommandBuffer& buffer) {
        return static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(buffer);
    }
    // Points into the live backing buffer, so later writes by a command are visible through it
    // without fetching it again. It stays valid as long as the buffer's memory does.
    static const uint8_t* memoryOf(NVXIndirectCommandBuffer& buffer) {
        return static_cast<const uint8_t*>(implOf(buffer).backingBuffer().contents());
    }
    // Copies the bytes of the layout only; the backing buffer may be longer than that.
    static std::vector<uint8_t> snapshot(NVXIndirectCommandBuffer& buffer) {
        const uint8_t* memory = memoryOf(buffer);
        return {memory, memory + implOf(buffer).totalSize()};
    }
};

// Reads a state-load program: the load records, each with the GPU address it loads, then what follows them.
struct ProgramReading {
    // Set only for programs that begin with a word of their own ahead of the loads.
    std::optional<uint32_t> leading;
    std::vector<std::pair<uint8_t, uint64_t>> loads;
    // Byte offset from the program's start at which the loads end and the fixed tail begins.
    size_t tailStart = 0;
};

// A load takes 16 bytes in two halves. The first has 0x62, the op, and the low half of the address
// at + 2; the second has 0x62, the op + 4, and the high half at + 10. Both end in a zero halfword.
// The checks run while reading, so a malformed load fails in the test that asked for it.
ProgramReading readProgram(const uint8_t* program, bool hasLeadingWord) {
    ProgramReading reading;
    size_t at = 0;
    if (hasLeadingWord) {
        reading.leading = word(program, 0);
        at = 4;
    }
    // The pipeline tail starts with 0x62 as well, so its second byte, 0x81, is what tells the end
    // of the loads; the other tail starts with a different byte.
    while (program[at] == 0x62 && program[at + 1] != 0x81) {
        EXPECT_EQ(program[at + 8], 0x62);
        EXPECT_EQ(program[at + 9], program[at + 1] + 4);
        EXPECT_EQ(loadUnaligned<uint16_t>(program + at + 6), 0);
        EXPECT_EQ(loadUnaligned<uint16_t>(program + at + 14), 0);
        reading.loads.emplace_back(program[at + 1], uint64_t{word(program, at + 10)} << 32 | word(program, at + 2));
        at += 16;
    }
    reading.tailStart = at;
    return reading;
}

// Compared whole after the loads of a program. Its length counts towards the branch offset: three
// loads and this tail make 3 * 16 + 14 = 62.
constexpr uint8_t kPipelineTail[] = {0x62, 0x81, 0, 0, 0, 0, 0, 0, 0x72, 0x29, 0x20, 0, 0x04, 0x14};
// Ends the render programs of a buffer that inherits its pipeline, where no branch to a pipeline's
// own program follows.
constexpr uint8_t kInheritedTail[] = {0x7E, 0x29, 0x42, 0x0A, 0xA4, 0x00, 0x04, 0x14};

TEST(IndirectCommandLayout, ComputeAndRenderRegionsFollowTheWorkedExamples) {
    // The four compute commands trace as follows: control records from 104 take 4 * 48 bytes and 8
    // for the terminator, ending at 304. Buffers take 31 * 8 = 248 each, ending at 1296; driver
    // arguments end at 2416 and pipeline records at 2512. Programs start on a multiple of 64,
    // hence 2560. The rest follow without gaps up to the kind bytes, which end at 3844.
    NVXIndirectCommandBufferDescriptor compute{.commandTypes = ConcurrentDispatch, .maxKernelBufferBindCount = 31};
    const auto layout = ComputeCommandLayout::make(IndirectCommandShape(compute), 4);
    ASSERT_TRUE(layout);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const Region& region : layout->regions) pairs.emplace_back(region.offset, region.stride);
    EXPECT_THAT(pairs,
                ElementsAre(std::pair{104u, 48u}, std::pair{304u, 248u}, std::pair{1296u, 280u}, std::pair{2416u, 24u},
                            std::pair{2560u, 128u}, std::pair{3072u, 152u}, std::pair{3680u, 8u}, std::pair{3712u, 32u},
                            std::pair{3840u, 1u}, std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(layout->totalSize, 3844u);
    // The branch goes right behind the tail: a leading word of 4 bytes, three loads of 16 and the
    // tail of 14.
    EXPECT_EQ(layout->branchOffset, 66u);
    // Inheriting the pipeline drops the pipeline records and the pipeline state addresses; the stride tables then
    // follow the driver arguments.
    const auto inherited = ComputeCommandLayout::make(IndirectCommandShape({.commandTypes = ConcurrentDispatch,
                                                                            .inheritPipelineState = true,
                                                                            .supportDynamicAttributeStride = true,
                                                                            .maxKernelBufferBindCount = 4}),
                                                      2);
    ASSERT_TRUE(inherited);
    pairs.clear();
    for (const Region& region : inherited->regions) pairs.emplace_back(region.offset, region.stride);
    // Two commands with four buffers: the control records end at 208, the buffers at 272 and the
    // driver arguments at 832. The stride tables take 4 * 4 = 16 bytes each and end at 864, so the
    // programs move up to 896. The two absent regions differ in their mark, one all ones and one
    // zero.
    EXPECT_THAT(pairs,
                ElementsAre(std::pair{104u, 48u}, std::pair{208u, 32u}, std::pair{272u, 280u}, std::pair{~0u, ~0u},
                            std::pair{896u, 128u}, std::pair{1152u, 152u}, std::pair{0u, 0u}, std::pair{1456u, 32u},
                            std::pair{1520u, 1u}, std::pair{832u, 16u}));
    EXPECT_EQ(inherited->totalSize, 1522u);
    // The last of these five words is the branch offset; it is all ones because a command that
    // inherits its pipeline has nowhere to branch.
    EXPECT_THAT(words(inherited->header().data(), 0, 5), ElementsAre(1 | 2 | 8, 2, 4, 0x20, ~0u));
    EXPECT_GE(ComputeCommandLayout::make(IndirectCommandShape({.commandTypes = ConcurrentDispatch}), 1)->totalSize,
              668u);

    // The object and mesh counts are set although the buffer only draws, to show that regions for
    // stages that the command types do not use stay absent.
    NVXIndirectCommandBufferDescriptor render{.commandTypes = Draw,
                                              .maxVertexBufferBindCount = 31,
                                              .maxFragmentBufferBindCount = 31,
                                              .maxObjectBufferBindCount = 31,
                                              .maxMeshBufferBindCount = 31};
    const auto draws = RenderCommandLayout::make(IndirectCommandShape(render), 4);
    using RL = RenderCommandLayout;
    // For four commands the draw records are five, so 380 + 5 * 56 = 660. The stage states end at
    // 948, and the fragment programs start at the next multiple of 64, 960. From there the regions
    // are packed: for example, the vertex buffers end at 1984 + 4 * 248 = 2976, where the fragment
    // buffers begin.
    const std::pair<RL::RegionName, std::pair<uint32_t, uint32_t>> expected[] = {
        {RL::kDrawRecords, {380, 56}},        {RL::kStageStates, {660, 72}},      {RL::kFragmentPrograms, {960, 128}},
        {RL::kVertexPrograms, {1472, 128}},   {RL::kVertexBuffers, {1984, 248}},  {RL::kFragmentBuffers, {2976, 248}},
        {RL::kVertexArguments, {3968, 152}},  {RL::kVertexPipelines, {4576, 40}}, {RL::kFragmentArguments, {4736, 152}},
        {RL::kFragmentPipelines, {5344, 40}}, {RL::kDrawBases, {5504, 16}},       {RL::kBookkeeping, {5568, 16}},
        {RL::kObjectPrograms, {~0u, ~0u}},    {RL::kMeshDispatches, {~0u, ~0u}},  {RL::kTessellation, {~0u, ~0u}}};
    for (const auto& [name, pair] : expected) {
        EXPECT_EQ(std::pair((*draws)[name].offset, (*draws)[name].stride), pair) << name;
    }
    EXPECT_EQ(draws->totalSize, 5632u);
    const std::array<uint8_t, 380> header = draws->header();
    // The last two are the branch offsets of the fragment and vertex programs. They are 62 and not
    // 66 because these programs have no leading word.
    EXPECT_THAT(words(header.data(), 0, 8), ElementsAre(0, 4, 31, 31, 104, 104, 62, 62));
    // The last three words locate the parts of a draw record: draw state at 16, the draw word at
    // 36 and the end of the draw's words at 52. The first 16 bytes link the stage state.
    EXPECT_THAT(words(header.data(), 72, 13), ElementsAre(8, 0, 31, ~0u, ~0u, 0, 31, ~0u, ~0u, 0, 16, 36, 52));
    EXPECT_THAT(words(header.data(), 316, 2), ElementsAre(0, 16 | 16 << 8));
    const std::array<uint8_t, 104> computeHeader = layout->header();
    EXPECT_THAT(words(computeHeader.data(), 0, 8), ElementsAre(1, 4, 31, 0x20, 66, 44, 104, 48));
    EXPECT_EQ(RenderCommandLayout::make(IndirectCommandShape({.commandTypes = Draw}), 1)->totalSize, 1664u);

    render.commandTypes = DrawMeshThreads;
    // A buffer of mesh draws only needs no room for a draw's counts, which shrinks the record to
    // 22 bytes; its words are then not aligned to four for odd commands.
    EXPECT_EQ((*RenderCommandLayout::make(IndirectCommandShape(render), 4))[RL::kDrawRecords].stride, 22u);
    // The regions would run past what 32-bit offsets can name, as 2^31 records of 22 or 48 bytes
    // far exceed 4 GiB. No layout is made, instead of one whose offsets have wrapped.
    EXPECT_FALSE(RenderCommandLayout::make(IndirectCommandShape(render), 0x7FFFFFFF));
    EXPECT_FALSE(ComputeCommandLayout::make(IndirectCommandShape(compute), 0x7FFFFFFF));
}

// Every combination of switches and types: the header's regions lie inside the memory, apart, and every address that
// a command's program or records hold is one of that command's own records.
TEST_F(IndirectCommands, RegionsAreDisjointAndProgramsPointAtTheirOwnCommand) {
    const NVXIndirectCommandType typeSets[] = {Draw,
                                               DrawIndexed,
                                               DrawPatches | DrawIndexedPatches,
                                               DrawMeshThreadgroups,
                                               Draw | DrawIndexed | DrawMeshThreads,
                                               ConcurrentDispatch,
                                               ConcurrentDispatchThreads};
    // Three commands give a first, a middle and a last record, so an address that is off by one
    // record in either direction shows up.
    constexpr uint32_t n = 3;
    for (const NVXIndirectCommandType types : typeSets) {
        for (int switches = 0; switches < 8; ++switches) {
            // The three bits stand for an inherited pipeline, inherited buffers and attribute
            // strides, which makes eight combinations for each set of types.
            const bool p = switches & 1, ib = switches & 2, s = switches & 4;
            SCOPED_TRACE(testing::Message() << "types " << rawValue(types) << " P " << p << " IB " << ib << " S " << s);
            const auto buffer = make({.commandTypes = types,
                                      .inheritPipelineState = p,
                                      .inheritBuffers = ib,
                                      .supportDynamicAttributeStride = s,
                                      .maxVertexBufferBindCount = 5,
                                      .maxFragmentBufferBindCount = 3,
                                      .maxKernelBufferBindCount = 7,
                                      .maxObjectBufferBindCount = 2,
                                      .maxMeshBufferBindCount = 4},
                                     n);
            ASSERT_TRUE(buffer);
            const uint8_t* memory = memoryOf(*buffer);
            const uint64_t size = implOf(*buffer).totalSize(), gpu = buffer->uniqueIdentifier();
            EXPECT_LE(size, implOf(*buffer).backingBuffer().length());
            const bool isCompute = hasAny(types, ConcurrentDispatch | ConcurrentDispatchThreads);
            const std::vector<HeaderRegion> regions = isCompute ? computeRegions(memory) : renderRegions(memory);
            EXPECT_EQ(word(memory, 4), n);

            // Sorted by start, so one pass that carries the furthest end reached so far finds any
            // overlap between neighbours. The header is entered first, as a region that starts
            // within it is an error too.
            std::map<uint64_t, std::pair<uint64_t, std::string>> spans;  // start -> end, name
            spans[0] = {isCompute ? 104 : 380, "header"};
            for (const HeaderRegion& region : regions) {
                if (!region.present()) continue;
                const uint64_t end = region.offset + region.records * region.stride +
                                     (region.name == "control" ? 8 : 0);  // the terminator
                EXPECT_LE(end, size) << region.name;
                spans[region.offset] = {end, region.name};
            }
            uint64_t reached = 0;
            for (const auto& [start, span] : spans) {
                EXPECT_GE(start, reached) << span.second << " overlaps";
                reached = span.first;
            }

            // Which command's record an address falls in.
            const auto ownerOf = [&](uint64_t address) -> std::pair<std::string, int64_t> {
                // Turns a GPU address back into a region and a record index. It works from the
                // address the buffer reports, which may differ from that of the backing buffer,
                // and gives index -1 when no region holds the address, which matches no command.
                for (const HeaderRegion& region : regions) {
                    if (!region.present() || address < gpu + region.offset) continue;
                    const uint64_t into = address - gpu - region.offset;
                    if (into < uint64_t{region.stride} * region.records)
                        return {region.name, int64_t(into / region.stride)};
                }
                return {"", -1};
            };
            // Which kind of record each load may fetch. An op is shared between stages, so the
            // owner is checked against a list, while the command index has to match exactly.
            const std::map<uint8_t, std::vector<std::string>> opTargets = {
                {0x99, {"buffers", "fbuf", "vbuf", "obuf", "mbuf"}},
                {0x89, {"driver", "fargs", "vargs", "oargs", "margs"}},
                {0xA1, {"pipeline", "fpipe", "vpipe", "opipe", "mpipe"}},
                {0xB1, {"tgoffsets"}},
                {0xB9, {"strides"}}};
            const std::vector<std::pair<std::string, bool>> programs =
                isCompute ? std::vector<std::pair<std::string, bool>>{{"programs", true}}
                          : std::vector<std::pair<std::string, bool>>{
                                {"fprog", false}, {"vprog", false}, {"oprog", true}, {"mprog", false}};
            for (const auto& [programName, leads] : programs) {
                const HeaderRegion& region = named(regions, programName);
                if (!region.present()) continue;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t* program = memory + region.offset + i * region.stride;
                    // Only the compute and the object programs carry the leading word; the flag
                    // beside each name says which.
                    const ProgramReading reading = readProgram(program, leads);
                    if (leads) {
                        EXPECT_EQ(reading.leading, 0x904Du);
                    }
                    for (const auto& [op, address] : reading.loads) {
                        const auto [owner, command] = ownerOf(address);
                        EXPECT_EQ(command, i) << programName << " op " << int(op);
                        EXPECT_THAT(opTargets.at(op), testing::Contains(owner)) << programName << " op " << int(op);
                        // Every load is of the record's start.
                        EXPECT_EQ((address - gpu - named(regions, owner).offset) % named(regions, owner).stride, 0u);
                    }
                    // Compute programs keep the pipeline tail even when the pipeline is inherited,
                    // while render programs change to the other one.
                    const bool pipelineTail = isCompute || !p;
                    const size_t tailBytes = pipelineTail ? sizeof kPipelineTail : sizeof kInheritedTail;
                    EXPECT_EQ(0, std::memcmp(program + reading.tailStart, pipelineTail ? kPipelineTail : kInheritedTail,
                                             tailBytes));
                    const size_t end = reading.tailStart + tailBytes;
                    if (!isCompute || !p) {
                        const std::map<std::string, uint32_t> branchAt = {
                            {"programs", 16}, {"fprog", 24}, {"vprog", 28}, {"oprog", 88}, {"mprog", 104}};
                        // The header records one branch offset for each kind of program, which
                        // fits all commands because their programs have the same loads. With an
                        // inherited pipeline the word is all ones.
                        EXPECT_EQ(word(memory, branchAt.at(programName)), p ? 0xFFFFFFFFu : end) << programName;
                    }
                    // After its tail, a program holds the same filler halfword up to its full 128
                    // bytes. The fill runs in steps of two, so it starts at an even offset.
                    for (size_t at = end + (end & 1); at < 128; at += 2) {
                        ASSERT_EQ(loadUnaligned<uint16_t>(program + at), 0x0018) << programName << " at " << at;
                    }
                }
            }

            // Records that hold their own address, or that of the same command's dispatch record.
            const std::vector<std::pair<std::string, uint32_t>> selfLinks =
                isCompute ? std::vector<std::pair<std::string, uint32_t>>{{"driver", 8}, {"driver", 24}, {"driver", 32}}
                          : std::vector<std::pair<std::string, uint32_t>>{
                                {"vargs", 56}, {"oargs", 56}, {"margs", 56}, {"fargs", 56}};
            for (const auto& [name, byte] : selfLinks) {
                const HeaderRegion& region = named(regions, name);
                if (!region.present()) continue;
                for (uint32_t i = 0; i < n; ++i) {
                    // Only the command index is compared: a driver record may point at itself or
                    // at the dispatch record of the same command.
                    EXPECT_EQ(ownerOf(dword(memory, region.offset + i * region.stride + byte)).second, i)
                        << name << byte;
                }
            }
            if (isCompute) {
                const HeaderRegion& control = named(regions, "control");
                for (uint32_t i = 0; i < n; ++i) {
                    // The program address shares its word with flags: the low six bits hold 4
                    // here, and the rest is the low half of an address aligned to 64. The upper
                    // half is not in this word, so it is taken from the buffer's own address.
                    const uint32_t program = word(memory, control.offset + i * 48 + 8);
                    EXPECT_EQ(program & 63, 4u);
                    EXPECT_EQ(ownerOf((gpu & ~uint64_t{0xFFFFFFFF}) | (program & ~63u)),
                              std::pair(std::string("programs"), int64_t(i)));
                }
                // The terminator follows the last control record, at 104 + 48 * 3 = 248.
                EXPECT_EQ(word(memory, 104 + 48 * n), 0x80000000u);
            }
        }
    }
}

// A buffer of no commands still ends where an execution of it starts reading: in the terminator or the return word.
TEST_F(IndirectCommands, BuffersOfNoCommandsEndAtOnce) {
    const auto compute = make({.commandTypes = ConcurrentDispatch}, 0);
    const auto render = make({.commandTypes = Draw}, 0);
    ASSERT_TRUE(compute && render);
    EXPECT_EQ(implOf(*compute).totalSize(), 620u);
    EXPECT_EQ(word(memoryOf(*compute), 104), 0x80000000u);
    EXPECT_EQ(implOf(*render).totalSize(), 1664u);
    EXPECT_EQ(word(memoryOf(*render), 380), 0x28000000u);
    // The range reaches past a buffer of no commands. Where record 0 would be lies the terminator
    // or the return word, so a reset that did not clip its range would erase it.
    compute->resetWithRange({0, 5});
    render->resetWithRange({0, 5});
    EXPECT_EQ(word(memoryOf(*compute), 104), 0x80000000u);
    EXPECT_EQ(word(memoryOf(*render), 380), 0x28000000u);
    EXPECT_FALSE(compute->indirectComputeCommandAtIndex(0));
    EXPECT_FALSE(render->indirectRenderCommandAtIndex(0));
}

TEST_F(IndirectCommands, BackingMemoryIsShiftedUnlessAskedAndTheResourceIndexNamesIt) {
    Mempool& pool = Device::of(device()).statePools().indirectCommandBuffers;
    const uint64_t reserved[] = {9};
    // Takes slot 9 out of the pool's free slots, as a caller does who wants to choose the index of
    // its own buffer.
    pool.reserve(reserved);
    const NVXIndirectCommandBufferDescriptor descriptor{.commandTypes = Draw, .resourceIndex = 9};
    {
        const auto adopted = make(descriptor, 2);
        ASSERT_TRUE(adopted);
        const ZVKBuffer& backing = implOf(*adopted).backingBuffer();
        EXPECT_EQ(adopted->uniqueIdentifier(), backing.gpuAddress() + kShift);
        EXPECT_EQ(adopted->resourceIndex(), 9u);
        EXPECT_EQ(pool.read<uint64_t>(9), adopted->uniqueIdentifier());
        // The object's own record shows the shifted memory, and keeps its own kind: only the backing buffer is one.
        const ZVKW9XFamilyIndirectCommandBuffer& impl = implOf(*adopted);
        EXPECT_EQ(impl._res.gpuAddress, adopted->uniqueIdentifier());
        EXPECT_EQ(impl._res.length, backing.length());
        EXPECT_EQ(backing._res.kind, KervoResourceKind::Buffer);
        EXPECT_EQ(impl._res.kind, KervoResourceKind::None);

        // This option leaves the reported address equal to the backing buffer's. The buffer asks
        // for no index, so it gets one from the pool, which must not be 0.
        const auto unshifted = make({.commandTypes = ConcurrentDispatch}, 2, NVXResourceOptions{0x800000});
        EXPECT_EQ(unshifted->uniqueIdentifier(), implOf(*unshifted).backingBuffer().gpuAddress());
        EXPECT_NE(unshifted->resourceIndex(), 0u);

        // An argument buffer names it by its index, and the layout reads its address back.
        NVXArgumentType element{NVXDataType::IndirectCommandBuffer, {NVXIndirectArgumentType::IndirectCommandBuffer}};
        const auto layout =
            device().newIndirectArgumentBufferLayoutWithStructType(NVXStructType{{NVXStructMember{0, 0, element}}});
        const auto encoder = device().newArgumentEncoderWithLayout(layout.get());
        const auto arguments = device().newBufferWithLength(8, {});
        encoder->setArgumentBuffer(arguments.get(), 0);
        encoder->setIndirectCommandBuffer(adopted.get(), 0);
        EXPECT_EQ(dword(static_cast<const uint8_t*>(arguments->contents()), 0), 9u);
        EXPECT_EQ(layout->uniqueIdentifierForIndirectCommandBufferAtIndex({0, *arguments}),
                  adopted->uniqueIdentifier());
    }
    // The count must fit the 32-bit word in the header; 2^32 would be stored as 0 commands.
    EXPECT_FALSE(make({.commandTypes = Draw}, uint64_t{1} << 32));
    // With the next allocation refused, creation gives null.
    failAllocation(1);
    EXPECT_FALSE(make({.commandTypes = ConcurrentDispatch}, 4));

    ZVKATelemetry& telemetry = Device::of(device()).telemetry();
    EXPECT_TRUE(telemetry.usage().has(TelemetryFeature::IndirectCommandBuffer));
    // Checked before the next buffer is made, since the buffers so far leave the inheritance
    // switches at their defaults and must not count as using the extended form.
    EXPECT_FALSE(telemetry.usage().has(TelemetryFeature::ExtendedIndirectCommandBufferInheritance));
    const auto own = make({.commandTypes = Draw, .inheritCullMode = false, .inheritViewports = false}, 1);
    // The halfword at 316 has two bits set for the two states that are not inherited; with the
    // default switches it is 0.
    EXPECT_EQ(loadUnaligned<uint16_t>(memoryOf(*own) + 316), 0x410);
    EXPECT_TRUE(telemetry.usage().has(TelemetryFeature::ExtendedIndirectCommandBufferInheritance));
}

// A buffer gives its resource index back when it goes, but not one that it adopted: that stays with the caller who
// named it. An argument buffer finds each of many buffers by its index, also once the pool has grown past its first
// table.
TEST_F(IndirectCommands, AnAdoptedIndexOutlivesItsBufferAndEveryIndexReadsBackAfterThePoolGrows) {
    Mempool& pool = Device::of(device()).statePools().indirectCommandBuffers;
    const uint64_t reserved[] = {9};
    pool.reserve(reserved);
    // Kept beyond the scope below, to see whether the index that the pool gave out comes back once
    // its buffer is gone.
    uint64_t given = 0;
    {
        const auto adopted = make({.commandTypes = Draw, .resourceIndex = 9}, 2);
        const auto fresh = make({.commandTypes = ConcurrentDispatch}, 2);
        ASSERT_TRUE(adopted && fresh);
        given = fresh->resourceIndex();
    }
    constexpr uint32_t kBuffers = 48;
    std::vector<Ref<NVXIndirectCommandBuffer>> buffers;
    std::vector<const NVXIndirectCommandBuffer*> listed;
    for (uint32_t i = 0; i < kBuffers; ++i) {
        buffers.push_back(make({.commandTypes = i % 2 ? Draw : ConcurrentDispatch}, 1));
        ASSERT_TRUE(buffers.back());
        // Index 9 has no buffer at this point but stays reserved, so the pool must not hand it to
        // a newcomer.
        EXPECT_NE(buffers.back()->resourceIndex(), 9u) << i;
        listed.push_back(buffers.back().get());
    }
    // One of the new buffers has the returned index, and no more than one: it was given back a
    // single time.
    EXPECT_EQ(std::ranges::count(buffers, given, &NVXIndirectCommandBuffer::resourceIndex), 1);
    const auto again = make({.commandTypes = Draw, .resourceIndex = 9}, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->resourceIndex(), 9u);

    const NVXArgumentType element{NVXDataType::IndirectCommandBuffer, {NVXIndirectArgumentType::IndirectCommandBuffer}};
    const NVXArgumentType array{.dataType = NVXDataType::Array,
                                .arrayType = std::make_shared<NVXArrayType>(NVXArrayType{element, kBuffers, 8})};
    const auto layout = device().newIndirectArgumentBufferLayoutWithStructType({{NVXStructMember{2, 0, array}}});
    const auto encoder = device().newArgumentEncoderWithLayout(layout.get());
    const auto arguments = device().newBufferWithLength(8 * kBuffers, {});
    encoder->setArgumentBuffer(arguments.get(), 0);
    // The array member starts at index 2, so element i is entry 2 + i in the layout while its
    // bytes are at 8 * i.
    encoder->setIndirectCommandBuffers(listed, 2);
    for (uint32_t i = 0; i < kBuffers; ++i) {
        EXPECT_EQ(dword(static_cast<const uint8_t*>(arguments->contents()), 8 * i), buffers[i]->resourceIndex()) << i;
        EXPECT_EQ(layout->uniqueIdentifierForIndirectCommandBufferAtIndex({2 + i, *arguments}),
                  buffers[i]->uniqueIdentifier())
            << i;
    }
}

// A bind count of the buffer's kind that its header word cannot hold is refused, not cut to its low bits; one that
// inherited buffers make unread is not.
TEST_F(IndirectCommands, ABindCountPastItsHeaderWordIsRefused) {
    // Its low 32 bits are 1, an ordinary count. A count that was merely cut would therefore make a
    // working buffer, and the test would notice.
    constexpr uint64_t kPastWord = (uint64_t{1} << 32) + 1;
    const NVXIndirectCommandBufferDescriptor pastTheirWords[] = {
        {.commandTypes = ConcurrentDispatch, .maxKernelBufferBindCount = kPastWord},
        {.commandTypes = Draw, .maxVertexBufferBindCount = kPastWord},
        {.commandTypes = Draw, .maxFragmentBufferBindCount = kPastWord},
        {.commandTypes = DrawMeshThreadgroups, .maxObjectBufferBindCount = kPastWord},
        {.commandTypes = DrawMeshThreadgroups, .maxMeshBufferBindCount = kPastWord}};
    // Taken by value because the second half of the loop changes the descriptor.
    for (NVXIndirectCommandBufferDescriptor descriptor : pastTheirWords) {
        EXPECT_FALSE(make(descriptor, 2)) << rawValue(descriptor.commandTypes);
        descriptor.inheritBuffers = true;
        EXPECT_TRUE(make(descriptor, 2)) << rawValue(descriptor.commandTypes);
    }
    // The other kind's counts are not read.
    EXPECT_TRUE(make({.commandTypes = ConcurrentDispatch, .maxVertexBufferBindCount = kPastWord}, 2));
    EXPECT_TRUE(make({.commandTypes = Draw, .maxKernelBufferBindCount = kPastWord}, 2));
}

// A threadgroup memory length at an index past the command's length words writes nothing, in silence as the
// commands' other setters: not the variant's own memory after the last length, nor the word that the index's low
// 32 bits name, nor the next command's records. A tools word past the driver arguments' words does the same.
TEST_F(IndirectCommands, AThreadgroupMemoryIndexPastItsWordsWritesNothing) {
    // Its low 32 bits are 0, so an index that was cut would write the first word.
    constexpr uint64_t kPastThirtyTwoBits = uint64_t{1} << 32;
    const auto compute = make({.commandTypes = ConcurrentDispatch}, 2);
    const auto render = make({.commandTypes = DrawMeshThreadgroups}, 2);
    ASSERT_TRUE(compute && render);
    // Each row names a setter, the buffer whose memory it may touch and the first index it must
    // refuse. A threadgroup memory record of 152 bytes has 38 words, of which the kernel's lengths
    // are the first 36. Driver arguments of 280 bytes have 35 tools words of eight bytes, and
    // those of 152 bytes have 19.
    const struct {
        const char* name;
        NVXIndirectCommandBuffer& buffer;
        std::function<void(uint64_t)> set;
        uint64_t index;
    } rows[] = {
        {"kernel, past the 36 lengths", *compute,
         [&](uint64_t index) { compute->indirectComputeCommandAtIndex(0)->setThreadgroupMemoryLength(64, index); }, 36},
        {"kernel, past 32 bits", *compute,
         [&](uint64_t index) { compute->indirectComputeCommandAtIndex(0)->setThreadgroupMemoryLength(64, index); },
         kPastThirtyTwoBits},
        {"object, past the 31 lengths", *render,
         [&](uint64_t index) { render->indirectRenderCommandAtIndex(0)->setObjectThreadgroupMemoryLength(64, index); },
         31},
        {"object, past 32 bits", *render,
         [&](uint64_t index) { render->indirectRenderCommandAtIndex(0)->setObjectThreadgroupMemoryLength(64, index); },
         kPastThirtyTwoBits},
        {"kernel tools word, past the 35", *compute,
         [&](uint64_t index) { compute->indirectComputeCommandAtIndex(0)->setToolsDispatchBufferSPI(0xAB, index); },
         35},
        {"mesh tools word, past the 19", *render,
         [&](uint64_t index) {
             render->indirectRenderCommandAtIndex(0)->setToolsDispatchBufferSPI(0xAB, index, NVXRenderStages::Mesh);
         },
         19},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, as earlier rows leave their accepted writes in the same buffer.
        const std::vector<uint8_t> before = snapshot(row.buffer);
        row.set(row.index);
        EXPECT_TRUE(snapshot(row.buffer) == before);
        // An index within the words is taken.
        row.set(row.index == kPastThirtyTwoBits ? 0 : row.index - 1);
        // Shows that the setter does write at the last index in range, so the unchanged memory
        // above is due to the index and not to a setter that does nothing.
        EXPECT_FALSE(snapshot(row.buffer) == before);
    }
}

// A tools word goes into the driver arguments of each stage that the mask names, of this command only; a stage
// without such records here (the tile stage) takes none.
TEST_F(IndirectCommands, ARenderToolsWordReachesTheDriverArgumentsOfEachStageNamed) {
    using enum NVXRenderStages;
    const auto buffer = make({.commandTypes = Draw | DrawMeshThreadgroups}, 3);
    ASSERT_TRUE(buffer);
    const std::vector<HeaderRegion> regions = renderRegions(memoryOf(*buffer));
    constexpr uint64_t kValue = 0x1234'5678'9ABC'DEF0;
    constexpr uint32_t kCommand = 1, kWord = 3;
    const std::pair<NVXRenderStages, const char*> records[] = {
        {Vertex, "vargs"}, {Fragment, "fargs"}, {Object, "oargs"}, {Mesh, "margs"}};
    for (const NVXRenderStages stages : {Vertex, Fragment, Object, Mesh, Vertex | Mesh, Fragment | Object, Tile}) {
        SCOPED_TRACE(rawValue(stages));
        // The expected memory is the current one with the word changed in the records that the
        // mask names. Comparing it whole checks at once that the named stages got the value and
        // that no other stage or command did.
        std::vector<uint8_t> expected = snapshot(*buffer);
        for (const auto& [stage, name] : records) {
            const HeaderRegion& region = named(regions, name);
            ASSERT_TRUE(region.present()) << name;
            if (hasAny(stages, stage))
                storeUnaligned(expected.data() + region.offset + kCommand * region.stride + 8 * kWord, kValue);
        }
        buffer->indirectRenderCommandAtIndex(kCommand)->setToolsDispatchBufferSPI(kValue, kWord, stages);
        EXPECT_TRUE(snapshot(*buffer) == expected);
        // Clears the four words again. A value left from this mask would hide a stage that the
        // next one fails to write.
        buffer->indirectRenderCommandAtIndex(kCommand)->setToolsDispatchBufferSPI(0, kWord,
                                                                                  Vertex | Fragment | Object | Mesh);
    }
}

TEST_F(IndirectCommands, ComputeCommandsWriteTheirOwnRecords) {
    const auto buffer = make({.commandTypes = ConcurrentDispatch | ConcurrentDispatchThreads,
                              .supportDynamicAttributeStride = true,
                              .maxKernelBufferBindCount = 4},
                             3);
    const auto data = device().newBufferWithLength(64, {});
    const std::vector<uint8_t> before = snapshot(*buffer);
    const auto command = buffer->indirectComputeCommandAtIndex(1);
    EXPECT_FALSE(buffer->indirectComputeCommandAtIndex(3));
    EXPECT_FALSE(buffer->indirectRenderCommandAtIndex(0));

    // Without a buffer the offset is stored as an address of its own, here 64.
    command->setKernelBuffer(nullptr, 64, 0);
    // The overload with a stride puts the index last; the offset is above 32 bits on purpose.
    command->setKernelBuffer(data.get(), uint64_t{1} << 33 | 8, 24, 1);
    command->setKernelBuffer(data.get(), 0, 9);  // beyond the table: nothing
    // 4 by 2 threadgroups of 8 by 8 threads. The control record holds the grid in threads, 32 by
    // 16, and the dispatch record holds the threadgroups.
    command->concurrentDispatchThreadgroups({4, 2, 1}, {8, 8, 1});
    command->setThreadgroupMemoryLength(16, 0);
    command->setThreadgroupMemoryLength(32, 1);
    command->setStageInRegion({{1, 2, 3}, {4, 5, 6}});
    command->setBarrier();
    command->setToolsDispatchBufferSPI(0xABCD, 5);

    EXPECT_EQ(command->getKernelBufferAddressAtIndex(0), 64u);
    EXPECT_EQ(command->getKernelBufferAtIndex(1), data->gpuAddress() + (uint64_t{1} << 33 | 8));
    // Setting a buffer without a stride leaves -1, which tells it from a stride of 0.
    EXPECT_EQ(command->getKernelAttributeStrideAtIndex(0), -1);
    EXPECT_EQ(command->getKernelAttributeStrideAtIndex(1), 24);
    EXPECT_EQ(command->getCommandType(), ConcurrentDispatch);
    EXPECT_EQ(command->dispatchThreadgroupsArguments(), (NVXDispatchArguments{{4, 2, 1}, {8, 8, 1}}));
    EXPECT_EQ(command->dispatchThreadsArguments(), (NVXDispatchArguments{{32, 16, 1}, {8, 8, 1}}));
    EXPECT_EQ(command->getStageInRegion(), (NVXRegion{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_TRUE(command->hasBarrier());
    EXPECT_EQ(command->getThreadgroupMemoryLengthAtIndex(1), 32u);
    EXPECT_EQ(command->getPipelineStateUniqueIdentifier(), 0u);

    // The bytes, as the GPU reads them.
    const uint8_t* memory = memoryOf(*buffer);
    const std::vector<HeaderRegion> regions = computeRegions(memory);
    // Addresses the record of command 1: a region's offset plus one stride.
    const auto record = [&](std::string_view name) {
        const HeaderRegion& region = named(regions, name);
        return region.offset + region.stride;
    };
    // The barrier word depends on the device, so the expected one is chosen from the same constant
    // of the device.
    const uint32_t barrier = Device::of(device()).constants().hasMultipleNonCoherentL2s ? 0x6000017C : 0x60001560;
    EXPECT_THAT(words(memory, record("control"), 12),
                ElementsAre(barrier, 0x000A0000, testing::_, 0, testing::_, 32, 16, 1, 8, 8, 1, 0x60000000));
    EXPECT_THAT(words(memory, record("dispatch"), 6), ElementsAre(4, 2, 1, 8, 8, 1));
    EXPECT_EQ(memory[record("kind")], 0);
    // The driver arguments hold where each threadgroup buffer starts, as running sums of the
    // lengths: 0, then 16, then 16 + 32 = 48, which stays for the indices that have no length.
    EXPECT_THAT(words(memory, record("driver") + 136, 4), ElementsAre(0, 16, 48, 48));
    EXPECT_THAT(words(memory, record("driver") + 48, 6), ElementsAre(1, 2, 3, 4, 5, 6));
    // Tools word 5 is at byte 40 of the record, ahead of the stage-in region at 48.
    EXPECT_EQ(dword(memory, record("driver") + 40), 0xABCDu);
    EXPECT_EQ(word(memory, record("programs")) & 0xFF, 0x4Du);

    // Nothing outside command 1's records moved.
    const std::vector<uint8_t> after = snapshot(*buffer);
    // Goes through the bytes that differ and demands that each lies in the second record of some
    // region. This catches a stray write into the header, the terminator or a neighbour, whichever
    // setter made it.
    for (size_t at = 0; at < after.size(); ++at) {
        if (after[at] == before[at]) continue;
        const auto owner = std::ranges::find_if(regions, [&](const HeaderRegion& region) {
            return region.present() && at >= region.offset + region.stride && at < region.offset + 2 * region.stride;
        });
        ASSERT_NE(owner, regions.end()) << "byte " << at << " changed";
    }

    // The second dispatch replaces the first, including its kind. The threadgroup width of 2048
    // appears as 0 in the control record. Read back as threadgroups, the grid has width 0, as 100
    // threads do not fill one group of 2048.
    command->concurrentDispatchThreads({100, 3, 1}, {2048, 1, 1});
    EXPECT_EQ(command->getCommandType(), ConcurrentDispatchThreads);
    EXPECT_THAT(words(memory, record("control") + 20, 6), ElementsAre(100, 3, 1, 0, 1, 1));
    EXPECT_EQ(command->dispatchThreadgroupsArguments().grid, (NVXSize{0, 3, 1}));

    command->reset();
    EXPECT_EQ(command->getCommandType(), None);
    EXPECT_FALSE(command->hasBarrier());
    EXPECT_EQ(command->getKernelBufferAddressAtIndex(1), 0u);
    EXPECT_EQ(command->dispatchThreadgroupsArguments(), NVXDispatchArguments{});
    // Records something again after the command's own reset, so that the range reset has work to
    // do.
    command->concurrentDispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    command->setKernelBuffer(data.get(), 0, 2);
    // The range asks for 100 commands from index 1 of a buffer with three, and has to stop at the
    // end.
    buffer->resetWithRange({1, 100});
    EXPECT_EQ(command->getCommandType(), None);
    const std::vector<uint8_t> reset = snapshot(*buffer);
    for (const std::string_view name : {"control", "buffers", "driver"}) {
        const HeaderRegion& region = named(regions, name);
        const size_t at = region.offset + region.stride;
        // The comparison is with the bytes from before the first setter, so a range reset returns
        // these records to how they were made.
        EXPECT_TRUE(std::equal(&reset[at], &reset[at + region.stride], &before[at])) << name;
    }
}

// A buffer may be longer than 4 GiB, so every table takes the whole offset: an entry past a buffer's first 4 GiB points
// where it was asked to, not 4 GiB before it. Without a buffer the entry is the offset alone.
TEST_F(IndirectCommands, ATableEntryTakesTheWholeOffsetIntoABufferPastFourGiB) {
    // Five GiB, so that the offset of 4 GiB + 64 used below lies within the buffer. An offset cut
    // to 32 bits would come out as 64.
    const auto data = device().newBufferWithLength(uint64_t{5} << 30, {});
    ASSERT_TRUE(data);
    const uint64_t offset = (uint64_t{1} << 32) + 64;
    const auto compute = make(
        {.commandTypes = ConcurrentDispatch, .supportDynamicAttributeStride = true, .maxKernelBufferBindCount = 2}, 1);
    const auto render = make({.commandTypes = Draw | DrawMeshThreadgroups,
                              .supportDynamicAttributeStride = true,
                              .maxVertexBufferBindCount = 2,
                              .maxFragmentBufferBindCount = 2,
                              .maxObjectBufferBindCount = 2,
                              .maxMeshBufferBindCount = 2},
                             1);
    ASSERT_TRUE(compute && render);
    const auto kernel = compute->indirectComputeCommandAtIndex(0);
    const auto draw = render->indirectRenderCommandAtIndex(0);
    for (const NVXBuffer* buffer :
         {static_cast<const NVXBuffer*>(data.get()), static_cast<const NVXBuffer*>(nullptr)}) {
        SCOPED_TRACE(buffer ? "buffer" : "nil");
        // The expected address is the same for all tables. The kernel and vertex setters are
        // called with and without a stride, as these are separate overloads.
        const uint64_t expected = (buffer ? buffer->gpuAddress() : 0) + offset;
        kernel->setKernelBuffer(buffer, offset, 0);
        kernel->setKernelBuffer(buffer, offset, 16, 1);
        draw->setVertexBuffer(buffer, offset, 0);
        draw->setVertexBuffer(buffer, offset, 16, 1);
        draw->setFragmentBuffer(buffer, offset, 0);
        draw->setObjectBuffer(buffer, offset, 0);
        draw->setMeshBuffer(buffer, offset, 0);
        EXPECT_EQ(kernel->getKernelBufferAddressAtIndex(0), expected);
        EXPECT_EQ(kernel->getKernelBufferAddressAtIndex(1), expected);
        EXPECT_EQ(draw->getVertexBufferAddressAtIndex(0), expected);
        EXPECT_EQ(draw->getVertexBufferAddressAtIndex(1), expected);
        EXPECT_EQ(draw->getFragmentBufferAddressAtIndex(0), expected);
        EXPECT_EQ(draw->getObjectBufferAddressAtIndex(0), expected);
        EXPECT_EQ(draw->getMeshBufferAddressAtIndex(0), expected);
        EXPECT_EQ(kernel->getKernelAttributeStrideAtIndex(1), 16);
        EXPECT_EQ(draw->getVertexAttributeStrideAtIndex(1), 16);
    }
}

// The control record holds the grid in threads and the dispatch record each axis, in 32 bits: a dispatch with an
// axis, or a grid in threads, past them dispatches nothing, so that neither the low bits nor the command's earlier
// dispatch run. Its grid and threadgroup words and its dispatch words are empty, as in a command that has never
// dispatched; the image-block words and the rest of the buffer stay as they were.
TEST_F(IndirectCommands, AComputeDispatchThatItsRecordsCannotHoldDispatchesNothing) {
    constexpr uint64_t k32 = uint64_t{1} << 32;
    // In the first rows a single axis is too large, and its low bits would make a small valid size
    // such as 1 or 5. In the two product rows every axis fits, but 2^26 threadgroups of 64 threads
    // make 2^32, whose low bits are 0, and one threadgroup more leaves 64.
    const struct {
        const char* name;
        bool threads;
        NVXSize grid, threadgroup;
    } rows[] = {
        {"threadgroups width", false, {k32 + 1, 1, 1}, {1, 1, 1}},
        {"threadgroups depth", false, {1, 1, k32 + 1}, {1, 1, 1}},
        {"threads per threadgroup height", false, {1, 1, 1}, {1, k32 + 5, 1}},
        {"threadgroups x threads = 2^32", false, {k32 / 64, 1, 1}, {64, 1, 1}},
        {"threadgroups x threads = 2^32 + 64", false, {k32 / 64 + 1, 1, 1}, {64, 1, 1}},
        {"threads width", true, {k32 + 5, 1, 1}, {32, 1, 1}},
        {"threads height", true, {1, k32, 1}, {1, 1, 1}},
        {"threads, threads per threadgroup depth", true, {64, 1, 1}, {1, 1, k32 + 1}},
    };
    for (const auto& [name, threads, grid, threadgroup] : rows) {
        SCOPED_TRACE(name);
        const auto buffer = make({.commandTypes = ConcurrentDispatch | ConcurrentDispatchThreads}, 2);
        const uint8_t* memory = memoryOf(*buffer);
        const std::vector<HeaderRegion> regions = computeRegions(memory);
        // Command 1 is used, so command 0 ahead of it also has to come through unchanged.
        const uint64_t control = named(regions, "control").offset + named(regions, "control").stride;
        const uint64_t dispatch = named(regions, "dispatch").offset + named(regions, "dispatch").stride;
        const auto command = buffer->indirectComputeCommandAtIndex(1);
        command->setImageblockWidth(16, 8);
        // An earlier valid dispatch, which must be gone after the one that is refused.
        command->concurrentDispatchThreadgroups({4, 2, 1}, {8, 8, 1});
        ASSERT_EQ(command->getCommandType(), ConcurrentDispatch);
        std::vector<uint8_t> before = snapshot(*buffer);

        threads ? command->concurrentDispatchThreads(grid, threadgroup)
                : command->concurrentDispatchThreadgroups(grid, threadgroup);
        EXPECT_EQ(command->getCommandType(), None);
        // These six words of the control record are the grid and the threadgroup size, three each.
        EXPECT_THAT(words(memory, control + 20, 6), testing::Each(0u));
        // The last two words are the image-block size set above. They share the record with the
        // dispatch but do not belong to it, so they survive.
        EXPECT_THAT(words(memory, dispatch, 8), ElementsAre(0, 0, 0, 0, 0, 0, 16, 8));
        EXPECT_EQ(command->dispatchThreadgroupsArguments(), NVXDispatchArguments{});
        std::vector<uint8_t> after = snapshot(*buffer);
        // Blanks the 24 bytes that are meant to change in both copies; whatever still differs
        // after that was changed wrongly.
        for (std::vector<uint8_t>* bytes : {&before, &after}) {
            std::fill_n(bytes->begin() + static_cast<ptrdiff_t>(control + 20), 24, uint8_t{0});
            std::fill_n(bytes->begin() + static_cast<ptrdiff_t>(dispatch), 24, uint8_t{0});
        }
        EXPECT_TRUE(before == after);
    }

    // A grid of 2^32 - 1 threads still fits.
    const auto buffer = make({.commandTypes = ConcurrentDispatch}, 1);
    const auto command = buffer->indirectComputeCommandAtIndex(0);
    // 65537 * 65535 = 2^32 - 1, the largest grid that a 32-bit word holds.
    command->concurrentDispatchThreadgroups({65537, 1, 1}, {65535, 1, 1});
    EXPECT_EQ(command->getCommandType(), ConcurrentDispatch);
    EXPECT_EQ(command->dispatchThreadsArguments().grid, (NVXSize{0xFFFFFFFF, 1, 1}));
}

// The parts of the command at index 1 of a compute indirect buffer, found by the name of their header region.
struct SecondComputeRecord {
    // Reads the header once and keeps a plain pointer into the buffer's memory, so the command
    // buffer has to outlive this object.
    explicit SecondComputeRecord(NVXIndirectCommandBuffer& buffer)
        : memory(static_cast<const uint8_t*>(
              static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(buffer).backingBuffer().contents())),
          regions(computeRegions(memory)) {}
    // Gives the start of the record of command 1 in the named region, one stride past the region's
    // offset.
    const uint8_t* operator()(std::string_view name) const {
        const HeaderRegion& region = named(regions, name);
        return memory + region.offset + region.stride;
    }

    // Has to be declared before the regions: members are initialised in this order, and the
    // regions are read through this pointer.
    const uint8_t* memory;
    std::vector<HeaderRegion> regions;
};

class IndirectComputePipelines : public Testing::ComputePipelineFixture {};

TEST_F(IndirectComputePipelines, PipelineSetterPatchesTheTokenAndBranchesToTheKernelsProgram) {
    auto descriptor = kernel({.name = "k", .threadgroupMemoryLength = 100, .imageblockSampleLength = 20});
    descriptor.supportIndirectCommandBuffers = true;
    const auto pipeline = create(descriptor);
    ASSERT_TRUE(pipeline);
    const auto buffer = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = ConcurrentDispatch, .maxKernelBufferBindCount = 2}, 2, {});
    const auto command = buffer->indirectComputeCommandAtIndex(1);
    // Given ahead of the pipeline, because the setter then has to work out the offsets again: the
    // buffer's place depends on the memory that the kernel itself uses.
    command->setThreadgroupMemoryLength(16, 0);
    command->setComputePipelineState(pipeline.get());

    const SecondComputeRecord record(*buffer);
    const uint8_t* memory = record.memory;
    const ComputePipeline& core = coreOf(pipeline);
    // The pipeline keeps a finished record of its own, which serves as the source of the expected
    // token.
    const uint8_t* own = core.executeIndirectRecordContents();
    const uint64_t program = core.getComputeVariant().stateLoad().executeIndirect.program.gpuAddress();

    // The token as the pipeline's own record has it; the program address stays the command's.
    EXPECT_EQ(word(record("control"), 4), word(own, 8));
    EXPECT_EQ(word(record("control"), 8) & 3, word(own, 12) & 3);
    // Programs are 128 bytes long, so this is the address of the program of command 1. Only the
    // low two bits of the word came from the pipeline.
    EXPECT_EQ(word(record("control"), 8) & ~63u,
              low32(buffer->uniqueIdentifier() + named(record.regions, "programs").offset + 128));
    EXPECT_EQ(word(memory, 16), 66u);
    // The branch follows the program's tail (ending 04 14) and leaves the filler after it.
    const auto halfword = [&](size_t at) { return loadUnaligned<uint16_t>(record("programs") + at); };
    // The branch takes three halfwords: an opcode, then the low and the high half of the target's
    // low 32 bits, with bit 0 cleared. It starts at 66, so filler resumes at 72.
    EXPECT_THAT((std::array{halfword(64), halfword(66), halfword(68), halfword(70), halfword(72)}),
                ElementsAre(0x1404, 0xC080, program & 0xFFFE, (program >> 16) & 0xFFFF, 0x0018));
    EXPECT_EQ(dword(record("pipeline"), 0), core.runtimeState().gotAddress());
    EXPECT_EQ(dword(record("pipeline"), 8), core.runtimeState().globalConstructorsAddress());
    EXPECT_EQ(dword(record("pipeline"), 16), 0u);
    EXPECT_EQ(command->getPipelineStateUniqueIdentifier(), core.pipelineStateGPUAddress());
    EXPECT_NE(core.pipelineStateGPUAddress(), 0u);

    // Threadgroup buffers follow the kernel's own memory.
    const uint32_t own32 = word(record("tgmemory"), 4 * 36);
    EXPECT_EQ(own32 % 4, 0u);
    EXPECT_GE(own32, 100u);
    EXPECT_EQ(word(record("tgmemory"), 4 * 37), 5u);
    // The first threadgroup buffer starts where the kernel's own memory ends. With its 16 bytes,
    // the next would start 16 further on.
    EXPECT_THAT(words(record("driver"), 136, 3), ElementsAre(own32, own32 + 16, own32 + 16));

    command->reset();
    EXPECT_EQ(command->getPipelineStateUniqueIdentifier(), 0u);
    // A reset also empties the pipeline record, so no address of the earlier pipeline's state
    // remains.
    EXPECT_EQ(dword(record("pipeline"), 0), 0u);
}

// As a render command does, a compute command given a pipeline that it cannot call, or none, keeps none: neither that
// one nor the one before runs.
TEST_F(IndirectComputePipelines, APipelineWithoutIndirectProgramsOrNoneLeavesTheCommandWithNone) {
    auto callable = kernel({.name = "k", .threadgroupMemoryLength = 100});
    callable.supportIndirectCommandBuffers = true;
    const auto first = create(callable);
    const auto second = create(kernel({.name = "plain"}));
    ASSERT_TRUE(first && second);
    for (const NVXComputePipelineState* none : {second.get(), static_cast<NVXComputePipelineState*>(nullptr)}) {
        SCOPED_TRACE(none ? "without indirect programs" : "nil");
        const auto buffer =
            device().newIndirectCommandBufferWithDescriptor({.commandTypes = ConcurrentDispatch}, 2, {});
        const SecondComputeRecord record(*buffer);
        const uint8_t* memory = record.memory;
        // The control record as it was made. It is the yardstick for the end of the test, where
        // all but the barrier word must be back to it.
        const std::vector<uint32_t> emptyControl = words(record("control"), 0, 12);

        const auto command = buffer->indirectComputeCommandAtIndex(1);
        command->setThreadgroupMemoryLength(16, 0);
        command->setBarrier();
        command->setComputePipelineState(first.get());
        command->concurrentDispatchThreadgroups({4, 2, 1}, {8, 8, 1});
        // Both kinds of argument must undo the first pipeline and also the dispatch that was
        // recorded under it.
        command->setComputePipelineState(none);

        EXPECT_EQ(command->getCommandType(), None);
        EXPECT_EQ(command->getPipelineStateUniqueIdentifier(), 0u);
        EXPECT_TRUE(command->hasBarrier());
        std::vector<uint32_t> expected = emptyControl;
        // The barrier was set independently of the pipeline and stays, so its word is taken over
        // from the present record; hasBarrier has already confirmed it.
        expected[0] = word(record("control"), 0);
        EXPECT_EQ(words(record("control"), 0, 12), expected);
        const auto halfword = [&](size_t at) { return loadUnaligned<uint16_t>(record("programs") + at); };
        // Where the branch used to be there is filler again, from the branch offset in the header
        // to the program's end.
        for (size_t at = word(memory, 16); at < 128; at += 2) EXPECT_EQ(halfword(at), 0x0018u) << at;
        EXPECT_THAT(words(record("pipeline"), 0, 6), testing::Each(0u));
        EXPECT_THAT(words(record("tgmemory"), 4 * 36, 2), ElementsAre(0u, 0u));
        EXPECT_EQ(command->getThreadgroupMemoryLengthAtIndex(0), 16u);
        // The length of 16 that the caller gave is kept, but the offsets no longer count the
        // kernel's 100 bytes or more and start from 0.
        EXPECT_THAT(words(record("driver"), 136, 2), ElementsAre(0u, 16u));
    }
}

TEST_F(IndirectCommands, RenderDrawsWriteTheHardwareWords) {
    const auto buffer = make({.commandTypes = Draw | DrawIndexed | DrawPatches | DrawIndexedPatches,
                              .supportDynamicAttributeStride = true,
                              .maxVertexBufferBindCount = 2,
                              .maxFragmentBufferBindCount = 2},
                             2);
    const uint8_t* memory = memoryOf(*buffer);
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const uint32_t drawWord = word(memory, 116);
    // Index 2 is one past the last command and gives the record with the return word.
    const auto draw = [&](uint32_t i) { return named(regions, "draws").offset + i * named(regions, "draws").stride; };
    const auto vertexRecord = [&](uint32_t i) { return named(regions, "vargs").offset + i * 152; };
    EXPECT_EQ(drawWord, 56u);  // 16 + 40 of patch state
    EXPECT_EQ(word(memory, draw(2)), 0x28000000u);

    const auto command = buffer->indirectRenderCommandAtIndex(1);
    command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    // The draw word carries the primitive type in its second byte, 06 for triangles; after it come
    // the vertex count, the instance count and the first vertex.
    EXPECT_THAT(words(memory, draw(1) + drawWord, 4), ElementsAre(0x61C40600, 3, 1, 0));
    EXPECT_EQ(command->getCommandType(), Draw);
    EXPECT_EQ(command->drawArguments(), (NVXDrawArguments{NVXPrimitiveType::Triangle, 0, 3, 1, 0}));

    const auto indices = device().newBufferWithLength(4096, {});
    command->drawIndexedPrimitives(NVXPrimitiveType::TriangleStrip, 6, NVXIndexType::UInt32, indices.get(), 16, 2, -1,
                                   7);
    const uint64_t indexAddress = indices->gpuAddress() + 16;
    // The top of the index address shares a word with the draw word. Then follow the low half, the
    // index count, the instance count and the base vertex. The last word is the limit of the read:
    // (4096 - 16) / 4 - 1 = 1019.
    EXPECT_THAT(words(memory, draw(1) + drawWord, 6),
                ElementsAre(0x61F50900 | high32(indexAddress), low32(indexAddress), 6, 2, 0xFFFFFFFF, 1019));
    // The upper half is the index that restarts a strip: all ones for 32-bit indices.
    EXPECT_EQ(dword(memory, draw(1) + 16 + 20), 0xFFFFFFFF40000001u);
    EXPECT_EQ(command->getCommandType(), DrawIndexed);
    const NVXDrawIndexedArguments indexed = command->drawIndexedArguments();
    EXPECT_EQ(indexed, (NVXDrawIndexedArguments{NVXPrimitiveType::TriangleStrip, 6, 1, indexAddress, 2, -1, 7}));
    command->drawIndexedPrimitives(NVXPrimitiveType::TriangleStrip, 6, NVXIndexType::UInt16, indices.get(), 0, 1, 0, 0);
    // The index width is part of the draw word, which changes from 61F5 to 61F3 for 16-bit
    // indices.
    EXPECT_EQ(word(memory, draw(1) + drawWord) & 0xFFFFFF00, 0x61F30900u);
    EXPECT_EQ(command->drawIndexedArguments().indexType, 0);

    const auto factors = device().newBufferWithLength(64, {});
    // Patch and control point index buffers are left out at first, to see what a draw without them
    // records.
    NVXIndirectRenderCommand::PatchDraw patches{.controlPointsPerPatch = 4,
                                                .patchStart = 2,
                                                .patchCount = 5,
                                                .instanceCount = 3,
                                                .baseInstance = 1,
                                                .tessellationFactorBuffer = factors.get(),
                                                .tessellationFactorBufferInstanceStride = 24};
    command->drawPatches(patches);
    // Without an index buffer a fixed marker address is stored in its place and not 0. The
    // arguments read back further down return the same marker.
    EXPECT_EQ(dword(memory, vertexRecord(1) + 32), 0x1EEEE1111u);
    EXPECT_EQ(dword(memory, vertexRecord(1) + 40), 0x1EEEE1111u);
    EXPECT_EQ(command->getCommandType(), DrawPatches);
    // The scale defaults to 1, which is 0x3C00 as a half float. It is kept beside the record's
    // first word, in the second record of eight bytes.
    EXPECT_EQ(loadUnaligned<uint16_t>(memory + named(regions, "tess").offset + 8 + 4), 0x3C00);
    // After the address come the patch count, instance count, first patch and base instance. The
    // factor stride is stored in words, 24 / 4 = 6, and the last readable word is 64 / 4 - 1 = 15.
    EXPECT_THAT(words(memory, draw(1) + drawWord, 8), ElementsAre(0xB2F00C00 | high32(factors->gpuAddress()),
                                                                  low32(factors->gpuAddress()), 5, 3, 2, 1, 6, 15));
    EXPECT_EQ(command->getTessellationFactorArguments(),
              (NVXTessellationFactorArguments{factors->gpuAddress(), 24, 1}));
    const NVXDrawPatchesArguments read = command->drawPatchesArguments();
    EXPECT_EQ(read, (NVXDrawPatchesArguments{4, 2, 5, 0x1EEEE1111, 0, 3, 1, 0}));
    // A control point index buffer turns the same description into an indexed patch draw, and the
    // kind read back must follow.
    patches.controlPointIndexBuffer = indices.get();
    patches.tessellationFactorBufferScale = 0.5f;
    command->drawIndexedPatches(patches);
    EXPECT_EQ(command->getCommandType(), DrawIndexedPatches);
    EXPECT_EQ(command->drawIndexedPatchesArguments().controlPointIndexBuffer, indices->gpuAddress());
    EXPECT_EQ(command->getTessellationFactorArguments().scale, 0.5f);

    // A plain draw after a patch draw empties what it does not use; the neighbours stay as they were.
    command->drawPrimitives(NVXPrimitiveType::Point, 0, 1, 1, 0);
    // A patch draw fills more of the draw state than a plain one. The five words past the first 20
    // bytes of state were used by the patch draw and must be empty again, or they would apply to
    // this draw.
    EXPECT_THAT(words(memory, draw(1) + 16 + 20, 5), testing::Each(0x20000000u));
    EXPECT_THAT(words(memory, draw(1) + drawWord + 16, 4), testing::Each(0x20000000u));
    EXPECT_EQ(word(memory, draw(1) + drawWord), 0x61C40000u);
    // All 23 words of the record of command 0, 92 bytes, are still empty.
    EXPECT_THAT(words(memory, draw(0), 23), testing::Each(0x20000000u));

    // A buffer address takes the offset whole, here 20 GiB, and the setter does not hold it
    // against the 4096 bytes of the buffer.
    command->setVertexBuffer(indices.get(), uint64_t{5} << 32, 12, 1);
    command->setFragmentBuffer(nullptr, 64, 0);
    EXPECT_EQ(command->getVertexBufferAtIndex(1), indices->gpuAddress() + (uint64_t{5} << 32));
    EXPECT_EQ(command->getVertexAttributeStrideAtIndex(1), 12);
    // A slot that was never set reads a stride of 0.
    EXPECT_EQ(command->getVertexAttributeStrideAtIndex(0), 0);
    EXPECT_EQ(command->getFragmentBufferAtIndex(0), 64u);

    EXPECT_THROW(command->setCullMode(NVXCullMode::Back), NVXException);
    // Caught by hand because the test looks at the name and the reason; the failure in the try
    // block covers the case that nothing is raised.
    try {
        command->getViewports();
        ADD_FAILURE();
    } catch (const NVXException& raised) {
        EXPECT_EQ(raised.name(), "APINotSupported");
        EXPECT_EQ(raised.reason(), "API is not supported");
    }

    command->reset();
    EXPECT_EQ(command->getCommandType(), None);
    EXPECT_EQ(command->getVertexBufferAtIndex(1), 0u);
    EXPECT_EQ(command->getVertexAttributeStrideAtIndex(1), 0);
}

// The last word that an indexed or patch draw may read is a 32-bit word: from a buffer with more than 16 GiB past the
// draw's offset it names the last word that it can, not the low bits of the buffer's last word, which would let the
// draw read only a part of its indices or factors, or one word of them.
TEST_F(IndirectCommands, ADrawLimitPastSixteenGiBIsTheLastWordThatItsWordCanName) {
    // Three sizes matter. All of the 17 GiB + 4 bytes hold 17 * 2^28 + 1 words, too many for a
    // 32-bit limit. From 1 GiB on the last word is number 2^32, one more than fits. From 13 GiB on
    // it is 2^30, which is stored as it is.
    const auto data = device().newBufferWithLength((uint64_t{17} << 30) + 4, {});
    ASSERT_TRUE(data);
    const auto buffer = make({.commandTypes = DrawIndexed | DrawPatches}, 1);
    const uint8_t* memory = memoryOf(*buffer);
    const uint64_t drawWord = named(renderRegions(memory), "draws").offset + word(memory, 116);
    const auto command = buffer->indirectRenderCommandAtIndex(0);
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 0xFFFFFFFF}, {uint64_t{1} << 30, 0xFFFFFFFF}, {uint64_t{13} << 30, uint32_t{1} << 30}};
    for (const auto& [offset, limit] : cases) {
        SCOPED_TRACE(offset);
        command->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 6, NVXIndexType::UInt32, data.get(), offset, 1, 0,
                                       0);
        // The limit is the sixth word of an indexed draw and the eighth of a patch draw.
        EXPECT_EQ(word(memory, drawWord + 20), limit);
        command->drawPatches({.controlPointsPerPatch = 4,
                              .patchCount = 1,
                              .instanceCount = 1,
                              .tessellationFactorBuffer = data.get(),
                              .tessellationFactorBufferOffset = offset});
        EXPECT_EQ(word(memory, drawWord + 28), limit);
    }
}

// A draw without the buffer that it reads would have the GPU read from address 0 with no bound, the last word being
// 0 - 1: the command draws nothing instead. Its draw word and the rest of its record up to the last word hold empty
// words, as in a command that has not drawn, so that no earlier draw of the command runs; what lies before the draw
// word, and the command's other records, stay as they were. None of these reports an error.
TEST_F(IndirectCommands, ADrawWithoutTheBufferItReadsDrawsNothing) {
    // Recording lets the test see failure reports, which would otherwise pass without notice here.
    Platform::startRecordingEvents();
    const auto indices = device().newBufferWithLength(64, {});
    const auto factors = device().newBufferWithLength(64, {});
    const struct {
        const char* name;
        bool inheritsPipeline;
        bool patches;
        bool indexed;
    } cases[] = {{"indexed draw without an index buffer", false, false, true},
                 {"indexed draw without an index buffer, inherited pipeline", true, false, true},
                 {"patch draw without a factor buffer", false, true, false},
                 {"patch draw without a factor buffer, inherited pipeline", true, true, false},
                 {"indexed patch draw without a factor buffer", false, true, true}};
    for (const auto& [name, inheritsPipeline, patches, indexed] : cases) {
        SCOPED_TRACE(name);
        const auto buffer = make({.commandTypes = Draw | DrawIndexed | DrawPatches | DrawIndexedPatches,
                                  .inheritPipelineState = inheritsPipeline,
                                  .maxVertexBufferBindCount = 2,
                                  .maxFragmentBufferBindCount = 2},
                                 2);
        const uint8_t* memory = memoryOf(*buffer);
        const std::vector<HeaderRegion> regions = renderRegions(memory);
        const HeaderRegion& draws = named(regions, "draws");
        // These header words bound the part of a record that a draw fills. The test needs at least
        // one word between them.
        const uint32_t drawWord = word(memory, 116), lastWord = word(memory, 120);
        ASSERT_LT(drawWord, lastWord);
        // The second of two commands, so that a write with a wrong index would show in the first.
        const auto command = buffer->indirectRenderCommandAtIndex(1);
        // First a sound draw of the same kind, which the one without its buffer must not leave behind.
        NVXIndirectRenderCommand::PatchDraw patchDraw{.controlPointsPerPatch = 3,
                                                      .patchCount = 2,
                                                      .controlPointIndexBuffer = indices.get(),
                                                      .tessellationFactorBuffer = factors.get()};
        // Draws with the given buffer in the one place that the case is about. In an indexed patch
        // draw only the factor buffer is swapped, and the control point indices stay.
        const auto drawWith = [&](const NVXBuffer* buffer) {
            if (!patches)
                return command->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, buffer, 0, 1,
                                                      0, 0);
            patchDraw.tessellationFactorBuffer = buffer;
            indexed ? command->drawIndexedPatches(patchDraw) : command->drawPatches(patchDraw);
        };
        drawWith(patches ? factors.get() : indices.get());
        ASSERT_NE(command->getCommandType(), None);
        std::vector<uint8_t> before = snapshot(*buffer);

        // Drops what creation and the valid draw may have reported, so that the list below belongs
        // to the draw without a buffer.
        Platform::takeRecordedEvents();
        drawWith(nullptr);
        EXPECT_THAT(Platform::takeRecordedEvents().failureReports, testing::IsEmpty())
            << "only the unsupported calls report";
        EXPECT_EQ(command->getCommandType(), None);
        // Only the words from the draw word on are emptied. The draw state before it keeps its
        // values, which the comparison at the end confirms.
        const uint64_t record = draws.offset + draws.stride;
        EXPECT_THAT(words(memory, record + drawWord, (lastWord - drawWord) / 4), testing::Each(0x20000000u));
        // Nothing else changed.
        std::vector<uint8_t> after = snapshot(*buffer);
        std::fill_n(before.begin() + static_cast<ptrdiff_t>(record + drawWord), lastWord - drawWord, uint8_t{0});
        std::fill_n(after.begin() + static_cast<ptrdiff_t>(record + drawWord), lastWord - drawWord, uint8_t{0});
        EXPECT_TRUE(before == after);
    }
}

// The last word that an indexed or patch draw lets the GPU read counts from the word that holds the first byte at the
// offset, so that no read reaches past the buffer's end; with no byte at or after the offset the command draws
// nothing, as one without its buffer does.
TEST_F(IndirectCommands, ADrawReadsNoFurtherThanTheEndOfItsBuffer) {
    const auto indices = device().newBufferWithLength(4096, {});
    const auto factors = device().newBufferWithLength(64, {});
    const std::optional<uint32_t> nothing;
    // The index buffer has 1024 words. Offset 16 leaves 1020, so the last is 1019. Offset 18 lies
    // in the same word as 16 and gives the same limit; one more would pass the end. Offset 4094
    // lies in the last word, limit 0. The factor buffer has 16 words, and offset 61 falls in its
    // last one, at 60.
    const struct {
        bool patches;
        uint64_t offset;
        std::optional<uint32_t> lastWord;
    } rows[] = {{false, 0, 1023},   {false, 16, 1019},      {false, 18, 1019},
                {false, 4094, 0},   {false, 4096, nothing}, {false, uint64_t{1} << 20, nothing},
                {true, 0, 15},      {true, 32, 7},          {true, 61, 0},
                {true, 64, nothing}};
    for (const auto& [patches, offset, lastWord] : rows) {
        SCOPED_TRACE(testing::Message() << (patches ? "patch draw" : "indexed draw") << ", offset " << offset);
        const auto buffer = make({.commandTypes = Draw | DrawIndexed | DrawPatches, .maxVertexBufferBindCount = 2}, 2);
        const uint8_t* memory = memoryOf(*buffer);
        // Copied and not bound by reference, since the vector it is found in is gone at the end of
        // this statement.
        const HeaderRegion draws = named(renderRegions(memory), "draws");
        const uint32_t drawWord = word(memory, 116), lastWordOffset = word(memory, 120);
        const uint64_t record = draws.offset + draws.stride + drawWord;
        const auto command = buffer->indirectRenderCommandAtIndex(1);
        // Gives the command something to lose: where nothing can be read, this draw has to
        // disappear too.
        command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
        if (patches) {
            command->drawPatches({.controlPointsPerPatch = 3,
                                  .patchCount = 2,
                                  .tessellationFactorBuffer = factors.get(),
                                  .tessellationFactorBufferOffset = offset});
        } else {
            command->drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt32, indices.get(), offset,
                                           1, 0, 0);
        }
        if (!lastWord) {
            EXPECT_EQ(command->getCommandType(), None);
            EXPECT_THAT(words(memory, record, (lastWordOffset - drawWord) / 4), testing::Each(0x20000000u));
            continue;
        }
        const uint64_t address = (patches ? factors : indices)->gpuAddress() + offset;
        EXPECT_EQ(command->getCommandType(), patches ? DrawPatches : DrawIndexed);
        // The address is stored with the offset as given, even where it is not a multiple of four;
        // only the limit is counted from the start of the word.
        EXPECT_EQ(word(memory, record + 4), low32(address));
        EXPECT_EQ(word(memory, record + (patches ? 28 : 20)), *lastWord);
    }
}

// The draw record holds its counts, starts and bases in 32 bits: a draw with a value past them draws nothing, as one
// without its buffer does, so that neither the low bits nor the command's earlier draw run. So does a draw of a
// primitive type that has no control word.
TEST_F(IndirectCommands, ADrawThatItsRecordCannotHoldDrawsNothing) {
    const auto indices = device().newBufferWithLength(64, {});
    const auto factors = device().newBufferWithLength(64, {});
    // Cut to 32 bits this would be 3, a plausible count, so a draw that lost its upper half would
    // look valid.
    constexpr uint64_t kPast = (uint64_t{1} << 32) + 3;
    // Makes a row from a pointer to one of the 64-bit fields of a patch draw. The lambda copies
    // that pointer but refers to the factor buffer, which lives until the end of the test.
    const auto patchesWith = [&](uint64_t NVXIndirectRenderCommand::PatchDraw::*field) {
        return [&factors, field](NVXIndirectRenderCommand& c) {
            NVXIndirectRenderCommand::PatchDraw draw{
                .controlPointsPerPatch = 3, .patchCount = 2, .tessellationFactorBuffer = factors.get()};
            draw.*field = kPast;
            c.drawPatches(draw);
        };
    };
    // The base vertex is signed, so its first value out of range is 2^31. The primitive rows use
    // numbers that match no type with a control word, for both plain and indexed draws.
    const std::pair<const char*, std::function<void(NVXIndirectRenderCommand&)>> rows[] = {
        {"vertex start",
         [](NVXIndirectRenderCommand& c) { c.drawPrimitives(NVXPrimitiveType::Triangle, kPast, 3, 1, 0); }},
        {"vertex count",
         [](NVXIndirectRenderCommand& c) { c.drawPrimitives(NVXPrimitiveType::Triangle, 0, kPast, 1, 0); }},
        {"instance count",
         [](NVXIndirectRenderCommand& c) { c.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, kPast, 0); }},
        {"base instance",
         [](NVXIndirectRenderCommand& c) { c.drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, kPast); }},
        {"index count",
         [&](NVXIndirectRenderCommand& c) {
             c.drawIndexedPrimitives(NVXPrimitiveType::Triangle, kPast, NVXIndexType::UInt16, indices.get(), 0, 1, 0,
                                     0);
         }},
        {"base vertex",
         [&](NVXIndirectRenderCommand& c) {
             c.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1,
                                     int64_t{1} << 31, 0);
         }},
        {"indexed base instance",
         [&](NVXIndirectRenderCommand& c) {
             c.drawIndexedPrimitives(NVXPrimitiveType::Triangle, 3, NVXIndexType::UInt16, indices.get(), 0, 1, 0,
                                     kPast);
         }},
        {"control points", patchesWith(&NVXIndirectRenderCommand::PatchDraw::controlPointsPerPatch)},
        {"patch start", patchesWith(&NVXIndirectRenderCommand::PatchDraw::patchStart)},
        {"patch count", patchesWith(&NVXIndirectRenderCommand::PatchDraw::patchCount)},
        {"patch instance count", patchesWith(&NVXIndirectRenderCommand::PatchDraw::instanceCount)},
        {"patch base instance", patchesWith(&NVXIndirectRenderCommand::PatchDraw::baseInstance)},
        {"type 10", [](NVXIndirectRenderCommand& c) { c.drawPrimitives(NVXPrimitiveType(10), 0, 3, 1, 0); }},
        {"type 255", [](NVXIndirectRenderCommand& c) { c.drawPrimitives(NVXPrimitiveType(255), 0, 3, 1, 0); }},
        {"indexed type 9",
         [&](NVXIndirectRenderCommand& c) {
             c.drawIndexedPrimitives(NVXPrimitiveType(9), 3, NVXIndexType::UInt16, indices.get(), 0, 1, 0, 0);
         }},
    };
    for (const auto& [name, draw] : rows) {
        SCOPED_TRACE(name);
        const auto buffer = make({.commandTypes = Draw | DrawIndexed | DrawPatches, .maxVertexBufferBindCount = 2}, 2);
        const uint8_t* memory = memoryOf(*buffer);
        const std::vector<HeaderRegion> regions = renderRegions(memory);
        const HeaderRegion& draws = named(regions, "draws");
        const uint32_t drawWord = word(memory, 116), lastWord = word(memory, 120);
        const auto command = buffer->indirectRenderCommandAtIndex(1);
        // A valid draw first; the refused one must replace it with empty words and not just return
        // early.
        command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
        ASSERT_NE(command->getCommandType(), None);
        draw(*command);
        EXPECT_EQ(command->getCommandType(), None);
        const uint64_t record = draws.offset + draws.stride;
        // From the draw word to the end of the draw's words, all must be the empty word.
        EXPECT_THAT(words(memory, record + drawWord, (lastWord - drawWord) / 4), testing::Each(0x20000000u));
    }
}

// The mesh dispatch record holds each axis of the grid and of both threadgroups in 32 bits: a mesh draw with an axis
// past them draws nothing, so that neither the low bits nor the command's earlier draw run. Its dispatch record is
// empty, as in a command that has never drawn. In a buffer that also holds draws, its draw word up to the last word
// holds empty words, so that an earlier draw of the command does not run; in one of mesh draws only, where no mesh
// draw writes the draw word, it stays as it was. The rest of the buffer stays as it was.
TEST_F(IndirectCommands, AMeshDrawThatItsRecordCannotHoldDrawsNothing) {
    constexpr uint64_t kPast = (uint64_t{1} << 32) + 1;
    struct Row {
        std::string name;
        bool threads;
        NVXSize sizes[3];
    };
    // One row for each axis of each size: nine for draws in threadgroups and six for draws in
    // threads, 15 in all.
    std::vector<Row> rows;
    const char* const axes[] = {"width", "height", "depth"};
    const char* const sizes[] = {"grid", "object threadgroup", "mesh threadgroup"};
    for (const bool threads : {false, true})
        for (size_t size = 0; size < 3; ++size) {
            if (threads && size == 1) continue;  // a thread draw does not use the object threadgroup
            for (size_t axis = 0; axis < 3; ++axis) {
                // Starts from sizes that fit, and the assignment below then pushes one single axis
                // past 32 bits, so each row fails for one known reason.
                Row row{std::string(threads ? "threads, " : "threadgroups, ") + sizes[size] + " " + axes[axis],
                        threads,
                        {{64, 1, 1}, {4, 1, 1}, {32, 1, 1}}};
                (axis == 0   ? row.sizes[size].width
                 : axis == 1 ? row.sizes[size].height
                             : row.sizes[size].depth) = kPast;
                rows.push_back(row);
            }
        }
    for (const bool withDraws : {false, true})
        for (const bool inheritsPipeline : {false, true})
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name + (inheritsPipeline ? ", inherited pipeline" : "") +
                             (withDraws ? ", with draws" : ", mesh draws only"));
                const auto buffer = make(
                    {.commandTypes = DrawMeshThreadgroups | DrawMeshThreads | (withDraws ? Draw | DrawIndexed : None),
                     .inheritPipelineState = inheritsPipeline,
                     .maxVertexBufferBindCount = withDraws ? 1u : 0u,
                     .maxFragmentBufferBindCount = 1,
                     .maxObjectBufferBindCount = 1,
                     .maxMeshBufferBindCount = 1},
                    4);
                const uint8_t* memory = memoryOf(*buffer);
                const std::vector<HeaderRegion> regions = renderRegions(memory);
                const HeaderRegion& draws = named(regions, "draws");
                const HeaderRegion& dispatch = named(regions, "meshdisp");
                const uint32_t drawWord = word(memory, 116), lastWord = word(memory, 120);
                // Commands 1 and 3: in a record of 22 bytes their draw word is not where a word of the fill begins.
                for (const uint32_t index : {1u, 3u}) {
                    const uint64_t record = dispatch.offset + index * dispatch.stride;
                    // Taken before the command's first draw. These 52 bytes hold the sizes and the
                    // byte that tells thread draws from threadgroup draws.
                    const std::vector<uint8_t> fresh(memory + record, memory + record + 52);
                    const auto command = buffer->indirectRenderCommandAtIndex(index);
                    command->drawMeshThreadgroups({3, 2, 1}, {4, 1, 1}, {16, 1, 1});
                    // Checked by its arguments and not by the command type, which reads None even
                    // for a recorded mesh draw.
                    ASSERT_EQ(command->drawMeshThreadgroupsArguments(),
                              (NVXDrawMeshArguments{{3, 2, 1}, {4, 1, 1}, {16, 1, 1}}));
                    if (withDraws) {
                        // Follows the mesh draw, so that the record holds a real draw word, which
                        // the refused mesh draw then has to clear.
                        command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
                        ASSERT_EQ(command->getCommandType(), Draw);
                    }
                    std::vector<uint8_t> before = snapshot(*buffer);

                    row.threads ? command->drawMeshThreads(row.sizes[0], row.sizes[1], row.sizes[2])
                                : command->drawMeshThreadgroups(row.sizes[0], row.sizes[1], row.sizes[2]);
                    // The empty record is compared with the one the command was made with, and
                    // separately with zeros.
                    EXPECT_EQ(std::vector<uint8_t>(memory + record, memory + record + 52), fresh);
                    EXPECT_THAT(fresh, testing::Each(uint8_t{0}));
                    EXPECT_EQ(command->drawMeshThreadgroupsArguments(), (NVXDrawMeshArguments{}));
                    EXPECT_EQ(command->getCommandType(), None);
                    const uint64_t drawRecord = draws.offset + index * draws.stride;
                    std::vector<uint8_t> after = snapshot(*buffer);
                    for (std::vector<uint8_t>* bytes : {&before, &after})
                        std::fill_n(bytes->begin() + static_cast<ptrdiff_t>(record), 52, uint8_t{0});
                    if (withDraws) {
                        // The words are read in units of four bytes, so a remainder would go
                        // unchecked.
                        ASSERT_EQ((lastWord - drawWord) % 4, 0u);
                        EXPECT_THAT(words(memory, drawRecord + drawWord, (lastWord - drawWord) / 4),
                                    testing::Each(0x20000000u));
                        for (std::vector<uint8_t>* bytes : {&before, &after})
                            std::fill_n(bytes->begin() + static_cast<ptrdiff_t>(drawRecord + drawWord),
                                        lastWord - drawWord, uint8_t{0});
                    }
                    // With the dispatch record blanked in both copies, and the draw words too
                    // where draws are possible, nothing else may differ. In a buffer of mesh draws
                    // only the draw word is not blanked, so a write to it fails here.
                    EXPECT_TRUE(before == after);
                }
            }
}

// The record holds each size as given; the grid's threads are formed where the command runs, by whichever stage the
// pipeline then dispatches on it. A grid that is past 32 bits of threads with the mesh threadgroup is an ordinary draw
// of a pipeline with an object stage, and is kept.
TEST_F(IndirectCommands, AMeshDrawKeepsAGridWhoseThreadsPassThirtyTwoBitsForOneStage) {
    const auto buffer = make({.commandTypes = DrawMeshThreadgroups,
                              .maxFragmentBufferBindCount = 1,
                              .maxObjectBufferBindCount = 1,
                              .maxMeshBufferBindCount = 1},
                             1);
    const auto command = buffer->indirectRenderCommandAtIndex(0);
    // 2^23 threadgroups of 1024 threads make 2^33 threads, but with the object threadgroup of 32
    // they make 2^28, which fits.
    const NVXDrawMeshArguments draw{{uint64_t{1} << 23, 1, 1}, {32, 1, 1}, {1024, 1, 1}};
    command->drawMeshThreadgroups(draw.grid, draw.threadsPerObjectThreadgroup, draw.threadsPerMeshThreadgroup);
    EXPECT_EQ(command->drawMeshThreadgroupsArguments(), draw);
}

class IndirectRenderPipelines : public Testing::RenderCreationFixture {};

TEST_F(IndirectRenderPipelines, PipelineSetterCopiesTheStageWordsAndLinksTheCommandsPrograms) {
    auto descriptor = renderDescriptor();
    descriptor.supportIndirectCommandBuffers = true;
    const auto pipeline = create(descriptor);
    ASSERT_TRUE(pipeline);
    const RenderPipeline& core = ZVKW9XFamilyRenderPipeline::implOf(*pipeline);
    const auto buffer = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = Draw, .maxVertexBufferBindCount = 1, .maxFragmentBufferBindCount = 1}, 2, {});
    const auto command = buffer->indirectRenderCommandAtIndex(1);
    // Drawn before the pipeline is set: the setter has to keep the object type that the line draw
    // left in the stage state while it copies the pipeline's words around it.
    command->drawPrimitives(NVXPrimitiveType::Line, 0, 2, 1, 0);
    command->setRenderPipelineState(pipeline.get());

    const uint8_t* memory = static_cast<const uint8_t*>(
        static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).backingBuffer().contents());
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const uint64_t gpu = buffer->uniqueIdentifier();
    const auto record = [&](std::string_view name) {
        const HeaderRegion& region = named(regions, name);
        return std::pair(memory + region.offset + region.stride, gpu + region.offset + region.stride);
    };
    EXPECT_EQ(command->getPipelineStateUniqueIdentifier(), core.ei_state.pipeline_state_gpu_address);

    const auto [state, stateAddress] = record("stage");
    const auto [draw, drawAddress] = record("draws");
    // The draw record points at two parts of the command's stage state, one at its start and one
    // 20 bytes in. The top of each address shares a word with a tag, and the low two bits of the
    // other half are left out.
    EXPECT_THAT(words(draw, 0, 4), ElementsAre(0x500 | high32(stateAddress), low32(stateAddress) & ~3u,
                                               0xD00 | high32(stateAddress + 20), low32(stateAddress + 20) & ~3u));
    const uint32_t header = word(state, 20);
    // The pipeline's header bits must all be there; the command adds bits 17 and 27 and leaves bit
    // 26 clear.
    EXPECT_EQ(header & core.isp_state.header, core.isp_state.header);
    EXPECT_EQ(header & (1u << 17 | 1u << 27), 1u << 17 | 1u << 27);
    EXPECT_EQ(header & (1u << 26), 0u);
    EXPECT_EQ(word(state, 24), core.isp_state.ctl | 0x10000000);
    // The top four bits belong to the draw, 1 for lines, and the 28 below them come from the
    // pipeline.
    EXPECT_EQ(word(state, 28), (core.isp_state.fa & 0x0FFFFFFF) | 1u << 28) << "keeps the draw's object type";
    EXPECT_EQ(loadUnaligned<float>(state + 36), core.cull_state.w_clamp);
    EXPECT_EQ(word(state, 52), core.cull_state.ctl);
    EXPECT_EQ(word(state, 56), core.isp_state.vis_query_tag_flush);
    // The stage state names the command's own fragment program, which then branches to the
    // pipeline's. The low six bits of the word hold other data and are masked.
    EXPECT_EQ(word(state, 8) & ~63u, low32(record("fprog").second) & ~63u);
    EXPECT_EQ(word(state, 12), (core.fragment_variant->stateLoad().ei_fragment_shader_words.varyings & 3) |
                                   (low32(core.varyingTable().regionAddress(0)) & ~3u))
        << "the first region of the varying table, as no encoder's provoking vertex is known here";

    command->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    // With the pipeline in place the order is reversed: a new draw changes the object type to 0
    // for triangles without the setter being called again.
    EXPECT_EQ(word(state, 28) >> 28, 0u);
    EXPECT_EQ(word(state, 28) & (3u << 18), 0u);
    EXPECT_EQ(word(draw, 16 + 8) & ~63u, low32(record("vprog").second) & ~63u);
    EXPECT_EQ(word(draw, 16 + 8) & 4, 4u);

    const uint8_t* vertexProgram = record("vprog").first;
    const uint32_t branch = word(memory, 28);
    EXPECT_EQ(branch, 62u);
    const uint64_t vertexTarget = core.hardware_vertex_variant->stateLoad().executeIndirect.program.gpuAddress();
    // A target of 0 would make the comparison below pass for a branch to nowhere.
    ASSERT_NE(vertexTarget, 0u);
    EXPECT_EQ((loadUnaligned<std::array<uint16_t, 3>>(vertexProgram + branch)), ESLWord::jump(vertexTarget));
    const uint64_t fragmentTarget = core.fragment_variant->stateLoad().executeIndirect.program.gpuAddress();
    ASSERT_NE(fragmentTarget, 0u);
    EXPECT_EQ((loadUnaligned<std::array<uint16_t, 3>>(record("fprog").first + word(memory, 24))),
              ESLWord::jump(fragmentTarget));
    // Once linked, the rest of this program after the six bytes of the branch is filled with
    // 0x0088, not with the 0x0018 that it was made with.
    for (uint32_t at = branch + 6; at < 128; at += 2) EXPECT_EQ(loadUnaligned<uint16_t>(vertexProgram + at), 0x0088);
    EXPECT_EQ(loadUnaligned<uint16_t>(vertexProgram + branch - 2), 0x1404) << "the tail before it stays";
    EXPECT_THAT((loadUnaligned<std::array<uint64_t, 3>>(record("vpipe").first)),
                ElementsAre(core.runtimeState(RenderStage::Vertex).gotAddress(),
                            core.runtimeState(RenderStage::Vertex).globalConstructorsAddress(), 0));
    // Clears the pipeline's name, so the command no longer reports one.
    command->reset();
    EXPECT_EQ(command->getPipelineStateUniqueIdentifier(), 0u);
}

// A pipeline made without support for indirect command buffers has no programs that a command can branch to. The
// command takes its name, but nothing links it: no branch to address 0, and no earlier pipeline's links left behind.
TEST_F(IndirectRenderPipelines, APipelineWithoutIndirectProgramsNamesTheCommandButLeavesItUnlinked) {
    auto descriptor = renderDescriptor();
    const auto plain = create(descriptor);
    descriptor.supportIndirectCommandBuffers = true;
    const auto linkable = create(descriptor);
    ASSERT_TRUE(plain && linkable);
    const RenderPipeline& core = ZVKW9XFamilyRenderPipeline::implOf(*plain);
    ASSERT_FALSE(core.supports_indirect_command_buffers);
    const auto buffer = device().newIndirectCommandBufferWithDescriptor(
        {.commandTypes = Draw, .maxVertexBufferBindCount = 1, .maxFragmentBufferBindCount = 1}, 2, {});
    const uint8_t* memory = static_cast<const uint8_t*>(
        static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).backingBuffer().contents());
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const HeaderRegion& draws = named(regions, "draws");
    // Collects the full 128 bytes of both programs of a command, so a branch written at any place
    // in them is noticed.
    const auto programsOf = [&](uint32_t command) {
        std::vector<uint8_t> bytes;
        for (const char* name : {"vprog", "fprog"}) {
            const uint8_t* program = memory + named(regions, name).offset + named(regions, name).stride * command;
            bytes.insert(bytes.end(), program, program + 128);
        }
        return bytes;
    };
    // A command counts as unlinked when its whole draw record consists of empty words, which
    // covers the link to the stage state as well as the draw.
    const auto unlinked = [&](uint32_t command) {
        const uint8_t* record = memory + draws.offset + draws.stride * command;
        return std::ranges::all_of(words(record, 0, draws.stride / 4), [](uint32_t w) { return w == 0x20000000; });
    };

    // A fresh command: its programs stay as they were made.
    const std::vector<uint8_t> fresh = programsOf(0);
    const auto first = buffer->indirectRenderCommandAtIndex(0);
    first->setRenderPipelineState(plain.get());
    // For a pipeline without indirect state the identifier is the address of its core object, so
    // the command can still be asked which pipeline it was given.
    EXPECT_EQ(first->getPipelineStateUniqueIdentifier(), reinterpret_cast<uintptr_t>(&core));
    EXPECT_EQ(programsOf(0), fresh);
    EXPECT_TRUE(unlinked(0));

    // A command that was linked and drawn: the links and the draw go, so the earlier pipeline does not run under the
    // new one's name.
    const auto second = buffer->indirectRenderCommandAtIndex(1);
    second->setRenderPipelineState(linkable.get());
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    // Guards the check that follows: the command must really have been linked and drawn first.
    ASSERT_FALSE(unlinked(1));
    second->setRenderPipelineState(plain.get());
    EXPECT_EQ(second->getPipelineStateUniqueIdentifier(), reinterpret_cast<uintptr_t>(&core));
    EXPECT_TRUE(unlinked(1));
    EXPECT_EQ(second->getCommandType(), None);

    // No pipeline at all: the command is left as one that has none, nameless and unlinked.
    second->setRenderPipelineState(linkable.get());
    second->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    ASSERT_FALSE(unlinked(1));
    // Linked and drawn once more, the command now loses the name too, unlike with a pipeline that
    // merely cannot be linked.
    second->setRenderPipelineState(nullptr);
    EXPECT_EQ(second->getPipelineStateUniqueIdentifier(), 0u);
    EXPECT_TRUE(unlinked(1));
    EXPECT_EQ(second->getCommandType(), None);
}

// The fixture's vertex function becomes a post-tessellation one for quads, and the descriptor sets
// values other than the plain triangle case, so the fields packed below are not all 0.
TEST_F(IndirectRenderPipelines, TessellatingPipelinesSetTheTessellatorWords) {
    vertex.tessellation = {.patchType = NVXShaderPatchType::Quad};
    auto descriptor = renderDescriptor();
    descriptor.tessellationOutputWindingOrder = NVXWinding::CounterClockwise;
    descriptor.maxTessellationFactor = 32;
    descriptor.tessellationPartitionMode = NVXTessellationPartitionMode::FractionalOdd;
    const auto pipeline = create(descriptor);
    ASSERT_TRUE(pipeline);
    const RenderPipeline& core = ZVKW9XFamilyRenderPipeline::implOf(*pipeline);
    const TessellationInfo& function = core.hardware_vertex_variant->tessellation();
    ASSERT_TRUE(function.isPostTessellation());

    const auto buffer = device().newIndirectCommandBufferWithDescriptor({.commandTypes = DrawPatches}, 1, {});
    // A single command, so its records start at the region offsets with no stride added.
    const auto command = buffer->indirectRenderCommandAtIndex(0);
    command->setRenderPipelineState(pipeline.get());
    const uint8_t* memory = static_cast<const uint8_t*>(
        static_cast<ZVKW9XFamilyIndirectCommandBuffer&>(*buffer).backingBuffer().contents());
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const uint32_t step = core.tess_factor_step_function, format = core.tess_factor_format;
    // Packs the expected word from its fields: patch type at bit 20, factor format at bit 19, step
    // function at bits 17 and 18, and the function's flag at bit 16. The masks keep a larger enum
    // value from running into the next field.
    const uint32_t control = 0x00200000 | 2u << 30 | 1u << 29 | 30u << 23 | (function.patchType & 1) << 20 |
                             (format & 1) << 19 | (step & 3) << 17 | uint32_t{function.flag} << 16;
    // These three words follow the first 20 bytes of draw state. The last is a scale of 1 as a
    // half float, as no draw has given another.
    EXPECT_THAT(words(memory, named(regions, "draws").offset + 16 + 20, 3), ElementsAre(0x40000090, control, 0x3C00));
    // The same properties are packed again in the low four bits of the tessellation record: patch
    // type in bit 0, step function in bits 1 and 2, format in bit 3.
    EXPECT_EQ(memory[named(regions, "tess").offset] & 0xF,
              (function.patchType & 1) | ((step * 2) & 6) | ((format * 8) & 8));
}

TEST_F(IndirectCommands, InheritedPipelineDrawsCarryTheirOwnStageState) {
    const auto buffer = make({.commandTypes = Draw, .inheritPipelineState = true, .inheritBuffers = true}, 2);
    const uint8_t* memory = memoryOf(*buffer);
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const uint64_t gpu = buffer->uniqueIdentifier();
    const HeaderRegion& draws = named(regions, "draws");
    const HeaderRegion& stage = named(regions, "stage");
    // With the pipeline inherited the stage state shrinks from 72 to 20 bytes, and inherited
    // buffers leave no vertex table at all.
    EXPECT_EQ(stage.stride, 20u);
    EXPECT_EQ(named(regions, "vbuf").stride, 0u);

    buffer->indirectRenderCommandAtIndex(1)->drawPrimitives(NVXPrimitiveType::Line, 4, 2, 1, 3);
    const uint64_t state = gpu + stage.offset + stage.stride;
    const uint8_t* record = memory + draws.offset + draws.stride;
    // The links have other tags than with a pipeline per command, and the second part of the stage
    // state is 8 bytes in and not 20.
    EXPECT_THAT(words(record, 0, 4), ElementsAre(0x200 | high32(state), low32(state) & ~3u, 0x300 | high32(state + 8),
                                                 low32(state + 8) & ~3u));
    const uint64_t vertexProgram = gpu + named(regions, "vprog").offset + 128;
    EXPECT_EQ(dword(record, 16), 0x40000040 | uint64_t{low32(vertexProgram) & ~63u} << 32);
    // The draw word comes directly after eight bytes of draw state, so the draw starts at byte 24
    // of the record. Its words are type, vertex count, instance count and first vertex; the base
    // instance has no place among them.
    EXPECT_THAT(words(record, 24, 4), ElementsAre(0x61C40100, 2, 1, 4));
    const uint8_t* stageState = memory + stage.offset + stage.stride;
    const uint64_t fragmentProgram = gpu + named(regions, "fprog").offset + 128;
    EXPECT_EQ(dword(stageState, 0), 0x00100000 | uint64_t{low32(fragmentProgram) & ~63u} << 32);
    // The last two words both carry the object type in their top four bits, 1 for lines.
    EXPECT_THAT(words(stageState, 8, 3), ElementsAre(72, 1u << 28, 1u << 28));
    const uint8_t* bases = memory + named(regions, "drawbase").offset + 16;
    // The second record of 16 bytes holds the first vertex and the base instance, each in 64 bits.
    // This is where the base instance that the hardware words lack can be read back from.
    EXPECT_THAT(words(bases, 0, 4), ElementsAre(4, 0, 3, 0));
    EXPECT_EQ(buffer->indirectRenderCommandAtIndex(1)->drawArguments().baseInstance, 3u);
}

// With the pipeline inherited the draw state is short: the restart and scale words follow the vertex program's word,
// and a mesh draw links the stage state without writing a draw-state word.
TEST_F(IndirectCommands, InheritedPipelineIndexedPatchAndMeshDrawsUseTheShortDrawState) {
    const auto buffer =
        make({.commandTypes = Draw | DrawIndexed | DrawPatches | DrawIndexedPatches | DrawMeshThreadgroups,
              .inheritPipelineState = true,
              .inheritBuffers = true},
             2);
    const uint8_t* memory = memoryOf(*buffer);
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const uint64_t gpu = buffer->uniqueIdentifier();
    const HeaderRegion& draws = named(regions, "draws");
    const HeaderRegion& stage = named(regions, "stage");
    // 16 bytes of links, 16 of draw state, 32 for the longest draw and a last word of 4 make 68.
    // The three header words below mark where the state, the draw word and the end of the draw's
    // words lie.
    EXPECT_EQ(draws.stride, 68u);
    EXPECT_EQ(word(memory, 112), 16u);
    EXPECT_EQ(word(memory, 116), 32u);
    EXPECT_EQ(word(memory, 120), 64u);
    const uint8_t* record = memory + draws.offset + draws.stride;
    const uint8_t* stageState = memory + stage.offset + stage.stride;
    const uint64_t state = gpu + stage.offset + stage.stride;
    const uint64_t vertexProgram = gpu + named(regions, "vprog").offset + 128;
    const auto command = buffer->indirectRenderCommandAtIndex(1);

    const auto indices = device().newBufferWithLength(64, {});
    command->drawIndexedPrimitives(NVXPrimitiveType::LineStrip, 6, NVXIndexType::UInt16, indices.get(), 0, 1, 0, 0);
    EXPECT_THAT(words(record, 0, 4), ElementsAre(0x200 | high32(state), low32(state) & ~3u, 0x300 | high32(state + 8),
                                                 low32(state + 8) & ~3u));
    EXPECT_EQ(dword(record, 16), 0x40000040 | uint64_t{low32(vertexProgram) & ~63u} << 32);
    // The restart index is 0xFFFF for 16-bit indices. It sits at byte 24 here, and 20 bytes into
    // the draw state where commands have their own pipeline.
    EXPECT_EQ(dword(record, 24), 0x0000FFFF40000001u);
    const uint64_t ia = indices->gpuAddress();
    EXPECT_THAT(words(record, 32, 6), ElementsAre(0x61F30300 | high32(ia), low32(ia), 6, 1, 0, 15));
    // An indexed draw has six words of the eight, so the two up to byte 64 are empty.
    EXPECT_THAT(words(record, 56, 2), testing::Each(0x20000000u));
    EXPECT_THAT(words(stageState, 12, 2), testing::Each(1u << 28));

    const auto factors = device().newBufferWithLength(64, {});
    NVXIndirectRenderCommand::PatchDraw patches{.controlPointsPerPatch = 4,
                                                .patchStart = 2,
                                                .patchCount = 5,
                                                .instanceCount = 3,
                                                .baseInstance = 1,
                                                .tessellationFactorBuffer = factors.get(),
                                                .tessellationFactorBufferInstanceStride = 24};
    command->drawPatches(patches);
    EXPECT_EQ(dword(record, 16), 0x40000040 | uint64_t{low32(vertexProgram) & ~63u} << 32);
    // The scale of a patch draw takes the same place that the restart index had before.
    EXPECT_EQ(dword(record, 24), 0x40000080 | uint64_t{0x3C00} << 32);
    const uint64_t fa = factors->gpuAddress();
    EXPECT_THAT(words(record, 32, 8), ElementsAre(0xB2F00C00 | high32(fa), low32(fa), 5, 3, 2, 1, 6, 15));
    // The object type of the earlier line strip must not stay in the stage state: patches have 0
    // there.
    EXPECT_THAT(words(stageState, 12, 2), testing::Each(0u));
    EXPECT_EQ(command->getCommandType(), DrawPatches);

    command->drawPrimitives(NVXPrimitiveType::Point, 1, 2, 3, 4);
    // Neither restart index nor scale applies to a plain draw, so both words are emptied, as are
    // the four that it does not need at the end.
    EXPECT_THAT(words(record, 24, 2), testing::Each(0x20000000u));
    EXPECT_THAT(words(record, 32, 4), ElementsAre(0x61C40000, 2, 3, 1));
    EXPECT_THAT(words(record, 48, 4), testing::Each(0x20000000u));
    EXPECT_THAT(words(stageState, 12, 2), testing::Each(4u << 28));

    command->drawMeshThreadgroups({3, 2, 1}, {4, 1, 1}, {16, 1, 1});
    EXPECT_THAT(words(record, 0, 4), ElementsAre(0x200 | high32(state), low32(state) & ~3u, 0x300 | high32(state + 8),
                                                 low32(state + 8) & ~3u));
    // The points before left type 4 in these words, and the mesh draw resets them.
    EXPECT_THAT(words(stageState, 12, 2), testing::Each(0u));
    // Its one byte of draw state and of draw word are kept; the empty words are laid from the byte after each.
    EXPECT_EQ(record[16], 0x40);
    EXPECT_EQ(record[33], 0x00);
    // The empty word is 0x20000000, stored as the bytes 00 00 00 20. Laid from byte 33, its last
    // byte falls on 36, so an aligned read there gives 0x20.
    EXPECT_EQ(word(record, 36), 0x00000020u);
}

// Whatever a command drew before, a draw leaves its record as its own words and empty words make it: a longer earlier
// draw leaves nothing behind for the hardware to read after the shorter one. Expected records are built here from the
// draw-record layout, with the earlier draw's bytes kept only where no draw writes.
TEST_F(IndirectCommands, EachDrawAfterAnyOtherLeavesOnlyItsOwnWordsInTheRecord) {
    // The sizes give limits that are easy to recognise: 4000 / 4 - 1 = 999 for the indices and
    // 1000 / 4 - 1 = 249 for the factors.
    const auto indices = device().newBufferWithLength(4000, {}), factors = device().newBufferWithLength(1000, {});
    const uint64_t ia = indices->gpuAddress(), fa = factors->gpuAddress();
    enum Kind { Plain, Indexed, Patch, IndexedPatch };
    // Uses different values for almost every argument, so that a word in the wrong place is not
    // mistaken for the right one.
    const auto draw = [&](NVXIndirectRenderCommand& command, int kind) {
        const NVXIndirectRenderCommand::PatchDraw patch{.controlPointsPerPatch = 4,
                                                        .patchStart = 2,
                                                        .patchCount = 9,
                                                        .patchIndexBuffer = indices.get(),
                                                        .patchIndexBufferOffset = 8,
                                                        .controlPointIndexBuffer = indices.get(),
                                                        .controlPointIndexBufferOffset = 12,
                                                        .instanceCount = 3,
                                                        .baseInstance = 5,
                                                        .tessellationFactorBuffer = factors.get(),
                                                        .tessellationFactorBufferInstanceStride = 64,
                                                        .tessellationFactorBufferScale = 2.0f};
        switch (kind) {
            case Plain: return command.drawPrimitives(NVXPrimitiveType::LineStrip, 1, 2, 3, 4);
            case Indexed:
                return command.drawIndexedPrimitives(NVXPrimitiveType::Point, 6, NVXIndexType::UInt32, indices.get(), 0,
                                                     7, 8, 9);
            case Patch: return command.drawPatches(patch);
            default: return command.drawIndexedPatches(patch);
        }
    };
    // Each draw's words at the draw word, and where its draw state and its draw word end (pipeline set per command, and
    // inherited).
    struct Expected {
        std::vector<uint32_t> drawWords;
        // The state sizes are indexed by whether the pipeline is inherited: a plain draw uses 20
        // bytes of state, or 8 with an inherited pipeline. Everything between these ends and the
        // next part of the record must hold empty words.
        uint32_t stateBytes[2], wordBytes;
    };
    const uint32_t indexed = ((0x61E20000u + 0x20000) & 0xFFEEFF00) + 0x100000 + (high32(ia) & 0xFF);
    const uint32_t patched = 0xB2F00C00 | (high32(fa) & 0xFF);
    const Expected expected[] = {{{0x61C40300, 2, 3, 1}, {20, 8}, 16},
                                 {{indexed, low32(ia), 6, 7, 8, 999}, {28, 16}, 24},
                                 {{patched, low32(fa), 9, 3, 2, 5, 16, 249}, {40, 16}, 32},
                                 {{patched, low32(fa), 9, 3, 2, 5, 16, 249}, {40, 16}, 32}};

    for (const bool p : {false, true}) {
        const auto buffer =
            make({.commandTypes = Draw | DrawIndexed | DrawPatches | DrawIndexedPatches, .inheritPipelineState = p}, 3);
        const uint8_t* memory = memoryOf(*buffer);
        const std::vector<HeaderRegion> regions = renderRegions(memory);
        const HeaderRegion& draws = named(regions, "draws");
        const uint32_t drawWord = p ? 32 : 56, lastWord = drawWord + 32;
        ASSERT_EQ(word(memory, 116), drawWord);
        const uint8_t* record = memory + draws.offset + draws.stride;
        const auto command = buffer->indirectRenderCommandAtIndex(1);
        // Goes through all 16 ordered pairs of draws on the same command, so a longer draw is
        // followed by a shorter one in all combinations.
        for (int before = Plain; before <= IndexedPatch; ++before) {
            for (int kind = Plain; kind <= IndexedPatch; ++kind) {
                SCOPED_TRACE(testing::Message() << "P " << p << ", draw " << kind << " after " << before);
                draw(*command, before);
                // Starts from what the earlier draw left, then overwrites what the next draw is
                // expected to write. A word outside both is thus expected to keep its value.
                std::vector<uint32_t> want = words(record, 0, draws.stride / 4);
                const Expected& e = expected[kind];
                for (uint32_t at = 16 + e.stateBytes[p]; at < drawWord; at += 4) want[at / 4] = 0x20000000;
                for (uint32_t at = drawWord + e.wordBytes; at < lastWord; at += 4) want[at / 4] = 0x20000000;
                std::ranges::copy(e.drawWords, want.begin() + drawWord / 4);
                // An indexed draw adds the restart index, here for 32-bit indices, and a patch
                // draw adds its scale, 2.0 or 0x4000 as a half float.
                const uint64_t extra = kind == Indexed ? 0xFFFFFFFF40000001 : 0x40000080 | uint64_t{0x4000} << 32;
                if (kind != Plain) {
                    // Where these two words go: after the first 8 bytes of state if the pipeline
                    // is inherited, otherwise at 20 for an index and 32 for a scale.
                    const uint32_t at = 16 + (p ? 8 : kind == Indexed ? 20 : 32);
                    want[at / 4] = low32(extra);
                    want[at / 4 + 1] = high32(extra);
                }
                draw(*command, kind);
                // The link pair, and the draw-state word of an inherited pipeline, are checked elsewhere; the rest is
                // compared whole.
                EXPECT_THAT(words(record, p ? 24 : 16, draws.stride / 4 - (p ? 6 : 4)),
                            ElementsAreArray(want.begin() + (p ? 6 : 4), want.end()));
            }
        }
    }
}

// A range reset empties the draw records and clears the vertex and fragment tables of its commands only; object and
// mesh tables and attribute strides stay for the command's own reset.
TEST_F(IndirectCommands, ARenderRangeResetClearsTheDrawTablesOfItsCommandsOnly) {
    const auto buffer = make({.commandTypes = Draw | DrawMeshThreadgroups,
                              .supportDynamicAttributeStride = true,
                              .maxVertexBufferBindCount = 2,
                              .maxFragmentBufferBindCount = 1,
                              .maxObjectBufferBindCount = 1,
                              .maxMeshBufferBindCount = 1},
                             3);
    const auto data = device().newBufferWithLength(64, {});
    const uint64_t address = data->gpuAddress();
    std::vector<Ref<NVXIndirectRenderCommand>> commands;
    for (uint32_t i = 0; i < 3; ++i) {
        commands.push_back(buffer->indirectRenderCommandAtIndex(i));
        // Offsets and strides depend on the command, so values that moved from one command to
        // another would be noticed.
        commands[i]->setVertexBuffer(data.get(), 4 * i, 12 + i, 1);
        commands[i]->setFragmentBuffer(data.get(), 8, 0);
        commands[i]->setObjectBuffer(data.get(), 16, 0);
        commands[i]->setMeshBuffer(data.get(), 24, 0);
        commands[i]->drawPrimitives(NVXPrimitiveType::Triangle, 0, 3, 1, 0);
    }
    // Resets the middle command, with a neighbour on both sides that has to keep its contents.
    buffer->resetWithRange({1, 1});

    for (uint32_t i = 0; i < 3; ++i) {
        const bool isReset = i == 1;
        const NVXIndirectRenderCommand& command = *commands[i];
        EXPECT_EQ(command.getCommandType(), isReset ? None : Draw) << i;
        EXPECT_EQ(command.getVertexBufferAtIndex(1), isReset ? 0 : address + 4 * i) << i;
        EXPECT_EQ(command.getFragmentBufferAtIndex(0), isReset ? 0 : address + 8) << i;
        EXPECT_EQ(command.getObjectBufferAddressAtIndex(0), address + 16) << i;
        EXPECT_EQ(command.getMeshBufferAddressAtIndex(0), address + 24) << i;
        // The stride stays even for the reset command, whose buffer address at the same index is
        // gone.
        EXPECT_EQ(command.getVertexAttributeStrideAtIndex(1), 12 + i) << i;
    }
    const uint8_t* memory = memoryOf(*buffer);
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const HeaderRegion& draws = named(regions, "draws");
    EXPECT_THAT(words(memory, draws.offset + draws.stride, draws.stride / 4), testing::Each(0x20000000u));
}

TEST_F(IndirectCommands, MeshDrawsAndRangeResets) {
    const auto buffer = make({.commandTypes = DrawMeshThreadgroups | DrawMeshThreads,
                              .maxFragmentBufferBindCount = 1,
                              .maxObjectBufferBindCount = 1,
                              .maxMeshBufferBindCount = 1},
                             2);
    const uint8_t* memory = memoryOf(*buffer);
    const std::vector<HeaderRegion> regions = renderRegions(memory);
    const HeaderRegion& dispatch = named(regions, "meshdisp");
    const auto command = buffer->indirectRenderCommandAtIndex(0);

    // A thread draw stores an object threadgroup of 1 by 1 by 1 whatever it is given. The last
    // three words count mesh threadgroups, 64 / 32 = 2 across; a mesh threadgroup depth of 0 gives
    // 0 there and is not divided by.
    command->drawMeshThreads({64, 1, 1}, {7, 7, 7}, {32, 1, 0});
    EXPECT_THAT(words(memory, dispatch.offset, 12), ElementsAre(64, 1, 1, 1, 1, 1, 32, 1, 0, 2, 1, 0));
    // Byte 51 tells how the draw was recorded: 1 for threads, 0 for threadgroups.
    EXPECT_EQ(memory[dispatch.offset + 51], 1);
    EXPECT_EQ(command->getCommandType(), None);
    EXPECT_EQ(command->drawMeshThreadsArguments(), (NVXDrawMeshArguments{{0, 0, 0}, {1, 1, 1}, {32, 1, 0}}));
    const uint64_t dispatchAddress = buffer->uniqueIdentifier() + dispatch.offset;
    // The object stage finds the grid and the threadgroup size through two addresses in its
    // arguments, 12 bytes or one size apart.
    EXPECT_EQ(dword(memory, named(regions, "oargs").offset + 72), dispatchAddress);
    EXPECT_EQ(dword(memory, named(regions, "oargs").offset + 80), dispatchAddress + 12);

    command->drawMeshThreadgroups({3, 2, 1}, {4, 1, 1}, {16, 1, 1});
    EXPECT_EQ(command->drawMeshThreadgroupsArguments(), (NVXDrawMeshArguments{{3, 2, 1}, {4, 1, 1}, {16, 1, 1}}));
    EXPECT_EQ(memory[dispatch.offset + 51], 0);
    command->setObjectThreadgroupMemoryLength(16, 0);
    command->setObjectThreadgroupMemoryLength(32, 1);
    // Object threadgroup memory is laid out like the kernel's, by running sums: 0, 16 and 16 + 32
    // = 48.
    EXPECT_THAT(words(memory, named(regions, "tgoffsets").offset, 3), ElementsAre(0, 16, 48));
    EXPECT_EQ(command->getObjectThreadgroupMemoryLengthAtIndex(1), 32u);
    // The buffer was made without vertex bindings, so the getter has no table to read and gives 0.
    EXPECT_EQ(command->getVertexBufferAddressAtIndex(0), 0u);

    // A range reset leaves the object and mesh tables alone.
    const auto data = device().newBufferWithLength(16, {});
    command->setObjectBuffer(data.get(), 0, 0);
    command->setMeshBuffer(data.get(), 4, 0);
    command->setFragmentBuffer(data.get(), 8, 0);
    buffer->resetWithRange({0, 1});
    EXPECT_EQ(command->getObjectBufferAddressAtIndex(0), data->gpuAddress());
    EXPECT_EQ(command->getMeshBufferAddressAtIndex(0), data->gpuAddress() + 4);
    // The fragment table is among those that a range reset clears; the object and mesh entries
    // above go only with the command's own reset.
    EXPECT_EQ(command->getFragmentBufferAddressAtIndex(0), 0u);
    command->reset();
    EXPECT_EQ(command->getObjectBufferAddressAtIndex(0), 0u);
    EXPECT_THAT(words(memory, named(regions, "draws").offset, 5), testing::Each(0x20000000u));
}

TEST_F(IndirectCommands, RenderCommandEncoderHandsOutTheBuffersOwnCommands) {
    auto buffer = make({.commandTypes = Draw, .maxVertexBufferBindCount = 1, .maxFragmentBufferBindCount = 1}, 2);
    const auto encoder = device().newIndirectRenderCommandEncoderWithBuffer(buffer.get());
    ASSERT_TRUE(encoder);
    const auto data = device().newBufferWithLength(64, {});
    (*encoder)[1]->setVertexBuffer(data.get(), 16, 0);
    encoder->objectAtIndexSubscript(0)->setFragmentBuffer(data.get(), 32, 0);
    EXPECT_EQ(buffer->indirectRenderCommandAtIndex(1)->getVertexBufferAddressAtIndex(0), data->gpuAddress() + 16);
    EXPECT_EQ(buffer->indirectRenderCommandAtIndex(0)->getVertexBufferAddressAtIndex(0), 0u);
    EXPECT_EQ(buffer->indirectRenderCommandAtIndex(0)->getFragmentBufferAddressAtIndex(0), data->gpuAddress() + 32);
    // Past the last command the encoder gives null, as the buffer does.
    EXPECT_FALSE(encoder->objectAtIndexedSubscript(2));

    // The encoder keeps the buffer's memory alive.
    buffer = nullptr;
    const auto command = encoder->objectAtIndexedSubscript(1);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->getVertexBufferAddressAtIndex(0), data->gpuAddress() + 16);
    command->reset();
    EXPECT_EQ(command->getVertexBufferAddressAtIndex(0), 0u);
}

TEST_F(IndirectCommands, CommandEncodersOfComputeBuffersAndOfNothing) {
    const auto compute = make({.commandTypes = ConcurrentDispatch}, 2);
    // An encoder for render commands is made even for a compute buffer, but it has no render
    // command to give for any index tried here. Without a buffer there is no encoder.
    const auto encoder = device().newIndirectRenderCommandEncoderWithBuffer(compute.get());
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->objectAtIndexedSubscript(0));
    EXPECT_FALSE(device().newIndirectRenderCommandEncoderWithBuffer(nullptr));
    // No compute encoder is made, even though the buffer is of the matching kind.
    EXPECT_FALSE(device().newIndirectComputeCommandEncoderWithBuffer(compute.get()));
}

using IndirectCommandsDeathTest = IndirectCommands;

TEST_F(IndirectCommandsDeathTest, TheFrameworksInitialiserOverAReadyBufferIsRetired) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    const auto buffer = make({.commandTypes = Draw}, 1);
    auto& backing = implOf(*buffer).backingBuffer();
    // An object that was not set up yet, so that both states are covered: the initialiser must end
    // the process before it uses the buffer, on this object and on one that is in use.
    const auto fresh = makeRef<ZVKW9XFamilyIndirectCommandBuffer>();
    EXPECT_DEATH(fresh->initWithBuffer(backing, 1), "Deprecated method");
    EXPECT_DEATH(implOf(*buffer).initWithBuffer(backing, 1), "Deprecated method");
}

}  // namespace
}  // namespace ZVK
