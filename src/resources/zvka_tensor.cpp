/*
 * Makes tensors over memory of their own or over a caller's buffer, and copies slices between them
 * and the caller's memory. Both ways of creation settle the strides and end in init, which refuses
 * shapes that the state cannot hold and then takes a pool slot. Beside that slot the pool keeps a
 * pointer to the API object, which ownerOf looks up from a resource identifier until the tensor
 * goes. Positions and strides count elements, not bytes, as an element can be smaller than a byte.
 */
#include "resources/zvka_tensor.h"

#include <algorithm>
#include <string>

#include <nuvra/device.h>
#include <nuvra/error.h>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "runtime/failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// The two ends of a copy, as element indices.
struct Position {
    uint64_t inTensor, inCaller;
};

// Elements of less than a byte fill each byte from its low bit, and their neighbours are left alone.
void copyElements(uint8_t* to, uint64_t toIndex, const uint8_t* from, uint64_t fromIndex, uint64_t count,
                  uint32_t bits) {
    uint64_t toBit = toIndex * bits, fromBit = fromIndex * bits, remaining = count * bits;
    while (remaining > 0) {
        uint64_t step = 1;
        // Whole bytes go together only when both ends sit on a byte boundary. Three 4-bit elements
        // copied from index 1 to index 1 start at bit 4: four single bits reach bit 8, then one
        // byte is copied. Ends that differ within the byte never line up, and go bit by bit
        // throughout.
        if ((toBit | fromBit) % 8 == 0 && remaining >= 8) {
            step = alignDown(remaining, 8);
            std::memcpy(to + toBit / 8, from + fromBit / 8, step / 8);
        } else {
            const unsigned bit = from[fromBit / 8] >> fromBit % 8 & 1;
            to[toBit / 8] = static_cast<uint8_t>((to[toBit / 8] & ~(1u << toBit % 8)) | bit << toBit % 8);
        }
        toBit += step;
        fromBit += step;
        remaining -= step;
    }
}

// Calls `copy(position, count)` for each run of a slice that is dense at both ends.
template <class Copy>
class SliceWalk {
public:
    // The whole walk runs inside the constructor, so the references kept here need to last no
    // longer than that.
    SliceWalk(const Tensor& tensor, const Tensor::SliceCopy& slice, Copy copy)
        : _state(tensor.state), _extents(slice.dimensions), _callerStrides(slice.callerStrides), _copy(copy) {
        const char* const selector = slice.selector;
        if (const std::optional<std::string> past = tensor.whereSliceLeaves(slice.origin, slice.dimensions)) {
            NVXReportFailure(selector, __LINE__, "the slice " + *past + "; nothing is copied");
            return;
        }
        Position start{tensor.offset, 0};
        // The tensor's end starts at its own offset plus the origin: offset 10, strides {1, 4} and
        // origin {2, 3} give 10 + 2 + 12 = 24. The caller's memory holds just the slice, and so
        // starts at 0.
        for (size_t i = 0; i < slice.origin.size(); ++i) start.inTensor += slice.origin[i] * _state.elementStride(i);
        if (_state.rank() == 0 || _extents.empty()) {
            _copy(start, 1);
        } else if (_callerStrides.size() >= _extents.size()) {
            visit(_extents.size() - 1, start);
        } else {
            // Only with a stride for each dimension of the slice can the caller's elements be found.
            NVXReportFailure(selector, __LINE__,
                             "the caller's memory has strides for " + std::to_string(_callerStrides.size()) +
                                 " of the slice's " + std::to_string(_extents.size()) +
                                 " dimensions; nothing is copied");
        }
    }

private:
    // Goes from the outermost dimension inwards, so that the innermost can be one run. A slice of
    // {4, 3} with tensor strides {1, 8} and caller strides {1, 4} makes three runs of 4 elements,
    // at 0, 8 and 16 in the tensor and 0, 4 and 8 in the caller's memory.
    void visit(size_t dimension, Position position) const {
        const Position stride{_state.elementStride(dimension), _callerStrides[dimension]};
        // Elements of less than a byte count as dense here whatever the strides say.
        const bool isDense = _state.dataType().bits() < 8 || (stride.inTensor == 1 && stride.inCaller == 1);
        if (dimension == 0 && isDense) return _copy(position, _extents[0]);
        for (uint64_t i = 0; i < _extents[dimension]; ++i) {
            dimension == 0 ? _copy(position, 1) : visit(dimension - 1, position);
            position.inTensor += stride.inTensor;
            position.inCaller += stride.inCaller;
        }
    }

    const TensorStateHeapElem& _state;
    const std::span<const uint64_t> _extents;
    const NVXTensorExtents& _callerStrides;
    const Copy _copy;
};

void setOwner(const RangeAllocation& slot, NVXTensor* owner) {
    storeUnaligned(slot.pool->lockEntries().shadow(slot.index), owner);
}

// The first dimension is the innermost: {4, 3, 2} gives {1, 4, 12}.
NVXTensorExtents denseStrides(const NVXTensorExtents& dimensions) {
    NVXTensorExtents strides(dimensions.size(), 1);
    for (size_t i = 1; i < strides.size(); ++i) strides[i] = strides[i - 1] * dimensions[i - 1];
    return strides;
}

constexpr uint64_t kMachineLearningRowBits = 512;

uint64_t paddedRow(uint64_t elements, TensorDataType type, NVXTensorUsage usage) {
    if (!hasAny(usage, NVXTensorUsage::MachineLearning)) return elements;
    return roundUp(elements * type.bits(), kMachineLearningRowBits) / type.bits();
}

// For a tensor with its own memory.
NVXTensorExtents paddedStrides(const NVXTensorDescriptor& descriptor, TensorDataType type) {
    NVXTensorExtents strides(descriptor.dimensions.size(), 1);
    for (size_t i = 1; i < strides.size(); ++i) {
        strides[i] = strides[i - 1] * descriptor.dimensions[i - 1];
        // Later strides are products of this one and so carry its padding: {10, 3, 2} of 32 bits
        // for machine learning gives {1, 16, 48}.
        if (i == 1) strides[i] = paddedRow(strides[i], type, descriptor.usage);
        // Starts each row of small elements on the type's alignment: five 4-bit elements fill 20
        // bits, which an alignment of one byte makes 24, a stride of 6.
        if (type.bits() < 8) strides[i] = roundUp(strides[i] * type.bits(), 8 * type.alignment()) / type.bits();
    }
    return strides;
}

uint64_t elementCount(const NVXTensorExtents& dimensions, const NVXTensorExtents& strides) {
    // The last stride spans everything inside it, padding included, so {10, 3} with strides {1,
    // 16} needs 48. This counts on no inner dimension reaching further than the last. A tensor
    // without dimensions has one element.
    return dimensions.empty() ? 1 : dimensions.back() * strides.back();
}

}  // namespace

// byteOffset() is called while the object is still being made, so the members that it reads must
// be declared before `state`.
Tensor::Tensor(Mempool& pool, NVXTensor& owner, const KervoNuvraBuffer& memory, const TensorShape& shape,
               uint64_t resourceIndex)
    : gpuAddress(memory._res.gpuAddress),
      cpuAddress(memory._res.cpuAddress),
      length(memory.length()),
      type(shape.type),
      offset(shape.offset),
      slot(pool.allocate(1, resourceIndex)),
      state(gpuAddress + byteOffset(), type, shape.dimensions, shape.strides) {
    // init sees the empty slot and refuses the tensor, and the destructor then leaves the pool
    // alone.
    if (!slot) return;
    pool.write(slot.index, state);
    setOwner(slot, &owner);
}

Tensor::~Tensor() {
    // Runs before `slot` itself is destroyed, so the entry cannot yet belong to another tensor.
    if (slot) setOwner(slot, nullptr);
}

// Only the low 29 bits of the identifier are the index. The pointer that comes back holds no
// reference, so something else must keep the tensor alive while it is used.
NVXTensor* Tensor::ownerOf(Mempool& pool, NVXResourceID identifier) {
    constexpr BitField<0, 29> kIndex{};
    const Mempool::Entries entries = pool.lockEntries();
    const uint32_t index = kIndex.get(identifier);
    return entries.contains(index) ? loadUnaligned<NVXTensor*>(entries.shadow(index)) : nullptr;
}

std::optional<std::string> Tensor::whereSliceLeaves(std::span<const uint64_t> origins,
                                                    std::span<const uint64_t> sizes) const {
    // A missing origin counts as 0, a missing size as 1, and a dimension past the rank has an
    // extent of 1.
    for (size_t i = 0; i < std::max(origins.size(), sizes.size()); ++i) {
        const uint64_t origin = i < origins.size() ? origins[i] : 0;
        const uint64_t size = i < sizes.size() ? sizes[i] : 1;
        const uint64_t extent = i < state.rank() ? state.extent(i) : 1;
        // With the origin checked first the subtraction cannot wrap, as origin + size might. An
        // extent of 10 takes size 2 at origin 8 but not 3, and size 0 even at origin 10.
        if (origin <= extent && size <= extent - origin) continue;
        return "reaches past its tensor in dimension " + std::to_string(i) + ": origin " + std::to_string(origin) +
               " and size " + std::to_string(size) + ", of an extent of " + std::to_string(extent);
    }
    return std::nullopt;
}

void Tensor::replaceSlice(const SliceCopy& slice, const void* bytes) const {
    SliceWalk(*this, slice, [&](Position at, uint64_t count) {
        copyElements(cpuAddress, at.inTensor, static_cast<const uint8_t*>(bytes), at.inCaller, count, type.bits());
    });
}

void Tensor::getSlice(const SliceCopy& slice, void* bytes) const {
    SliceWalk(*this, slice, [&](Position at, uint64_t count) {
        copyElements(static_cast<uint8_t*>(bytes), at.inCaller, cpuAddress, at.inTensor, count, type.bits());
    });
}

}  // namespace ZVK

using namespace ZVK;

Ref<NVXTensor> ZVKW9XFamilyTensor::create(NVXDevice& device, const NVXTensorDescriptor& descriptor,
                                          Ref<NVXError>* error) {
    const std::optional<TensorDataType> type = TensorDataType::of(descriptor.dataType);
    if (!descriptor.validateWithDevice(&device, error) || !type) return nullptr;

    const TensorShape shape{*type, descriptor.dimensions, paddedStrides(descriptor, *type)};
    uint64_t elements = elementCount(shape.dimensions, shape.strides);
    // One dimension has no second stride to carry the padding, so it goes into the length: 10
    // elements of 32 bits for machine learning take the room of 16, or 64 bytes.
    if (shape.dimensions.size() == 1) elements = paddedRow(elements, *type, descriptor.usage);
    const Ref<NVXBuffer> memory = device.newBufferWithDescriptor(
        {.length = type->bytesFor(elements), .resourceOptions = descriptor.resourceOptions});

    auto tensor = makeRef<ZVKW9XFamilyTensor>();
    return memory && tensor->init(*memory, shape, descriptor, error) ? tensor : nullptr;
}

Ref<NVXTensor> ZVKW9XFamilyTensor::createOverBuffer(NVXBuffer* buffer, const NVXTensorDescriptor& descriptor,
                                                    uint64_t offset, Ref<NVXError>* error) {
    const std::optional<TensorDataType> type = TensorDataType::of(descriptor.dataType);
    if (!descriptor.validateWithBuffer(buffer, offset, error) || !type) return nullptr;

    // The offset comes in bytes and is kept in elements: byte 6 is element 12 of a 4-bit type.
    // Without strides the elements are taken as dense, with no row padding.
    const TensorShape shape{*type, descriptor.dimensions,
                            descriptor.strides.value_or(denseStrides(descriptor.dimensions)),
                            offset * 8 / type->bits()};
    auto tensor = makeRef<ZVKW9XFamilyTensor>();
    tensor->_buffer = buffer;
    return tensor->init(*buffer, shape, descriptor, error) ? tensor : nullptr;
}

NVXSizeAndAlign ZVKW9XFamilyTensor::sizeAndAlign(const NVXTensorDescriptor& descriptor) {
    const std::optional<TensorDataType> type = TensorDataType::of(descriptor.dataType);
    if (!type) return {};
    // Strides of another rank are passed over, since elementCount pairs the last stride with the
    // last dimension.
    const bool hasStrides = descriptor.strides && descriptor.strides->size() == descriptor.dimensions.size();
    const NVXTensorExtents strides = hasStrides ? *descriptor.strides : denseStrides(descriptor.dimensions);
    return {type->bytesFor(elementCount(descriptor.dimensions, strides)), type->alignment()};
}

bool ZVKW9XFamilyTensor::init(NVXBuffer& memory, const TensorShape& shape, const NVXTensorDescriptor& descriptor,
                              Ref<NVXError>* error) {
    auto& buffer = static_cast<KervoNuvraBuffer&>(memory);
    // The descriptor bounds the span of the elements, not each stride: one on a dimension of extent 1 can be any.
    if (!TensorStateHeapElem::holds(shape.type, shape.dimensions, shape.strides)) {
        NVXSetError(error, NVXTensorDomain, rawValue(NVXTensorError::InvalidDescriptor), "The tensor is too large");
        return false;
    }
    if (!initWithBuffer(buffer)) return false;

    Device& core = Device::of(*device());
    _usage = descriptor.usage;
    _impl = std::make_unique<Tensor>(core.statePools().tensorStates, *this, buffer, shape, descriptor.resourceIndex);
    if (!_impl->slot) return false;
    core.telemetry().record(TelemetryFeature::TensorHandle);
    return true;
}

NVXTensorExtents ZVKW9XFamilyTensor::dimensions() const {
    NVXTensorExtents extents(_impl->state.rank());
    for (size_t i = 0; i < extents.size(); ++i) extents[i] = _impl->state.extent(i);
    return extents;
}

std::optional<NVXTensorExtents> ZVKW9XFamilyTensor::strides() const {
    // create leaves `_buffer` unset, so a tensor with memory of its own does not tell its strides,
    // which may be padded.
    if (!_buffer) return std::nullopt;
    NVXTensorExtents strides(_impl->state.rank());
    for (size_t i = 0; i < strides.size(); ++i) strides[i] = _impl->state.elementStride(i);
    return strides;
}
