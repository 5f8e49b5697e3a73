// The two back ends of the classic blit encoder, and the operations that both carry out: the legacy one writes
// hardware blit passes, the compute-shader one runs the driver's uber blit kernels on the encoder's compute context.
// Each operation is written once, over the few steps in which the back ends differ.
#pragma once

#include <nuvra/blit_encoder.h>
#include <nuvra/texture.h>

#include <span>
#include <string_view>

#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_fills.h"
#include "encoders/blit/zvka_blit_sparse_context.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "encoders/blit/zvka_blit_view_format.h"
#include "encoders/blit/zvka_blit_vsl_dispatch.h"

class NVXBuffer;
class NVXTexture;

namespace ZVK {

class ComputeContext;

// A box of one plane, slice and level of a texture copied into another. Levels count from each texture's first.
struct TextureRegionCopy {
    NVXTexture& destination;
    uint32_t destinationPlane, destinationSlice, destinationLevel;
    NVXOrigin destinationOrigin;
    NVXTexture& source;
    uint32_t sourcePlane, sourceSlice, sourceLevel;
    NVXOrigin sourceOrigin;
    NVXSize size;
};

// Whole subresources: every common plane, `sliceCount` slices and `levelCount` levels.
struct WholeTextureCopy {
    NVXTexture& destination;
    uint32_t destinationSlice, destinationLevel;
    NVXTexture& source;
    uint32_t sourceSlice, sourceLevel;
    uint32_t sliceCount, levelCount;
};

// A box of a texture and the rows and images of bytes that hold it in a resource, in either direction.
struct BufferTextureCopy {
    NVXTexture& texture;
    uint32_t slice, level;
    NVXOrigin origin;
    NVXSize size;
    NVXResource& buffer;  // a buffer, or a texture addressed as bytes
    uint64_t offset, bytesPerRow, bytesPerImage;
    NVXBlitOption options = NVXBlitOption::None;
    // The bytes of an application's buffer, which the rows and images copied must lie within; a texture addressed
    // as bytes is bounded by its own region instead.
    uint64_t bufferLength = UINT64_MAX;
    // The application's call and the line of it in the driver's method, under which a copy that its buffer cannot
    // hold is reported.
    std::string_view call{};
    unsigned line = 0;
};

// What a copy between a buffer and a texture has settled before it runs; see `BlitBackEnd::copyBufferTexture`.
struct BufferTextureSetup;

// Whether an application's buffer copy (with a source) or fill (without) reaches only bytes of its buffers. One that
// would run past a buffer's end, or past 2^64, would touch memory that other resources may hold and that its command
// does not list, and a length far past any buffer would take billions of dispatches: it is left out, and reported as
// misuse under `call`, the application's.
bool bufferBlitIsHeld(const NVXBuffer& destination, uint64_t destinationOffset, const NVXBuffer* source,
                      uint64_t sourceOffset, uint64_t length, std::string_view call, unsigned line = __builtin_LINE());

class BlitBackEnd {
public:
    enum class Kind : bool { Legacy, ComputeShader };

    explicit BlitBackEnd(Kind kind) : kind(kind) {}
    BlitBackEnd(const BlitBackEnd&) = delete;

    // Copies, destination first. Addresses are GPU addresses.
    void copyBufferToBufferImpl(NVXResource& destination, uint64_t destinationAddress, NVXResource& source,
                                uint64_t sourceAddress, uint64_t length);
    void copyTextureToTexture(const WholeTextureCopy&);
    void copyTextureToTextureImpl(const TextureRegionCopy&);
    void copyBufferToTexture(const BufferTextureCopy&);
    void copyTextureToBuffer(const BufferTextureCopy&);
    // The region copy of every plane that the two formats have in common, the stencil plane where one of them is a
    // stencil view of a combined depth-stencil format.
    void copyTexturePlanes(TextureRegionCopy);

    // Compression states; the same on both back ends.
    void optimizeContentsForGPUAccess(NVXTexture&);
    void optimizeContentsForGPUAccess(NVXTexture&, uint32_t slice, uint32_t level);
    void optimizeContentsForCPUAccess(NVXTexture&);
    void optimizeContentsForCPUAccess(NVXTexture&, uint32_t slice, uint32_t level);
    void optimizeContentsForTexture(NVXTexture&, NVXTextureReadAccessPattern, NVXTextureAccessor);
    void optimizeContentsForTexture(NVXTexture&, NVXTextureReadAccessPattern, NVXTextureAccessor, uint32_t slice,
                                    uint32_t level);
    void invalidateCompressedTexture(NVXTexture&);
    void invalidateCompressedTexture(NVXTexture&, uint32_t slice, uint32_t level);

    // Fills a region of one level and slice with one texel's pattern. A level or slice that the texture lacks fills
    // nothing; both come whole, as the API gives them.
    void fillTexture(NVXTexture&, uint64_t level, uint64_t slice, const NVXRegion&, std::span<const uint8_t> texel);

    const Kind kind;
    // Whether the stencil option of a copy with a buffer reaches the second plane of a two-plane colour format too,
    // as on the fourth generation's compute-shader back end.
    bool secondPlaneOfAnyFormat = false;

    // The blit view format of this back end's programs.
    virtual BlitViewFormat viewFormat(const BlitViewFormatRequest&) const = 0;

protected:
    ~BlitBackEnd() = default;

    // One dispatch that moves `length` bytes. It follows, behind a barrier, any earlier one whose bytes it touches.
    virtual void copyBytes(NVXResource& destination, uint64_t destinationAddress, NVXResource& source,
                           uint64_t sourceAddress, uint64_t length) = 0;
    // Called after each piece of a copy between overlapping ranges, and before each byte range of a texture copy
    // whose memory overlaps, where the back end must order them itself.
    virtual void orderOverlappingCopy() {}
    // A region of `kBounceBytes` bytes that stages a copy between close ranges. Null when none can be had.
    virtual NVXResource* bounceBuffer() = 0;

    // One depth step of a region copy between blit views.
    struct ViewCopyStep {
        NVXTexture& destination;
        const Texture& destinationView;
        NVXTexture& source;
        const Texture& sourceView;
        uint32_t destinationSlice;  // the depth slice
        const BlitRegion& region;
    };
    virtual void copyViewStep(const ViewCopyStep&) = 0;
    // The mip-tail level of a sparse texture that no view can address.
    struct SparseTailCopy {
        NVXResource& destination;
        const Texture& destinationCore;
        uint32_t destinationSlice, destinationLevel;  // levels of the memory, not of a view
        NVXResource& source;
        const Texture& sourceCore;
        uint32_t sourceSlice, sourceLevel;
    };
    virtual void copySparseTail(const SparseTailCopy&) = 0;
    // One depth step of a copy between a buffer and a single-sample blit view.
    virtual void copyBufferTextureStep(const BufferTextureSetup&, uint32_t step) = 0;
    // A copy whose view has more than one sample.
    virtual void copyMultisampleBufferTexture(const BufferTextureSetup&) = 0;

    // What the back ends write of a fill: the bytes of a texture buffer; one rectangle of one depth slice of a level
    // without compression metadata, through `view`; and of a compressed level, what comes before its strips, the
    // strips of every depth step, and its whole macroblocks.
    virtual void fillTextureBuffer(const TextureFill&, uint64_t address, uint64_t length) = 0;
    virtual void fillPlainRectangle(const TextureFill&, const Texture& view, const BlitRegion&, uint32_t depthSlice,
                                    const ElementPattern& texel) = 0;
    virtual void beginCompressedFill() = 0;
    virtual void fillBorderStrips(const TextureFill&, const CompressedFillGeometry&) = 0;
    virtual void clearMacroblocks(const TextureFill&, const CompressedFillGeometry&) = 0;

private:
    void copyBufferTexture(const BufferTextureCopy&, bool toTexture);
    // The copy of `copy`'s block rows one by one, each at its place in the buffer.
    void copyBufferTextureRows(const BufferTextureCopy&, uint32_t blockHeight, bool toTexture);
};

// The legacy back end, on the encoder context that it borrows.
class LegacyBlitContext final : public BlitDispatchContextGen2, public BlitBackEnd {
public:
    LegacyBlitContext(ContextCommon&, const Owner&);

    // Offsets from each resource's GPU address.
    void copyBufferToBuffer(NVXResource& destination, uint64_t destinationOffset, NVXResource& source,
                            uint64_t sourceOffset, uint64_t length);

    // A pattern of 1 or 4 bytes.
    void fillBuffer(NVXResource&, uint64_t location, uint64_t length, std::span<const uint8_t> pattern);
    void generateMipmapsForTexture(NVXTexture&);

    BlitViewFormat viewFormat(const BlitViewFormatRequest& request) const override {
        return getLegacyTextureViewFormat(request);
    }

private:
    void copyBytes(NVXResource& destination, uint64_t destinationAddress, NVXResource& source, uint64_t sourceAddress,
                   uint64_t length) override;
    NVXResource* bounceBuffer() override;
    void copyViewStep(const ViewCopyStep&) override;
    void copySparseTail(const SparseTailCopy&) override;
    void copyBufferTextureStep(const BufferTextureSetup&, uint32_t step) override;
    void copyMultisampleBufferTexture(const BufferTextureSetup&) override;

    // Multisampled textures, which the compute blits cannot reach: a buffer-to-texture step whose buffer is not read
    // as a texture, and whole copies through views of more than one sample.
    void copyBufferToMultisampleTextureStep(const BufferTextureSetup&, uint32_t step);
    void copyBufferToMultisampleTexture(const BufferTextureSetup&);
    void copyMultisampleTextureToBuffer(const BufferTextureSetup&);

    void fillTextureBuffer(const TextureFill&, uint64_t address, uint64_t length) override;
    void fillPlainRectangle(const TextureFill&, const Texture& view, const BlitRegion&, uint32_t depthSlice,
                            const ElementPattern& texel) override;
    void beginCompressedFill() override;
    void fillBorderStrips(const TextureFill&, const CompressedFillGeometry&) override;
    void clearMacroblocks(const TextureFill&, const CompressedFillGeometry&) override;
    // Single-sample texels through compute blits, multisampled ones through render blits.
    void blitFillRectangle(const TextureFill&, const Texture& view, const BlitRegion&, uint32_t depthSlice,
                           const ElementPattern& texel, BarrierMode);
    void renderFillRectangle(const TextureFill&, const Texture& view, const BlitRegion&, uint32_t depthSlice,
                             const ElementPattern& texel);
    // The whole macroblocks of a compressed fill, metadata first.
    void clearMacroblocks(NVXTexture&, const MacroblockClear&);
    // Mipmaps of single-sample sparse textures, of volumes, and of the rest.
    void blitMipmapsLevelByLevel(NVXTexture&);
    void renderMipmapsLevelByLevel(NVXTexture&);
    void downsampleMipmaps(NVXTexture&);

    NVXResource* _bounceBuffer = nullptr;
};

// The compute-shader back end, on the encoder's compute context.
class BlitContext final : public BlitBackEnd {
public:
    BlitContext(ComputeContext&, BlitUtil::ResourceOverlappingTracker&);

    void generateMipmapsForTexture(NVXTexture&);
    // Resets (`Reset`) or copies (`Copy`) the commands of an indirect command buffer through its backing buffer.
    enum class ICBBlitOpType : uint32_t { Copy = 0, Reset = 1 };
    void blitICBCommon(NVXResource& destination, uint32_t destinationIndex, NVXResource* source, uint32_t sourceIndex,
                       uint32_t count, ICBBlitOpType, bool holdsComputeCommands);
    void copyFromTensor(NVXTensor& destination, const NVXTensorSlice& destinationSlice, NVXTensor& source,
                        const NVXTensorSlice& sourceSlice);

    VSLBlitDispatchContext& dispatch() { return _dispatch; }
    ComputeContext& compute() const { return _compute; }

    BlitViewFormat viewFormat(const BlitViewFormatRequest& request) const override {
        return BlitUtil::getTextureViewFormat(request);
    }

private:
    void copyBytes(NVXResource& destination, uint64_t destinationAddress, NVXResource& source, uint64_t sourceAddress,
                   uint64_t length) override;
    NVXResource* bounceBuffer() override;
    void copyViewStep(const ViewCopyStep&) override;
    void copySparseTail(const SparseTailCopy&) override;
    void copyBufferTextureStep(const BufferTextureSetup&, uint32_t step) override;
    void copyMultisampleBufferTexture(const BufferTextureSetup&) override;
    void fillTextureBuffer(const TextureFill&, uint64_t address, uint64_t length) override;
    void fillPlainRectangle(const TextureFill&, const Texture& view, const BlitRegion&, uint32_t depthSlice,
                            const ElementPattern& texel) override;
    void beginCompressedFill() override;
    void fillBorderStrips(const TextureFill&, const CompressedFillGeometry&) override;
    void clearMacroblocks(const TextureFill&, const CompressedFillGeometry&) override;

    void orderOverlappingCopy() override;

    ComputeContext& _compute;
    BlitUtil::ResourceOverlappingTracker& _tracker;
    VSLBlitDispatchContext _dispatch;
    NVXResource* _bounceBuffer = nullptr;
};

}  // namespace ZVK
