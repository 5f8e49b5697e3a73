// How a render pipeline writes its colour attachments. What is `Unspecialized` is given later, by specialization.
#pragma once

#include <array>

#include <nuvra/pixel_format.h>
#include <nuvra/types.h>

enum class NVXBlendingState : uint64_t { Disabled, Enabled, Unspecialized };

enum class NVXBlendFactor : uint64_t {
    Zero,
    One,
    SourceColor,
    OneMinusSourceColor,
    SourceAlpha,
    OneMinusSourceAlpha,
    DestinationColor,
    OneMinusDestinationColor,
    DestinationAlpha,
    OneMinusDestinationAlpha,
    SourceAlphaSaturated,
    BlendColor,
    OneMinusBlendColor,
    BlendAlpha,
    OneMinusBlendAlpha,
    Source1Color,
    OneMinusSource1Color,
    Source1Alpha,
    OneMinusSource1Alpha,
    Unspecialized,
};

enum class NVXBlendOperation : uint64_t { Add, Subtract, ReverseSubtract, Min, Max, Unspecialized };

enum class NVXColorWriteMask : uint64_t {
    None = 0,
    Alpha = 1,
    Blue = 2,
    Green = 4,
    Red = 8,
    All = 0xF,
    Unspecialized = 0x10,
};
NVX_FLAGS(NVXColorWriteMask);

enum class NVXLogicOperation : uint64_t {
    Clear,
    Set,
    Copy,
    CopyInverted,
    NoOp,
    Invert,
    And,
    Nand,
    Or,
    Nor,
    Xor,
    Equivalence,
    AndReverse,
    AndInverted,
    OrReverse,
    OrInverted,
};

// How a fragment function's colour outputs find the attachments of the pass.
enum class NVXColorAttachmentMappingState : uint64_t {
    Identity,
    Inherited,  // by the map that the encoder has when it draws
    Remapped,   // by a map that is fixed in the pipeline
    Unspecialized,
};

struct NVXRenderPipelineColorAttachmentDescriptor {
    NVXPixelFormat pixelFormat = NVXPixelFormat::Invalid;  // invalid: there is no such attachment
    NVXColorWriteMask writeMask = NVXColorWriteMask::All;

    NVXBlendingState blendingState = NVXBlendingState::Disabled;
    NVXBlendOperation rgbBlendOperation = NVXBlendOperation::Add;
    NVXBlendFactor sourceRGBBlendFactor = NVXBlendFactor::One;
    NVXBlendFactor destinationRGBBlendFactor = NVXBlendFactor::Zero;
    NVXBlendOperation alphaBlendOperation = NVXBlendOperation::Add;
    NVXBlendFactor sourceAlphaBlendFactor = NVXBlendFactor::One;
    NVXBlendFactor destinationAlphaBlendFactor = NVXBlendFactor::Zero;

    bool operator==(const NVXRenderPipelineColorAttachmentDescriptor&) const = default;
};

// Both API generations describe attachments with these.
using NVXRenderPipelineColorAttachmentDescriptorArray =
    std::array<NVXRenderPipelineColorAttachmentDescriptor, kNVXMaxColorAttachments>;

struct NVXTileRenderPipelineColorAttachmentDescriptor {
    NVXPixelFormat pixelFormat = NVXPixelFormat::Invalid;
};

using NVXTileRenderPipelineColorAttachmentDescriptorArray =
    std::array<NVXTileRenderPipelineColorAttachmentDescriptor, kNVXMaxColorAttachments>;
