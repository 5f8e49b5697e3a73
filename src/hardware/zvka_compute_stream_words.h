// The words of a compute control stream, other than launch records.
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK::CDMWord {

inline constexpr uint32_t kEnd = 0x40000000;
inline constexpr uint32_t kReturn = 0x80000000;

// A barrier that asks for nothing. The other barriers are made of it and the bits below.
inline constexpr uint32_t kPlaceholder = 0x60000000;
inline constexpr uint32_t kInvalidateL2s = 0x08;  // these two only where the L2 caches are not coherent
inline constexpr uint32_t kFlushL2s = 0x14;
inline constexpr uint32_t kInvalidate = 0x20;
inline constexpr uint32_t kFlush = 0x40;
inline constexpr uint32_t kWait = 0x80;
inline constexpr uint32_t kFence = 0x100;
inline constexpr uint32_t kWaitForSubstream = 0x200;
inline constexpr uint32_t kInvalidateStream = 0x800;   // the work before has rewritten control words
inline constexpr BitField<18, 3> kAwaitedSubstream{};  // its index plus one
inline constexpr BitField<21, 8> kProgress{};          // the value to signal or to wait for

constexpr uint32_t flushAndInvalidate(bool nonCoherentL2s) {
    return kPlaceholder | kFlush | kInvalidate | (nonCoherentL2s ? kFlushL2s | kInvalidateL2s : 0);
}

// Between dependent launches.
constexpr uint32_t barrier(bool nonCoherentL2s) { return flushAndInvalidate(nonCoherentL2s) | kFence; }
static_assert(barrier(false) == 0x60000160 && barrier(true) == 0x6000017C);

// Inside substreams, L2 caches that are not coherent take the same barrier in three steps.
inline constexpr std::array<uint32_t, 3> kSteppedBarrier{kPlaceholder | kWait | kFlush | kFlushL2s,
                                                         kPlaceholder | kWait | kInvalidateL2s,
                                                         kPlaceholder | kFence | kInvalidate};
static_assert(kSteppedBarrier == std::array<uint32_t, 3>{0x600000D4, 0x60000088, 0x60000120});

inline constexpr uint32_t kAllStagesBarrier = 0x600201FE;

inline constexpr uint32_t kLeaveSubstreams = 0xA0000000;
inline constexpr uint32_t kJoinSubstreams = kPlaceholder | kWaitForSubstream | kFence;
constexpr uint32_t selectSubstream(uint32_t index) { return kLeaveSubstreams | ((index + 1) & 7); }

inline constexpr BitField<0, 8> kAddressHigh{};

struct Link {
    uint32_t control, addressLow;
};
constexpr Link jump(uint64_t target) { return {0x20000000 | kAddressHigh(high32(target)), low32(target)}; }
constexpr Link call(uint64_t target) { return {0x30000000 | kAddressHigh(high32(target)), low32(target)}; }

// A jump that lets the CPU follow it too.
struct LinkWithCPUAddress {
    Link link;
    uint64_t cpuAddress;
};
static_assert(sizeof(LinkWithCPUAddress) == 16);

}  // namespace ZVK::CDMWord
