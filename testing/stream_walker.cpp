#include "testing/stream_walker.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unordered_set>

#include "base/text.h"
#include "kernel/submission.h"

namespace Testing {

using Platform::format;

CommandMemory::CommandMemory(const HxSubmission& submission, const HxSegment& segment,
                             std::vector<std::string>& problems)
    : _submission(submission), _problems(problems) {
    const auto keep = [&](const Ref<HxAllocation>& allocation) { _resident[allocation->gpuAddress()] = allocation; };
    for (const HxListedResource& listed : segment.resources) {
        if (listed.allocation) {
            keep(listed.allocation);
        } else {
            for (const Ref<HxAllocation>& member : listed.residencySet->members()) keep(member);
        }
    }
    for (const auto& set : submission.residencySets) {
        for (const Ref<HxAllocation>& member : set) keep(member);
    }
}

void CommandMemory::complain(const std::string& problem) const { _problems.push_back(problem); }

bool CommandMemory::isResident(uint64_t address, uint64_t length) const {
    for (const uint64_t base : {address, address - kHxApertureWindow}) {
        const auto above = _resident.upper_bound(base);
        if (above != _resident.begin() && std::prev(above)->second->contains(address, length)) return true;
    }
    return false;
}

bool CommandMemory::require(uint64_t address, uint64_t length, const char* what) const {
    if (isResident(address, length)) return true;
    const Ref<HxAllocation> allocation = _submission.addressSpace->allocationAt(address);
    const char* fault = !allocation                             ? "lies in no allocation"
                        : allocation->contains(address, length) ? "lies in an allocation that is not listed"
                                                                : "runs past its allocation";
    complain(format("%s at 0x%" PRIx64 " %s", what, address, fault));
    return false;
}

void CommandMemory::requireArrayBase(uint64_t address, const char* what) const {
    const HxAddressSpace& space = *_submission.addressSpace;
    const bool endsABuffer = !space.allocationAt(address) && space.allocationAt(address - 1);
    if (!endsABuffer) {
        require(address, 1, what);
    } else if (!isResident(address - 1, 1)) {
        complain(format("%s at 0x%" PRIx64 " ends an allocation that is not listed", what, address));
    }
}

void CommandMemory::requireUserMemory(uint64_t address, uint64_t length, const char* what) const {
    if (address != 0) require(address, length, what);
}

std::vector<uint32_t> CommandMemory::peek(uint64_t address, size_t wordCount) const {
    std::vector<uint32_t> words(wordCount);
    if (!peek(address, words)) return {};
    return words;
}

bool CommandMemory::peek(uint64_t address, std::span<uint32_t> words) const {
    const uint8_t* bytes = _submission.addressSpace->bytesAt(address, words.size_bytes());
    if (!bytes) return false;
    std::memcpy(words.data(), bytes, words.size_bytes());
    return true;
}

bool CommandMemory::namesMemory(uint64_t value) const {
    return value != 0 && _submission.addressSpace->allocationAt(value);
}

std::optional<uint64_t> CommandMemory::offsetInAllocation(uint64_t address) const {
    const Ref<HxAllocation> allocation = _submission.addressSpace->allocationAt(address);
    if (!allocation) return std::nullopt;
    const uint64_t start = allocation->gpuAddress();
    return address >= start && address - start < allocation->size() ? address - start
                                                                    : address - kHxApertureWindow - start;
}

bool CommandMemory::listsResource(uint32_t resourceID) const {
    return std::ranges::any_of(_resident,
                               [resourceID](const auto& entry) { return entry.second->resourceID() == resourceID; });
}

std::vector<uint32_t> CommandMemory::read(uint64_t address, size_t wordCount, const char* what) const {
    if (!require(address, 4 * wordCount, what)) return {};
    std::vector<uint32_t> words = peek(address, wordCount);
    if (words.empty()) complain(format("%s at 0x%" PRIx64 " has no memory behind it", what, address));
    return words;
}

namespace {

constexpr uint32_t kProgramAddressMask = ~0x3Fu;

uint64_t splitAddress(uint32_t high, uint32_t low) { return uint64_t{high & 0xFF} << 32 | low; }

// A record whose first word, under `mask`, is `value`.
struct RecordForm {
    uint32_t mask, value;
    RecordKind kind;
    size_t wordCount;
};

constexpr RecordForm kComputeForms[] = {
    {0xFFFFFFFF, 0x00010000, RecordKind::ExecutionState, 12},
    {0xF8080000, 0x00080000, RecordKind::Launch, 10},
    {0xF8080000, 0x08080000, RecordKind::Launch, 9},
    {0xF8080000, 0x10080000, RecordKind::Launch, 6},
    {0xFFFFFF00, 0x20000000, RecordKind::Jump, 2},
    {0xFFFFFF00, 0x30000000, RecordKind::Call, 2},
    {0xFFFFFFFF, 0x40000000, RecordKind::End, 1},
    {0xFFFFFFFF, 0x60000000, RecordKind::Placeholder, 1},
    {0xE0000000, 0x60000000, RecordKind::Barrier, 1},
    {0xFFFFFFFF, 0x80000000, RecordKind::Return, 1},
    {0xFFFFFFF8, 0xA0000000, RecordKind::Substream, 1},
};

constexpr RecordForm kVertexForms[] = {
    {0xFF000000, 0x00000000, RecordKind::StateBlock, 2},    {0xFFFFFFFF, 0x28000000, RecordKind::Return, 1},
    {0xF0000000, 0x20000000, RecordKind::Barrier, 1},       {0xFFFFFFFF, 0x4000002E, RecordKind::VertexProgram, 6},
    {0xFFFFFFFF, 0x4000000E, RecordKind::VertexProgram, 5}, {0xFFFFFFFF, 0x40000090, RecordKind::VertexState, 3},
    {0xFFFFFFFF, 0x40000001, RecordKind::VertexState, 2},   {0xFFFFFFFF, 0x40000020, RecordKind::VertexState, 2},
    {0xFFFFFFFF, 0x40000040, RecordKind::VertexState, 2},   {0xFFFFFFFF, 0x40000080, RecordKind::VertexState, 2},
    {0xFFFF0000, 0x61C40000, RecordKind::Draw, 4},          {0xFFF00000, 0x61F00000, RecordKind::Draw, 6},
    {0xFFFF0000, 0x64040000, RecordKind::Draw, 3},          {0xFFF00000, 0x64300000, RecordKind::Draw, 5},
    {0xFFFF0000, 0xB2F00000, RecordKind::Draw, 8},          {0xFFFF0000, 0xB4300000, RecordKind::Draw, 6},
    {0xFFFFFF00, 0x80000000, RecordKind::Jump, 2},          {0xFFFFFF00, 0x90000000, RecordKind::Call, 2},
    {0xFFFFFFFF, 0xC0000000, RecordKind::End, 1},
};

// Follows one stream through its jumps and calls, and decodes what it meets.
class Walker {
public:
    Walker(const CommandMemory& memory, std::span<const RecordForm> forms) : _memory(memory), _forms(forms) {}

    Stream walk(uint64_t start) {
        _paths = {start};
        bool ended = false;
        while (!_paths.empty()) {
            const uint64_t path = _paths.back();
            _paths.pop_back();
            const PathEnd end = follow(path);
            if (end == PathEnd::Broken) return std::move(_stream);
            ended |= end == PathEnd::Ended;
        }
        if (!ended) _memory.complain(format("the stream from 0x%" PRIx64 " loops and never ends", start));
        return std::move(_stream);
    }

private:
    enum class PathEnd { Ended, Rejoined, Broken };

    // What a predicate's link slot holds until the GPU overwrites it.
    static constexpr uint64_t kUndecidedTarget = 0xDE'ADE17D00;
    static constexpr uint32_t kRestartIndexWord = 0x40000001;
    static constexpr uint32_t kInheritedProgramWord = 0x40000040;

    const RecordForm* formOf(uint32_t word) const {
        for (const RecordForm& form : _forms) {
            if ((word & form.mask) == form.value) return &form;
        }
        return nullptr;
    }

    std::optional<StreamRecord> readRecord(uint64_t address) const {
        const std::vector<uint32_t> first = _memory.read(address, 1, "stream word");
        if (first.empty()) return std::nullopt;
        const RecordForm* form = formOf(first[0]);
        if (!form) {
            _memory.complain(format("stream word 0x%08x at 0x%" PRIx64 " begins no record", first[0], address));
            return std::nullopt;
        }
        StreamRecord record{form->kind, address, _memory.read(address, form->wordCount, "stream record")};
        if (record.words.empty()) return std::nullopt;
        if (form->kind == RecordKind::Jump || form->kind == RecordKind::Call) {
            record.target = splitAddress(record.words[0], record.words[1]);
        }
        return record;
    }

    PathEnd follow(uint64_t address) {
        while (_visited.insert(address).second) {
            std::optional<StreamRecord> record = readRecord(address);
            if (!record) return PathEnd::Broken;
            address += 4 * record->words.size();

            if (record->kind == RecordKind::Jump) {
                address = jump(std::move(*record), address);
            } else if (record->kind == RecordKind::Call) {
                call(std::move(*record));
            } else if (!decode(*record)) {
                return PathEnd::Broken;
            } else if (const RecordKind kind = _stream.records.emplace_back(std::move(*record)).kind;
                       kind == RecordKind::End || kind == RecordKind::Return) {
                return PathEnd::Ended;
            }
        }
        return PathEnd::Rejoined;
    }

    // Gives where the walk goes on.
    uint64_t jump(StreamRecord record, uint64_t next) {
        const std::vector<uint32_t> slot = _memory.peek(record.target, 2);
        if (slot.empty() || slot[0] >> 8 != 0x200000 || splitAddress(slot[0], slot[1]) != kUndecidedTarget) {
            return _stream.records.emplace_back(std::move(record)).target;
        }
        _memory.require(record.target, 8, "a predicate's link slot");
        record.kind = RecordKind::Branch;
        record.target = falseTargetBeside(next);
        if (record.target) _paths.push_back(record.target);
        _stream.records.push_back(std::move(record));
        return next;
    }

    // A predicate's two target slots lie shortly before the return word that it has just called.
    uint64_t falseTargetBeside(uint64_t trueTarget) const {
        const auto slotAt = [&](uint64_t address) {
            const std::vector<uint32_t> words = _memory.peek(address, 2);
            return words.empty() ? 0 : uint64_t{words[1]} << 32 | words[0];
        };
        const uint64_t last = _stream.records.empty() ? 0 : _stream.records.back().address & ~uint64_t{7};
        for (uint64_t distance = 8; distance <= 1024; distance += 8) {
            const uint64_t slot = last - distance;
            if (slotAt(slot) != trueTarget) continue;
            return slotAt(slot - 8) == trueTarget || distance == 8 ? trueTarget : slotAt(slot + 8);
        }
        return 0;  // the slots are in an earlier buffer
    }

    // The driver's own callees hold a return, with at most an unpatched call before it.
    void call(StreamRecord record) {
        const uint64_t target = record.target;
        _memory.require(target, 4, "a call's target");
        const std::vector<uint32_t> first = _memory.peek(target, 1);
        const RecordForm* form = first.empty() ? nullptr : formOf(first[0]);
        const bool inIndirectBuffer = target >> 32 == kHxApertureWindow >> 32;
        if (inIndirectBuffer || !form || (form->kind != RecordKind::Return && form->kind != RecordKind::Call)) {
            record.kind = RecordKind::IndirectCall;
            if (_forms.data() == std::data(kComputeForms)) {
                walkIndirectCommands(target);
            } else if (inIndirectBuffer) {
                walkIndirectDraws(target);
            }
            return _stream.records.push_back(std::move(record));
        }

        _stream.records.push_back(std::move(record));
        std::optional<StreamRecord> callee = readRecord(target);
        if (callee && callee->kind == RecordKind::Call) {
            _stream.records.push_back(*callee);
            callee = readRecord(target + 8);
        }
        if (!callee) return;
        if (callee->kind != RecordKind::Return)
            _memory.complain(format("the call to 0x%" PRIx64 " never returns", target));
        _stream.records.push_back(std::move(*callee));
    }

    // False when the walk cannot go on.
    bool decode(StreamRecord& record) {
        const std::vector<uint32_t>& words = record.words;
        switch (record.kind) {
            case RecordKind::Return:
                if (_isCallee) return true;
                _memory.complain(format("the return at 0x%" PRIx64 " follows no call", record.address));
                return false;
            case RecordKind::StateBlock:
                if (!decodeStateBlock(record)) return false;
                if (isFragmentStateBlock(record)) decodeProgram(record.block[2] & kProgramAddressMask);
                return true;
            case RecordKind::Launch: decodeLaunch(record); break;
            case RecordKind::Draw: decodeDraw(words); break;
            case RecordKind::ExecutionState: noteProgram(record, words[10]); break;
            case RecordKind::VertexProgram: noteProgram(record, words[2]); break;
            case RecordKind::VertexState:
                if (words[0] == kRestartIndexWord) _restartIndex = words[1];
                if (words[0] == kInheritedProgramWord) noteProgram(record, words[1]);
                break;
            default: break;
        }
        return true;
    }

    void noteProgram(StreamRecord& record, uint32_t word) {
        record.target = word & kProgramAddressMask;
        decodeProgram(record.target);
    }

    void decodeProgram(uint64_t address) {
        if (!_stream.programs.contains(address)) {
            _stream.programs.emplace(address, decodeStateLoadProgram(_memory, address));
        }
    }

    bool decodeStateBlock(StreamRecord& record) const {
        const size_t wordCount = record.words[0] >> 8;
        if (wordCount == 0) {
            _memory.complain(format("the stream stops without an end at 0x%" PRIx64, record.address));
            return false;
        }
        record.target = splitAddress(record.words[0], record.words[1]);
        record.block = _memory.read(record.target, wordCount, "a state block");
        return true;
    }

    // The compute commands of an indirect command buffer lie one after another, each a barrier, a launch and a barrier,
    // and the last is followed by a return. The CPU writes all of them; the GPU only rewrites the slices of the range
    // that it runs, so what the launches name is checked here, but a range is not known to end before the return.
    void walkIndirectCommands(uint64_t start) {
        static constexpr size_t kCommandWords = 12, kMostCommands = size_t{1} << 20;
        static constexpr uint32_t kReturnWord = 0x80000000;
        // The return after the last command is read before the count is checked: a buffer may hold the most.
        for (size_t walked = 0;; ++walked) {
            const uint64_t address = start + walked * 4 * kCommandWords;
            const std::vector<uint32_t> first = _memory.read(address, 1, "an indirect command");
            if (first.empty() || first[0] == kReturnWord) return;
            if (walked == kMostCommands) break;
            const std::vector<uint32_t> words = _memory.read(address, kCommandWords, "an indirect command");
            if (words.empty()) return;
            const auto isA = [&](uint32_t word, RecordKind kind) { return formOf(word) && formOf(word)->kind == kind; };
            // 0x60000000, a barrier that waits for nothing, has the form of a placeholder.
            const auto isBarrier = [&](uint32_t word) {
                return isA(word, RecordKind::Barrier) || isA(word, RecordKind::Placeholder);
            };
            if (!isBarrier(words[0]) || !isA(words[1], RecordKind::Launch) || !isBarrier(words[kCommandWords - 1])) {
                _memory.complain(
                    format("the indirect command at 0x%" PRIx64 " is not a barrier, a launch and a barrier", address));
                return;
            }
            // The launch has the form of a direct one: its program, then the grid in threads and the threadgroup.
            StreamRecord launch{RecordKind::Launch, address + 4, {words.begin() + 1, words.end() - 1}};
            _stream.indirectLaunches.push_back(launchOf(launch, 0));
            followLoadRecords(_stream.programs.at(launch.target), kComputeRecordRegions);
        }
        _memory.complain(format("the indirect commands from 0x%" PRIx64 " never return", start));
    }

    // The render commands of an indirect command buffer are a vertex stream of their own: each command links to its
    // stage state, sets its draw state and draws, with barrier words in what it leaves unused, and a return follows
    // the last command. As with compute, the GPU rewrites only the commands of the range that it runs, so everything
    // up to the return is checked.
    void walkIndirectDraws(uint64_t start) {
        Walker commands(_memory, _forms);
        commands._isCallee = true;
        Stream walked = commands.walk(start);
        for (const auto& [address, program] : walked.programs) followLoadRecords(program, kRenderRecordRegions);
        for (Draw& draw : walked.draws) {
            draw.record = 0;
            _stream.indirectDraws.push_back(draw);
        }
        _stream.programs.merge(walked.programs);
    }

    // An indirect command's program moves the addresses of the command's records into pairs of temporaries: its
    // buffer table, its driver argument record, its pipeline record and its attribute strides. (Object programs, which
    // load threadgroup offsets too, belong to mesh draws, which no indirect command buffer runs here.) Each record lies
    // in a region of the indirect command buffer, whose header gives a pair of 32-bit offset and stride for each
    // region, after the count of commands at byte 4; the stride is the record's length.
    enum class RecordContents {
        BufferTable,      // a 64-bit address for each buffer index, 0 where none is bound
        DriverArguments,  // addresses among other words: those above 4 GiB that name memory are checked
        PipelineRecord,   // the pipeline's global offset table and constructors, and a configuration table
        PlainWords,       // strides, which reach no memory
    };
    // Bytes of a record that hold plain 32-bit values, which are never read as addresses.
    struct ByteRange {
        size_t first, end;
        bool holds(size_t byte) const { return byte >= first && byte < end; }
    };
    struct LoadedRecord {
        uint32_t temporary;
        RecordContents contents;
        const char* name;
        std::span<const size_t> regions;  // where their pairs lie in the header
        ByteRange values;                 // none when left out
    };
    // A compute command's driver argument record holds its stage-in region, origin then size, at bytes 48 to 71: values
    // that the application chooses, two of which side by side may happen to name memory.
    static constexpr ByteRange kComputeStageInRegion{48, 72};
    static constexpr size_t kComputeBufferTables[] = {32}, kComputeDriverArguments[] = {40},
                            kComputePipelineRecords[] = {48}, kComputeStrideTables[] = {96};
    static constexpr size_t kRenderBufferTables[] = {148, 164, 180, 196};     // fragment, vertex, object, mesh
    static constexpr size_t kRenderDriverArguments[] = {204, 212, 220, 228};  // vertex, object, mesh, fragment
    static constexpr size_t kRenderPipelineRecords[] = {236, 244, 252, 260};
    static constexpr size_t kRenderStrideTables[] = {324};
    static constexpr LoadedRecord kComputeRecordRegions[] = {
        {6, RecordContents::BufferTable, "a buffer table", kComputeBufferTables},
        {2, RecordContents::DriverArguments, "a driver argument record", kComputeDriverArguments,
         kComputeStageInRegion},
        {8, RecordContents::PipelineRecord, "a pipeline record", kComputePipelineRecords},
        {14, RecordContents::PlainWords, "an attribute stride table", kComputeStrideTables},
    };
    static constexpr LoadedRecord kRenderRecordRegions[] = {
        {6, RecordContents::BufferTable, "a buffer table", kRenderBufferTables},
        {2, RecordContents::DriverArguments, "a driver argument record", kRenderDriverArguments},
        {8, RecordContents::PipelineRecord, "a pipeline record", kRenderPipelineRecords},
        {14, RecordContents::PlainWords, "an attribute stride table", kRenderStrideTables},
    };
    static constexpr size_t kPipelineRecordAddresses = 3;

    void followLoadRecords(const StateLoadProgram& program, std::span<const LoadedRecord> records) const {
        for (const LoadedRecord& loaded : records) {
            const auto found = program.loadRecords.find(loaded.temporary);
            if (found != program.loadRecords.end() && found->second != 0) followRecord(found->second, loaded);
        }
    }

    // The record's length, from the region of the indirect command buffer that holds it: nothing when the address lies
    // in none of them, and 0 for a region of no length (a stage that binds no buffers).
    std::optional<uint32_t> recordLength(uint64_t address, std::span<const size_t> regions) const {
        const std::optional<uint64_t> offset = _memory.offsetInAllocation(address);
        if (!offset) return std::nullopt;
        const uint64_t header = address - *offset;
        const std::vector<uint32_t> count = _memory.peek(header + 4, 1);
        if (count.empty()) return std::nullopt;
        for (const size_t pair : regions) {
            const std::vector<uint32_t> region = _memory.peek(header + pair, 2);
            if (region.empty() || *offset < region[0]) continue;
            if (region[1] == 0) {
                if (*offset == region[0]) return 0;
                continue;
            }
            const uint64_t into = *offset - region[0];
            if (into % region[1] == 0 && into / region[1] < count[0]) return region[1];
        }
        return std::nullopt;
    }

    void followRecord(uint64_t address, const LoadedRecord& loaded) const {
        if (!_memory.offsetInAllocation(address)) return;  // the load record itself is reported
        const std::optional<uint32_t> length = recordLength(address, loaded.regions);
        if (!length) {
            _memory.complain(format("%s at 0x%" PRIx64 " lies in no region of its buffer", loaded.name, address));
            return;
        }
        if (*length == 0) return;
        const std::vector<uint32_t> words = _memory.read(address, *length / 4, loaded.name);
        const auto valueAt = [&](size_t i) { return uint64_t{words[i + 1]} << 32 | words[i]; };
        switch (loaded.contents) {
            case RecordContents::BufferTable:
                for (size_t i = 0; i + 1 < words.size(); i += 2) {
                    _memory.requireUserMemory(valueAt(i), 1, "a buffer that an indirect command binds");
                }
                break;
            case RecordContents::DriverArguments:
                for (size_t i = 0; i + 1 < words.size(); i += 2) {
                    const uint64_t value = valueAt(i);
                    if (loaded.values.holds(4 * i) || value >> 32 == 0 || !_memory.namesMemory(value)) continue;
                    _memory.require(value, 1, [&] {
                        return format("byte %zu of the driver argument record at 0x%" PRIx64 ", an address,", 4 * i,
                                      address);
                    });
                }
                break;
            case RecordContents::PipelineRecord:
                for (size_t i = 0; i < 2 * kPipelineRecordAddresses && i + 1 < words.size(); i += 2) {
                    _memory.requireUserMemory(valueAt(i), 1, "what the pipeline of an indirect command loads");
                }
                break;
            case RecordContents::PlainWords: break;
        }
    }

    void decodeLaunch(StreamRecord& record) { _stream.launches.push_back(launchOf(record, _stream.records.size())); }

    Launch launchOf(StreamRecord& record, size_t place) {
        const std::vector<uint32_t>& words = record.words;
        noteProgram(record, words[1]);
        Launch launch{.record = place, .stateLoadProgram = record.target};
        if (words.size() == 10) {
            launch.grid = {words[4], words[5], words[6]};
            launch.threadgroup = {words[7], words[8], words[9]};
        } else {
            launch.indirectAddress = splitAddress(words[4], words[5]);
            // Without a threadgroup in the record the GPU reads it from memory, after the grid.
            const bool holdsThreadgroup = words.size() == 9;
            if (holdsThreadgroup) launch.threadgroup = {words[6], words[7], words[8]};
            _memory.requireUserMemory(launch.indirectAddress, holdsThreadgroup ? 12 : 24, "a launch's arguments");
        }
        return launch;
    }

    void decodeDraw(const std::vector<uint32_t>& words) {
        Draw draw{.record = _stream.records.size(), .primitiveCode = words[0] >> 8 & 0xF};
        const bool isIndirect = words[0] >> 26 & 1;
        if (words[0] >> 28 == 0xB) {
            draw.kind = DrawKind::Patches;
            draw.indexLimit = words.back();
        } else if (words[0] >> 20 & 1) {
            draw.kind = DrawKind::Indexed;
            draw.indexBytes = 1u << (words[0] >> 17 & 3);
            draw.indexLimit = words.back();
            if (words[0] >> 16 & 1) draw.restartIndex = _restartIndex;
        }

        const uint32_t* arguments = &words[1];
        if (draw.kind != DrawKind::Vertices) {
            draw.bufferAddress = splitAddress(words[0], *arguments++);
            requireDrawBuffer(draw, words);
        }
        if (isIndirect) {
            draw.indirectAddress = splitAddress(arguments[0], arguments[1]);
            _memory.requireUserMemory(draw.indirectAddress, draw.kind == DrawKind::Indexed ? 20 : 16,
                                      "a draw's arguments");
        } else {
            draw.count = arguments[0];
            draw.instanceCount = arguments[1];
            draw.start = arguments[2];
        }
        _stream.draws.push_back(draw);
    }

    // The record's last word names the last 4-byte word of its index or factor buffer that the GPU may read, counted
    // from the word that holds the address: at least one byte of that word lies in the buffer. A visibility clear
    // bounds its reads by its chunk, not by the list it points at, and reads just its entries.
    void requireDrawBuffer(const Draw& draw, const std::vector<uint32_t>& words) const {
        constexpr uint32_t kVisibilityClearControl = 0x61F30300;
        if ((words[0] & 0xFFFFFF00) == kVisibilityClearControl) {
            _memory.requireUserMemory(draw.bufferAddress, uint64_t{words[2]} * draw.indexBytes,
                                      "a visibility clear's entries");
            return;
        }
        const uint64_t wordStart = draw.bufferAddress & ~uint64_t{3};
        _memory.requireUserMemory(wordStart, uint64_t{words.back()} * 4 + 1, "a draw's index or factor buffer");
    }

    const CommandMemory& _memory;
    const std::span<const RecordForm> _forms;
    Stream _stream;
    std::vector<uint64_t> _paths;
    std::unordered_set<uint64_t> _visited;
    uint32_t _restartIndex = 0xFFFFFFFF;
    bool _isCallee = false;  // a return ends the walk
};

}  // namespace

Stream walkComputeStream(const CommandMemory& memory, uint64_t start) {
    return Walker(memory, kComputeForms).walk(start);
}

Stream walkVertexStream(const CommandMemory& memory, uint64_t start) {
    return Walker(memory, kVertexForms).walk(start);
}

}  // namespace Testing
