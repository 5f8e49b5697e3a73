/*
 * Turns a decoded submission into indented text for people to read. `listing` walks the commands
 * in order, puts the kernel records between them and ends with the problems, while a `Lister`
 * gathers the lines and gives them up through `take`. The `describe` overloads supply the
 * fragments; those for fences and depth-stencil planes start each item with a comma, so that they
 * can be appended to a line and vanish when there is nothing to tell.
 */
#include <algorithm>
#include <cinttypes>

#include "base/text.h"
#include "testing/submission.h"

namespace Testing {
namespace {

using Platform::format;

const char* nameOf(CommandKind kind) {
    // Without a `default`, a compiler that warns of unhandled enumerators can point to a kind
    // added later. A value outside the enumeration still gets a name below.
    switch (kind) {
        case CommandKind::Render: return "render";
        case CommandKind::FastRender: return "fast render";
        case CommandKind::Compute: return "compute";
        case CommandKind::RenderWithEmulation: return "render with meshes";
        case CommandKind::MachineLearning: return "machine learning";
    }
    return "unknown";
}

const char* nameOf(RecordKind kind) {
    switch (kind) {
        case RecordKind::Jump: return "jump";
        case RecordKind::Call: return "call";
        case RecordKind::IndirectCall: return "indirect commands";
        case RecordKind::Return: return "return";
        case RecordKind::Barrier: return "barrier";
        case RecordKind::End: return "end";
        case RecordKind::Launch: return "launch";
        case RecordKind::ExecutionState: return "execution state";
        case RecordKind::Branch: return "branch";
        case RecordKind::Placeholder: return "placeholder";
        case RecordKind::Substream: return "substream";
        case RecordKind::StateBlock: return "state block";
        case RecordKind::VertexProgram: return "vertex program";
        case RecordKind::VertexState: return "vertex state";
        case RecordKind::Draw: return "draw";
    }
    return "unknown";
}

// A code without a name here is shown by its number, so 2 gives "primitive 2".
std::string primitiveName(uint32_t code) {
    switch (code) {
        case 0: return "points";
        case 1: return "lines";
        case 3: return "line strip";
        case 6: return "triangles";
        case 9: return "triangle strip";
        default: return format("primitive %u", code);
    }
}

std::string describe(const Size3& size) { return format("%u x %u x %u", size[0], size[1], size[2]); }

std::string describe(const Launch& launch) {
    // A nonzero indirect address takes precedence, and the grid held in the launch is then not
    // printed.
    std::string text = launch.indirectAddress ? format("launch the grid at 0x%" PRIx64, launch.indirectAddress)
                                              : "launch " + describe(launch.grid) + " threads";
    // An all-zero threadgroup size means there is none to show. A grid of 64 x 64 x 1 with groups
    // of 8 x 8 x 1 reads "launch 64 x 64 x 1 threads in groups of 8 x 8 x 1".
    if (launch.threadgroup != Size3{}) text += " in groups of " + describe(launch.threadgroup);
    return text;
}

std::string describe(const Draw& draw) {
    const bool isIndexed = draw.kind == DrawKind::Indexed, isPatches = draw.kind == DrawKind::Patches;
    std::string text = "draw " + (isPatches ? "patches" : primitiveName(draw.primitiveCode)) + ": ";
    // For an indirect draw, only the address of the arguments is given, not the count, start or
    // instances.
    if (draw.indirectAddress) {
        text += format("arguments at 0x%" PRIx64, draw.indirectAddress);
    } else {
        text += format("%u %s", draw.count, isIndexed ? "indices" : isPatches ? "patches" : "vertices");
        // The usual values, start 0 and one instance, are left out to keep lines short. Zero
        // instances are printed.
        if (draw.start) text += format(" from %u", draw.start);
        if (draw.instanceCount != 1) text += format(", %u instances", draw.instanceCount);
    }
    // `bufferAddress` is read by draw kind: the index buffer of an indexed draw, the factors of a
    // patch draw. An `indexBytes` of 2 is shown as 16-bit.
    if (isIndexed) text += format(", %u-bit indices at 0x%" PRIx64, 8 * draw.indexBytes, draw.bufferAddress);
    if (isPatches) text += format(", factors at 0x%" PRIx64, draw.bufferAddress);
    return text;
}

std::string describe(const StreamRecord& record) {
    // The columns line up because the longest kind name, "indirect commands", has exactly 17
    // characters. A longer name would need a wider field.
    std::string text = format("%010" PRIx64 " %-17s", record.address, nameOf(record.kind));
    // When the record has a block, its words are shown in place of the record's own.
    for (uint32_t word : record.block.empty() ? record.words : record.block) text += format(" %08x", word);
    return text;
}

std::string describeResources(const Command& command) {
    constexpr uint32_t kDriverInternal = 128, kWritten = 2 | 8;
    // Any shared bit counts, so one allocation can be in both totals: usage 130 is 128 + 2, both
    // internal and written.
    const auto countOf = [&](uint32_t usage) {
        return std::ranges::count_if(command.resources, [&](const auto& listed) { return listed.usage & usage; });
    };
    return format("%zu allocations (%td written, %td internal)", command.resources.size(), countOf(kWritten),
                  countOf(kDriverInternal));
}

std::string describe(const FenceTable& fences) {
    std::string text;
    // The two waiting lists share one verb, as do the two updating lists, so the text does not
    // tell first from second, and a fence in both lists appears twice.
    const auto add = [&](const char* verb, const std::vector<uint16_t>& identifiers) {
        for (uint16_t identifier : identifiers) text += format(", %s fence %u", verb, identifier);
    };
    add("waits for", fences.waitsBeforeFirst);
    add("waits for", fences.waitsBeforeSecond);
    add("updates", fences.updatesAfterFirst);
    add("updates", fences.updatesAfterSecond);
    return text;
}

std::string describe(const FastRenderPass& pass) {
    const auto& [x, y, width, height] = pass.renderArea;
    std::string text = format("into %ux%u at (%u, %u)", width, height, x, y);
    // The decoder gives no block when the control stream address is 0, but also when the stream or
    // block could not be read. "clear" covers both, so look at the problems as well.
    if (!pass.block) return "clear " + text;
    const PrimitiveBlock& block = *pass.block;
    return format("draw %u triangle%s of %u vertices at 0x%" PRIx64 " ", block.primitiveCount,
                  block.primitiveCount == 1 ? "" : "s", block.vertexCount, block.positionAddress) +
           text;
}

std::string describe(const char* name, const DepthStencilPlane& plane) {
    std::string text;
    if (plane.isLoaded) text += format(", %s loaded from 0x%" PRIx64, name, plane.loadBase);
    if (plane.isStored) text += format(", %s stored to 0x%" PRIx64, name, plane.storeBase);
    return text;
}

// Collects lines in the order they are added. Depth is in steps of four spaces, so a line at depth
// 2 starts after eight.
class Lister {
public:
    explicit Lister(Detail detail) : _detail(detail) {}

    void add(size_t depth, const std::string& line) { _text += std::string(4 * depth, ' ') + line + '\n'; }

    void add(const Command& command) {
        std::string heading = format("%s command", nameOf(command.kind));
        if (!command.label.empty()) heading += " \"" + command.label + '"';
        // A skipped command shows neither resources nor fences, though its stream is still listed
        // below.
        add(0,
            heading + (command.isSkipped ? ", skipped" : ": " + describeResources(command) + describe(command.fences)));
        add(1, command.stream);
        if (command.fastRender && !command.isSkipped) add(1, describe(*command.fastRender));
        if (command.depthStencil) {
            const std::string planes =
                describe("depth", command.depthStencil->depth) + describe("stencil", command.depthStencil->stencil);
            // The size is printed only when a plane is loaded or stored; the leading comma of
            // `planes` then joins the two.
            if (!planes.empty())
                add(1, format("%ux%u", command.depthStencil->width, command.depthStencil->height) + planes);
        }

        // Stages are named by position, so `emulation` must have at most three entries, in this
        // order.
        constexpr const char* kStages[] = {"setup stage", "object stage", "mesh stage"};
        for (size_t i = 0; i < command.emulation.size(); ++i) {
            add(1, kStages[i] + describe(command.emulation[i].fences));
            add(2, command.emulation[i].stream);
        }
    }

    // Moves the text out, so it must be the last call on the lister.
    std::string take() { return std::move(_text); }

private:
    void add(size_t depth, const Stream& stream) {
        // Launches and draws are matched to their records by position: the third draw record takes
        // the third entry of `draws`. The stream must therefore hold an entry for each such
        // record, in record order.
        auto launch = stream.launches.begin();
        auto draw = stream.draws.begin();
        for (const StreamRecord& record : stream.records) {
            // With every record shown, the raw words replace the descriptions and the two
            // iterators stay where they are. Otherwise, kinds other than launches, draws and
            // indirect calls are passed over.
            if (_detail == Detail::EveryRecord) {
                add(depth, describe(record));
            } else if (record.kind == RecordKind::Launch) {
                add(depth, describe(*launch++));
            } else if (record.kind == RecordKind::Draw) {
                add(depth, describe(*draw++));
            } else if (record.kind == RecordKind::IndirectCall) {
                add(depth, format("execute the indirect commands at 0x%" PRIx64, record.target));
            }
        }
        // These follow all the records, one level deeper and at either detail, not beside the call
        // that led to them.
        for (const Launch& launch : stream.indirectLaunches) add(depth + 1, "indirect " + describe(launch));
        for (const Draw& draw : stream.indirectDraws) add(depth + 1, "indirect " + describe(draw));
    }

    const Detail _detail;
    std::string _text;
};

}  // namespace

std::string listing(const Submission& submission, Detail detail) {
    Lister lister(detail);
    auto record = submission.kernelRecords.begin();
    // One round more than there are commands, for the records after the last one: with two
    // commands, records whose `commandsBefore` is 2 come out in the round where `i` is 2.
    for (size_t i = 0; i <= submission.commands.size(); ++i) {
        // The iterator only moves forward, so the records must be sorted by `commandsBefore`. One
        // with a lower value than its predecessor would never match, and would hold back all that
        // follow.
        for (; record != submission.kernelRecords.end() && record->commandsBefore == i; ++record) {
            lister.add(0, format("kernel record 0x%x, %zu bytes", record->kind, record->record.bytes.size()));
        }
        if (i < submission.commands.size()) lister.add(submission.commands[i]);
    }
    for (const std::string& problem : submission.problems) lister.add(0, "PROBLEM: " + problem);
    return lister.take();
}

}  // namespace Testing
