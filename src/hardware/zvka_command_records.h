// The records of the kernel command buffer: their header, the envelope of a hardware command, and the records that
// are for the kernel alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernel/command_records.h"

namespace ZVK {

enum class KernelRecordKind : uint32_t {
    HardwareCommand = kHxHardwareCommandKind,
    ResourceGroupDrop = 0x00010002,
    DashboardFinalize = 0x00010003,
    LateEvaluatedWait = 0x00010004,
};

struct KernelRecordHeader {
    KernelRecordKind kind;
    uint32_t size;  // with the header
};
static_assert(sizeof(KernelRecordHeader) == sizeof(HxRecordHeader));

enum class HardwareCommandKind : uint32_t {
    Render = 1,
    FastRender = 2,
    Compute = 3,
    RenderWithEmulation = 5,
    MachineLearning = 6,
};

// Where a command's table lies in the sideband buffer. Both are 0 when it has none.
struct SidebandRange {
    uint32_t size, offset;
};

// Work of the `after` stages finishes before work of the `before` stages starts.
struct StageBarrier {
    uint32_t after = 0;
    uint32_t before = 0;

    bool empty() const { return (after | before) == 0; }
    bool operator==(const StageBarrier&) const = default;
    StageBarrier& operator|=(StageBarrier other) {
        after |= other.after;
        before |= other.before;
        return *this;
    }
};

// What every hardware command has between its header and its body.
struct ZVKStreamHardwareCommandRec {
    static constexpr uint32_t kFirstCommand = 4;  // in `flags`

    std::array<char, 128> label;
    uint32_t flags;
    uint32_t skip;  // 1 makes the kernel pass over the command
    SidebandRange fenceTable;
    uint32_t groupTailPayloadSize;
    SidebandRange timestampTable;
    uint32_t bodySize;  // the resource-group tail follows the body
    HardwareCommandKind kind;
    StageBarrier backFacingBarrier, frontFacingBarrier;
    StageBarrier commandState;  // the stages that the command uses
    uint32_t reserved;
};
static_assert(sizeof(ZVKStreamHardwareCommandRec) == 192);
static_assert(offsetof(ZVKStreamHardwareCommandRec, kind) == 160);

// A whole command as it lies in the kernel command buffer. A body names its kind as `kKind`.
template <class Body>
struct HardwareCommand {
    KernelRecordHeader header;
    ZVKStreamHardwareCommandRec stream;
    Body body;
};

// Followed by the 16-bit group indices, highest first, and the 24-byte write ranges, unaligned.
struct ResourceGroupTailHeader {
    uint32_t groupCount, rangeCount;
    uint8_t rangeFlag;
    std::array<uint8_t, 7> reserved;
};
static_assert(sizeof(ResourceGroupTailHeader) == 16);

constexpr size_t kMaxWriteRanges = 16;

// Memory that a command writes, as a hint for the caches.
struct ZVKResourceGroupWriteRange {
    static constexpr uint16_t kNoGroup = 256;

    uint64_t start;
    uint32_t resourceID;
    uint32_t length;  // in units of 128 bytes
    uint32_t usage;
    uint16_t percentOfWrites;
    uint16_t group;
};
static_assert(sizeof(ZVKResourceGroupWriteRange) == 24);

// A sideband table holds four lists, behind their lengths.
using SidebandTableCounts = std::array<uint32_t, 4>;

// An entry of the timestamp table.
struct TimestampSampleRec {
    uint32_t resourceID, index;
};

// The body of a command that hands over to work outside the GPU, and waits for it.
struct MachineLearningCommandRec {
    static constexpr HardwareCommandKind kKind = HardwareCommandKind::MachineLearning;

    uint64_t signalValue, waitValue;
    uint32_t signalPort, waitPort;
};
static_assert(sizeof(HardwareCommand<MachineLearningCommandRec>) == 224);

// Where a command, or one side of a render command, leaves its two timestamps.
struct CounterSampleRec {
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    uint32_t resourceID, startIndex, endIndex;
};
inline constexpr CounterSampleRec kNoCounterSample{CounterSampleRec::kNone, CounterSampleRec::kNone,
                                                   CounterSampleRec::kNone};

// How profiling tools tell which encoder a command came from, and which of its batches to count.
struct EncoderIdentityRec {
    uint32_t traceID;  // the low half
    uint8_t sampled;
    std::array<uint8_t, 3> reserved;
    uint32_t firstBatch, lastBatch;
};
static_assert(sizeof(EncoderIdentityRec) == 16);

// The same for every front end.
inline constexpr uint32_t kKickSlotControl = 28;

struct ResourceGroupDropRec {
    KernelRecordHeader header{KernelRecordKind::ResourceGroupDrop, sizeof(ResourceGroupDropRec)};
    uint16_t groupIndex = 0;
    std::array<uint8_t, 6> reserved{};
};
static_assert(sizeof(ResourceGroupDropRec) == 16);

struct DashboardFinalizeRec {
    static constexpr uint16_t kEmptySlot = 0xFFFF;

    KernelRecordHeader header{KernelRecordKind::DashboardFinalize, sizeof(DashboardFinalizeRec)};
    std::array<uint64_t, 4> values{};
    std::array<uint16_t, 4> indices{kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot};
};
static_assert(sizeof(DashboardFinalizeRec) == 48);

}  // namespace ZVK
