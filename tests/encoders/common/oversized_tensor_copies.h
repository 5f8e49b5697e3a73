// Tensor copies at the edge of what one launch carries, for every encoder that hosts blits. A launch's grid holds at
// most 2^32 - 1 threads, and each slice must lie within its tensor, which has extent 1 in every dimension from its rank
// on: the copies past either are left out and reported, the largest ones within both are one launch of a thread an
// element or a group. The large tensors repeat their few elements through strides of 0, so that they fit in a small
// buffer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nuvra/buffer.h>
#include <nuvra/device.h>
#include <nuvra/tensor.h>

namespace Testing {

struct TensorCopyAtTheEdge {
    const char* name;
    NVXTensor *source, *destination;
    NVXTensorExtents sourceSizes, destinationSizes;
    uint64_t threads;                                            // 0: left out
    const char* reported;                                        // when left out
    NVXTensorExtents sourceOrigin = {}, destinationOrigin = {};  // none: 0 in every dimension of the slice

    // A slice past its tensor, or elements of another size, is the application's misuse, reported under its call; a
    // copy past the launch's limits is the driver's failure, a line on standard error.
    bool isMisuse() const {
        return threads == 0 && std::string_view(reported).find(" threads") == std::string_view::npos;
    }

    // Copies the slices of these sizes from their origins.
    template <class Encoder>
    void encode(Encoder& encoder) const {
        const auto origin = [](const NVXTensorExtents& given, const NVXTensorExtents& sizes) {
            return given.empty() ? NVXTensorExtents(sizes.size(), 0) : given;
        };
        encoder.copyFromTensor(source, {origin(sourceOrigin, sourceSizes), sourceSizes}, destination,
                               {origin(destinationOrigin, destinationSizes), destinationSizes});
    }
};

// What the copies reach: `wide`, `bytes` and `otherBytes` are 65536 x 65537 bytes, every element the same one;
// `fourBits` and `otherFourBits` are 32 x 2^32 four-bit elements, every row the same one; `floats`, `otherFloats`,
// `ints` and `smallBytes` are 4 x 4 of their types. Each lies in an allocation of its own, so that listing one does not
// list another.
struct TensorsAtTheEdge {
    std::vector<Ref<NVXBuffer>> storage;
    Ref<NVXTensor> wide, bytes, otherBytes, fourBits, otherFourBits, floats, otherFloats, ints, smallBytes;

    bool made() const {
        return wide && bytes && otherBytes && fourBits && otherFourBits && floats && otherFloats && ints && smallBytes;
    }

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
            // No tensor holds 2^64 elements, so such a slice always reaches past its tensor.
            {"a source slice of 2^64 elements",
             bytes.get(),
             otherBytes.get(),
             {k2To32, k2To32},
             {4, 8},
             0,
             "source slice reaches past its tensor in dimension 0"},
            {"a destination slice of 2^64 elements",
             bytes.get(),
             otherBytes.get(),
             {4, 8},
             {k2To32, k2To32},
             0,
             "destination slice reaches past its tensor in dimension 0"},
            {"a destination slice at {1000, 1000} of a 4 x 4 tensor",
             floats.get(),
             otherFloats.get(),
             {2, 3},
             {2, 3},
             0,
             "destination slice reaches past its tensor in dimension 0: origin 1000 and size 2, of an extent of 4",
             {},
             {1000, 1000}},
            {"a destination slice of 4096 x 4096 of a 4 x 4 tensor",
             floats.get(),
             otherFloats.get(),
             {2, 3},
             {4096, 4096},
             0,
             "destination slice reaches past its tensor in dimension 0: origin 0 and size 4096, of an extent of 4"},
            {"a source slice one past the last row",
             floats.get(),
             otherFloats.get(),
             {2, 3},
             {2, 3},
             0,
             "source slice reaches past its tensor in dimension 1: origin 2 and size 3, of an extent of 4",
             {2, 2}},
            {"a slice at the far corner", floats.get(), otherFloats.get(), {2, 3}, {2, 3}, 6, nullptr, {2, 1}, {2, 1}},
            // From its rank on a tensor has extent 1: a slice may name more dimensions, each of size 1.
            {"a slice of 17 dimensions, the last of size 2",
             floats.get(),
             otherFloats.get(),
             sliceOfRank(17, 2),
             {2, 2},
             0,
             "source slice reaches past its tensor in dimension 16: origin 0 and size 2, of an extent of 1"},
            // The kernel moves the source's elements whole, at the source's size in both tensors.
            {"floats into bytes",
             floats.get(),
             smallBytes.get(),
             {4, 4},
             {4, 4},
             0,
             "from elements of 32 bits into elements of 8 bits"},
            {"bytes into floats",
             smallBytes.get(),
             floats.get(),
             {4, 4},
             {4, 4},
             0,
             "from elements of 8 bits into elements of 32 bits"},
            {"floats into four-bit elements",
             floats.get(),
             otherFourBits.get(),
             {4, 4},
             {4, 4},
             0,
             "from elements of 32 bits into elements of 4 bits"},
            {"floats into ints", floats.get(), ints.get(), {4, 4}, {4, 4}, 16, nullptr},
            {"a slice of 17 dimensions, the last of size 1", floats.get(), otherFloats.get(), sliceOfRank(17, 1),
             sliceOfRank(17, 1), 4, nullptr},
        };
    }

    // Sizes 2 x 2, then 1 up to the last dimension, which has `last`.
    static NVXTensorExtents sliceOfRank(size_t rank, uint64_t last) {
        NVXTensorExtents sizes(rank, 1);
        sizes[0] = sizes[1] = 2;
        sizes.back() = last;
        return sizes;
    }
};

inline TensorsAtTheEdge newTensorsAtTheEdge(NVXDevice& device) {
    TensorsAtTheEdge made;
    const auto repeating = [&](NVXDataType type, NVXTensorExtents dimensions, NVXTensorExtents strides) {
        const Ref<NVXBuffer> storage = made.storage.emplace_back(device.newBufferWithLength(65536, {}));
        return device.newTensorWithBuffer(
            storage.get(), {.dimensions = dimensions, .strides = strides, .dataType = type}, 0, strides, nullptr);
    };
    made.wide = repeating(NVXDataType::UChar, {65536, 65537}, {0, 0});
    made.bytes = repeating(NVXDataType::UChar, {65536, 65537}, {0, 0});
    made.otherBytes = repeating(NVXDataType::UChar, {65536, 65537}, {0, 0});
    made.fourBits = repeating(NVXDataType::UInt4Bit, {32, uint64_t{1} << 32}, {1, 0});
    made.otherFourBits = repeating(NVXDataType::UInt4Bit, {32, uint64_t{1} << 32}, {1, 0});
    made.floats = repeating(NVXDataType::Float, {4, 4}, {1, 4});
    made.otherFloats = repeating(NVXDataType::Float, {4, 4}, {1, 4});
    made.ints = repeating(NVXDataType::Int, {4, 4}, {1, 4});
    made.smallBytes = repeating(NVXDataType::UChar, {4, 4}, {1, 4});
    return made;
}

}  // namespace Testing
