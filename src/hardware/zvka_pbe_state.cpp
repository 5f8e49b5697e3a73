/*
 * Packs a hardware image, with the options of a render pass write where there is one, into the
 * three words of `StateFields`. Both entry points pick a pixel encoding and pass it to a
 * short-lived `Encoder`, which settles the image kind once and then derives the words from it. The
 * kind decides how layers are counted and what the extension word holds, so all three words must
 * come from the same `Encoder`. Shader writes take the same path with default write options.
 */
#include "hardware/zvka_pbe_state.h"

#include <algorithm>
#include <iterator>

#include "hardware/zvka_pixel_format_set.h"

namespace ZVK::PBEStateEncoderGen8 {
namespace {

using enum HardwareImageKind;
using Extension = ImageExtensionWord;
using Memory = StateFields::Memory;
using Shape = StateFields::Shape;
using Swizzle = eZVKTextureFormatSwizzle;

enum class WriteType { Attachment, Texture };

// What is stored of each pixel.
struct PixelEncoding {
    uint32_t hardwareFormat;
    eZVKTextureFormatComponentType componentType;
    Swizzle swizzle;
};

// Two 16-bit integers pass any 32 bits through unchanged.
constexpr PixelEncoding kRaw32{0x23, eZVKTextureFormatComponentType::SignedInteger, "RGBA"};

PixelEncoding attachmentEncoding(const TextureFormat& format) {
    // Tile memory holds the alpha of an alpha-only format in its first component.
    const bool isAlphaOnly = format.sampleSwizzle == Swizzle("000R");
    // With RRRR every stored channel takes component 0, so the alpha is found whichever channel
    // the format keeps.
    return {format.hardwareFormat, format.componentType, isAlphaOnly ? Swizzle("RRRR") : format.writeSwizzle};
}

// A write undoes the texture's swizzle: each stored channel takes the first component that would read it.
Swizzle inverseSwizzle(const HardwareImage& image) {
    Swizzle inverse;
    for (unsigned channel = 0; channel < 4; ++channel) {
        const uint32_t stored = image.format->writeSwizzle.source(channel);
        // With a stored order of RGBA and a texture swizzle of BGRA, stored red is read by
        // component 2, so channel 0 takes component 2 and channel 2 takes component 0. If several
        // components read the same channel, the lowest wins.
        unsigned component = 0;
        while (component < 4 && swizzleKeySource(image.swizzleKey, component) != stored) ++component;
        // A channel that no component reads keeps the source from the format's own write swizzle.
        inverse.setSource(channel, component < 4 ? Swizzle::kRed + component : stored);
    }
    return inverse;
}

uint32_t channelRouting(Swizzle swizzle) {
    uint32_t routing = 0;
    for (unsigned channel = 0; channel < 4; ++channel) {
        // RGBA gives 0xE4 and BGRA gives 0xC6. The subtraction is unsigned, so a source below
        // `kRed` wraps to a huge number and is clamped to 3, which keeps each code within its two
        // bits.
        routing |= std::min(swizzle.source(channel) - Swizzle::kRed, 3u) << 2 * channel;
    }
    return routing;
}

uint32_t rotationCode(eZVKTextureRotation rotation) {
    // The fifth rotation shares code 1 with the second, and values past the table fall back to 0,
    // so the result fits the two-bit field.
    constexpr uint32_t kCodes[] = {0, 1, 2, 3, 1};
    return toUnderlying(rotation) < std::size(kCodes) ? kCodes[toUnderlying(rotation)] : 0;
}

class Encoder {
public:
    Encoder(WriteType type, const HardwareImage& image, const AttachmentWrite& write)
        : _type(type), _image(image), _layout(image.layout), _write(write), _kind(chooseKind()) {}

    StateFields encode(const PixelEncoding& encoding) const {
        // The extension word has one use at a time: for a linear 2D array it holds what
        // `linearArrayExtension` returns, and nothing from `extensionWord` is merged in.
        return {shapeWord(encoding), memoryWord(), isLinearArray() ? linearArrayExtension(_image) : extensionWord()};
    }

private:
    HardwareImageKind chooseKind() const {
        const bool isArray = _layout.isArray();
        // The order of the tests matters: multisample and 3D layouts are settled first, so the
        // lines below deal only with flat, array and cube layouts.
        if (_layout.isMultisample()) return isArray ? Image2DMultisampleArray : Image2DMultisample;
        if (_layout.is3D()) return Image3D;
        if (!isArray && !_layout.isCube()) return Image2D;
        // Attachments have no cube kinds. A cube or array is written as a 2D array if the pass
        // renders to two or more layers, and as a single 2D image otherwise.
        if (_type == WriteType::Attachment) return _write.renderTargetArrayLength < 2 ? Image2D : Image2DArray;
        return !_layout.isCube() ? Image2DArray : isArray ? ImageCubeArray : ImageCube;
    }

    bool isLinearArray() const { return _layout.isLinear() && _kind == Image2DArray; }

    // An attachment counts the layers from the one that it starts at.
    uint32_t extent() const {
        // Strided layouts reuse the field for the stride. The result must be at least 1 in every
        // branch, because `memoryWord` subtracts one from it; here a stride of 0 becomes 1.
        if (_layout.isStrided()) return std::max(_image.stride, 1u);
        if (_kind != Image2DArray && _kind != ImageCubeArray && _kind != Image2DMultisampleArray) {
            // Only 3D images have more than one plane here, so `write.depthPlane` must stay below
            // the depth.
            return _image.depth - _write.depthPlane;
        }
        if (_type == WriteType::Texture) return _image.arrayLength;
        const uint32_t faces = _layout.isCube() ? kCubeFaces : 1;
        // A cube array of 2 cubes written from slice 3 leaves 6 * 2 - 3 = 9 layers.
        return _layout.isArray() ? faces * _image.arrayLength - _write.slice : faces;
    }

    TransferFunctionCode transferFunction() const {
        // Values that are already encoded must not go through the curve a second time, so they are
        // stored as linear ones.
        if (_write.isGammaEncoded || _image.format->gammaEncoding == eZVKTextureFormatGammaEncoding::Linear) {
            return TransferFunctionCode::Linear;
        }
        return transferFunctionCode(_image.pixelFormat, _image.isYUV2D());
    }

    uint64_t shapeWord(const PixelEncoding& encoding) const {
        // Dividing by 4 below turns 1 and 2 samples into 0, 4 into 1 and 8 into 2. Texture writes
        // are single-sample, so they give 0.
        const uint32_t sampleCount = _type == WriteType::Texture ? 1 : _image.sampleCount;
        return Shape::kKind(_kind) | Shape::kMemoryOrder(_layout.memoryOrder) |
               Shape::kFormat(encoding.hardwareFormat) | Shape::kComponentType(encoding.componentType) |
               Shape::kRouting(channelRouting(encoding.swizzle)) | Shape::kWidthMinusOne(_image.width - 1) |
               Shape::kHeightMinusOne(_image.height - 1) |
               Shape::kPackedFormat(_write.packedFormat && isPacked16Format(_image.pixelFormat)) |
               Shape::kFlipVertically(_write.flipVertically && _layout.isLinear()) |
               Shape::kRotation(rotationCode(_image.rotation)) | Shape::kSampleCountQuarter(sampleCount / 4) |
               Shape::kMipmapped(_image.mipmapLevelCount >= 2) | Shape::kCompressed(_image.metadataAddress != 0) |
               Shape::kPageMode(pageModeCode(_image));
    }

    uint64_t memoryWord() const {
        // Announces that the extension word carries data. A new use of that word needs its
        // condition added here too.
        const bool isExtended =
            isLinearArray() || _image.convertsColor() || _image.secondPlaneAddress != 0 || _image.metadataAddress != 0;
        return Memory::kAddress(_image.baseAddress / kImageAddressUnit) |
               Memory::kLevel(_image.firstLevel + _write.level) | Memory::kLastLevel(_image.mipmapLevelCount - 1) |
               Memory::kExtentMinusOne(extent() - 1) | Memory::kPageAlignedLayers(_image.hasPageAlignedLayers()) |
               Memory::kTransferFunction(transferFunction()) | Memory::kExtended(isExtended);
    }

    uint32_t chromaSiting() const {
        constexpr uint32_t kNotSubsampled = 4;
        const eZVKTextureFormatYUVType subsampling = _image.format->chromaSubsampling;
        // Without subsampling there is no chroma position to look up, so `chromaLocation` is
        // ignored.
        if (subsampling == eZVKTextureFormatYUVType::Chroma444) return kNotSubsampled;
        return chromaSitingCode(subsampling, _image.chromaLocation);
    }

    uint64_t extensionWord() const {
        uint64_t word = 0;
        if (_image.convertsColor())
            word |= Extension::kColorConversion(colorConversionCode(_image.colorSpaceConversion));
        if (_image.isYUV2D()) word |= Extension::kChromaSiting(chromaSiting());
        // The second plane and the metadata share one address field, and the second plane takes
        // precedence. With neither, the address is 0 and the field stays empty.
        if (_image.secondPlaneAddress != 0) {
            word |= Extension::kAddress(_image.secondPlaneAddress / kImageAddressUnit) |
                    Extension::kSecondStrideMinusOne(std::max(_image.secondStride, 1u) - 1);
        } else {
            word |= Extension::kAddress(_image.metadataAddress / kImageAddressUnit);
        }
        if (_image.metadataAddress != 0) word |= Extension::kFootprint(_layout.layoutSettings.footprint);
        return word;
    }

    WriteType _type;
    // Held by reference, as is the layout inside it, so the image must outlive the encoder. The
    // entry points use theirs within a single expression.
    const HardwareImage& _image;
    const ZVKHardwareTextureLayout& _layout;
    AttachmentWrite _write;
    // Must stay the last member: members are initialised in order of declaration, and `chooseKind`
    // reads the type, layout and write.
    HardwareImageKind _kind;
};

}  // namespace

StateFields encodeTextureState(const HardwareImage& image) {
    const TextureFormat& format = *image.format;
    // The empty write options mean level 0, slice 0 and no gamma encoding so far, so the transfer
    // function follows the format.
    return Encoder(WriteType::Texture, image, {})
        .encode({format.hardwareFormat, format.componentType, inverseSwizzle(image)});
}

StateFields encodeAttachmentState(const HardwareImage& image, const AttachmentWrite& write) {
    // `raw32` replaces just the format, component type and swizzle; size, address and layout still
    // come from the image.
    return Encoder(WriteType::Attachment, image, write)
        .encode(write.raw32 ? kRaw32 : attachmentEncoding(*image.format));
}

}  // namespace ZVK::PBEStateEncoderGen8
