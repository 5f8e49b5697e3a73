/*
 * Packs a `HardwareImage` into the three words of an `ImageStateFields`, with one function for
 * each word. `imageKind` picks the kind from the layout, and `isLinearArray`, built on it, steers
 * two words at once: the memory word is marked as extended, and the extension holds the spacing of
 * layers in place of an address. `encodeAttachmentImageState` starts from the finished read words
 * and overwrites the fields that differ when one level is reached as an attachment.
 */
#include "hardware/zvka_image_state.h"

namespace ZVK {
namespace {

using enum HardwareImageKind;
using Extension = ImageExtensionWord;
using Memory = ImageStateFields::Memory;
using Shape = ImageStateFields::Shape;

// The cube test comes first, so a linear cube gets a cube kind too and `isLinearArray` is false
// for it; `encodeAttachmentImageState` therefore adds the layer spacing of such a cube itself.
HardwareImageKind imageKind(const ZVKHardwareTextureLayout& layout) {
    const bool isArray = layout.isArray();
    if (layout.isCube()) return isArray ? ImageCubeArray : ImageCube;
    if (layout.dimension == TextureDimension::Two) {
        if (!layout.isMultisample()) return isArray ? Image2DArray : Image2D;
        if (layout.isLinear()) return isArray ? Image2DArray : Image1D;
        return isArray ? Image2DMultisampleArray : Image2DMultisample;
    }
    if (layout.isLinear()) return Image1D;
    if (layout.is3D()) return layout.arrayKind == TextureArrayKind::Plain ? Image3D : Image1D;
    return isArray ? Image1DArray : Image1D;
}

bool isLinearArray(const ZVKHardwareTextureLayout& layout) {
    return layout.isLinear() && imageKind(layout) == Image2DArray;
}

// A channel passes through the view's swizzle, then the format's own, and the table turns the
// result, which must be below 8, into the hardware's code. Results 2, 3, 4, 5 for the four
// channels give 0, 1, 2, 3, packed as 0 | 8 | 128 | 1536 = 0x688.
uint32_t channelSelects(const HardwareImage& image) {
    constexpr uint32_t kSelectOfSource[] = {5, 4, 0, 1, 2, 3, 0, 0};
    uint32_t selects = 0;
    for (unsigned channel = 0; channel < 4; ++channel) {
        const uint32_t source = image.format->sampleSwizzle.resolve(swizzleKeySource(image.swizzleKey, channel));
        selects |= kSelectOfSource[source] << 3 * channel;
    }
    return selects;
}

TransferFunctionCode readTransferFunction(const HardwareImage& image) {
    using enum eZVKTextureFormatGammaEncoding;
    const TextureFormat& format = *image.format;
    // This test must come first, as `transferFunctionCode` takes only formats with a non-linear
    // transfer function.
    if (format.gammaEncoding == Linear) return TransferFunctionCode::Linear;

    // The two 8-bit layouts of several channels use the other code to say which channels are encoded.
    constexpr uint32_t kRG8 = 0x0a, kRGBA8 = 0x28;
    if (!image.layout.isYUV() && (format.hardwareFormat == kRG8 || format.hardwareFormat == kRGBA8)) {
        return format.gammaEncoding == FirstThree ? TransferFunctionCode::Standard : TransferFunctionCode::Alternate;
    }
    return transferFunctionCode(image.pixelFormat, image.layout.isYUV());
}

uint32_t layerExtent(const HardwareImage& image) { return image.arrayLength >= 2 ? image.arrayLength : image.depth; }

// A rotation that swaps the axes stores 1920 x 1080 as 1079 and 1919. Sizes and `levelCount` must
// be at least 1, or the subtraction wraps; first level 2 with 3 levels gives last level 4.
uint64_t shapeWord(const HardwareImage& image) {
    const bool swapped = swapsAxes(image.rotation);
    return Shape::kKind(imageKind(image.layout)) | Shape::kMemoryOrder(image.layout.memoryOrder) |
           Shape::kFormat(image.format->hardwareFormat) | Shape::kComponentType(image.format->componentType) |
           Shape::kSelects(channelSelects(image)) | Shape::kWidthMinusOne((swapped ? image.height : image.width) - 1) |
           Shape::kHeightMinusOne((swapped ? image.width : image.height) - 1) | Shape::kFirstLevel(image.firstLevel) |
           Shape::kLastLevel(image.firstLevel + image.levelCount - 1);
}

uint64_t memoryWord(const HardwareImage& image) {
    // The hardware reads the third word only when this is set, so a new use of `extensionWord`
    // needs its condition here too.
    const bool isExtended = isLinearArray(image.layout) || image.convertsColor() ||
                            image.format->hasSeparateSecondPlane() || image.isCompressed;
    return Memory::kSampleCountQuarter(image.sampleCount / 4) |
           Memory::kAddress(image.baseAddress / kImageAddressUnit) | Memory::kMipmapped(image.mipmapLevelCount > 1) |
           Memory::kCompressed(image.isCompressed) | Memory::kPageMode(pageModeCode(image)) |
           Memory::kSparseDefaultValue(image.hasPageTable() && image.sparseDefaultValue) |
           Memory::kTransferFunction(readTransferFunction(image)) |
           Memory::kExtentMinusOne((image.layout.isStrided() ? image.stride : layerExtent(image)) - 1) |
           Memory::kPageAlignedLayers(image.hasPageAlignedLayers()) | Memory::kExtended(isExtended);
}

uint64_t extensionWord(const HardwareImage& image) {
    // The array fields lie over the bits of the address and the second stride, so the two forms
    // cannot be merged.
    if (isLinearArray(image.layout)) return linearArrayExtension(image);

    const TextureFormat& format = *image.format;
    uint64_t word = 0;
    if (image.convertsColor()) word |= Extension::kColorConversion(colorConversionCode(image.colorSpaceConversion));
    if (image.isYUV2D() && format.chromaSubsampling != eZVKTextureFormatYUVType::Chroma444) {
        word |= Extension::kChromaSiting(chromaSitingCode(format.chromaSubsampling, image.chromaLocation));
    }
    // There is room for one address: with a second plane, a compressed image's metadata address is
    // left out and only its footprint is added.
    if (format.hasSeparateSecondPlane()) {
        word |= Extension::kAddress(image.secondPlaneAddress / kImageAddressUnit) |
                Extension::kSecondStrideMinusOne(image.secondStride - 1);
    } else if (image.isCompressed) {
        word |= Extension::kAddress(image.metadataAddress / kImageAddressUnit);
    }
    if (image.isCompressed) word |= Extension::kFootprint(image.layout.layoutSettings.footprint);
    return word;
}

HardwareImageKind attachmentKind(const ZVKHardwareTextureLayout& layout) {
    return layout.isCube() || (layout.isLinear() && layout.isMultisample()) ? Image2DArray : imageKind(layout);
}

}  // namespace

ImageStateFields encodeImageState(const HardwareImage& image) {
    return {shapeWord(image), memoryWord(image), extensionWord(image)};
}

ImageStateFields encodeAttachmentImageState(const HardwareImage& image, uint32_t level) {
    const ZVKHardwareTextureLayout& layout = image.layout;
    const HardwareImageKind kind = attachmentKind(layout);
    const uint32_t layerCount = image.arrayLength * (layout.isCube() ? kCubeFaces : 1);

    ImageStateFields state = encodeImageState(image);
    Shape::kKind.set(state.shape, kind);
    Shape::kFirstLevel.set(state.shape, image.firstLevel + level);
    Shape::kLastLevel.set(state.shape, image.firstLevel + level);
    // A strided image keeps its stride in this field, so a linear array's layer count goes to the
    // extension instead. Elsewhere two cubes, stored as 2 - 1 for reading, become 12 - 1.
    if (!layout.isStrided()) {
        const bool isArray = layout.isArray() || layout.isCube();
        Memory::kExtentMinusOne.set(state.memory, (isArray ? layerCount : image.depth) - 1);
    } else if (layout.isLinear() && kind == Image2DArray) {
        // Shown as an array of its faces, a linear cube steps from face to face as a linear array does from layer to
        // layer, which its own words have no field for.
        if (layout.isCube()) {
            state.extension = linearArrayExtension(image);
            Memory::kExtended.set(state.memory, true);
        }
        Extension::kLastLayer.set(state.extension, layerCount - 1);
    }
    return state;
}

}  // namespace ZVK
