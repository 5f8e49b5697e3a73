// Top-down builds: the record and its settings, the set-up launches, and the split iterations level by level. The
// output phases follow in their own file.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "raytracing/zvka_bvh_build_policy.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

constexpr uint32_t kParameterIndex = 0, kSettingsIndex = 1, kIterationIndex = 2, kInstanceIndex = 6;
constexpr uint16_t kSinglePassThreadgroup = 512;
constexpr const char kMotionTransformWarning[] = "ZVK: Motion transform type is not respected for this leaf type\n";

using FlagsA = GBVHSettings::FlagsA;
using FlagsB = GBVHSettings::FlagsB;

bool isInstance(const BVHDescriptor& descriptor) { return descriptor.isInstanceDescriptor(); }
bool isWide(const BVHDescriptor& descriptor) { return descriptor.flags & BVHDescriptorFlags::kSAHAwareWide; }
bool hasMotion(const BVHDescriptor& descriptor) { return descriptor.flags & BVHDescriptorFlags::kMotion; }

// Reads through the CPU mapping, so the block must be CPU-visible and already filled.
template <class T>
T read(const BuilderBuffer& block, size_t offset) {
    return loadUnaligned<T>(block.cpuAddress + offset);
}

}  // namespace

// Depends on the descriptor alone, so gbvhSettings and topDownEncodeBuildBVH can each call it and
// agree. An empty descriptor yields 0 references but at least 1 fragment and 1 leaf reference,
// which keeps those capacities nonzero.
TopDownCounts TopDownCounts::of(const BVHDescriptor& descriptor) {
    TopDownCounts counts;
    const uint32_t primitives = descriptor.primitiveCount;
    const uint32_t keyframes = descriptor.motionKeyframeCount;
    counts.references = primitives;
    if (descriptor.useSpatialSplits() && descriptor.geometryType == BVHGeometryType::Triangles &&
        descriptor.geometryCount != 0 && descriptor.buildMethod == BVHBuildMethod::TopDown) {
        const double limit = descriptor.usage & BVHUsage::kExtendedLimits ? 0x3FFFFFFF : 0x0FFFFFFF;
        // A factor below 1 adds nothing. 1000 primitives at 1.5 add 500 and give 1500 references;
        // working in double lets the sum pass 32 bits before the limit cuts it.
        const double extra = std::ceil(primitives * std::max(0.0, double(descriptor.splitCapacityFactor) - 1.0));
        counts.references = static_cast<uint32_t>(std::min(limit, primitives + extra));
    }
    const bool primitive = descriptor.flags & BVHDescriptorFlags::kPrimitive;
    counts.temporalSplits = primitive && keyframes >= 2;
    if (primitive) {
        // Each motion segment gets its own fragment per reference, and static primitives count as
        // one segment. 1500 references with 4 keyframes give 4500, and a temporal split depth of 2
        // shifts that to 18,000.
        counts.fragments = std::max(1u, (std::max(keyframes, 2u) - 1) * counts.references);
        if (keyframes >= 2) counts.fragments <<= descriptor.temporalSplitDepth;
    } else {
        counts.fragments = std::max(1u, counts.references);
    }
    counts.leafReferences =
        counts.temporalSplits ? std::max(1u, counts.references * (keyframes - 1)) : std::max(1u, counts.references);
    return counts;
}

// Takes 1.75 times one more than the bit width of n - 1, rounded up and held between 1 and 32. For
// 1000 the width is 10 and 1.75 * 11 = 19.25, so 20; above 65,536 the result is 32. n should be at
// least 1, since n - 1 wraps at 0.
uint32_t wideDepth(uint32_t n) {
    const auto bits = static_cast<uint32_t>(std::bit_width(n - 1));
    return std::min(32u, std::max(1u, static_cast<uint32_t>(std::ceil(1.75 * (bits + 1)))));
}

// Derives the block that the kernels read and that topDownEncodeBuildBVH also branches on, so
// launches and kernels go by the same flags. Wide builds are sized as binary trees from the leaf
// references; the others take their node counts, depth and width from the descriptor.
GBVHSettings gbvhSettings(const BVHDescriptor& descriptor) {
    const TopDownCounts counts = TopDownCounts::of(descriptor);
    const bool wide = isWide(descriptor);
    const SAHLeafCost cost = getSAHLeafCost(descriptor);
    const uint32_t leafCapacity = descriptor.topDownLeafNodeCapacity();
    const uint32_t minLeaf = descriptor.minPrimitivesPerLeaf, maxLeaf = descriptor.maxPrimitivesPerLeaf;
    // Rounds up: 4500 leaf references with a minimum of 4 per leaf give 1125 leaves, and a binary
    // tree over them has 1124 inner nodes.
    const uint32_t wideNodes = (counts.leafReferences + minLeaf - 1) / std::max(1u, minLeaf);

    GBVHSettings settings{};
    settings.geometryCount = descriptor.geometryCount;
    settings.primitiveCount = descriptor.primitiveCount;
    settings.minimumOverlap = 1e-5f;
    settings.traversalCost = cost.traversal;
    settings.primitiveCost = cost.primitive;
    settings.temporalSplitBias = 1.25f;
    settings.innerNodeCount = wide ? wideNodes - 1 : descriptor.maxInnerNodeCount();
    settings.leafNodeCapacity = leafCapacity;
    settings.leafReferenceCount = counts.leafReferences;
    settings.fragmentCapacity = counts.fragments;
    settings.branchingFactor = wide ? 2 : descriptor.treeWidth;
    settings.branchingLog2 = static_cast<uint16_t>(std::bit_width(settings.branchingFactor) - 1);
    settings.depthLimit =
        wide ? static_cast<uint8_t>(wideDepth(counts.fragments)) : static_cast<uint8_t>(descriptor.depthLimit);

    // Coarse leaves are split a second time only if an inner-node limit is set and the leaf
    // references exceed it; wide builds never do so.
    const bool twoLevel = !wide && descriptor.maxPrimitivesPerInnerNode != 0 &&
                          counts.leafReferences > descriptor.maxPrimitivesPerInnerNode;
    uint8_t a = FlagsA::kAlways;
    if (twoLevel) a |= FlagsA::kTwoLevelLeaves;
    if (counts.temporalSplits) a |= FlagsA::kTemporalSplits;
    if (descriptor.primitiveCount >= 2048) a |= FlagsA::kBatching;
    if (hasMotion(descriptor)) a |= FlagsA::kMotion;
    if (descriptor.flags & BVHDescriptorFlags::kKeyframeMotion) a |= FlagsA::kKeyframeMotion;
    if (counts.temporalSplits && descriptor.temporalSplitDepth != 0) a |= FlagsA::kTemporalSplitDepth;
    settings.flagsA = a;
    uint8_t b = static_cast<uint8_t>(static_cast<uint8_t>(descriptor.leafKind) & FlagsB::kLeafKind);
    if (descriptor.useSpatialSplits()) b |= FlagsB::kSpatialSplits;
    b |= FlagsB::kUnmixedSplits;
    if (!descriptor.isRefittable() && !isInstance(descriptor)) b |= FlagsB::kFixedTopology;
    if (settings.branchingFactor == 8) b |= FlagsB::kDeterministicWide;
    settings.flagsB = b;

    settings.keyframeCount = descriptor.motionKeyframeCount;
    settings.motionStartTime = descriptor.motionStartTime;
    settings.motionEndTime = descriptor.motionEndTime;
    settings.nodeCapacity = wide ? wideNodes + leafCapacity - 1 : descriptor.maxInnerNodeCount() + leafCapacity;
    const uint32_t nodes = leafCapacity + settings.innerNodeCount;
    // Bytes per node index: 65,535 nodes get 2, 65,536 get 3, and from 16,777,216 on it is 4.
    settings.nodeIndexWidth = nodes < 0x10000 ? 2 : nodes < 0x1000000 ? 3 : 4;
    const uint32_t g = descriptor.geometryCount, p = descriptor.primitiveCount;
    // Both limits of a class have to hold: 17 geometries with 100 primitives fall into class 1
    // although the primitives alone would fit class 0.
    settings.geometryIndexClass = g <= 16 && p <= 2048 ? 0 : g <= 256 && p <= 0x800000 ? 1 : 2;
    // With two-level leaves these two fields hold the coarse limits, and the true leaf limits
    // travel separately in minPrimitivesPerLeaf and maxPrimitivesPerLeaf. Minimums of 4 per leaf
    // and 6 per inner node give 8 here.
    settings.leafMinimum = static_cast<uint16_t>(
        twoLevel ? std::max<uint32_t>(2 * minLeaf, descriptor.minPrimitivesPerInnerNode) : minLeaf);
    settings.leafMaximum = twoLevel ? descriptor.maxPrimitivesPerInnerNode : maxLeaf;
    settings.maxPrimitivesPerInnerNode = wide ? 0 : descriptor.maxPrimitivesPerInnerNode;
    settings.temporalSplitDepth = descriptor.temporalSplitDepth;
    settings.minPrimitivesPerLeaf = static_cast<uint16_t>(minLeaf);
    settings.maxPrimitivesPerLeaf = static_cast<uint16_t>(maxLeaf);
    settings.batchSize = isInstance(descriptor) ? 256 : 512;
    settings.singlePassThreadgroupSize = kSinglePassThreadgroup;
    return settings;
}

// Encodes each build completely before the next. The set-up binds the parameters and settings that
// the split iterations use, and the output phase needs the finished tree, so the three steps
// cannot be reordered.
void RayTracingGPUBuilderGen1::encodeTopDownBuilds(std::span<TopDownBuild> builds) {
    for (TopDownBuild& build : builds) {
        const Ref<GPUStructure> held = build.structure;
        const GBVHSettings settings = gbvhSettings(build.descriptor);
        encodeTopDownSetup(build, settings);
        topDownEncodeBuildBVH(build, settings);
        if (isWide(build.descriptor)) {
            encodeBuildSAHAwareBVH8(build, settings.fragmentCapacity);
        } else {
            encodeEncodeRiaBvh(build);
        }
    }
}

// The kernel of the instance pre-pass, by the instance descriptor type; none for unknown types.
static std::optional<BuilderKernel> instancePrePass(const BVHDescriptor& descriptor) {
    // Affects types 2 and 4 alone; types 0, 1 and 3 have one kernel each, and encodeTopDownSetup
    // warns when a transform type is given for them.
    const bool componentMotion = descriptor.motionTransformType == 1;
    switch (descriptor.instanceDescriptorType) {
        case 0: return BuilderKernel{16};
        case 1: return BuilderKernel{17};
        case 3: return BuilderKernel{18};
        case 2: return BuilderKernel{componentMotion ? 21u : 19u};
        case 4: return BuilderKernel{componentMotion ? 22u : 20u};
        default: return std::nullopt;
    }
}

void RayTracingGPUBuilderGen1::encodeTopDownSetup(TopDownBuild& build, const GBVHSettings& settings) {
    const BVHDescriptor& descriptor = build.descriptor;
    if (isInstance(descriptor) && descriptor.instanceCount != 0) {
        if (const auto kernel = instancePrePass(descriptor)) {
            const uint64_t type = descriptor.instanceDescriptorType;
            if ((type == 0 || type == 1 || type == 3) && descriptor.motionTransformType != 0)
                std::fwrite(kMotionTransformWarning, 1, sizeof kMotionTransformWarning - 1, stderr);
            _steps.bindBuffer(kInstanceIndex, build.instanceBuffer.gpuAddress, build.instanceBuffer.resource);
            _steps.launch(*kernel, LaunchGrid::Threads, {descriptor.instanceCount, 1, 1}, {32, 1, 1});
        }
        _steps.barrier();
    }
    pairTrianglesWhenAsked(descriptor, build.sharedBuffer, build.pairingAddresses);
    _steps.bindBuffer(kParameterIndex, build.paramsBuffer.gpuAddress, build.paramsBuffer.resource);

    // For 512 threads, 543 / 8 is 67, cut to a multiple of 4 it is 64, and rounding up to 16
    // leaves it at 64 bytes.
    const uint32_t settingsMemory = (((kSinglePassThreadgroup + 31) / 8 & ~3u) + 15) & ~15u;
    _steps.setThreadgroupMemoryLength(2, settingsMemory);
    _steps.setThreadgroupMemoryLength(3, settingsMemory);
    _steps.setInlineBytes(kSettingsIndex, bytesOf(settings));
    _steps.launch({152}, LaunchGrid::Threads, {descriptor.maxInnerNodeCount() * descriptor.treeWidth, 1, 1},
                  {32, 1, 1});

    const uint32_t primitives = descriptor.primitiveCount;
    if (primitives == 0) return;
    // 100 primitives give 131 threads, which the mask below cuts to 128, and one group; 3000 give
    // the full 1024 and three groups. Adding 31 first makes the cut a rounding up to whole
    // multiples of 32.
    const uint32_t threads = std::min(primitives + 31, 1024u);
    const uint32_t groups = std::max(primitives + 1023, 1024u) / 1024;
    const uint32_t quarter = threads / 8 & ~3u;
    const bool motion = hasMotion(descriptor);
    uint32_t first = 0, second = 0;
    switch (descriptor.geometryType) {
        case BVHGeometryType::Triangles:
        case BVHGeometryType::MotionTriangles: first = 156, second = 161; break;
        case BVHGeometryType::BoundingBoxes:
        case BVHGeometryType::MotionBoundingBoxes: first = 157, second = 162; break;
        case BVHGeometryType::Curves:
        case BVHGeometryType::MotionCurves: first = 158, second = 163; break;
        // The remaining geometry types are the one case where the motion flag picks the kernel;
        // motion triangles, boxes and curves share the kernels of their static forms.
        default: first = motion ? 160 : 159, second = motion ? 165 : 164; break;
    }
    const NVXSize threadgroup{threads & ~31u, 1, 1};
    _steps.setThreadgroupMemoryLength(4, (quarter + 15) & ~15u);
    _steps.barrier();
    _steps.launch({first}, LaunchGrid::Threadgroups, {groups, 1, 1}, threadgroup);
    _steps.setThreadgroupMemoryLength(5, (quarter * (motion ? 14 : 6) + 15) & ~15u);
    _steps.barrier();
    _steps.launch({second}, LaunchGrid::Threadgroups, {groups, 1, 1}, threadgroup);
}

// settings is a copy, so clearing the spatial-split flags in the loop does not reach the caller.
// After one direct launch of fixed size, every launch here takes its size from argument buffers
// whose addresses come out of the parameter block, which must therefore be filled before this
// call.
void RayTracingGPUBuilderGen1::topDownEncodeBuildBVH(const TopDownBuild& build, GBVHSettings settings) {
    const uint64_t base = read<uint64_t>(build.paramsBuffer, TopDownParameters::kSplitArguments);
    const uint64_t final = read<uint64_t>(build.paramsBuffer, TopDownParameters::kFinalArguments);
    const bool motion = settings.flagsA & FlagsA::kMotion;
    const bool batching = settings.flagsA & FlagsA::kBatching;
    const bool twoLevel = settings.flagsA & FlagsA::kTwoLevelLeaves;
    const bool temporal = TopDownCounts::of(build.descriptor).temporalSplits;
    const uint16_t passes = isWide(build.descriptor) ? 1 : 3;
    // Offsets are into the split arguments, whose entries used here lie 24 bytes apart from 0 to
    // 120.
    const auto indirect = [&](uint32_t kernel, uint32_t motionKernel, uint64_t offset) {
        _steps.launchIndirect({motion ? motionKernel : kernel}, base + offset, nullptr);
    };
    const auto either = [motion](uint32_t kernel, uint32_t motionKernel) { return motion ? motionKernel : kernel; };
    // The kernels of spatial and temporal splits, the two-level leaves and batching are asked for only when the
    // build has them.
    requestPipelines({either(140, 141), either(143, 144), either(145, 146), either(147, 148)});
    if (settings.splitsSpatially()) requestPipelines({149});
    if (temporal) requestPipelines({150});
    requestPipelines({151, either(166, 167), either(168, 169)});
    if (twoLevel) requestPipelines({either(154, 155)});
    if (batching) requestPipelines({142});

    _steps.setThreadgroupMemoryLength(0, 128);
    _steps.setThreadgroupMemoryLength(1, 128);
    _steps.barrier();
    _steps.launch({151}, LaunchGrid::Threadgroups, {1, 1, 1}, {64, 1, 1});
    _steps.setThreadgroupMemoryLength(6, 1728);
    _steps.setThreadgroupMemoryLength(7, settings.splitsSpatially() ? 384 : 0);
    _steps.setThreadgroupMemoryLength(8, motion ? 2112 : 0);
    _steps.setThreadgroupMemoryLength(9, hasMotion(build.descriptor) ? 144 : 80);

    const uint32_t depth = settings.depthLimit;
    const uint32_t branchingLog2 = std::max(1, int(std::bit_width(settings.branchingFactor)) - 1);
    // Spatial splits stay within the upper levels: depth 20 at width 8 gives min(10, 16 / 3) = 5,
    // so levels 0 to 4 may use them. Level 0 is included whatever the depth.
    const uint32_t cap = std::max(1u, std::min(depth / 2, 16 / branchingLog2));
    // The last level is kept for the second splitting of the coarse leaves after the loop.
    const uint32_t levels = twoLevel ? depth - 1 : depth;
    struct IterationBlock {
        uint16_t levels, passes;
        uint32_t zero = 0;
    };
    _steps.setInlineBytes(kIterationIndex, bytesOf(IterationBlock{static_cast<uint16_t>(levels), passes}));
    for (uint32_t level = 0; level < levels; ++level) {
        // The kernels see the cleared flags only after the settings are sent again, and the
        // threadgroup memory in slot 7 is given up from here on.
        if (settings.splitsSpatially() && level >= cap) {
            settings.flagsB &= static_cast<uint8_t>(~(FlagsB::kSpatialSplits | FlagsB::kSpatialSplitsMore));
            _steps.setThreadgroupMemoryLength(7, 0);
            _steps.setInlineBytes(kSettingsIndex, bytesOf(settings));
        }
        for (uint16_t pass = 0; pass < passes; ++pass) {
            _steps.barrier();
            if (batching) _steps.launchIndirect({142}, base + 48, nullptr);
            indirect(140, 141, 0);
            // Below 2048 primitives a pass is just the 140/141 and 168/169 launches.
            if (batching) {
                _steps.barrier();
                indirect(143, 144, 72);
                if (settings.splitsSpatially()) {
                    _steps.barrier();
                    _steps.launchIndirect({149}, base + 96, nullptr);
                }
                if (temporal) {
                    _steps.barrier();
                    _steps.launchIndirect({150}, base + 96, nullptr);
                }
                _steps.barrier();
                indirect(145, 146, 72);
                // Follows up the launches of 149 or 150, so it is left out when neither ran.
                if (settings.splitsSpatially() || temporal) {
                    _steps.barrier();
                    indirect(147, 148, 72);
                }
            }
            _steps.barrier();
            // Closes each pass with or without batching; the barrier puts it behind whichever
            // launch came last.
            indirect(168, 169, 24);
        }
    }
    if (twoLevel) {
        _steps.barrier();
        // 32 bytes for each primitive of the largest final leaf: 8 primitives take 256.
        _steps.setThreadgroupMemoryLength(10, uint32_t{settings.maxPrimitivesPerLeaf} * 32);
        indirect(154, 155, 120);
    }
    _steps.barrier();
    // Uses the final arguments, separate from the split arguments, and must wait for the last
    // split.
    _steps.launchIndirect({motion ? 167u : 166u}, final, nullptr);
}

}  // namespace ZVK
