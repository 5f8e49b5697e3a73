// The attachments and settings that a render pass begins with, in both API generations.
#pragma once

#include <vector>

#include <nuvra/pass_descriptor.h>

class NVXBuffer;
class NVXDevice;
class NVXRasterizationRateMap;
class NVXTexture;

enum class NVXLoadAction : uint64_t { DontCare, Load, Clear };

enum class NVXStoreAction : uint64_t {
    DontCare,
    Store,
    MultisampleResolve,
    StoreAndMultisampleResolve,
    Unknown,  // the encoder is told before it ends
    CustomSampleDepthStore,
};

enum class NVXMultisampleDepthResolveFilter : uint64_t { Sample0, Min, Max };

enum class NVXMultisampleStencilResolveFilter : uint64_t { Sample0, DepthResolvedSample };

// Whether a pass clears the visibility results before it counts, or adds to them.
enum class NVXVisibilityResultType : uint64_t { Reset, Accumulate };

// An attachment without a texture is absent.
struct NVXRenderPassAttachmentDescriptor {
    Ref<NVXTexture> texture;
    uint64_t level = 0, slice = 0, depthPlane = 0;

    Ref<NVXTexture> resolveTexture;
    uint64_t resolveLevel = 0, resolveSlice = 0, resolveDepthPlane = 0;

    NVXLoadAction loadAction = NVXLoadAction::DontCare;
    NVXStoreAction storeAction = NVXStoreAction::DontCare;
};

struct NVXRenderPassColorAttachmentDescriptor : NVXRenderPassAttachmentDescriptor {
    NVXRenderPassColorAttachmentDescriptor() { storeAction = NVXStoreAction::Store; }

    NVXClearColor clearColor;
    bool yInvert = false;
};

struct NVXRenderPassDepthAttachmentDescriptor : NVXRenderPassAttachmentDescriptor {
    double clearDepth = 1;
    NVXMultisampleDepthResolveFilter depthResolveFilter = NVXMultisampleDepthResolveFilter::Sample0;
};

struct NVXRenderPassStencilAttachmentDescriptor : NVXRenderPassAttachmentDescriptor {
    uint32_t clearStencil = 0;
    NVXMultisampleStencilResolveFilter stencilResolveFilter = NVXMultisampleStencilResolveFilter::Sample0;
};

struct NVXRenderPassSampleBufferAttachment {
    Ref<NVXCounterSampleBuffer> sampleBuffer;
    uint64_t startOfVertexSampleIndex = kNVXCounterDontSample;
    uint64_t endOfVertexSampleIndex = kNVXCounterDontSample;
    uint64_t startOfFragmentSampleIndex = kNVXCounterDontSample;
    uint64_t endOfFragmentSampleIndex = kNVXCounterDontSample;
};

struct NVXRenderPassDescriptor {
    std::array<NVXRenderPassColorAttachmentDescriptor, kNVXMaxColorAttachments> colorAttachments;
    NVXRenderPassDepthAttachmentDescriptor depthAttachment;
    NVXRenderPassStencilAttachmentDescriptor stencilAttachment;

    // 0 takes the size of the smallest attachment. A pass without attachments must give both.
    uint64_t renderTargetWidth = 0, renderTargetHeight = 0;
    uint64_t renderTargetArrayLength = 0;

    uint64_t defaultRasterSampleCount = 0;  // without a depth or stencil attachment
    uint64_t defaultColorSampleCount = 0;   // without a colour attachment
    std::vector<NVXSamplePosition> samplePositions;
    Ref<NVXRasterizationRateMap> rasterizationRateMap;

    // 0 leaves each of these to the driver.
    uint64_t tileWidth = 0, tileHeight = 0;
    uint64_t imageblockSampleLength = 0;
    uint64_t threadgroupMemoryLength = 0;

    Ref<NVXBuffer> visibilityResultBuffer;
    NVXVisibilityResultType visibilityResultType = NVXVisibilityResultType::Reset;
    std::array<NVXRenderPassSampleBufferAttachment, kNVXMaxSampleBufferAttachments> sampleBufferAttachments;

    // The hardware's own sample positions, and load and store actions exactly as given.
    bool nativeSamplePositions = false;
    // Keeps a pass that only clears from becoming a fast clear.
    bool disableFastClear = false;
    // Lets attachments of the 16-bit packed formats stay packed in the tile buffer.
    bool allowPackedFormats = false;
    // Doubles the tile buffer's bytes for each sample from 64 to 128.
    bool largeImageblock = false;
    bool disableTelemetry = false;

    // Gives the size of the pass. False, leaving both as they were, when it has none or an attachment lacks its level.
    bool validate(const NVXDevice*, uint64_t* width, uint64_t* height) const;
};
