// Tensor copies at the edge of what one launch carries, for every encoder that hosts blits. A launch's grid holds at
// most 2^32 - 1 threads, and the block's running counts 64 bits: the copies past either are left out and reported, the
// largest ones within both are one launch of a thread an element or a group. Slices are not held to their tensors, so
// a small tensor stands for any size.
#pragma once

#include <cstdint>
#include <vector>

#include <nuvra/buffer.h>
#include <nuvra/device.h>
#include <nuvra/tensor.h>

namespace Testing {

struct TensorCopyAtTheEdge {
    const char* name;
    NVXTensor *source, *destination;
    NVXTensorExtents sourceSizes, destinationSizes;
    uint64_t threads;      // 0: left out
    const char* reported;  // when left out

    // Copies the slices of these sizes from the origin of either tensor.
    template <class Encoder>
    void encode(Encoder& encoder) const {
        encoder.copyFromTensor(source, {NVXTensorExtents(sourceSizes.size(), 0), sourceSizes}, destination,
                               {NVXTensorExtents(destinationSizes.size(), 0), destinationSizes});
    }
};

// What the copies reach: `wide` is 65536 x 65537 bytes, every element the same one. Each, `wide`'s storage too, is
// large enough for an allocation of its own, so that listing one does not list another.
struct TensorsAtTheEdge {
    Ref<NVXBuffer> storage;
    Ref<NVXTensor> wide, bytes, otherBytes, fourBits, otherFourBits;

    bool made() const { return wide && bytes && otherBytes && fourBits && otherFourBits; }

    std::vector<TensorCopyAtTheEdge> copies() const {
        constexpr uint64_t k2To32 = uint64_t{1} << 32;
        return {
            {"the whole of a 65536 x 65537 byte tensor",
             wide.get(),
             bytes.get(),
             {65536, 65537},
             {65536, 65537},
             0,
             "4295032832 threads"},
            {"2^32 - 1 bytes", bytes.get(), otherBytes.get(), {65535, 65537}, {65535, 65537}, k2To32 - 1, nullptr},
            // 16-byte groups of 32 four-bit elements.
            {"2^32 groups of four-bit elements",
             fourBits.get(),
             otherFourBits.get(),
             {32, k2To32},
             {32, k2To32},
             0,
             "4294967296 threads"},
            {"2^32 - 1 groups of four-bit elements",
             fourBits.get(),
             otherFourBits.get(),
             {32, k2To32 - 1},
             {32, k2To32 - 1},
             k2To32 - 1,
             nullptr},
            {"a source slice of 2^64 elements",
             bytes.get(),
             otherBytes.get(),
             {k2To32, k2To32},
             {4, 8},
             0,
             "2^64 elements"},
            {"a destination slice of 2^64 elements",
             bytes.get(),
             otherBytes.get(),
             {4, 8},
             {k2To32, k2To32},
             0,
             "2^64 elements"},
        };
    }
};

inline TensorsAtTheEdge newTensorsAtTheEdge(NVXDevice& device) {
    TensorsAtTheEdge made{.storage = device.newBufferWithLength(65536, {})};
    made.wide = device.newTensorWithBuffer(
        made.storage.get(),
        {.dimensions = {65536, 65537}, .strides = NVXTensorExtents{0, 0}, .dataType = NVXDataType::UChar}, 0, {0, 0},
        nullptr);
    const auto tensor = [&](NVXDataType type, uint64_t side) {
        return device.newTensorWithDescriptor({.dimensions = {side, side}, .dataType = type}, nullptr);
    };
    made.bytes = tensor(NVXDataType::UChar, 256);
    made.otherBytes = tensor(NVXDataType::UChar, 256);
    made.fourBits = tensor(NVXDataType::UInt4Bit, 512);
    made.otherFourBits = tensor(NVXDataType::UInt4Bit, 512);
    return made;
}

}  // namespace Testing
