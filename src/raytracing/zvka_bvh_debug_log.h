// The builder's debug log: a GPU-visible buffer in which the builder kernels record a failed assertion and SIMD-group
// records, and the dump that prints it after the command buffer has run. The kernels write it; the driver only
// creates and reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace ZVK {

// Turns one lane's value into text.
using DebugLogFormatter = std::string (*)(uint64_t value);

// The value formatters. Columns are right-aligned and never cut; hexadecimal is lower-case.
std::string nothingFormatter(uint64_t);
std::string intFormatter(uint64_t);
std::string uintFormatter(uint64_t);
std::string hex64Formatter(uint64_t);
std::string hex32Formatter(uint64_t);
std::string int32x2Formatter(uint64_t);
std::string int32_hex32_Formatter(uint64_t);
std::string uint16x4Formatter(uint64_t);
std::string int16x4Formatter(uint64_t);
std::string hex16x4Formatter(uint64_t);
std::string float32Formatter(uint64_t);
std::string boundsFormatter(uint64_t);

struct DebugLogEntryMetadata {
    std::string label;  // printed as it stands: the kernels' own words, misspellings included
    DebugLogFormatter formatter;
};

// One kind of record that the kernels write, by log ID.
struct DebugLogCatalogueRow {
    uint32_t logId;
    const char* label;
    DebugLogFormatter formatter;
};

constexpr size_t kDebugLogCatalogueSize = 234;
extern const std::array<DebugLogCatalogueRow, kDebugLogCatalogueSize> kDebugLogCatalogue;

using DebugLogCatalogue = std::map<uint32_t, DebugLogEntryMetadata>;
DebugLogCatalogue buildDebugLogCatalogue();

// The log buffer's layout, little-endian. A header, then the records; a record's index is its log slot.
struct BVHDebugLog {
    static constexpr size_t kEnabled = 8;
    static constexpr size_t kAssertLine0 = 12;
    static constexpr size_t kAssertLine1 = 16;
    static constexpr size_t kAssertFile = 20;
    static constexpr size_t kAssertFileBytes = 256;
    static constexpr size_t kAssertDispatch = 276;
    static constexpr size_t kAssertThreadgroup = 280;
    static constexpr size_t kAssertThreadInThreadgroup = 292;
    static constexpr size_t kAssertSimdInThreadgroup = 304;
    static constexpr size_t kAssertContext = 312;
    static constexpr size_t kContextCount = 10;
    static constexpr size_t kEntryCount = 392;
    static constexpr size_t kNontemporalEntryCount = 396;
    static constexpr size_t kEntries = 400;
    static constexpr size_t kSlotCount = 16384;
    static constexpr size_t kBytes = kEntries + kSlotCount * 288;
    // The line fields hold this, ANDed, while no assertion has failed.
    static constexpr uint32_t kNoAssertion = 0xFFFFFFFF;
};
static_assert(BVHDebugLog::kBytes == 0x480190);

// One record, written by one SIMD group.
struct BVHDebugLogEntry {
    uint32_t dispatch;
    std::array<uint32_t, 3> threadgroup;
    uint32_t wave;
    uint32_t logId;
    uint32_t laneMask;  // bit i: lane i's value is valid
    uint32_t padding;
    std::array<uint64_t, 32> values;
};
static_assert(sizeof(BVHDebugLogEntry) == 288);
static_assert(offsetof(BVHDebugLogEntry, logId) == 20 && offsetof(BVHDebugLogEntry, values) == 32);

// Log ID 1 is never printed.
constexpr uint32_t kSkippedLogId = 1;

// Whether builder encoders verify their output and so give their kernels a log: a fixed value, not a setting.
constexpr bool shouldDumpOrVerifyBVHs() { return false; }

// Makes freshly allocated log memory ready for the kernels: zeros, no assertion, and the enabled byte.
void initializeBVHDebugLog(uint8_t* contents);

// The texts that the completion handler of each kind of operation passes to the dump.
inline constexpr const char* kSmallBuildLogLabel = "Small BVH Builder";
inline constexpr const char* kMediumBuildLogLabel = "Medium BVH Builder";
inline constexpr const char* kRefitLogLabel = "Refit";
inline constexpr const char* kCopyAndCompactLogLabel = "CopyAndCompact";
inline constexpr const char* kCompactedSizesLogLabel = "EncodeWriteCompactedSizes";
inline constexpr const char* kGenericBVHExportLogLabel = "encodeWriteGenericBVHStructures";
// A top-down build's, from the structure's address (its buffer's plus its offset) and the build's leaf count.
std::string topDownBuildLogLabel(uint64_t structureAddress, uint32_t leafCount);

// Prints the assertion of a log and the records of the asserting dispatch and threadgroup to standard error and the
// unified log. `log` is the CPU address of the log's contents, or null; `label` names the operation, or is null.
// The flag has no effect.
void bvhPrintDebugBufferContents(const uint8_t* log, const char* label, bool flag);

}  // namespace ZVK
