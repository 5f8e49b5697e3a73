// What every render command takes from the context-state pools as it begins: the render encoders' and the blit
// encoders' alike.
#pragma once

#include <cstdint>

namespace ZVK {

struct GPUConfiguration;

// The block of each core group's words, from the context-state pool.
inline constexpr uint64_t kPerGroupBlockAlignment = 32;
constexpr uint64_t perGroupBlockBytes(uint32_t groups) { return uint64_t{groups} * 64 + 32; }

// The room that the fragment side's context-switch area takes in the fragment context-state pool, with what its
// alignment may skip.
uint64_t fragmentContextAreaRoom(const GPUConfiguration&);

}  // namespace ZVK
