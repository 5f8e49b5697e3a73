// Refits: the parameter block that the refit kernels read, and the launches of one refit.
#include <cstring>

#include "device/core/zvka_device.h"
#include "raytracing/zvka_bvh_build_policy.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

constexpr uint32_t kRefitParameterIndex = 0;
constexpr uint32_t kOldestCurrentSDK = 0x07E80000;
// Multi-block refits of paired leaves: on for top-down trees, off for the bottom-up builds.
constexpr bool enableMultiQtbRefitForTopDown = true;
constexpr bool enableMultiQtbRefitForPLOC = false;

// The two strides differ for triangles alone; the other kinds repeat one value. triangleMode is 1
// to 4 for triangles and 0 for everything else.
struct LeafLayout {
    uint32_t stride0 = 0, stride1 = 0;
    uint16_t type = 0;
    uint8_t triangleMode = 0;
};

// Two or more keyframes select the keyframed layouts. The types without and with keyframes are 0
// and 3 for triangles, 4 and 5 for boxes, and 6 and 7 for the remaining geometry.
LeafLayout primitiveLeaves(const BVHDescriptor& d, uint32_t keyframes) {
    const bool data = d.perPrimitiveDataSize != 0;
    const bool keyframed = keyframes >= 2;
    switch (d.geometryType) {
        case BVHGeometryType::Triangles:
        case BVHGeometryType::MotionTriangles: {
            // Keyframed triangles leave here, before per-primitive data, leaf kind or depth can
            // change the result.
            if (keyframed) return {96, 128, 3, 2};
            const bool multiBlock =
                d.buildMethod == BVHBuildMethod::TopDown ? enableMultiQtbRefitForTopDown : enableMultiQtbRefitForPLOC;
            // Unpaired leaves take mode 1. Paired top-down leaves take mode 3 at a depth limit of
            // 19 and mode 4 at 20; paired bottom-up leaves take 4 at any depth while
            // enableMultiQtbRefitForPLOC is false.
            const uint8_t mode = d.leafKind != BVHLeafKind::PairedTriangles ? 1
                                 : multiBlock && d.depthLimit < 20          ? 3
                                                                            : 4;
            return data ? LeafLayout{64, 96, 0, mode} : LeafLayout{48, 64, 0, mode};
        }
        case BVHGeometryType::BoundingBoxes:
        case BVHGeometryType::MotionBoundingBoxes: {
            // Per-primitive data widens the stride for keyframed boxes only: 96 with it, 64
            // without, and 48 whenever there are no keyframes.
            const uint32_t stride = keyframed ? (data ? 96 : 64) : 48;
            return {stride, stride, uint16_t(keyframed ? 5 : 4), 0};
        }
        default: {
            const uint32_t stride = keyframed && data ? 48 : 32;
            return {stride, stride, uint16_t(keyframed ? 7 : 6), 0};
        }
    }
}

LeafLayout instanceLeaves(const BVHDescriptor& d) {
    // Both the transform type and the motion flag must be set, and the result matters for
    // descriptor types 2, 4 and above; types 0, 1 and 3 keep one layout each.
    const bool componentMotion = d.motionTransformType == 1 && (d.flags & BVHDescriptorFlags::kMotion);
    // The clamp sends types above 4 the same way as 4 itself, to the default case.
    switch (std::min<uint64_t>(d.instanceDescriptorType, 4)) {
        case 0: return {128, 128, 9, 0};
        case 1: return {128, 128, 10, 0};
        case 2: return {48, 48, uint16_t(componentMotion ? 13 : 12), 0};
        case 3: return {128, 128, 11, 0};
        default: return {48, 48, uint16_t(componentMotion ? 15 : 14), 0};
    }
}

// Once per process, from the SDK the application was linked against.
bool shouldUpdateOpacityAndShaderTableOffsets(NVXDevice& device) {
    // The device of the first call supplies the setting; the argument of later calls has no
    // effect.
    static const bool update = Device::of(device).settings().linkedSDKVersion < kOldestCurrentSDK;
    return update;
}

}  // namespace

// Assembles the parameters in a local and stores them whole at the end, so block may be unaligned
// but must have room for a full RefitParameters. In options, bit 0 requests vertex data and bit 1
// per-primitive data: 3 asks for both.
void RayTracingGPUBuilderGen1::setupRefit(const BVHDescriptor& d, const GPUStructure& target,
                                          const SharedBuilderBuffer& resources, uint8_t* block,
                                          uint64_t instanceResourceIndices, uint64_t instanceAddresses,
                                          uint64_t options) {
    // Zeroed first, because an instance refit skips the primitive fields, a primitive refit skips
    // the instance fields, and static geometry skips the motion fields.
    RefitParameters p{};
    p.resourceBufferAddress = resources.gpuAddress;
    p.refitVertexData = options & 1;
    p.refitPerPrimitiveData = (options >> 1) & 1;
    p.fastBuild = d.isFastBuild();
    p.updateOpacityAndShaderTableOffsets = shouldUpdateOpacityAndShaderTableOffsets(device);
    p.refittableOrFastBuild = d.isRefittable() || d.isFastBuild();
    p.maxDepth = static_cast<uint8_t>(d.depthLimit);
    if (d.isInstanceDescriptor()) {
        p.instanceDescriptorAddress = d.instanceDescriptorAddress;
        p.instanceDescriptorStride = static_cast<uint32_t>(d.instanceDescriptorStride);
        p.instanceMask = d.usage & BVHUsage::kExtendedLimits ? 0xFFFFFFFF : 0xFF;
        p.transformLayoutFlag = d.instanceTransformationMatrixLayout == 1;
        p.instanceResourceIndices = instanceResourceIndices;
        p.instanceAddresses = instanceAddresses;
        // Instances count as one keyframe here whatever the descriptor's own keyframe count, which
        // makes the segment count below 1 as well.
        p.keyframeCount = 1;
        const LeafLayout leaves = instanceLeaves(d);
        p.leafStride0 = leaves.stride0, p.leafStride1 = leaves.stride1, p.leafType = leaves.type;
    } else if (d.geometryCount != 0) {
        p.isPrimitive = 1;
        p.geometryPresent = 1;
        p.keyframeCount = d.motionKeyframeCount;
        if (p.keyframeCount >= 2) {
            p.motionConstant = 64;
            p.motionStartTime = d.motionStartTime, p.motionEndTime = d.motionEndTime;
            p.motionStartBorderMode = d.motionStartBorderMode, p.motionEndBorderMode = d.motionEndBorderMode;
        }
        const LeafLayout leaves = primitiveLeaves(d, p.keyframeCount);
        p.leafStride0 = leaves.stride0, p.leafStride1 = leaves.stride1, p.leafType = leaves.type;
        p.triangleLeafMode = leaves.triangleMode;
    }
    const BuilderBuffer output = outputRange(target);
    p.bvhAddress = output.gpuAddress;
    p.bvhBufferLength = output.length;
    p.qtbEnabled = isQTBEnabled(riaGeneration, d, d.isFastBuild(), true);
    p.lastLevel = static_cast<uint8_t>(d.depthLimit - 1);
    p.motionSegmentCount = d.flags & BVHDescriptorFlags::kPrimitive ? 1
                           : p.keyframeCount == 1                   ? 1
                                                                    : p.keyframeCount - 1;
    storeUnaligned(block, p);
}

void RayTracingGPUBuilderGen1::encodeRefits(std::span<Refit> refits) {
    for (Refit& refit : refits) encodeRefit(refit, false);
}

// A refit into a separate destination copies the source there first, even when nothing is refitted, so that the
// destination never keeps stale contents.
void RayTracingGPUBuilderGen1::encodeRefit(Refit& refit, bool) {
    const BVHDescriptor& d = refit.descriptor;
    GPUStructure& target = *refit.target;
    if (refit.flags & RefitFlags::kCopyFirst) {
        GPUStructure* const source = refit.source.get();
        GPUStructure* const destination = &target;
        encodeCopies(&source, &destination, 1);
        // The refit works on the copied image in place, so the copy has to finish before a later
        // step reads or writes it.
        _steps.barrier();
    }
    const bool refitsData = refit.flags & (RefitFlags::kVertexData | RefitFlags::kPerPrimitiveData);
    const bool hasInstances = d.isInstanceDescriptor() && d.instanceCount != 0;
    // Instances are refitted even with neither data flag set; a primitive structure without one is
    // done after the copy.
    if (!refitsData && !hasInstances) return;

    const BuilderBuffer output = outputRange(target);
    if (hasInstances && (d.flags & BVHDescriptorFlags::kMotion)) {
        encodeCopyMotionTransforms(d, output.gpuAddress);
        _steps.barrier();
    }
    const bool curves = d.geometryType == BVHGeometryType::Curves || d.geometryType == BVHGeometryType::MotionCurves;
    // The control points are written into the output image, so they go in ahead of the refit
    // kernels and behind a barrier.
    if (curves && (refit.flags & RefitFlags::kVertexData)) {
        encodeCopyControlPoints(refit.resourceBuffer, output.gpuAddress, output.gpuAddress + 0x98, d.geometryCount,
                                d.controlPointCount, BVHBuildPolicy::kControlPointBytes);
        _steps.barrier();
    }
    _steps.bindBuffer(kRefitParameterIndex, refit.parameterBuffer.gpuAddress, refit.parameterBuffer.resource);
    const bool secondForm = refit.flags & RefitFlags::kSecondKernelForm;
    // Run in array order: two kernels for bottom-up trees, three for top-down ones.
    static constexpr uint32_t kBottomUp[] = {96, 98};
    static constexpr uint32_t kTopDown[] = {132, 116, 118};
    const std::span<const uint32_t> kernels =
        d.buildMethod == BVHBuildMethod::TopDown ? std::span<const uint32_t>(kTopDown) : kBottomUp;
    // Each launch is ordered behind the one before by the barrier that a concurrent pass puts after it.
    const uint32_t threads = std::max(1u, d.primitiveCount);
    for (const uint32_t kernel : kernels)
        _steps.launch({kernel, secondForm}, LaunchGrid::Threads, {threads, 1, 1}, {32, 1, 1});
    if (!d.isInstanceDescriptor()) encodeCopyPPD(d, refit.resourceBuffer, output);
}

}  // namespace ZVK
