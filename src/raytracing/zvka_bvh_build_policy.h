// The choices that the API leaves to the driver when it flattens a descriptor: which builder runs, the tree's shape,
// leaf sizes and triangle pairing. Simple rules, all kept here.
//
//   prefer fast build, up to 512 primitives      small bottom-up build, in one threadgroup
//   prefer fast build, more primitives           medium bottom-up build
//   refittable, not fast                         top-down build
//   neither                                      SAH-aware wide top-down build; triangles also split spatially
#pragma once

#include <cstdint>

#include "raytracing/zvka_bvh_descriptor.h"

namespace ZVK::BVHBuildPolicy {

constexpr uint32_t kSmallBuildMaxPrimitives = 512;
constexpr uint32_t kDepthLimit = 16;
constexpr uint8_t kTreeWidth = 8;
constexpr uint16_t kMaxPrimitivesPerLeaf = 4;
constexpr float kSpatialSplitCapacityFactor = 1.5f;

// A built structure's image: a header, the inner nodes, the leaves, then the per-primitive data, each part aligned.
constexpr uint64_t kImageHeaderBytes = 256;
constexpr uint64_t kInnerNodeBytes = 128;
constexpr uint64_t kImageAlignment = 256;
// What one primitive takes in a leaf; motion geometry keeps it once per keyframe.
uint64_t leafBytesPerPrimitive(const BVHDescriptor&);

// What pairing may do beyond indexed triangles, from the environment, read once per process.
struct PairingSwitches {
    bool alwaysAllowPairFallback = false;       // pair every triangle geometry; unmatched triangles stay single
    bool alwaysAllowVertMatchingOnPos = false;  // pair geometries without indices by matching vertex positions
};
const PairingSwitches& pairingSwitches();

// Whether a triangle descriptor's leaves hold pairs: with indices every geometry can pair through shared indices;
// without, only where the switches allow it.
bool pairsTriangles(const NVXAccelerationStructureDescriptor&, const PairingSwitches&);

// Bottom-up builds. The kernel variant, and the deferred vector of a small build, by the structure's size.
uint32_t bottomUpKernelVariant(const BVHDescriptor&);
// Clustering passes of a medium build: one more for each fourfold growth in primitives, 1 to 32.
uint8_t bottomUpIterationCount(const BVHDescriptor&);
constexpr uint16_t kBottomUpThreadgroupMemoryBytes = 4096;
// The metadata that compaction reads is written for structures that are not refitted, whose size stays put.
bool writesCompactionMetadata(const BVHDescriptor&);

// SAH-aware wide builds: large trees score and collapse with many threadgroups; motion geometry gets the extra
// output pass.
struct WideSwitches {
    bool multiThreadgroupScoring = false, multiThreadgroupCollapse = false, extraOutputPass = false;
};
constexpr uint32_t kWideMultiThreadgroupPrimitives = 65536;
WideSwitches wideSwitches(const BVHDescriptor&);
constexpr uint16_t kWideOutputThreadgroupMemory = 4096;
// Top-down encoding: a control point as the curve kernels copy it.
constexpr uint32_t kControlPointBytes = 16;

// Fills the builder, shape and leaf fields of a descriptor whose geometry fields are set.
void choose(BVHDescriptor&);

}  // namespace ZVK::BVHBuildPolicy
