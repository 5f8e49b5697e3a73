// Copies between slices of tensors: a parameter block that describes both slices, and one thread per element, or per
// aligned group of elements of the packed types.
#include <nuvra/tensor.h>

#include <array>
#include <cstring>

#include "encoders/blit/zvka_blit_back_ends.h"
#include "resources/zvka_tensor.h"

namespace ZVK {
namespace {

constexpr size_t kMaxSliceRank = 16;
using Column = std::array<uint64_t, kMaxSliceRank>;

// What the tensor-copy kernel reads, both slices side by side.
struct TensorCopyParameters {
    Column sourceOrigin, destinationOrigin;
    Column sourceStride, destinationStride;
    Column sourceCount, destinationCount;  // element count of the dimensions up to each
    uint32_t elementBytes;                 // the alignment of a group for packed types
    uint32_t rank;                         // the larger of the two
    uint32_t sourceRank, destinationRank;
};
static_assert(sizeof(TensorCopyParameters) == 784);

// Types whose strides count in fractions of a byte; by code from 7 on.
constexpr uint32_t kPackedStrideCodes = 0x1FB80;
constexpr std::array<uint32_t, 10> kPackedStrideDivisors{6, 6, 4, 8, 2, 2, 3, 3, 4, 4};

bool hasPackedStrides(TensorDataType type) { return type.code < 32 && (kPackedStrideCodes >> type.code & 1) != 0; }

uint64_t divideRoundingUp(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

struct SliceColumns {
    Column& origin;
    Column& stride;
    Column& count;
    bool isRankZero = false;  // set for a slice of rank 0, which counts as one element
};

// Fills one side's columns. Dimensions of extent 0 keep the running count and nothing else. False for a slice of
// rank 0 of a tensor that has dimensions.
bool describeSlice(const Tensor& tensor, const NVXTensorSlice& slice, uint32_t sourceElementBytes,
                   SliceColumns& columns, uint32_t& rank, uint64_t& elements) {
    rank = static_cast<uint32_t>(std::min(slice.dimensions.size(), kMaxSliceRank));
    const uint32_t tensorRank = tensor.state.rank();
    if (rank == 0) {
        if (tensorRank != 0) return false;
        columns.isRankZero = true;
        rank = 1;
        columns.origin[0] = 0;
        columns.count[0] = 1;
        columns.stride[0] = 1;
        elements = 1;
        return true;
    }
    const TensorDataType type = tensor.type;
    uint64_t count = 1;
    for (uint32_t i = 0; i < rank; ++i) {
        const uint64_t extent = slice.dimensions[i];
        if (extent == 0) {
            columns.count[i] = count;
            continue;
        }
        columns.origin[i] = i < slice.origin.size() ? slice.origin[i] : 0;
        count *= extent;
        columns.count[i] = count;
        uint64_t stride = 0;
        if (hasPackedStrides(type)) {
            stride = i == 0 ? 1 : tensor.state.byteStride(i) * 8 / kPackedStrideDivisors[type.code - 7];
        } else {
            stride = i < tensorRank ? tensor.state.elementStride(i) : 0;
        }
        if (type.bits() >= 8) stride *= sourceElementBytes;
        columns.stride[i] = stride;
    }
    elements = count;
    return true;
}

}  // namespace

void BlitContext::copyFromTensor(NVXTensor& destination, const NVXTensorSlice& destinationSlice, NVXTensor& source,
                                 const NVXTensorSlice& sourceSlice) {
    const Tensor& from = ZVKW9XFamilyTensor::implOf(source);
    const Tensor& to = ZVKW9XFamilyTensor::implOf(destination);
    const DataBuffer block = _dispatch.allocateArguments(sizeof(TensorCopyParameters));
    if (!block) return;
    // Entries of empty dimensions read as zero, not as what the pool held.
    TensorCopyParameters parameters{};
    const uint32_t elementBytes = from.type.size();
    uint64_t threads = 0, destinationElements = 0;
    SliceColumns sourceColumns{parameters.sourceOrigin, parameters.sourceStride, parameters.sourceCount};
    SliceColumns destinationColumns{parameters.destinationOrigin, parameters.destinationStride,
                                    parameters.destinationCount};
    if (!describeSlice(from, sourceSlice, elementBytes, sourceColumns, parameters.sourceRank, threads) ||
        !describeSlice(to, destinationSlice, elementBytes, destinationColumns, parameters.destinationRank,
                       destinationElements)) {
        return;
    }
    parameters.rank = std::max(parameters.sourceRank, parameters.destinationRank);

    const uint32_t bits = from.type.bits();
    uint64_t sourceAddress = 0, destinationAddress = 0;
    if (bits < 8) {
        sourceAddress = from.gpuAddress + from.offset * bits / 8;
        destinationAddress = to.gpuAddress + to.offset * to.type.bits() / 8;
        const uint32_t alignment = from.type.alignment();
        parameters.elementBytes = alignment;
        const uint64_t perGroup = uint64_t{alignment} * 8 / bits;
        threads = divideRoundingUp(threads, perGroup);
        for (Column* counts : {&parameters.sourceCount, &parameters.destinationCount}) {
            for (uint64_t& count : *counts) count = count == 0 ? 1 : divideRoundingUp(count, perGroup);
        }
        for (SliceColumns* side : {&sourceColumns, &destinationColumns}) {
            if (side->isRankZero) continue;
            side->stride[0] = alignment;
            for (size_t i = 1; i < kMaxSliceRank; ++i) side->stride[i] = side->stride[i] * bits / 8;
        }
    } else {
        sourceAddress = from.gpuAddress + from.offset * elementBytes;
        destinationAddress = to.gpuAddress + to.offset * elementBytes;
        parameters.elementBytes = elementBytes;
    }
    std::memcpy(block.cpuAddress, &parameters, sizeof parameters);
    _dispatch.blitCDMTensor(destination, destinationAddress, source, sourceAddress, block, threads);
}

}  // namespace ZVK
