// Tensor copies, which always run on the compute-shader back end.
#include "encoders/blit/zvka_blit_tensor_copy.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>

#include "compiler/zvka_driver_keys.h"
#include "device/core/zvka_device.h"
#include "encoders/blit/zvka_blit_back_ends.h"
#include "encoders/compute/zvka_compute_context.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "resources/zvka_tensor.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// Turns a copy between two tensor slices into the argument block and thread count of one compute
// launch. planTensorCopy does the arithmetic: writeSide fills each side's half of the block, and
// sub-byte types are then recounted in packed words. Both entry points build their plan from the
// same inputs, so the verdict of tensorCopyIsCarried holds for the launch that copyFromTensor
// makes. The check has to come first, because copyFromTensor itself does not look at
// `oneLaunchCarriesIt`.
struct SideValues {
    TensorCopyArguments::Values& origin;
    TensorCopyArguments::Values& strides;
    TensorCopyArguments::Values& sizeProducts;
    uint32_t& rank;
};

// Writes one slice's entries; false when the slice has no dimensions but its tensor does. A dimension of size 0 is
// absent: its entries stay 0, which is how the kernel tells it, and it leaves the running count alone; it also clears
// `holdsElements`, for the slice has none. A running count past 64 bits clears `countsFit`.
bool writeSide(const TensorCopySide& side, uint32_t elementBytes, SideValues values, uint64_t* elementCount,
               bool& countsFit, bool& holdsElements) {
    const NVXTensorExtents& dimensions = side.slice.dimensions;
    const NVXTensorExtents& origin = side.slice.origin;
    // Capped at 16, so that the loop below stays inside the block's fixed arrays.
    const auto rank = static_cast<uint32_t>(std::min(dimensions.size(), TensorCopyArguments::kMaxDimensions));
    // Sub-byte strides stay in elements here, since one element is no whole number of bytes;
    // planTensorCopy turns them into bytes when it repacks.
    const bool subByte = side.stateType.bits() < 8;
    // Past the block's sixteen dimensions only sizes of 1 and 0 lie within the tensor; one of 0 empties the box too.
    if (std::ranges::find(dimensions, 0) != dimensions.end()) holdsElements = false;
    // A slice without dimensions is valid only for a tensor of rank 0, which is written as one
    // dimension of one element.
    if (rank == 0) {
        if (side.tensorRank != 0) return false;
        values.rank = 1;
        values.origin[0] = 0;
        values.sizeProducts[0] = 1;
        values.strides[0] = 1;
        if (elementCount) *elementCount = 1;
        return true;
    }
    values.rank = rank;
    uint64_t product = 1;
    // Sizes 4, 0, 3 leave products 4, 0, 12 and a count of 12: the count alone does not show that
    // the slice is empty, which is why `holdsElements` is kept apart.
    for (uint32_t i = 0; i < rank; ++i) {
        const uint64_t n = dimensions[i];
        if (n == 0) continue;
        // An origin list shorter than the dimensions counts as 0 for the rest.
        values.origin[i] = i < origin.size() ? origin[i] : 0;
        const std::optional<uint64_t> next = checkedMultiply(product, n);
        if (!next) countsFit = false;
        // After an overflow the product stays 0 for the remaining dimensions, so only `countsFit`
        // still tells that the count is wrong.
        product = next.value_or(0);
        values.sizeProducts[i] = product;
        values.strides[i] = side.elementStrides[i] * (subByte ? 1 : elementBytes);
    }
    if (elementCount) *elementCount = product;
    return true;
}

}  // namespace

std::optional<TensorCopyPlan> planTensorCopy(const TensorCopySide& destination, uint64_t destinationOffset,
                                             const TensorCopySide& source, uint64_t sourceOffset) {
    // The zeroed block matters: writeSide skips absent dimensions and those past a side's rank,
    // and relies on their entries being 0 already.
    TensorCopyPlan plan{};
    TensorCopyArguments& arguments = plan.arguments;
    const uint32_t e = source.objectType.size();
    uint64_t elements = 0;
    bool countsFit = true;
    // The thread count comes from the source slice alone; the destination passes no counter, but
    // an overflow in its products still clears `countsFit`.
    if (!writeSide(
            source, e,
            {arguments.sourceOrigin, arguments.sourceStrides, arguments.sourceSizeProducts, arguments.sourceRank},
            &elements, countsFit, plan.holdsElements) ||
        !writeSide(destination, e,
                   {arguments.destinationOrigin, arguments.destinationStrides, arguments.destinationSizeProducts,
                    arguments.destinationRank},
                   nullptr, countsFit, plan.holdsElements)) {
        return std::nullopt;
    }
    // The grid's width is one 32-bit word.
    const auto carried = [&](const TensorCopyPlan& planned) {
        // The thread count alone would not do: an overflowed source count ends as 0 threads, which
        // passes the width test.
        return countsFit && planned.threads <= std::numeric_limits<uint32_t>::max();
    };
    arguments.rank = std::max({arguments.sourceRank, arguments.destinationRank, 1u});

    const uint32_t bits = source.stateType.bits();
    if (bits >= 8) {
        plan.sourceByteOffset = sourceOffset * e;
        plan.destinationByteOffset = destinationOffset * e;
        arguments.unit = e;
        plan.threads = elements;
        plan.oneLaunchCarriesIt = carried(plan);
        return plan;
    }
    // Sub-byte types: each thread moves one aligned word of k packed elements.
    plan.sourceByteOffset = sourceOffset * bits / 8;
    // Multiplying before dividing keeps the elements that share a byte: offset 6 of a 4-bit type
    // is 24 / 8 = 3 bytes.
    plan.destinationByteOffset = destinationOffset * destination.stateType.bits() / 8;
    const uint32_t alignment = source.stateType.alignment();
    // With 4-bit elements and an alignment of 4 bytes, k is 32 / 4 = 8 elements a word.
    const uint64_t k = uint64_t{alignment} * 8 / bits;
    arguments.unit = alignment;
    // Rounded up so that a partly filled last word gets its thread: 20 elements at k = 8 take 3.
    plan.threads = divideRoundingUp(elements, k);
    // With k = 8 and 4-bit elements, sizes 16 and 3 have products 16 and 48, which become 2 and 6
    // words; a second stride of 16 elements becomes 8 bytes.
    const auto repack = [&](TensorCopyArguments::Values& products, TensorCopyArguments::Values& strides,
                            uint32_t rank) {
        for (uint32_t i = 0; i < rank; ++i) {
            // An absent dimension's 0 becomes 1, so a packed plan has no zero product within its
            // rank.
            products[i] = products[i] == 0 ? 1 : divideRoundingUp(products[i], k);
            // Dimension 0 steps by a whole word, whatever its stride in elements was.
            strides[i] = i == 0 ? alignment : strides[i] * bits / 8;
        }
    };
    repack(arguments.sourceSizeProducts, arguments.sourceStrides, arguments.sourceRank);
    repack(arguments.destinationSizeProducts, arguments.destinationStrides, arguments.destinationRank);
    // Tested on words, not elements: at k = 8, 2^34 elements are 2^31 threads and still fit.
    plan.oneLaunchCarriesIt = carried(plan);
    return plan;
}

namespace {

// The result refers to `slice` rather than copying it, so the slice must outlive it.
TensorCopySide sideOf(const NVXTensor& tensor, const NVXTensorSlice& slice) {
    const Tensor& impl = ZVKW9XFamilyTensor::implOf(tensor);
    TensorCopySide side{impl.type, impl.state.dataType(), impl.state.rank(), {}, slice};
    for (uint32_t i = 0; i < side.tensorRank && i < side.elementStrides.size(); ++i) {
        side.elementStrides[i] = impl.state.elementStride(i);
    }
    return side;
}

}  // namespace

bool tensorCopyIsCarried(const NVXTensor& destination, const NVXTensorSlice& destinationSlice, const NVXTensor& source,
                         const NVXTensorSlice& sourceSlice, std::string_view call, unsigned line) {
    for (const auto& [side, tensor, slice] :
         {std::tuple("source", &source, &sourceSlice), std::tuple("destination", &destination, &destinationSlice)}) {
        if (const std::optional<std::string> past = ZVKW9XFamilyTensor::implOf(*tensor).whereSliceLeaves(*slice)) {
            NVXReportFailure(call, line,
                             std::string("a tensor copy's ") + side + " slice " + *past + "; the copy is left out");
            return false;
        }
    }
    // The kernel moves whole elements of the source's size through both tensors, so it has no way into another size.
    const uint32_t sourceBits = ZVKW9XFamilyTensor::implOf(source).state.dataType().bits();
    const uint32_t destinationBits = ZVKW9XFamilyTensor::implOf(destination).state.dataType().bits();
    if (sourceBits != destinationBits) {
        NVXReportFailure(call, line,
                         "a tensor copy from elements of " + std::to_string(sourceBits) + " bits into elements of " +
                             std::to_string(destinationBits) + " bits; the copy is left out");
        return false;
    }
    const std::optional<TensorCopyPlan> plan =
        planTensorCopy(sideOf(destination, destinationSlice), ZVKW9XFamilyTensor::implOf(destination).offset,
                       sideOf(source, sourceSlice), ZVKW9XFamilyTensor::implOf(source).offset);
    // Without a plan there is nothing to report here: copyFromTensor meets the same empty result
    // and returns before any launch.
    if (!plan || plan->oneLaunchCarriesIt) return true;
    // Tells the two limits apart: a thread count that fits 32 bits means that a running count
    // overflowed instead.
    if (plan->threads > std::numeric_limits<uint32_t>::max()) {
        reportFailure(ZVK_HERE,
                      "a tensor copy of %llu threads cannot be carried by one launch, whose grid holds at most "
                      "2^32 - 1; the copy is left out",
                      static_cast<unsigned long long>(plan->threads));
    } else {
        reportFailure(ZVK_HERE,
                      "a tensor copy whose slice holds 2^64 elements or more cannot be carried; the copy is left out");
    }
    return false;
}

void BlitContext::copyFromTensor(NVXTensor& destination, const NVXTensorSlice& destinationSlice, NVXTensor& source,
                                 const NVXTensorSlice& sourceSlice) {
    // Before the block: a pool that cannot grow for it begins a fresh command, which must not list what the blit
    // before left bound.
    _dispatch.beginBlit();
    const DataBuffer block = _dispatch.allocateArguments(sizeof(TensorCopyArguments));
    if (!block) return;
    std::memset(block.cpuAddress, 0, sizeof(TensorCopyArguments));
    const Tensor& from = ZVKW9XFamilyTensor::implOf(source);
    const Tensor& to = ZVKW9XFamilyTensor::implOf(destination);
    const std::optional<TensorCopyPlan> plan =
        planTensorCopy(sideOf(destination, destinationSlice), to.offset, sideOf(source, sourceSlice), from.offset);
    // An empty box must stop here, as its thread count may not be 0: sizes 4 and 0 give 4 threads.
    if (!plan || !plan->holdsElements) return;
    std::memcpy(block.cpuAddress, &plan->arguments, sizeof plan->arguments);
    // The plan's byte offsets already include each tensor's own offset, so they are added to the
    // bare address.
    _dispatch.blitCDMTensor(destination, to.gpuAddress + plan->destinationByteOffset, source,
                            from.gpuAddress + plan->sourceByteOffset, block, plan->threads);
}

}  // namespace ZVK
