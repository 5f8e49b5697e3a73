// The words by which the pixel back end writes a texture.
#pragma once

#include <cstdint>

#include "hardware/zvka_hardware_image.h"

namespace ZVK::PBEStateEncoderGen8 {

struct StateFields {
    uint64_t shape = 0;
    uint64_t memory = 0;
    uint64_t extension = 0;  // an `ImageExtensionWord`

    struct Shape {
        static constexpr BitField<0, 4> kKind{};
        static constexpr BitField<4, 2> kMemoryOrder{};
        static constexpr BitField<6, 7> kFormat{};
        static constexpr BitField<13, 3> kComponentType{};
        static constexpr BitField<16, 8> kRouting{};  // two bits for each stored channel
        static constexpr BitField<24, 14> kWidthMinusOne{};
        static constexpr BitField<38, 14> kHeightMinusOne{};
        static constexpr BitField<52> kPackedFormat{};
        static constexpr BitField<53> kFlipVertically{};
        static constexpr BitField<54, 2> kRotation{};
        static constexpr BitField<56, 2> kSampleCountQuarter{};
        static constexpr BitField<58> kMipmapped{};
        static constexpr BitField<59> kCompressed{};
        static constexpr BitField<60, 3> kPageMode{};
    };

    struct Memory {
        static constexpr BitField<0, 36> kAddress{};
        static constexpr BitField<36, 4> kLevel{};
        static constexpr BitField<40, 4> kLastLevel{};
        static constexpr BitField<44, 16> kExtentMinusOne{};  // the stride, or the number of layers
        static constexpr BitField<60> kPageAlignedLayers{};
        static constexpr BitField<61, 2> kTransferFunction{};
        static constexpr BitField<63> kExtended{};
    };

    friend bool operator==(const StateFields&, const StateFields&) = default;
};
static_assert(sizeof(StateFields) == 24);

// How a render pass stores one colour or resolve target.
struct AttachmentWrite {
    uint32_t level = 0;  // from the image's first visible level
    uint32_t slice = 0;
    uint32_t depthPlane = 0;
    uint32_t renderTargetArrayLength = 1;
    bool isGammaEncoded = false;  // tile memory already holds non-linear values: an sRGB colour target
    bool packedFormat = false;    // counts only for the packed 16-bit formats
    bool flipVertically = false;  // counts only in the linear order
    bool raw32 = false;           // tile memory holds finished pixels, which are stored as they are
};

// The state for shader writes to a whole single-sample texture.
StateFields encodeTextureState(const HardwareImage&);

// The image's addresses are those of the slice and depth plane that are written.
StateFields encodeAttachmentState(const HardwareImage&, const AttachmentWrite&);

}  // namespace ZVK::PBEStateEncoderGen8
