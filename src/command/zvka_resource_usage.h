// The usage words with which allocations enter a command's kernel resource list.
#pragma once

#include <cstdint>

namespace ZVK::ResourceUsage {

// By the compute and vertex side.
constexpr uint32_t kRead = 0x1;
constexpr uint32_t kWrite = 0x2;
constexpr uint32_t kReadWrite = kRead | kWrite;

constexpr uint32_t kFragmentRead = 0x4;
constexpr uint32_t kFragmentWrite = 0x8;
constexpr uint32_t kFragmentReadWrite = kFragmentRead | kFragmentWrite;

constexpr uint32_t kRenderTarget = kFragmentReadWrite;
constexpr uint32_t kIndirectArguments = 0x41;
// The pool of the geometry pipeline's state, which both sides read.
constexpr uint32_t kGeometryState = 0x15;
// A residency set that a render encoder uses; a compute encoder lists its sets as read.
constexpr uint32_t kResidencySet = 0x15;
constexpr uint32_t kDriverInternal = 0x80;
constexpr uint32_t kCounterSamples = 0x115;

}  // namespace ZVK::ResourceUsage
