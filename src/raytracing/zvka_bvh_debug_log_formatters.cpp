// Each formatter matches how the builder kernels pack the fields of one kind of log record.
#include <bit>
#include <cinttypes>
#include <cstdio>

#include "base/text.h"
#include "raytracing/zvka_bvh_debug_log.h"
#include "support/zvks_half.h"

namespace ZVK {
namespace {

// Taken together, `highHalf` and `lowHalf` split a lane's value without overlap:
// 0x0000000A000000FF gives 10 and 255.
uint32_t highHalf(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
uint32_t lowHalf(uint64_t value) { return static_cast<uint32_t>(value); }

// Most significant first.
std::array<uint16_t, 4> fieldsOf(uint64_t value) {
    // Each cast drops the bits above its field, so 0x0001000200030004 yields {1, 2, 3, 4}.
    return {static_cast<uint16_t>(value >> 48), static_cast<uint16_t>(value >> 32), static_cast<uint16_t>(value >> 16),
            static_cast<uint16_t>(value)};
}

// At least eight characters wide, with up to six significant digits, so 1 prints as seven spaces
// and "1".
std::string general(float value) { return Platform::format("%8g", static_cast<double>(value)); }

}  // namespace

std::string nothingFormatter(uint64_t) { return {}; }

std::string intFormatter(uint64_t value) { return Platform::format("%" PRId64, static_cast<int64_t>(value)); }

std::string uintFormatter(uint64_t value) { return Platform::format("%" PRIu64, value); }

std::string hex64Formatter(uint64_t value) { return Platform::format("0x%016" PRIx64, value); }

std::string hex32Formatter(uint64_t value) { return Platform::format("0x%08x", lowHalf(value)); }

std::string int32x2Formatter(uint64_t value) {
    // The casts restore the sign: 0xFFFFFFFF00000005 prints -1 and 5, where unsigned halves would
    // print 4294967295 and 5.
    return Platform::format("%8d,%8d", static_cast<int32_t>(highHalf(value)), static_cast<int32_t>(lowHalf(value)));
}

std::string int32_hex32_Formatter(uint64_t value) {
    return Platform::format("%8u,0x%08x", highHalf(value), lowHalf(value));
}

std::string uint16x4Formatter(uint64_t value) {
    const auto f = fieldsOf(value);
    return Platform::format("%4u,%4u,%4u,%4u", f[0], f[1], f[2], f[3]);
}

std::string int16x4Formatter(uint64_t value) {
    const auto f = fieldsOf(value);
    // Without the narrowing casts a field of 0xFFFF would be promoted to 65535 instead of printing
    // as -1.
    return Platform::format("%4d,%4d,%4d,%4d", static_cast<int16_t>(f[0]), static_cast<int16_t>(f[1]),
                            static_cast<int16_t>(f[2]), static_cast<int16_t>(f[3]));
}

std::string hex16x4Formatter(uint64_t value) {
    const auto f = fieldsOf(value);
    return Platform::format("0x(%04x,%04x,%04x,%04x)", f[0], f[1], f[2], f[3]);
}

// Reinterprets the low half's bits rather than converting the number, so 0x3F800000 prints as 1.
// The high half is ignored.
std::string float32Formatter(uint64_t value) { return general(std::bit_cast<float>(lowHalf(value))); }

// One unsigned integer in the top field, then three half-precision floats: 0x00033C00C0000000
// prints 3, 1, -2 and 0, each right-aligned in its column.
std::string boundsFormatter(uint64_t value) {
    const auto f = fieldsOf(value);
    return Platform::format("%4u,", f[0]) + general(floatFromHalf(f[1])) + "," + general(floatFromHalf(f[2])) + "," +
           general(floatFromHalf(f[3]));
}

}  // namespace ZVK
