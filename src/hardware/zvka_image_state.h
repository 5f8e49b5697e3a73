// The words by which the GPU reads a texture.
#pragma once

#include <cstdint>

#include "hardware/zvka_hardware_image.h"

namespace ZVK {

struct ImageStateFields {
    uint64_t shape = 0;
    uint64_t memory = 0;
    uint64_t extension = 0;  // an `ImageExtensionWord`

    struct Shape {
        static constexpr BitField<0, 4> kKind{};
        static constexpr BitField<4, 2> kMemoryOrder{};
        static constexpr BitField<6, 7> kFormat{};
        static constexpr BitField<13, 3> kComponentType{};
        static constexpr BitField<16, 12> kSelects{};  // three bits for each channel, red lowest
        static constexpr BitField<28, 14> kWidthMinusOne{};
        static constexpr BitField<42, 14> kHeightMinusOne{};
        static constexpr BitField<56, 4> kFirstLevel{};
        static constexpr BitField<60, 4> kLastLevel{};
    };

    struct Memory {
        static constexpr BitField<0, 2> kSampleCountQuarter{};
        static constexpr BitField<2, 36> kAddress{};
        static constexpr BitField<38> kMipmapped{};
        static constexpr BitField<39> kCompressed{};
        static constexpr BitField<40, 3> kPageMode{};
        static constexpr BitField<43> kSparseDefaultValue{};
        static constexpr BitField<44, 2> kTransferFunction{};
        static constexpr BitField<46, 16> kExtentMinusOne{};  // the stride, or the number of layers
        static constexpr BitField<62> kPageAlignedLayers{};
        static constexpr BitField<63> kExtended{};
    };

    void setAddress(uint64_t address) { Memory::kAddress.set(memory, address / kImageAddressUnit); }

    friend bool operator==(const ImageStateFields&, const ImageStateFields&) = default;
};
static_assert(sizeof(ImageStateFields) == 24);

ImageStateFields encodeImageState(const HardwareImage&);

// The state by which a render pass's own programs reach one level of an attachment. `level` counts from the
// image's first visible level. Cube faces become array layers.
ImageStateFields encodeAttachmentImageState(const HardwareImage&, uint32_t level);

}  // namespace ZVK
