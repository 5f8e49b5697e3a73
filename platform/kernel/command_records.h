// The records of a submission's command bytes, as the kernel reads them.
#pragma once

#include <cstdint>

// Every record begins with its kind and its size, header included. Hardware commands are of one kind, and the records
// for the kernel itself of any other.
struct HxRecordHeader {
    uint32_t kind;
    uint32_t size;
};
static_assert(sizeof(HxRecordHeader) == 8);

constexpr uint32_t kHxHardwareCommandKind = 0x00010000;
