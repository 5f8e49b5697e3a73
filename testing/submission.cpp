/*
 * Turns the raw bytes of a submission into decoded commands and a list of the problems found on
 * the way. `decodeSubmission` takes the segments in order, `decodeSegment` cuts each into records,
 * and `CommandDecoder` decodes a hardware record from its envelope inwards: resource-group tail,
 * sideband tables, then the body as its row of `kBodyForms` says. Problems travel two ways. A
 * reference to memory out of reach is noted and decoding goes on, while a contradiction in the
 * layout throws `Malformed`. Thrown inside a command, that ends this command alone; thrown between
 * records or segments, it ends the whole submission, and what was decoded until then is kept.
 */
#include "testing/submission.h"

#include <algorithm>
#include <cinttypes>
#include <stdexcept>

#include "base/text.h"
#include "kervo/residency_set.h"
#include "testing/stream_walker.h"

namespace Testing {
namespace {

using Platform::format;

constexpr size_t kHeaderSize = sizeof(HxRecordHeader);

// Offsets in a hardware command.
enum : size_t {
    // These count from the start of the record, header included, so a command that comes without a
    // header needs one put in front before they apply.
    kLabel = 8,
    kFlags = 136,
    kSkip = 140,
    kFenceTableSize = 144,
    kFenceTableOffset = 148,
    kGroupPayloadSize = 152,
    kTimestampTableSize = 156,
    kTimestampTableOffset = 160,
    kBodySize = 164,
    kKind = 168,
    kBody = 200,
};

// The three compute commands of a mesh pass follow the render body, without their headers.
constexpr size_t kEmulationCommands = 2472 + 12;
// 200 bytes of envelope and 624 of compute body, less the 8 bytes in front of the label: 824 - 8 =
// 816. The three commands end at 2484 + 3 * 816 = 4932, inside the 4936 bytes of the body.
constexpr size_t kEmulationCommandSize = 816;
constexpr size_t kComputeEndAddress = 0x60;
// Offsets inside the fragment part are those of a fast render body, which has nothing in front of
// it: the spill descriptor at 520 there is at 688 + 520 = 0x4B8 in a render body, and the
// context-save area at 472 is at 0x488.
constexpr size_t kRenderFragmentPart = 688;

// An address at a fixed place in a body, with the words for a complaint about it. The spill tables
// reuse the type for the offset of a descriptor instead of an address.
struct AddressField {
    size_t offset;
    const char* name;
    // Chooses the check: an array base may lie at the very end of its buffer, where asking for one
    // byte would fail.
    bool isArray = false;  // of entries that the command names by index
};

constexpr AddressField kComputeAddresses[] = {{0x58, "the context-save area"}, {0x70, "a command slot"},
                                              {0x78, "a command slot"},        {0x80, "a command slot"},
                                              {0x88, "a command slot"},        {0x98, "the sampler table"}};
constexpr AddressField kRenderAddresses[] = {
    {0x60, "the vertex context-save area"}, {0x68, "the vertex context-save area"},
    {0x228, "the per-group block"},         {0x390, "the scissor array", true},
    {0x398, "the depth-bias array", true},  {0x488, "the fragment context-save area"},
    {0x698, "the visibility buffer"},       {0x808, "the sampler table"}};
constexpr AddressField kFastRenderAddresses[] = {{472, "the context-save area"}};
// Read only when not 0: the rate map's tables and argument copies are 0 without a rate map, the layer mask outside the
// last command of a layered pass that resolves.
constexpr AddressField kRenderRecordMemory[] = {{0x1F0, "the rate map's horizontal functions"},
                                                {0x1F8, "the rate map's vertical functions"},
                                                {0x200, "the rate map's horizontal tiles"},
                                                {0x208, "the rate map's vertical tiles"},
                                                {0x210, "the rate map's arguments for the tiler"},
                                                {0x3A0, "the layer mask"},
                                                {0x7C0, "the rate map's horizontal functions"},
                                                {0x7C8, "the rate map's vertical functions"},
                                                {0x7D0, "the rate map's arguments for the fragment stage"}};
// Where each spill descriptor lies, and in it the program's address and the sizes that ask for scratch space.
constexpr AddressField kRenderSpillDescriptors[] = {{0x0C8, "the vertex stage's spill program"},
                                                    {0x4B8, "the fragment stage's spill program"}};
constexpr AddressField kFastRenderSpillDescriptors[] = {{520, "the fragment stage's spill program"}};
constexpr AddressField kComputeSpillDescriptors[] = {{0xE0, "the spill program"}};
constexpr size_t kSpillProgram = 8, kSpillSizes = 36, kSpillSizesEnd = 116;

// Where a body names the buffer that the GPU writes its counter samples into: the buffer's resource ID, then the
// start and end sample indices.
constexpr size_t kComputeCounterSamples[] = {0x25C};
// One set of samples for the vertex stage and one for the fragment stage; the second is the fast
// render offset 904 moved by the fragment part's start.
constexpr size_t kRenderCounterSamples[] = {0x24C, kRenderFragmentPart + 904};
constexpr size_t kFastRenderCounterSamples[] = {904};
constexpr uint32_t kNoSample = 0xFFFFFFFF;

// What the decoder needs to know of a command kind. `size` is exact, and `decodeEnvelope` enforces
// it before anything reads the body, so the fixed offsets in the tables stay inside the body.
// `walk` is null for a kind whose body does not begin with the address of a stream to walk.
struct BodyForm {
    CommandKind kind;
    size_t size;
    std::span<const AddressField> addresses;
    Stream (*walk)(const CommandMemory&, uint64_t);
    std::span<const size_t> counterSamples;
};

// A new kind needs a row here, or its commands are rejected as unknown. A render with emulation
// shares the render tables because its body begins with a whole render body of 2472 bytes.
constexpr BodyForm kBodyForms[] = {
    {CommandKind::Render, 2472, kRenderAddresses, walkVertexStream, kRenderCounterSamples},
    {CommandKind::FastRender, 1160, kFastRenderAddresses, nullptr, kFastRenderCounterSamples},
    {CommandKind::Compute, 624, kComputeAddresses, walkComputeStream, kComputeCounterSamples},
    {CommandKind::RenderWithEmulation, 4936, kRenderAddresses, walkVertexStream, kRenderCounterSamples},
    {CommandKind::MachineLearning, 24, {}, nullptr, {}},
};

// A record that contradicts itself. Nothing more of it is decoded.
struct Malformed : std::runtime_error {
    using runtime_error::runtime_error;
};

// For contradictions after which further offsets mean nothing. Where the rest can still be
// decoded, `CommandMemory::complain` is used instead.
void expect(bool holds, const char* problem) {
    if (!holds) throw Malformed(problem);
}

// Copies the bytes out, so the result does not depend on the source. The offset is tested first
// because the subtraction would wrap around otherwise, and the sum of offset and size is avoided
// because it could overflow. With 10 bytes, offset 8 and size 4, the test is 4 <= 2, which fails.
Record slice(const std::vector<uint8_t>& bytes, size_t offset, size_t size, const char* problem) {
    expect(offset <= bytes.size() && size <= bytes.size() - offset, problem);
    return {{bytes.data() + offset, bytes.data() + offset + size}};
}

// Rounds up to a multiple of 8: 22 becomes 24, while 24 and 0 stay as they are.
constexpr size_t padded(size_t size) { return (size + 7) / 8 * 8; }

// A sideband table begins with the lengths of its four lists.
struct SidebandTable {
    Record record;
    std::array<uint32_t, 4> counts;
    // Widening the first count makes the whole sum `size_t`, so four large 32-bit counts do not
    // wrap where that type has 64 bits.
    size_t total() const { return size_t{counts[0]} + counts[1] + counts[2] + counts[3]; }
};

// Decodes one hardware command. It keeps references to the submission, the segment and the problem
// list, so all three must outlive it. The static members look at the command alone; the others
// also need the sideband buffer or the memory that the command may reach.
class CommandDecoder {
public:
    CommandDecoder(const HxSubmission& submission, const HxSegment& segment, std::vector<std::string>& problems)
        : _submission(submission), _segment(segment), _memory(submission, segment, problems) {}

    // The envelope comes first because the later steps read the body, kind and skip flag that it
    // fills in. A `Malformed` stops here and becomes a complaint, so the caller gets the command
    // with whatever was decoded before the contradiction. The body of a skipped command is left
    // undecoded, but its tail, fences and timestamps are still read.
    Command decode(Record record) const {
        Command command{.record = std::move(record), .resources = _segment.resources};
        try {
            const BodyForm& form = decodeEnvelope(command);
            decodeGroupTail(command);
            decodeFences(command);
            decodeTimestamps(command);
            if (!command.isSkipped) decodeBody(command, form);
        } catch (const Malformed& malformed) {
            _memory.complain(malformed.what());
        }
        return command;
    }

private:
    // Returns a row of the static table, so the reference stays valid after the call.
    static const BodyForm& decodeEnvelope(Command& command) {
        const Record& record = command.record;
        expect(record.bytes.size() >= kBody, "the command is shorter than its envelope");
        const auto label = record.at<std::array<char, kFlags - kLabel>>(kLabel);
        command.label.assign(label.begin(), std::ranges::find(label, '\0'));
        // Without a terminator the search runs to the end of the 128-byte field and the label
        // comes out as long as the field, which is how a missing end shows.
        expect(command.label.size() < label.size(), "the label has no end");
        command.isFirst = record.at<uint32_t>(kFlags) & 4;
        command.isSkipped = record.at<uint32_t>(kSkip) != 0;
        command.kind = record.at<CommandKind>(kKind);

        const BodyForm* form = std::ranges::find(kBodyForms, command.kind, &BodyForm::kind);
        expect(form != std::end(kBodyForms), "the command is of no known kind");
        expect(record.at<uint32_t>(kBodySize) == form->size, "the body's size does not fit the command's kind");
        command.body = slice(record.bytes, kBody, form->size, "the command is shorter than its body");
        return *form;
    }

    // What follows the body is a 16-byte head with two counts, then 2 bytes for each group, then
    // 24 for each range, padded to 8 bytes at the end. Three groups and one range make a payload
    // of 2 * 3 + 24 = 30 and a tail of `padded(46)` = 48 bytes.
    static void decodeGroupTail(Command& command) {
        const size_t start = kBody + command.body.bytes.size();
        // The start cannot lie past the end, since the envelope step has already cut the body from
        // this record; hence the empty problem text.
        const Record tail = slice(command.record.bytes, start, command.record.bytes.size() - start, "");
        const uint32_t payloadSize = command.record.at<uint32_t>(kGroupPayloadSize);
        // A command without groups may leave the tail out altogether. If bytes do follow the body,
        // they must form a valid tail, even one whose counts are both 0.
        if (payloadSize == 0 && tail.bytes.empty()) return;

        expect(tail.bytes.size() == padded(16 + payloadSize), "the resource-group tail does not fill the command");
        const size_t groups = tail.at<uint32_t>(0), ranges = tail.at<uint32_t>(4);
        expect(payloadSize == 2 * groups + 24 * ranges, "the resource-group tail's counts do not fit its size");
        for (size_t i = 0; i < groups; ++i) command.resourceGroups.push_back(tail.at<uint16_t>(16 + 2 * i));
        for (size_t i = 0; i < ranges; ++i) {
            // Ranges follow the last group directly, without alignment: after three groups the
            // first one begins at 16 + 6 = 22.
            command.writeRanges.push_back(slice(tail.bytes, 16 + 2 * groups + 24 * i, 24, ""));
        }
    }

    // Finds one of the command's tables in the sideband buffer that the submission's commands
    // share. A size of 0 means that the command has no such table, and its offset is then not
    // read.
    std::optional<SidebandTable> sidebandTable(const Command& command, size_t sizeField, size_t offsetField) const {
        const uint32_t size = command.record.at<uint32_t>(sizeField);
        if (size == 0) return std::nullopt;
        // The four 32-bit counts are read below, so a table must hold at least those 16 bytes.
        expect(size >= 16, "a sideband table is shorter than its counts");
        // The command's offset is relative to its segment's part of the buffer. The sum is made in
        // `size_t`, so it does not wrap at 32 bits.
        const size_t offset = size_t{_segment.sidebandOffset} + command.record.at<uint32_t>(offsetField);
        const Record record = slice(_submission.sideband, offset, size, "a table lies outside the sideband buffer");
        return SidebandTable{record, record.at<std::array<uint32_t, 4>>(0)};
    }

    template <class Entry>
    static std::array<std::vector<Entry>, 4> listsOf(const SidebandTable& table) {
        // The four lists lie end to end and are padded once, behind the last. Counts of 1, 2, 0
        // and 0 with 2-byte entries take 6 bytes, padded to 8, so the table must be 24 bytes long.
        // This check also keeps the reads below inside the table.
        expect(table.record.bytes.size() == 16 + padded(table.total() * sizeof(Entry)),
               "a sideband table's counts do not fit its size");
        std::array<std::vector<Entry>, 4> lists;
        // Runs on across the lists: each begins where the one before it ended.
        size_t offset = 16;
        for (size_t list = 0; list < lists.size(); ++list) {
            for (uint32_t i = 0; i < table.counts[list]; ++i, offset += sizeof(Entry)) {
                lists[list].push_back(table.record.at<Entry>(offset));
            }
        }
        return lists;
    }

    void decodeFences(Command& command) const {
        const auto table = sidebandTable(command, kFenceTableSize, kFenceTableOffset);
        if (!table) return;
        const auto lists = listsOf<uint16_t>(*table);
        // Equal neighbours pass, so a fence listed twice is not a contradiction.
        for (const auto& list : lists) expect(std::ranges::is_sorted(list), "a fence list is out of order");
        command.fences = {lists[0], lists[1], lists[2], lists[3]};
    }

    // The samples are recorded for a skipped command too; it only escapes the check that their
    // buffers are listed, since it writes none.
    void decodeTimestamps(Command& command) const {
        const auto table = sidebandTable(command, kTimestampTableSize, kTimestampTableOffset);
        if (!table) return;
        command.timestamps = listsOf<TimestampSample>(*table);
        // The GPU writes each sample into its buffer when the command runs.
        if (command.isSkipped) return;
        for (const auto& list : command.timestamps) {
            for (const TimestampSample& sample : list) {
                if (!_memory.listsResource(sample.resourceID))
                    _memory.complain(format("a timestamp sample names resource %" PRIu32 ", which is not listed",
                                            sample.resourceID));
            }
        }
    }

    // Works from the addresses at fixed offsets to what they lead to. The stream must be walked
    // before the end-address and the indexed-record checks, which look through its records and
    // draws.
    void decodeBody(Command& command, const BodyForm& form) const {
        for (const AddressField& field : form.addresses) {
            const auto address = command.body.at<uint64_t>(field.offset);
            // A 0 here stands for something that the command does not use, so it is no complaint.
            if (address == 0) continue;
            if (field.isArray) {
                _memory.requireArrayBase(address, field.name);
            } else {
                // One byte is enough to find out whether the address lies in reachable memory; the
                // extent of these areas is not checked here.
                _memory.require(address, 1, field.name);
            }
        }
        for (const size_t offset : form.counterSamples) {
            const auto [resourceID, start, end] = command.body.at<std::array<uint32_t, 3>>(offset);
            // An ID of 0 or of all ones means no buffer. With a buffer, a single valid index is
            // enough, as a command may sample at its start or its end alone.
            const bool samples = resourceID != 0 && resourceID != kNoSample && (start != kNoSample || end != kNoSample);
            if (samples && !_memory.listsResource(resourceID))
                _memory.complain(
                    format("the counter samples name resource %" PRIu32 ", which is not listed", resourceID));
        }
        if (form.walk) command.stream = form.walk(_memory, command.body.at<uint64_t>(0));
        if (command.kind == CommandKind::Compute) checkEndAddress(command);
        if (command.kind == CommandKind::FastRender) command.fastRender = decodeFastRender(_memory, command.body.bytes);
        if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation ||
            command.kind == CommandKind::FastRender) {
            // A fast render body begins like the fragment part, so the same decoders serve both
            // once the span starts at the right place.
            const size_t fragmentPart = command.kind == CommandKind::FastRender ? 0 : kRenderFragmentPart;
            const auto fragment = std::span(command.body.bytes).subspan(fragmentPart);
            command.depthStencil = decodeDepthStencil(_memory, fragment);
            command.tilePrograms = decodeTilePrograms(_memory, fragment);
        }
        if (command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation) {
            decodeRenderRecord(command);
        }
        requireSpillPrograms(command);
        // Decodes the three nested commands through `decode` again, each with its own `Malformed`
        // handling.
        if (command.kind == CommandKind::RenderWithEmulation) decodeEmulation(command);
    }

    // What a render command names outside its streams and tile programs. The kernel may render the command in parts,
    // storing the tile with the split programs and reloading depth and stencil from the partial-reload bases; the
    // tiler and the fragment stage read the rate map's tables and arguments; the last command reads the layers to
    // resolve.
    void decodeRenderRecord(Command& command) const {
        const auto fragment = std::span(command.body.bytes).subspan(kRenderFragmentPart);
        command.splitPrograms = decodeSplitPrograms(_memory, fragment);
        for (const uint64_t base : partialReloadBases(fragment)) {
            _memory.require(base, 1, "the depth or stencil that a partial render reloads");
        }
        for (const AddressField& field : kRenderRecordMemory) {
            // The 0 test is part of the rule for this table: several of these words are 0 in an
            // ordinary render command.
            if (const auto address = command.body.at<uint64_t>(field.offset)) _memory.require(address, 1, field.name);
        }
        requireWholeRateMap(command.body);
        requireIndexedRecords(command);
    }

    // Each draw names its first scissor record and its depth-bias record by their indices in the index block in
    // force: the low and the high half of the block's second word.
    void requireIndexedRecords(const Command& command) const {
        // The header value by which the stream finds the index block in force at a draw.
        constexpr uint32_t kIndexBlockHeader = 0x100;
        constexpr uint64_t kScissorRecordBytes = 16, kDepthBiasRecordBytes = 12;
        const auto scissors = command.body.at<uint64_t>(0x390), depthBiases = command.body.at<uint64_t>(0x398);
        for (const Draw& draw : command.stream.draws) {
            const StreamRecord* const indices = command.stream.stateBlockAt(draw, kIndexBlockHeader);
            // A draw without such a block, or with one too short for the second word, has no
            // indices to follow and is passed over.
            if (!indices || indices->block.size() < 2) continue;
            const uint32_t word = indices->block[1];
            // The array's base was checked without a length, so this is where the records
            // themselves are. A word of 0x00020003 means scissor record 3, at 3 * 16 = 48 bytes,
            // and depth-bias record 2, at 2 * 12 = 24 bytes.
            _memory.require(scissors + kScissorRecordBytes * (word & 0xFFFF), kScissorRecordBytes,
                            "a draw's scissor record");
            _memory.require(depthBiases + kDepthBiasRecordBytes * (word >> 16), kDepthBiasRecordBytes,
                            "a draw's depth-bias record");
        }
    }

    // A rate map is named whole or not at all: both stages read its functions and the copies of its arguments, whatever
    // the tile size (only the tile tables may be 0).
    void requireWholeRateMap(const Record& body) const {
        // The vertex stage's two functions and arguments, then the fragment stage's. The words at
        // 0x200 and 0x208 are the tile tables and stay out of the comparison.
        constexpr size_t kNamed[] = {0x1F0, 0x1F8, 0x210, 0x7C0, 0x7C8, 0x7D0};
        const auto isNamed = [&](size_t offset) { return body.at<uint64_t>(offset) != 0; };
        if (std::ranges::any_of(kNamed, isNamed) && !std::ranges::all_of(kNamed, isNamed)) {
            _memory.complain("a rate map's words without all of its functions and arguments");
        }
    }

    // Each stage that has scratch space starts the utility program of its spill descriptor.
    void requireSpillPrograms(const Command& command) const {
        const std::span<const AddressField> descriptors =
            command.kind == CommandKind::Compute      ? std::span(kComputeSpillDescriptors)
            : command.kind == CommandKind::FastRender ? std::span(kFastRenderSpillDescriptors)
            : command.kind == CommandKind::Render || command.kind == CommandKind::RenderWithEmulation
                ? std::span(kRenderSpillDescriptors)
                : std::span<const AddressField>();
        // A machine-learning command gets an empty span, so nothing is read from its 24-byte body.
        for (const AddressField& descriptor : descriptors) {
            requireSpillProgram(command.body, descriptor.offset, descriptor.name);
        }
    }

    // A descriptor that asks for scratch space names the program that sets it up; one that asks for none is not read.
    void requireSpillProgram(const Record& body, size_t descriptor, const char* what) const {
        const auto sizes = body.at<std::array<uint8_t, kSpillSizesEnd - kSpillSizes>>(descriptor + kSpillSizes);
        // Any byte other than 0 among the 80 from 36 to 115 asks for scratch space. The bytes are
        // tested without being told apart into fields, as it only matters whether all are 0.
        if (std::ranges::all_of(sizes, [](uint8_t byte) { return byte == 0; })) return;
        _memory.require(body.at<uint64_t>(descriptor + kSpillProgram), 4, what);
    }

    // A stream in which no end record was found passes. A mismatch throws, which also skips the
    // spill check that follows for a compute command.
    static void checkEndAddress(const Command& command) {
        for (const StreamRecord& end : command.stream.recordsOf(RecordKind::End)) {
            expect(end.address == command.body.at<uint64_t>(kComputeEndAddress),
                   "the stream does not end where its command says");
        }
    }

    void decodeEmulation(Command& command) const {
        for (size_t i = 0; i < 3; ++i) {
            Record record =
                slice(command.body.bytes, kEmulationCommands + i * kEmulationCommandSize, kEmulationCommandSize, "");
            // The nested commands lack a header, but the envelope's offsets count from one. Zeros
            // stand in for it: `decode` reads neither the kind nor the size in a header, as
            // `decodeSegment` handles those for ordinary records.
            record.bytes.insert(record.bytes.begin(), kHeaderSize, 0);
            expect(record.at<CommandKind>(kKind) == CommandKind::Compute, "an emulation command is no compute command");
            // The result hangs on the outer command and is not among the submission's commands, so
            // `launches` and `draws` leave it out. It shares the outer command's memory and
            // problem list, and its complaints carry the outer command's number.
            command.emulation.push_back(decode(std::move(record)));
        }
    }

    const HxSubmission& _submission;
    const HxSegment& _segment;
    // Built once for the command and used by all checks. Being const does not stop it from
    // complaining, since it holds the problem list by reference.
    const CommandMemory _memory;
};

// Appends the segment's records to the submission. A record that does not fit throws out of here,
// because its size is what leads to the next one.
void decodeSegment(Submission& decoded, const HxSegment& segment) {
    const Record all = slice(decoded.raw.commands, segment.offset, segment.size, "a segment lies outside the commands");
    for (size_t offset = 0; offset < all.bytes.size();) {
        const Record header = slice(all.bytes, offset, kHeaderSize, "a record's header is cut");
        const uint32_t kind = header.at<uint32_t>(0), size = header.at<uint32_t>(4);
        // Besides rejecting a cut header, this makes each round advance; a size of 0 would
        // otherwise repeat the same record forever.
        expect(size >= kHeaderSize, "a record is shorter than its header");
        Record record = slice(all.bytes, offset, size, "a record runs past its segment");
        offset += size;

        expect((kind != kHxHardwareCommandKind) == segment.isKernelCommands,
               "a record lies in the wrong kind of segment");
        if (segment.isKernelCommands) {
            // The number of commands so far places the kernel record among them: it comes before
            // the hardware command that will get that index.
            decoded.kernelRecords.push_back({kind, decoded.commands.size(), std::move(record)});
            continue;
        }
        // A list of its own for each command, so that its problems can be given the command's
        // number.
        std::vector<std::string> problems;
        Command command = CommandDecoder(decoded.raw, segment, problems).decode(std::move(record));
        for (const std::string& problem : problems) {
            // Must run before the command is appended, while the count is still this command's own
            // index.
            decoded.problems.push_back(format("command %zu: %s", decoded.commands.size(), problem.c_str()));
        }
        decoded.commands.push_back(std::move(command));
    }
}

// Joins one list of all the commands' streams, chosen by a member pointer, in the order of the
// commands.
template <class Item>
std::vector<Item> gather(const std::vector<Command>& commands, std::vector<Item> Stream::*items) {
    std::vector<Item> all;
    for (const Command& command : commands) {
        all.insert(all.end(), (command.stream.*items).begin(), (command.stream.*items).end());
    }
    return all;
}

}  // namespace

// The first listed allocation that holds the address decides. A listing may have no allocation,
// hence the null test; without a match the result is empty, which differs from a usage of 0.
std::optional<uint32_t> Command::usageOf(uint64_t gpuAddress) const {
    for (const HxListedResource& listed : resources) {
        if (listed.allocation && listed.allocation->contains(gpuAddress)) return listed.usage;
    }
    return std::nullopt;
}

// Compares the identity of the set's group record, not its contents. The result has one usage for
// each listing that came from the set and is empty when the command does not list it.
std::vector<uint32_t> Command::usagesOf(NVXResidencySet& set) const {
    const HxResourceGroup* const record = static_cast<KervoNuvraResidencySet&>(set).resourceGroup().record();
    std::vector<uint32_t> usages;
    for (const HxListedResource& listed : resources) {
        if (listed.residencySet == record) usages.push_back(listed.usage);
    }
    return usages;
}

std::vector<Launch> Submission::launches() const { return gather(commands, &Stream::launches); }

std::vector<Draw> Submission::draws() const { return gather(commands, &Stream::draws); }

// Asks the same check as decoding does, with a temporary segment that carries just this command's
// resources. The complaint goes to a list that is thrown away.
bool Submission::reaches(const Command& command, uint64_t gpuAddress) const {
    const HxSegment segment{.resources = command.resources};
    std::vector<std::string> ignored;
    return CommandMemory(raw, segment, ignored).require(gpuAddress, 1, "");
}

// Reads from the address space directly, whether or not a command lists the memory, and copies the
// bytes. An address range without bytes behind it throws instead of giving an empty record.
Record Submission::read(uint64_t gpuAddress, size_t length) const {
    const uint8_t* bytes = raw.addressSpace->bytesAt(gpuAddress, length);
    if (!bytes) throw std::out_of_range(format("no %zu bytes at GPU address 0x%" PRIx64, length, gpuAddress));
    return {{bytes, bytes + length}};
}

// Checks that the segments cover the commands without a gap and decodes them in order. Problems
// end up in the result instead of leaving as `Malformed`.
Submission decodeSubmission(const HxSubmission& raw) {
    Submission decoded{raw};
    try {
        size_t covered = 0;
        for (const HxSegment& segment : decoded.raw.segments) {
            // A hardware command starts on an 8-byte boundary; the bytes before it, behind a kernel-only record of
            // another length, lie in no segment.
            const size_t start = segment.isKernelCommands ? covered : (covered + 7) & ~size_t{7};
            expect(segment.offset == start, "the segments leave a gap or overlap");
            covered = start + segment.size;
            decodeSegment(decoded, segment);
        }
        // Catches bytes left over behind the last segment, which the comparison of starts cannot
        // see.
        expect(covered == raw.commands.size(), "some command bytes lie in no segment");
    } catch (const Malformed& malformed) {
        decoded.problems.emplace_back(malformed.what());
    }
    return decoded;
}

// Decodes the submission again as if the allocation at that address had not been listed, so that
// each checked use of it can show up as a problem. Listings without an allocation of their own,
// such as ones that only name a residency set, stay. The submission passed in is left unchanged.
Submission decodeWithout(const Submission& submission, uint64_t gpuAddress) {
    HxSubmission raw = submission.raw;
    for (HxSegment& segment : raw.segments) {
        std::erase_if(segment.resources, [gpuAddress](const HxListedResource& listed) {
            return listed.allocation && listed.allocation->contains(gpuAddress);
        });
    }
    return decodeSubmission(raw);
}

}  // namespace Testing
