/*
 * Writes a tensor's address, element type, rank, extents and strides into the 256 bytes of a state
 * element, and reads them back. Strides come in as elements, are stored as bytes and are converted
 * again on reading. The constructor checks nothing, so a shape must first pass `holds`; the
 * readers rely on the same field offsets and on unused bytes staying zero.
 */
#include "hardware/zvka_tensor_state.h"

#include <algorithm>

#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

struct TypeRow {
    NVXDataType apiType;
    uint8_t code;
};

// Searched in both directions, so a type or a code may appear only once. Codes also index the
// tables in TensorStateFields.
constexpr TypeRow kAPITypes[] = {
    {NVXDataType::Float, 1},    {NVXDataType::BFloat, 3}, {NVXDataType::Half, 4},  {NVXDataType::UInt4Bit, 15},
    {NVXDataType::Int4Bit, 16}, {NVXDataType::UChar, 17}, {NVXDataType::Char, 18}, {NVXDataType::UShort, 19},
    {NVXDataType::Short, 20},   {NVXDataType::UInt, 21},  {NVXDataType::Int, 22},
};

// Byte offsets in the element.
constexpr size_t kAddress = 0, kDataType = 45, kFirstStride = 202, kRank = 210, kElementSize = 219;
constexpr BitField<3, 5> kDataTypeCode{};

// A 48-bit value whose low 32 and high 16 bits lie apart.
struct SplitField {
    size_t low, high;

    // Low halves lie 4 bytes apart and high halves 2, in separate arrays: extent 2 is at bytes 24
    // and 52.
    constexpr SplitField operator[](size_t index) const { return {low + 4 * index, high + 2 * index}; }

    void store(uint8_t* element, uint64_t value) const {
        storeUnaligned(element + low, low32(value));
        // Bits 48 and up are dropped without notice; `holds` rules them out beforehand.
        storeUnaligned(element + high, static_cast<uint16_t>(high32(value)));
    }

    uint64_t load(const uint8_t* element) const {
        return loadUnaligned<uint32_t>(element + low) | uint64_t{loadUnaligned<uint16_t>(element + high)} << 32;
    }
};

constexpr SplitField extentField(size_t dimension) {
    return dimension < 4 ? SplitField{16, 48}[dimension] : SplitField{64, 156}[dimension - 4];
}

// From dimension 1 on.
constexpr SplitField strideField(size_t dimension) {
    // Dimension 14 ends at byte 201. A dimension 15 would land on the extents' high halves at 156
    // and on dimension 0's stride at 202.
    return dimension < 4 ? SplitField{32, 56}[dimension - 1] : SplitField{112, 180}[dimension - 4];
}

}  // namespace

std::optional<TensorDataType> TensorDataType::of(NVXDataType type) {
    const TypeRow* row = std::ranges::find(kAPITypes, type, &TypeRow::apiType);
    return row == std::end(kAPITypes) ? std::nullopt : std::optional(TensorDataType{row->code});
}

NVXDataType TensorDataType::apiType() const {
    const TypeRow* row = std::ranges::find(kAPITypes, code, &TypeRow::code);
    return row == std::end(kAPITypes) ? NVXDataType::None : row->apiType;
}

bool TensorStateHeapElem::holds(TensorDataType type, std::span<const uint64_t> extents,
                                std::span<const uint64_t> elementStrides) {
    using Wide = unsigned __int128;
    constexpr uint64_t kSplitFieldLimit = (uint64_t{1} << 48) - 1;
    if (extents.size() > kMaxRank || elementStrides.size() < extents.size()) return false;
    for (size_t i = 0; i < extents.size(); ++i) {
        // The bits of a stride, rounded up to a byte as they are counted.
        const Wide bits = Wide{elementStrides[i]} * type.bits() + 7;
        // Dimension 0 has a full 64-bit field, so its limit only keeps the sum in `bytesFor` from
        // wrapping. The others must fit 48 bits after the division by 8, whose remainder of up to
        // 7 bits is allowed for. In 64 bits, a stride of 2^60 four-byte elements would wrap to 0
        // and pass.
        const Wide limit = i == 0 ? Wide{~uint64_t{0}} : Wide{kSplitFieldLimit} * 8 + 7;
        if (extents[i] > kSplitFieldLimit || bits > limit) return false;
    }
    return true;
}

TensorStateHeapElem::TensorStateHeapElem(uint64_t firstElementAddress, TensorDataType type,
                                         std::span<const uint64_t> extents, std::span<const uint64_t> elementStrides) {
    storeUnaligned(&_bytes[kAddress], firstElementAddress);
    _bytes[kDataType] = static_cast<uint8_t>(kDataTypeCode(type.code));
    _bytes[kRank] = static_cast<uint8_t>(extents.size());
    _bytes[kElementSize] = static_cast<uint8_t>(type.size());
    for (size_t i = 0; i < extents.size(); ++i) {
        extentField(i).store(_bytes.data(), extents[i]);
        // Rounds up to whole bytes: 5 elements of 4 bits take 3 bytes, which `elementStride` reads
        // back as 6.
        const uint64_t stride = type.bytesFor(elementStrides[i]);
        i == 0 ? storeUnaligned(&_bytes[kFirstStride], stride) : strideField(i).store(_bytes.data(), stride);
    }
}

uint32_t TensorStateHeapElem::rank() const { return _bytes[kRank]; }

TensorDataType TensorStateHeapElem::dataType() const {
    return {static_cast<uint8_t>(kDataTypeCode.get(_bytes[kDataType]))};
}

// Needs no rank check up to dimension 15, since unwritten extents are still zero; from 16 on it
// would read stride bytes.
uint64_t TensorStateHeapElem::extent(size_t dimension) const { return extentField(dimension).load(_bytes.data()); }

uint64_t TensorStateHeapElem::byteStride(size_t dimension) const {
    if (dimension >= rank()) return 0;
    return dimension == 0 ? loadUnaligned<uint64_t>(&_bytes[kFirstStride]) : strideField(dimension).load(_bytes.data());
}

uint64_t TensorStateHeapElem::elementStride(size_t dimension) const {
    const TensorDataType type = dataType();
    // Past the rank this divides 0, which also keeps a packed type of rank 0 from reporting a
    // stride of 1.
    if (dimension >= rank() || type.packedBits() == 0) return byteStride(dimension) / type.size();
    // Dimension 0 of a packed type cannot be recovered from bytes: one 4-bit element is stored as
    // 1 byte, which would read back as 2.
    return dimension == 0 ? 1 : byteStride(dimension) * 8 / type.packedBits();
}

}  // namespace ZVK
