// Turns what the kernel received into typed commands, and checks it on the way.
#pragma once

#include <cstring>
#include <string>

#include "kernel/submission.h"
#include "testing/stream.h"

class NVXResidencySet;

namespace Testing {

// Bytes with fields at known offsets.
struct Record {
    std::vector<uint8_t> bytes;

    // Throws for a field that is not wholly inside.
    template <class T>
    T at(size_t offset) const {
        T value;
        std::memcpy(&value, &bytes.at(offset + sizeof value - 1) + 1 - sizeof value, sizeof value);
        return value;
    }
};

enum class CommandKind : uint32_t {
    Render = 1,
    FastRender = 2,
    Compute = 3,
    RenderWithEmulation = 5,
    MachineLearning = 6
};

// Fence identifiers. The first stages are compute, vertex, object and mesh; the second are fragment and tile.
struct FenceTable {
    std::vector<uint16_t> waitsBeforeFirst, waitsBeforeSecond, updatesAfterFirst, updatesAfterSecond;
};

struct TimestampSample {
    uint32_t resourceID, index;
    bool operator==(const TimestampSample&) const = default;
};

struct Command {
    CommandKind kind{};
    std::string label;
    bool isFirst = false;
    bool isSkipped = false;  // the kernel ignores it, so its stream is not walked
    Record record;           // from the header on
    Record body;             // the part that depends on the kind, from byte 200
    FenceTable fences;
    std::array<std::vector<TimestampSample>, 4> timestamps;
    std::vector<uint16_t> resourceGroups;
    std::vector<Record> writeRanges;
    std::vector<HxListedResource> resources;
    Stream stream;
    std::optional<FastRenderPass> fastRender;         // of a fast render command
    std::optional<DepthStencilTargets> depthStencil;  // of a render or fast render command
    std::optional<TilePrograms> tilePrograms;         // of a render or fast render command
    std::optional<TilePrograms> splitPrograms;        // of a render command: those it runs when rendered in parts
    std::vector<Command> emulation;  // the setup, object and mesh compute commands that a mesh pass carries

    // How the command lists the allocation that holds the address; nothing when it does not.
    std::optional<uint32_t> usageOf(uint64_t gpuAddress) const;
    // The usage of each entry that names the residency set.
    std::vector<uint32_t> usagesOf(NVXResidencySet&) const;
};

// A record for the kernel itself, with its header.
struct KernelRecord {
    uint32_t kind;
    size_t commandsBefore;
    Record record;
};

// It keeps the listed allocations alive, but pool buffers are used again once their command buffer has gone.
struct Submission {
    HxSubmission raw;
    std::vector<Command> commands;
    std::vector<KernelRecord> kernelRecords;
    // Empty when records and streams are well formed and ended, and every address reached is listed or resident.
    std::vector<std::string> problems;

    // Of every command, in order. A skipped command's stream is never walked, so it adds none.
    std::vector<Launch> launches() const;
    std::vector<Draw> draws() const;

    // Whether the command may reach the memory at the address: through its own list, or a residency set that it or the
    // whole submission names.
    bool reaches(const Command&, uint64_t gpuAddress) const;

    // GPU memory as it is now. Throws where there is none.
    Record read(uint64_t gpuAddress, size_t length) const;
};

Submission decodeSubmission(const HxSubmission&);
// The same submission with the allocation that holds the address taken off every list: what the check says of
// commands that leave that memory off.
Submission decodeWithout(const Submission&, uint64_t gpuAddress);

enum class Detail { Summary, EveryRecord };

// For people: the commands with their launches, draws and resources.
std::string listing(const Submission&, Detail = Detail::Summary);

}  // namespace Testing
