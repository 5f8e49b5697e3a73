// The argument block of the driver's tensor copy kernel, which copies a box of elements of one tensor into a box of
// another, one thread for each element (or each packed word of a sub-byte type).
#pragma once

#include <nuvra/tensor.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hardware/zvka_tensor_state.h"

namespace ZVK {

struct TensorCopyArguments {
    static constexpr size_t kMaxDimensions = 16;
    using Values = std::array<uint64_t, kMaxDimensions>;

    Values sourceOrigin, destinationOrigin;
    Values sourceStrides, destinationStrides;            // in bytes, or as the kernel counts packed words
    Values sourceSizeProducts, destinationSizeProducts;  // of the sizes of dimensions 0 to i
    uint32_t unit;                                       // bytes of an element, or the alignment of a packed word
    uint32_t rank, sourceRank, destinationRank;
};
static_assert(sizeof(TensorCopyArguments) == 784);

// One side of a copy: a tensor's element type, its own rank and strides in elements, and the slice of it.
struct TensorCopySide {
    TensorDataType objectType;  // of the API object; gives the bytes of an element
    TensorDataType stateType;   // of the state element; gives its bits and alignment
    uint32_t tensorRank;
    std::array<uint64_t, TensorCopyArguments::kMaxDimensions> elementStrides;
    const NVXTensorSlice& slice;
};

struct TensorCopyPlan {
    TensorCopyArguments arguments;
    uint64_t threads;
    uint64_t sourceByteOffset, destinationByteOffset;  // from each tensor's first element's address
    // False when the threads overflow the grid's 32-bit width, or a running count overflows its 64-bit entry.
    bool oneLaunchCarriesIt;
    // False when either slice has a dimension of size 0: the copy then moves nothing.
    bool holdsElements = true;
};

// The block and thread count of a copy of `source` into `destination`, with the offsets of each tensor's first
// element given in elements. Nothing when a slice without dimensions is taken of a tensor that has some.
std::optional<TensorCopyPlan> planTensorCopy(const TensorCopySide& destination, uint64_t destinationOffset,
                                             const TensorCopySide& source, uint64_t sourceOffset);

// Whether one launch carries a copy of `sourceSlice` into `destinationSlice`, each lying within its tensor, between
// elements of one size. One that it cannot is reported, and the caller leaves it out before it touches the encoder:
// cutting its thread count would copy part of it, a slice past its tensor would have the kernel reach past the
// tensor's memory, and elements of another size would be written at the source's size, past it or into the wrong bytes.
// The slices and the element sizes are the application's arguments: one that is wrong is misuse, reported under
// `call`, the application's; a copy that the launch's limits cannot carry is the driver's failure.
bool tensorCopyIsCarried(const NVXTensor& destination, const NVXTensorSlice& destinationSlice, const NVXTensor& source,
                         const NVXTensorSlice& sourceSlice, std::string_view call, unsigned line = __builtin_LINE());

}  // namespace ZVK
