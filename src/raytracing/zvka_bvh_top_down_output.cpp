// The output of top-down builds: the SAH-aware wide tree, or the hardware BVH encoded level by level. With the
// launches they share: prefix sums, control-point and motion-transform copies.
#include <cmath>

#include "raytracing/zvka_bvh_builder_blocks.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// Slot 7 has two uses: the wide path binds its parameter block there, and the hardware path its
// level number. Neither path can rely on what the other left bound.
constexpr uint32_t kEncodeIndex = 6, kWideIndex = 7, kOutputIndex = 5, kLevelIndex = 7, kLevelCountIndex = 8;
constexpr uint32_t kQTBTablesIndex = 10, kCopyBlockIndex = 13;
constexpr uint32_t kWideIterationLimit = 16;

constexpr BuilderKernel kSubPrefixSum{179};
constexpr BuilderKernel kBlockPrefixSum{180};
constexpr BuilderKernel kAddBlockSums{181};
constexpr BuilderKernel kCopyControlPoints{127};
constexpr BuilderKernel kCopyMotionTransforms{56};
constexpr BuilderKernel kFinishEncoding{182};
// With groups of 1024 threads, a full block leaves four elements to a thread.
constexpr uint32_t kPrefixSumBlock = 4096;

// Loads through the CPU mapping, so the block needs a CPU address, which results of at() lack. The
// offset need not be aligned for T.
template <class T>
T read(const BuilderBuffer& block, size_t offset) {
    return loadUnaligned<T>(block.cpuAddress + offset);
}

bool isPrimitiveGeometry(const BVHDescriptor& descriptor) { return !descriptor.isInstanceDescriptor(); }

// Moves the GPU address and clears the CPU one, so the result serves for binding and GPU copies
// but not for read() or direct stores.
BuilderBuffer at(const BuilderBuffer& buffer, uint64_t offset) {
    return {buffer.gpuAddress + offset, nullptr, buffer.length, buffer.resource};
}

// The kernels that write a tree's levels and leaves.
struct EncodingKernels {
    // These initial values stand wherever of() assigns nothing. A static primitive descriptor with
    // no geometry, for example, keeps leaf 2, leafNode 0 and root 23.
    uint32_t leaf = 2, leafNode = 0, multiplier = 1;
    uint32_t root = 23, a = 24, b = 26, c = 27;
    std::optional<uint8_t> instanceLeafFormat;

    // Moves a, b and c together, as a set. The root changes for instance trees alone; a keyframed
    // primitive tree keeps root 23.
    void keyframedLevels(bool instanceRoot) {
        if (instanceRoot) root = 111;
        a = 112, b = 113, c = 114;
    }

    // Instance trees are decided by instance descriptor type, primitive trees by geometry type,
    // leaf kind and keyframe count. instanceLeafFormat stays empty for primitive trees, which
    // tells encodeEncodeRiaBvh to leave that parameter byte alone.
    static EncodingKernels of(const BVHDescriptor& descriptor) {
        EncodingKernels kernels;
        if (descriptor.isInstanceDescriptor()) {
            // Matters for types 2 and 4, where it adds 2 to the leaf kernel and 1 to the format.
            // Type 4 with motionTransformType 1 gives leaf 13 + 2 = 15 and format 6 + 1 = 7; with
            // another transform type it gives 13 and 6.
            const uint32_t t = descriptor.motionTransformType == 1 ? 1 : 0;
            switch (descriptor.instanceDescriptorType) {
                case 0: kernels.leaf = 9, kernels.instanceLeafFormat = 1; break;
                case 1: kernels.leaf = 10, kernels.instanceLeafFormat = 2; break;
                case 2:
                    kernels.leaf = 12 + 2 * t, kernels.instanceLeafFormat = uint8_t(3 + t), kernels.leafNode = 102;
                    kernels.keyframedLevels(true);
                    break;
                case 3: kernels.leaf = 11, kernels.instanceLeafFormat = 5; break;
                case 4:
                    kernels.leaf = 13 + 2 * t, kernels.instanceLeafFormat = uint8_t(6 + t), kernels.leafNode = 102;
                    kernels.keyframedLevels(true);
                    break;
                default: break;
            }
            return kernels;
        }
        const bool keyframed = descriptor.motionKeyframeCount >= 2;
        // Done before the check for empty geometry, so that a keyframed tree without geometry
        // still gets the level kernels 112 to 114.
        if (keyframed) kernels.keyframedLevels(false);
        if (descriptor.geometryCount == 0) return kernels;
        switch (descriptor.geometryType) {
            case BVHGeometryType::Triangles:
            case BVHGeometryType::MotionTriangles:
                // A multiplier of 2 or more also makes the encoder reserve threadgroup memory for
                // the leafNode kernel. Boxes and curves keep 1 and reserve none.
                kernels.multiplier = 8;
                kernels.leafNode = keyframed ? 103 : 1;
                if (descriptor.leafKind == BVHLeafKind::Single)
                    kernels.leaf = keyframed ? 104 : 2;
                else if (descriptor.leafKind == BVHLeafKind::PairedTriangles)
                    kernels.leaf = keyframed ? 106 : 4;
                break;
            case BVHGeometryType::BoundingBoxes:
            case BVHGeometryType::MotionBoundingBoxes:
                kernels.leaf = keyframed ? 108 : 6, kernels.leafNode = keyframed ? 102 : 0;
                break;
            default: kernels.leaf = keyframed ? 110 : 8, kernels.leafNode = keyframed ? 102 : 0; break;
        }
        return kernels;
    }
};

}  // namespace

// Encodes a prefix sum over n elements of data, recursing when they don't fit one block. n sizes
// the launches, while the kernels read their element count from slot 1: the GPU's count buffer if
// one is given, else n itself. With a count buffer, n must therefore be an upper bound known at
// encode time.
void RayTracingGPUBuilderGen1::encodePrefixSum(const BuilderBuffer& data, const BuilderBuffer& blockSums,
                                               const BuilderBuffer& count, uint32_t n) {
    if (n == 0) return;
    const auto bindOperands = [&] {
        _steps.bindBuffer(0, data.gpuAddress, data.resource);
        if (count.gpuAddress != 0) {
            _steps.bindBuffer(1, count.gpuAddress, count.resource);
        } else {
            _steps.setInlineBytes(1, bytesOf(n));
        }
    };
    bindOperands();
    if (n <= kPrefixSumBlock) {
        _steps.launch(kSubPrefixSum, LaunchGrid::Threadgroups, {1, 1, 1}, {1024, 1, 1});
        return;
    }
    // For n = 10000 this is 3 blocks: three groups run the block kernel, the recursion handles the
    // 3 block sums in a single group, and three groups run the last kernel.
    const uint32_t blocks = (n + kPrefixSumBlock - 1) / kPrefixSumBlock;
    _steps.bindBuffer(2, blockSums.gpuAddress, blockSums.resource);
    _steps.launch(kBlockPrefixSum, LaunchGrid::Threadgroups, {blocks, 1, 1}, {1024, 1, 1});
    _steps.barrier();
    // The next level's scratch starts right behind this level's sums, 4 bytes per block, so
    // blockSums must have room for the sums of each level in turn. The count is passed empty
    // because the number of blocks is known here.
    encodePrefixSum(blockSums, at(blockSums, 4 * uint64_t{blocks}), {}, blocks);
    _steps.barrier();
    // The recursion has rebound slots 0 and 1 to the block sums, and a deeper one slot 2 as well,
    // so the operands are bound again before the last launch.
    bindOperands();
    _steps.bindBuffer(2, blockSums.gpuAddress, blockSums.resource);
    _steps.launch(kAddBlockSums, LaunchGrid::Threadgroups, {blocks, 1, 1}, {1024, 1, 1});
}

// Runs one thread per control point and returns early on zero, which avoids an empty launch. It
// places no barrier, so the caller orders it against later readers.
void RayTracingGPUBuilderGen1::encodeCopyControlPoints(const SharedBuilderBuffer& resources, uint64_t output,
                                                       uint64_t controlPointOutput, uint32_t geometryCount,
                                                       uint32_t controlPointCount, uint32_t stride) {
    if (controlPointCount == 0) return;
    struct Block {
        uint64_t output, controlPoints;
        // The trailing zero fills the block to 32 bytes, so no indeterminate padding is sent to
        // the kernel.
        uint32_t geometries, count, stride, zero = 0;
    };
    _steps.bindBuffer(12, resources.gpuAddress, resources.resource);
    _steps.setInlineBytes(kCopyBlockIndex,
                          bytesOf(Block{output, controlPointOutput, geometryCount, controlPointCount, stride}));
    _steps.launch(kCopyControlPoints, LaunchGrid::Threads, {controlPointCount, 1, 1}, {32, 1, 1});
}

// Does nothing unless the descriptor has the motion flag and at least one instance, so callers may
// invoke it for any instance tree. One thread handles each instance.
void RayTracingGPUBuilderGen1::encodeCopyMotionTransforms(const BVHDescriptor& descriptor, uint64_t output) {
    if (!(descriptor.flags & BVHDescriptorFlags::kMotion) || descriptor.instanceCount == 0) return;
    struct Block {
        uint64_t instances, stride, output;
        uint32_t count, zero = 0;
    };
    _steps.setInlineBytes(kCopyBlockIndex,
                          bytesOf(Block{descriptor.instanceDescriptorAddress, descriptor.instanceDescriptorStride,
                                        output, descriptor.instanceCount}));
    _steps.launch(kCopyMotionTransforms, LaunchGrid::Threads, {descriptor.instanceCount, 1, 1}, {32, 1, 1});
}

// Encodes the wide build as a fixed sequence of launches whose sizes mostly come from
// wideArgsBuffer on the GPU. The CPU chooses the sequence from flag bytes in wideParamsBuffer, so
// those must be filled in before this call. The argument records lie 0x18 bytes apart, and each
// offset below belongs to one step.
void RayTracingGPUBuilderGen1::encodeBuildSAHAwareBVH8(const TopDownBuild& build, uint32_t fragmentCapacity) {
    using namespace WideParameters;
    const BuilderBuffer& parameters = build.wideParamsBuffer;
    const uint64_t base = build.wideArgsBuffer.gpuAddress;
    KervoNuvraResource* const resource = build.wideArgsBuffer.resource;
    const auto indirect = [&](uint32_t kernel, uint64_t offset) {
        _steps.launchIndirect({kernel}, base + offset, resource);
    };
    const auto indirectThenBarrier = [&](uint32_t kernel, uint64_t offset) {
        indirect(kernel, offset);
        _steps.barrier();
    };

    // Names the kernels of both collapse branches and the optional 68, whichever of them the flags
    // select. A kernel added below belongs in this list too.
    requestPipelines({60, 171, 61, 63, 172, 62, 173, 64, 65, 66, 67, 68});
    _steps.bindBuffer(kWideIndex, parameters.gpuAddress, parameters.resource);
    _steps.barrier();
    // The one launch with a fixed size. The barriers around it separate it from earlier work and
    // from the indirect launches that follow.
    _steps.launch({60}, LaunchGrid::Threads, {32, 1, 1}, {32, 1, 1});
    _steps.barrier();
    // With the flag set, the scoring pass is repeated once per level of the depth that wideDepth
    // gives for the fragment capacity, with a barrier after each pass. Otherwise a single pass is
    // encoded.
    const uint32_t scoring = parameters.cpuAddress[kMultiThreadgroupScoring] == 1 ? wideDepth(fragmentCapacity) : 1;
    for (uint32_t i = 0; i < scoring; ++i) indirectThenBarrier(171, 0);
    if (parameters.cpuAddress[kMultiThreadgroupCollapse] == 1) {
        // The CPU can't see how far the GPU has got, so the number of rounds is fixed: 16 rounds
        // of six launches, 96 in all. The barrier after each launch lets the next one read its
        // results.
        for (uint32_t i = 0; i < kWideIterationLimit; ++i) {
            indirectThenBarrier(63, 0x30);
            indirectThenBarrier(172, 0x48);
            indirectThenBarrier(63, 0x60);
            indirectThenBarrier(172, 0x78);
            indirectThenBarrier(62, 0x90);
            indirectThenBarrier(173, 0xA8);
        }
    } else {
        indirectThenBarrier(61, 0x18);
    }
    indirectThenBarrier(64, 0xC0);
    indirectThenBarrier(65, 0xD8);
    // Must be set before kernel 66 is launched, as the length applies to launches encoded after
    // it.
    _steps.setThreadgroupMemoryLength(0, read<uint16_t>(parameters, kThirdOutputMemory));
    indirectThenBarrier(66, 0x108);
    // No barrier separates 67 from 68, so neither can count on the other's results; both come
    // after the barrier that follows 66.
    indirect(67, 0x120);
    if (parameters.cpuAddress[kExtraOutputPass] == 1) indirect(68, 0x138);
    copyPerPrimitiveDataAfterBuild(build.descriptor, build.sharedBuffer, *build.structure);
}

// Encodes the hardware tree from the top: the root, then one round per level up to the depth
// limit, then leaves, leaf nodes, side data and a finishing kernel. Encode parameters are both
// read and written through the CPU mapping while encoding, so encodeParamsBuffer must have a CPU
// address.
void RayTracingGPUBuilderGen1::encodeEncodeRiaBvh(const TopDownBuild& build) {
    using namespace EncodeParameters;
    const BVHDescriptor& descriptor = build.descriptor;
    const BuilderBuffer output = outputRange(*build.structure);
    const uint64_t o = output.gpuAddress;
    const BuilderBuffer& e = build.encodeParamsBuffer;
    const bool variant = !(descriptor.flags & BVHDescriptorFlags::kPrimitive);
    const EncodingKernels kernels = EncodingKernels::of(descriptor);
    // At least one, because log2(0) below would be minus infinity and a prefix sum over zero
    // elements is skipped.
    const uint32_t innerNodes = std::max(1u, descriptor.maxInnerNodeCount());
    const uint32_t levels = descriptor.depthLimit;
    const bool motion = descriptor.flags & BVHDescriptorFlags::kMotion;
    const uint32_t x = descriptor.maxPrimitivesPerInnerNode;
    // 20 bytes per primitive rounded up to 16 when motion and variant are both set, else 16 bytes.
    // For x = 3 that is 64 in the first case and 48 in the second.
    const uint32_t leafMemoryBase = motion && variant ? (x * 20 + 15) & ~15u : x * 16;
    const BuilderBuffer none;
    const auto counter = [&](uint64_t offset) { return at(build.counterBuffer, offset); };
    // Takes the thread count from a word of counterBuffer on the GPU, since the CPU doesn't know
    // the count while encoding.
    const auto counted = [&](uint32_t kernel, uint64_t offset, uint32_t p1, uint32_t p2, uint32_t p3) {
        dispatchWithIndirectThreadCountExtended({kernel, variant}, counter(offset), none, p1, p2, p3);
    };
    const auto bindOutput = [&] { _steps.bindBuffer(kOutputIndex, o, nullptr); };
    const auto single = [&](BuilderKernel kernel) { _steps.launch(kernel, LaunchGrid::Threads, {1, 1, 1}, {1, 1, 1}); };
    const bool qtb = e.cpuAddress[kQTB] == 1;
    const auto bindQTBTables = [&] {
        if (qtb) _steps.bindBuffer(kQTBTablesIndex, qtbTables.gpuAddress, qtbTables.resource);
    };

    _steps.bindBuffer(kEncodeIndex, e.gpuAddress, e.resource);
    _steps.setThreadgroupMemoryLength(0, 0);
    storeUnaligned(e.cpuAddress + kZero1DE, uint16_t{0});
    if (kernels.instanceLeafFormat) e.cpuAddress[kInstanceLeafFormat] = *kernels.instanceLeafFormat;
    single({kernels.root, variant});
    _steps.barrier();

    // This is the base-8 logarithm of innerNodes. A level can hold at most 8 to the power of its
    // number, and no level more than innerNodes. With innerNodes = 100 the bound is about 2.2, so
    // levels 0 to 3 get n = 1, 8, 64 and 100.
    const float levelBound = static_cast<float>(std::log2(double(innerNodes)) / 3);
    for (uint32_t level = 0; level < levels; ++level) {
        _steps.setInlineBytes(kLevelIndex, bytesOf(level));
        _steps.setInlineBytes(kLevelCountIndex, bytesOf(levels));
        counted(kernels.a, 28, 1, 1, 1);
        _steps.barrier();
        const uint32_t n = static_cast<float>(level) < levelBound
                               ? static_cast<uint32_t>(std::exp2f(3.0f * static_cast<float>(level)))
                               : innerNodes;
        // n is the largest count this level can have; the real one is read from counterBuffer at
        // 28. Both sums must finish before kernel b runs, hence the barriers.
        encodePrefixSum(build.prefixSumDataA, build.prefixSumScratchA, counter(28), n);
        _steps.barrier();
        encodePrefixSum(build.prefixSumDataB, build.prefixSumScratchB, counter(28), n);
        _steps.barrier();
        counted(kernels.b, 28, 1, 0, 1);
        _steps.barrier();
        bindOutput();
        single({kernels.c, variant});
    }

    if (isPrimitiveGeometry(descriptor)) {
        bindQTBTables();
        if (descriptor.geometryType == BVHGeometryType::Curves ||
            descriptor.geometryType == BVHGeometryType::MotionCurves) {
            encodeCopyControlPoints(build.sharedBuffer, o, o + 0x98, descriptor.geometryCount,
                                    descriptor.controlPointCount, read<uint32_t>(e, kControlPointStride));
        }
    }
    bindOutput();
    _steps.barrier();
    counted(kernels.leaf, 16, 1, 0, 1);
    bindQTBTables();
    _steps.barrier();

    uint32_t y = 0;
    if (kernels.multiplier >= 2) {
        constexpr uint32_t kLeafMemory[] = {800, 1440, 1120, 1440};
        // Mode 1 adds the per-primitive base to a table entry, taking entry 2 for motion whatever
        // the layout byte says. Modes other than 1 and 2 use 224, which is also the floor before
        // doubling.
        const uint8_t mode = e.cpuAddress[kLeafMemoryMode];
        y = mode == 2   ? 36 * x
            : mode == 1 ? kLeafMemory[motion ? 2 : e.cpuAddress[kLeafLayout] & 3] + leafMemoryBase
                        : 224;
        y = 2 * std::max(y, 224u);
    }
    // Rounds (32 / multiplier) shares of y bytes up to 16. In the default mode with multiplier 8,
    // y is 448 and the result 4 * 448 = 1792; with multiplier 1, y is 0 and so is the result. The
    // same value goes to the kernel parameters and to the threadgroup length, which have to agree.
    const uint32_t leafNodeMemory = (15 + (32 / kernels.multiplier) * y) & ~15u;
    storeUnaligned(e.cpuAddress + kLeafNodeMemory, static_cast<uint16_t>(leafNodeMemory));
    _steps.setThreadgroupMemoryLength(0, leafNodeMemory);
    counted(kernels.leafNode, 12, 1, kernels.multiplier, kernels.multiplier);
    _steps.barrier();

    // Makes a fresh eight-byte zero in GPU-visible memory, for copies that take their offset from
    // a buffer.
    const auto zeroOffset = [&] {
        const InlineAllocation zero = allocateInline(sizeof(uint64_t), false);
        storeUnaligned(zero.cpuAddress, uint64_t{0});
        return zero.asBuffer(sizeof(uint64_t));
    };
    if (isPrimitiveGeometry(descriptor)) {
        if (descriptor.perPrimitiveDataSize != 0) encodeCopyPPD(descriptor, build.sharedBuffer, output);
        // Copies one 8-byte value per geometry, found 104 bytes into each record. Without a shared
        // buffer there are no records to copy from.
        if (build.sharedBuffer.gpuAddress != 0) {
            encodeStridedCopy(build.sharedBuffer.gpuAddress + 104, zeroOffset(), GeometryRecord::kStride,
                              BuilderBufferOrValue<uint64_t>::value(descriptor.geometryCount), 8, at(output, 0x50),
                              at(output, 0x70), 8);
        }
        bindOutput();
    } else {
        encodeCopyMotionTransforms(descriptor, o);
    }
    if (e.cpuAddress[kHeaderCopy] == 1) {
        const BuilderBuffer zero = zeroOffset();
        // Copies 68 words, or 272 bytes. That is 0x110, exactly where the next copy's destination
        // begins.
        encodeStridedCopy(build.stridedCopySource1.gpuAddress, zero, 4, BuilderBufferOrValue<uint64_t>::value(68), 4,
                          output, at(output, 0x78), 4);
        // The count is read on the GPU from byte 256 of stridedCopySource1, so its value isn't
        // needed while encoding.
        encodeStridedCopy(build.stridedCopySource0.gpuAddress, zero, 4,
                          BuilderBufferOrValue<uint64_t>::inBuffer(at(build.stridedCopySource1, 256)), 4,
                          at(output, 0x110), at(output, 0x78), 4);
    }
    // The finishing kernel must see the results of the leaf work and the copies above, so it waits
    // for them and runs last, on a single thread.
    _steps.barrier();
    bindOutput();
    single(kFinishEncoding);
}

}  // namespace ZVK
