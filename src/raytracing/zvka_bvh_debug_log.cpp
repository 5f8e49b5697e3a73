/*
 * Prepares the log buffer for the builder's kernels and turns it into text when it records a
 * failed assertion. initializeBVHDebugLog must run before the GPU uses the buffer, and the printer
 * must run after the GPU has finished writing. The printer copies the header into an Assertion,
 * returns silently if that shows no failure, and otherwise prints the context and the records that
 * match the failing dispatch. Record texts come from a catalogue keyed by log ID. Output goes
 * through emit, so a message appears once on standard error and twice in the unified log.
 */
#include "raytracing/zvka_bvh_debug_log.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/events.h"
#include "base/text.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using Layout = BVHDebugLog;

constexpr size_t kCellWidth = 23;
constexpr size_t kLanes = 32;
// With 32 lanes this gives four lines per record, each of 200 characters when no cell is too wide:
// 8 cells of 23 plus the two-character separator.
constexpr size_t kLanesPerLine = 8;
constexpr size_t kHeaderLineBytes = 256;

// Standard error first, then the unified log at both levels.
void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    Platform::log(Platform::LogLevel::Error, "ZVK: " + text);
    Platform::log(Platform::LogLevel::Info, "ZVK: " + text);
}

// What the dump reads of the header.
struct Assertion {
    uint32_t line0, line1;
    std::string file;
    uint32_t dispatch;
    std::array<uint32_t, 3> threadgroup, threadInThreadgroup;
    uint32_t simdInThreadgroup;
    std::array<uint64_t, Layout::kContextCount> context;
    uint32_t entryCount, nontemporalEntryCount;

    // Copies the header out with unaligned loads, so the log pointer needs no particular
    // alignment. strnlen bounds the file name, so one that fills its field without a terminator
    // does not run into the next field.
    explicit Assertion(const uint8_t* log)
        : line0(loadUnaligned<uint32_t>(log + Layout::kAssertLine0)),
          line1(loadUnaligned<uint32_t>(log + Layout::kAssertLine1)),
          file(reinterpret_cast<const char*>(log + Layout::kAssertFile),
               strnlen(reinterpret_cast<const char*>(log + Layout::kAssertFile), Layout::kAssertFileBytes)),
          dispatch(loadUnaligned<uint32_t>(log + Layout::kAssertDispatch)),
          threadgroup(loadUnaligned<std::array<uint32_t, 3>>(log + Layout::kAssertThreadgroup)),
          threadInThreadgroup(loadUnaligned<std::array<uint32_t, 3>>(log + Layout::kAssertThreadInThreadgroup)),
          simdInThreadgroup(loadUnaligned<uint32_t>(log + Layout::kAssertSimdInThreadgroup)),
          context(loadUnaligned<std::array<uint64_t, Layout::kContextCount>>(log + Layout::kAssertContext)),
          entryCount(loadUnaligned<uint32_t>(log + Layout::kEntryCount)),
          nontemporalEntryCount(loadUnaligned<uint32_t>(log + Layout::kNontemporalEntryCount)) {}

    // If both words still hold kNoAssertion, the AND gives the same value back and the log counts
    // as having no failure.
    bool failed() const { return (line0 & line1) != Layout::kNoAssertion; }

    std::string line(const char* label) const {
        if (!label) {
            return Platform::format("**** BVH ASSERTION FAILED ON FILE %s LINE %d or %d *** \n", file.c_str(),
                                    static_cast<int>(line0), static_cast<int>(line1));
        }
        return Platform::format("**** BVH ASSERTION FAILED FOR \"%s\" ON FILE %s LINE %d or %d *** \n", label,
                                file.c_str(), static_cast<int>(line0), static_cast<int>(line1));
    }

    // Four slots past the larger count may hold records too.
    uint32_t slotsToRead() const {
        // Counts of 10 and 10 read 10 slots, while 10 and 7 read 14. The cap keeps the loop inside
        // the slot array whatever the counts hold.
        const uint32_t slots =
            entryCount == nontemporalEntryCount ? entryCount : std::max(entryCount, nontemporalEntryCount) + 4;
        return std::min<uint32_t>(slots, Layout::kSlotCount);
    }

    // Compares the dispatch and the x component of the threadgroup; y and z are not compared.
    bool ownsRecord(const BVHDebugLogEntry& entry) const {
        return entry.dispatch == dispatch && entry.threadgroup[0] == threadgroup[0];
    }
};

void printContext(const Assertion& assertion) {
    emit(Platform::format(
        "Dispatch %d, TG {%d, %d, %d}, Thread In TG {%d, %d, %d}, Simd In TG %d\n",
        static_cast<int>(assertion.dispatch), static_cast<int>(assertion.threadgroup[0]),
        static_cast<int>(assertion.threadgroup[1]), static_cast<int>(assertion.threadgroup[2]),
        static_cast<int>(assertion.threadInThreadgroup[0]), static_cast<int>(assertion.threadInThreadgroup[1]),
        static_cast<int>(assertion.threadInThreadgroup[2]), static_cast<int>(assertion.simdInThreadgroup)));
    for (size_t i = 0; i < Layout::kContextCount; ++i) {
        // The value is shown as hexadecimal, unsigned, signed and float, because nothing read here
        // tells its type. The float uses the low 32 bits alone: 0x3F800000 prints as 1065353216
        // and as 1.000000.
        const uint64_t value = assertion.context[i];
        const double asFloat = std::bit_cast<float>(static_cast<uint32_t>(value));
        emit(Platform::format("ctx %d: 0x%16" PRIx64 ", %" PRIu64 ", %" PRId64 ", %f\n", static_cast<int>(i), value,
                              value, static_cast<int64_t>(value), asFloat));
    }
}

std::string recordBlock(const BVHDebugLogEntry& entry, const DebugLogEntryMetadata& metadata, uint32_t slot) {
    std::array<char, kHeaderLineBytes> header{};
    // snprintf stops at 255 characters, so a very long label can push out the fields behind it.
    std::snprintf(header.data(), header.size(),
                  "%s, logID 0x%08x, logSlot %d, Dispatch[%u], TG[%u,%u,%u], Wave%u, Mask%#010x\n",
                  metadata.label.c_str(), entry.logId, static_cast<int>(slot), entry.dispatch, entry.threadgroup[0],
                  entry.threadgroup[1], entry.threadgroup[2], entry.wave, entry.laneMask);
    std::string block = header.data();
    for (size_t lane = 0; lane < kLanes; ++lane) {
        // Bit `lane` of the mask tells whether the lane is formatted: a mask of 0x5 fills cells 0
        // and 2. Other cells stay blank but keep their width, so the columns still line up.
        const std::string text = entry.laneMask >> lane & 1 ? metadata.formatter(entry.values[lane]) : std::string();
        // Pads on the left. Text wider than the cell is kept whole and shifts the rest of its
        // line.
        if (text.size() < kCellWidth) block.append(kCellWidth - text.size(), ' ');
        block += text;
        block += "; ";
        if (lane % kLanesPerLine == kLanesPerLine - 1) block += '\n';
    }
    block += '\n';
    return block;
}

void printRecords(const uint8_t* log, const Assertion& assertion) {
    const DebugLogCatalogue catalogue = buildDebugLogCatalogue();
    uint32_t unlabeled = 0;
    for (uint32_t slot = 0; slot < assertion.slotsToRead(); ++slot) {
        BVHDebugLogEntry entry;
        std::memcpy(&entry, log + Layout::kEntries + size_t{slot} * sizeof entry, sizeof entry);
        // Ownership is tested before the catalogue lookup, so records of other dispatches are not
        // counted as unlabeled.
        if (!assertion.ownsRecord(entry) || entry.logId == kSkippedLogId) continue;
        const auto found = catalogue.find(entry.logId);
        if (found == catalogue.end()) {
            ++unlabeled;
            continue;
        }
        const DebugLogEntryMetadata metadata = found->second;
        emit(recordBlock(entry, metadata, slot));
    }
    if (unlabeled > 0) emit(Platform::format("**** %d UNLABELED LOG MESSAGES SKIPPED \n", static_cast<int>(unlabeled)));
}

}  // namespace

// The buffer must hold at least kBytes. The clearing comes first because it would wipe out the
// three values stored after it.
void initializeBVHDebugLog(uint8_t* contents) {
    std::memset(contents, 0, Layout::kBytes);
    storeUnaligned(contents + Layout::kAssertLine0, Layout::kNoAssertion);
    storeUnaligned(contents + Layout::kAssertLine1, Layout::kNoAssertion);
    contents[Layout::kEnabled] = 1;
}

// Address 0x1000 with 8 leaves ends in "GPUVA (1000) - leaf count: 8". The longest result is 72
// characters, so the array never cuts it.
std::string topDownBuildLogLabel(uint64_t structureAddress, uint32_t leafCount) {
    std::array<char, 256> label{};
    std::snprintf(label.data(), label.size(), "Top-down BVH Builder - GPUVA (%" PRIx64 ") - leaf count: %u",
                  structureAddress, leafCount);
    return label.data();
}

// A null log is reported, while a log without a failure prints nothing. The label may be null,
// which selects the wording without a name.
void bvhPrintDebugBufferContents(const uint8_t* log, const char* label, bool /*flag*/) {
    if (!log) return emit("*** BVH Build Debug Log == nil ***\n");
    const Assertion assertion(log);
    if (!assertion.failed()) return;

    emit(assertion.line(label));
    printContext(assertion);
    emit("*** Debug Log ***\n");
    emit(Platform::format("%d entries (%d nontemporal)\n", static_cast<int>(assertion.entryCount),
                          static_cast<int>(assertion.nontemporalEntryCount)));
    // With no slots to read, the catalogue is not built at all.
    if (assertion.slotsToRead() > 0) printRecords(log, assertion);
    // Repeats the failure line without the label to close the dump.
    emit(assertion.line(nullptr));
}

}  // namespace ZVK
