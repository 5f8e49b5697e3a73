// Tensor element types, and the state element through which the GPU addresses a tensor.
#pragma once

#include <nuvra/data_type.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ZVK {

namespace TensorStateFields {

constexpr size_t kTensorDataTypeCount = 25;
using DataTypeTable = std::array<uint8_t, kTensorDataTypeCount>;

// By data-type code.
// clang-format off
constexpr DataTypeTable kTensorDataTypeSize      { 8,  4,  4,  2,  2, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1, 1, 1,  2,  2,  4,  4, 1, 1};
constexpr DataTypeTable kTensorDataTypeBitSize   {64, 32, 32, 16, 16, 8, 8, 8, 8, 8, 8,  2,  2,  3,  3,  4,  4, 8, 8, 16, 16, 32, 32, 8, 8};
constexpr DataTypeTable kTensorDataTypeAlignment { 8,  4,  4,  2,  2, 1, 1, 1, 1, 1, 1, 16, 16, 24, 24, 16, 16, 1, 1,  2,  2,  4,  4, 1, 1};
constexpr DataTypeTable kTensorDataTypePackedBits{ 0,  0,  0,  0,  0, 0, 0, 6, 6, 4, 0,  2,  2,  3,  3,  4,  4, 0, 0,  0,  0,  0,  0, 0, 0};
// clang-format on

}  // namespace TensorStateFields

// One of the hardware's element types.
struct TensorDataType {
    // Nothing for a type that no tensor can have.
    static std::optional<TensorDataType> of(NVXDataType);

    NVXDataType apiType() const;
    uint32_t size() const { return TensorStateFields::kTensorDataTypeSize[code]; }
    uint32_t bits() const { return TensorStateFields::kTensorDataTypeBitSize[code]; }
    uint32_t alignment() const { return TensorStateFields::kTensorDataTypeAlignment[code]; }
    // 0 unless the elements of a row lie bit to bit.
    uint32_t packedBits() const { return TensorStateFields::kTensorDataTypePackedBits[code]; }

    uint64_t bytesFor(uint64_t elements) const { return (elements * bits() + 7) >> 3; }

    uint8_t code;
};

// Dimension 0 varies fastest. There is no room for the stride of a sixteenth.
class TensorStateHeapElem {
public:
    static constexpr size_t kMaxRank = 15;

    // Whether the element has room for a tensor of this shape: at most `kMaxRank` dimensions, extents and the byte
    // strides of dimensions 1 on within their 48 bits, and dimension 0's byte stride counted from its bits in 64.
    static bool holds(TensorDataType, std::span<const uint64_t> extents, std::span<const uint64_t> elementStrides);

    TensorStateHeapElem() = default;
    TensorStateHeapElem(uint64_t firstElementAddress, TensorDataType, std::span<const uint64_t> extents,
                        std::span<const uint64_t> elementStrides);

    uint32_t rank() const;
    TensorDataType dataType() const;
    uint64_t extent(size_t dimension) const;
    // Both are 0 from the rank on.
    uint64_t byteStride(size_t dimension) const;
    uint64_t elementStride(size_t dimension) const;

private:
    std::array<uint8_t, 256> _bytes{};
};
static_assert(sizeof(TensorStateHeapElem) == 256);

}  // namespace ZVK
