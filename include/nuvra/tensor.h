#pragma once

#include <optional>
#include <vector>

#include <nuvra/data_type.h>
#include <nuvra/resource.h>

class NVXBuffer;
class NVXError;

inline constexpr char NVXTensorDomain[] = "NVXTensorDomain";
enum class NVXTensorError : int64_t { InternalError = 1, InvalidDescriptor };

inline constexpr uint64_t kNVXTensorMaxRank = 15;

// One value for each dimension, the fastest-varying first. Their number is the rank.
using NVXTensorExtents = std::vector<uint64_t>;

struct NVXTensorSlice {
    NVXTensorExtents origin;
    NVXTensorExtents dimensions;
};

enum class NVXTensorUsage : uint64_t {
    Compute = 1,
    Render = 2,
    MachineLearning = 4,  // pads rows to 64 bytes
};
NVX_FLAGS(NVXTensorUsage);

struct NVXTensorDescriptor {
    NVXTensorExtents dimensions;
    std::optional<NVXTensorExtents> strides;  // in elements; for a tensor over a buffer
    NVXDataType dataType = NVXDataType::Float;
    NVXTensorUsage usage = NVXTensorUsage::Compute | NVXTensorUsage::Render;
    NVXResourceOptions resourceOptions = NVXResourceOptions::None;
    uint64_t resourceIndex = 0;  // the slot to take; 0 leaves the choice to the driver

    bool validateWithDevice(const NVXDevice*, Ref<NVXError>* error) const;
    // Also checks that every element, from that byte offset on, lies inside the buffer. Without strides they are dense.
    bool validateWithBuffer(const NVXBuffer*, uint64_t offset, Ref<NVXError>* error) const;
};

// A strided array of elements of one type.
class NVXTensor : public NVXResource {
public:
    virtual NVXTensorExtents dimensions() const = 0;
    virtual NVXDataType dataType() const = 0;
    virtual NVXTensorUsage usage() const = 0;
    virtual uint64_t resourceIndex() const = 0;
    virtual NVXResourceID gpuResourceID() const = 0;

    // Null, 0 and nothing for a tensor with memory of its own.
    virtual NVXBuffer* buffer() const = 0;
    virtual uint64_t bufferOffset() const = 0;
    virtual std::optional<NVXTensorExtents> strides() const = 0;
    uint64_t offset() const { return bufferOffset(); }

    // `strides` are those of the caller's memory, in elements, one for each dimension of the slice. With fewer, or with
    // a slice that reaches past the tensor, nothing is copied and the misuse is reported.
    virtual void replaceSlice(const NVXTensorSlice&, const void* bytes, const NVXTensorExtents& strides) = 0;
    virtual void getBytes(void* bytes, const NVXTensorExtents& strides, const NVXTensorSlice&) const = 0;
    // The same, with the slice's origin and sizes apart.
    virtual void replaceSliceOrigin(const NVXTensorExtents& origin, const NVXTensorExtents& dimensions,
                                    const void* bytes, const NVXTensorExtents& strides) = 0;
    virtual void getBytes(void* bytes, const NVXTensorExtents& strides, const NVXTensorExtents& origin,
                          const NVXTensorExtents& dimensions) const = 0;
};
