#include <nuvra/tensor.h>

#include <algorithm>

#include <nuvra/buffer.h>
#include <nuvra/error.h>

namespace {

// Wide enough for products of two 64-bit values.
using Wide = unsigned __int128;

// Extents and strides have 48 bits in the hardware; no tensor can have more elements than that either.
constexpr uint64_t kMaxElements = (uint64_t{1} << 48) - 1;

// 0 for a type that no tensor can have.
unsigned elementBits(NVXDataType type) {
    using enum NVXDataType;
    switch (type) {
        case Float:
        case Int:
        case UInt: return 32;
        case Half:
        case BFloat:
        case Short:
        case UShort: return 16;
        case Char:
        case UChar: return 8;
        case Int4Bit:
        case UInt4Bit: return 4;
        default: return 0;
    }
}

bool refuse(Ref<NVXError>* error, const char* reason) {
    NVXSetError(error, NVXTensorDomain, rawValue(NVXTensorError::InvalidDescriptor), reason);
    return false;
}

// From the first element to the last, both included; anything above `kMaxElements` only means too many.
Wide elementSpan(const NVXTensorExtents& dimensions, const std::optional<NVXTensorExtents>& strides) {
    Wide span = 1;
    for (size_t i = 0; i < dimensions.size() && span <= kMaxElements; ++i) {
        span += (dimensions[i] - 1) * (strides ? Wide{(*strides)[i]} : span);
    }
    return span;
}

// The hardware counts strides in bytes, and has none within a row of packed elements.
bool hasByteAlignedRows(const NVXTensorExtents& dimensions, const std::optional<NVXTensorExtents>& strides,
                        unsigned bits) {
    const auto isWhole = [bits](uint64_t stride) { return stride * bits % 8 == 0; };
    if (dimensions.empty()) return true;
    if (!strides) return dimensions.size() == 1 || isWhole(dimensions[0]);
    return strides->front() == 1 && std::all_of(strides->begin() + 1, strides->end(), isWhole);
}

}  // namespace

bool NVXTensorDescriptor::validateWithDevice(const NVXDevice*, Ref<NVXError>* error) const {
    if (dimensions.size() > kNVXTensorMaxRank) return refuse(error, "A tensor has at most 15 dimensions");
    if (elementBits(dataType) == 0) return refuse(error, "A tensor cannot have this data type");
    if (std::ranges::count(dimensions, 0) != 0) return refuse(error, "A tensor's dimensions must not be 0");
    if (strides && strides->size() != dimensions.size()) return refuse(error, "A tensor needs one stride a dimension");
    if (elementSpan(dimensions, std::nullopt) > kMaxElements || elementSpan(dimensions, strides) > kMaxElements) {
        return refuse(error, "The tensor is too large");
    }
    return true;
}

bool NVXTensorDescriptor::validateWithBuffer(const NVXBuffer* buffer, uint64_t offset, Ref<NVXError>* error) const {
    if (!buffer) return refuse(error, "The tensor has no buffer");
    if (!validateWithDevice(buffer->device(), error)) return false;

    const unsigned bits = elementBits(dataType);
    if (bits < 8 && !hasByteAlignedRows(dimensions, strides, bits)) {
        return refuse(error, "The rows of a packed tensor must be dense and begin on a byte");
    }
    const Wide firstBit = Wide{offset} * 8;
    if (firstBit % bits != 0) return refuse(error, "A tensor's offset must be a multiple of its element size");
    if (firstBit + elementSpan(dimensions, strides) * bits > Wide{buffer->length()} * 8) {
        return refuse(error, "The tensor does not fit in its buffer");
    }
    return true;
}
