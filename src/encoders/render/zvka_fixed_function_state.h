// A render encoder's fixed-function state, kept as the blocks that a draw copies.
#pragma once

#include <nuvra/render_state.h>
#include <nuvra/types.h>

#include <array>
#include <cstddef>
#include <optional>

#include "command/zvka_data_buffer_allocator.h"
#include "encoders/render/zvka_render_dirty_bits.h"
#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_fragment_command.h"
#include "hardware/zvka_ppp_state_blocks.h"
#include "hardware/zvka_raster_token.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"

namespace ZVK {

struct FragmentDriverArgumentTable;
class FragmentProgramVariant;
class Framebuffer;
class RenderPipeline;
namespace W9X {
class Device;
}

// The physical attachment of each logical one.
using ColorAttachmentMap = std::array<uint8_t, kMaxDrawBuffers>;
inline constexpr ColorAttachmentMap kIdentityAttachmentMap{0, 1, 2, 3, 4, 5, 6, 7};
inline constexpr uint8_t kNoAttachment = 255;

// What a fragment function that was compiled without formats learns of its pass.
struct StatelessPsoMetadata {
    bool operator==(const StatelessPsoMetadata& other) const;

    std::array<uint16_t, kMaxDrawBuffers> pixelFormats{};  // by logical attachment
    std::array<uint32_t, 4> blendColor{};                  // the bits of floats
    ColorAttachmentMap mapping{};
    _ZVCDrawBufferState drawBuffers;
};
static_assert(sizeof(StatelessPsoMetadata) == 80);
// Every field is integers without padding, so bytes compare as fields do; the draw-buffer state's last word is unused
// and left out, as its own comparison leaves it out.
inline bool StatelessPsoMetadata::operator==(const StatelessPsoMetadata& other) const {
    constexpr size_t kComparedBytes =
        offsetof(StatelessPsoMetadata, drawBuffers) + offsetof(_ZVCDrawBufferState, state) + sizeof(uint32_t);
    return sameLeadingBytes<kComparedBytes>(this, &other);
}

// Part of a render encoder's context, from which it borrows all that it is made with. The encoder's setters write the
// public members and mark them dirty; the methods complete the words that depend on several of them.
class FixedFunctionState {
public:
    struct Options {
        static Options of(const W9X::Device&);

        bool ignoresQualifiedDepth = false;  // the direction in which a fragment function promises to move depth
        // No device of this family asks for these two.
        bool scalesDepthBias = false;
        bool alwaysUsesPointOrLineSize = false;
    };

    FixedFunctionState(Options options, const Framebuffer& framebuffer, RenderDirtyBits& dirty,
                       FragmentDriverArgumentTable& fragmentTable)
        : _options(options), _framebuffer(framebuffer), _dirty(dirty), _fragmentTable(fragmentTable) {}

    // Before each draw's state is emitted. The types after the API's are those of `VDMEncoderGen4::kPrimitiveCodes`.
    void encodeISPPrimitiveType(NVXPrimitiveType type) {
        const PrimitiveClass drawn = classOf(type);
        if (isTriangleClass(drawn)) setOnBothFaces(ISPToken::Face::kFillModeOverride, fillMode);
        if (drawn != primitiveClass()) [[unlikely]]
            changePrimitiveClass(drawn);

        const bool isBiased = isTriangleClass(drawn) && (depthBias.bias != 0 || depthBias.slopeScale != 0);
        if (isBiased != ISPToken::Control::kDbenable.get(isp.ctl)) [[unlikely]] {
            ISPToken::Control::kDbenable.set(isp.ctl, isBiased);
            _dirty.word |= RenderDirty::kISPState;
        }
    }
    PrimitiveClass primitiveClass() const { return PrimitiveClass(ISPToken::Face::kObjtype.get(pipelineISP.fa)); }
    // Puts the stencil state, the cull mode and the winding back into their words, and marks those dirty.
    void restoreFaceState();

    // Pipelines. Each of these marks the ISP state dirty.
    void updateFragmentShaderISPState(const RenderPipeline&);  // it has a fragment variant
    void takePipelineISPWords(const RenderPipeline&);
    void clearFragmentShaderISPState();  // for a pipeline without a fragment function
    void updateDepthBehavior(const FragmentProgramVariant*);

    // After a change of the map or the pipeline, which may be null. `forced` treats the mapping as changed.
    void updateVirtualMapping(bool forced, const RenderPipeline*);
    void bindStatelessPsoMetadataArgumentBuffer();
    // Null unless the block differs from the last one written.
    const StatelessPsoMetadata* pendingMetadata() const { return _isMetadataPending ? &_metadata : nullptr; }
    void noteMetadataWritten();
    // The block written last lies in an ended command's data: the next draw writes it again.
    void noteMetadataLost() { _isMetadataPending = _isWrittenMetadataLost = true; }

    // Emission. The first completes `isp`; the fragment variant is null for indirect commands too.
    void encodePointLineWidth(const FragmentProgramVariant*, ZVK3DCommandCommonRec&);
    // The state that is emitted for the commands of an indirect command buffer, and is in force while they run, says so
    // in its control word; the encoder's own draws find it without that.
    ISPToken emittedISP(bool forIndirectCommands) const {
        ISPToken token = isp;
        ISPToken::Control::kUscEsl2.set(token.ctl, forIndirectCommands);
        return token;
    }
    ISPTokenIndirect emittedPipelineISP() const {
        ISPTokenIndirect token = pipelineISP;
        token.ctl |= isp.ctl & FragmentISPState::kTriMergeDisable.kMask;
        return token;
    }
    IPFEncoderGen4::DepthBiasBits depthBiasBits() const;

    ISPToken isp;
    ISPTokenIndirect pipelineISP;
    ISPIndexToken indices;
    CullToken cull;
    AmplificationToken amplification;
    PPPEncoderGen5::RasterToken rasterToken{.header = kRasterTokenHeader};

    NVXTriangleFillMode fillMode = NVXTriangleFillMode::Fill;
    NVXCullMode cullMode = NVXCullMode::None;
    NVXWinding winding = NVXWinding::Clockwise;
    NVXDepthClipMode depthClipMode = NVXDepthClipMode::Clip;
    IPFEncoderGen4::DepthBiasBits depthBias;
    float pointSize = 1, lineWidth = 1;
    // Front, then back.
    std::array<uint32_t, 2> stencilReferences{};
    std::array<uint32_t, 2> stencilWords{isp.front.stencil, isp.back.stencil};
    uint32_t provokingVertexCode = 0;
    bool isRasterizationEnabled = true;
    ColorAttachmentMap colorAttachmentMap = kIdentityAttachmentMap;

    // The physical attachment of each logical one, or kNoAttachment where the framebuffer has none.
    const ColorAttachmentMap& attachmentMapping() const { return _mapping; }

private:
    struct ChannelMasks {
        bool operator==(const ChannelMasks&) const = default;

        uint32_t inputs = 0, outputs = 0;
    };

    PrimitiveClass classOf(NVXPrimitiveType type) const {
        constexpr uint32_t kTriangleTypes = 0b1'1101'1000, kLineTypes = 0b10'0110;
        const uint32_t typeBit = toUnderlying(type) < 32 ? 1u << toUnderlying(type) : 0;
        if (typeBit & kTriangleTypes) [[likely]] {
            if (fillMode == NVXTriangleFillMode::Lines) return PrimitiveClass::TriangleAsLines;
            return fillMode == NVXTriangleFillMode::Points ? PrimitiveClass::TriangleAsPoints
                                                           : PrimitiveClass::Triangle;
        }
        if (typeBit & kLineTypes) return PrimitiveClass::Line;
        const bool writesPointSize = VertexOutputControl::kPointSize.get(amplification.selects);
        return writesPointSize || isRasterizationEnabled ? PrimitiveClass::Point : PrimitiveClass::Line;
    }
    template <class Field, class Value>
    void setOnBothFaces(Field field, Value value) {
        field.set(pipelineISP.fa, value);
        field.set(pipelineISP.ba, value);
    }
    void changePrimitiveClass(PrimitiveClass);
    void deriveFragmentISPState(const RenderPipeline&);
    ChannelMasks mappedChannelsOf(const RenderPipeline&) const;

    const Options _options;
    const Framebuffer& _framebuffer;
    RenderDirtyBits& _dirty;
    FragmentDriverArgumentTable& _fragmentTable;

    ColorAttachmentMap _mapping = kIdentityAttachmentMap;
    std::optional<ColorAttachmentMap> _mappedFrom;  // the map that `_mapping` was worked out from
    // What `pipelineISP` was derived from, while it is of a pipeline that leaves this to its encoder.
    const RenderPipeline* _derivedPipeline = nullptr;
    ChannelMasks _derivedChannels;

    StatelessPsoMetadata _metadata;
    std::optional<StatelessPsoMetadata> _writtenMetadata;
    bool _isMetadataMade = false;
    bool _isMetadataPending = false;
    bool _isWrittenMetadataLost = false;
};

// The scissor and depth-bias records of a command are arrays, which it names by their start. Growth moves the records
// that have been written, so that their indices hold. False when a pool cannot grow.
// Every draw reserves both, so these are inline.
namespace FixedFunctionRecords {
[[nodiscard]] inline bool reserve(DataBufferAllocator& allocator, Pool pool, uint64_t bytes, uint64_t& arrayAddress) {
    if (!allocator.reserveContiguous(pool, bytes)) return false;
    arrayAddress = allocator.gpuAddressOf(pool, allocator.getBasePointer(pool));
    return true;
}
template <class Record>
uint32_t count(DataBufferAllocator& allocator, Pool pool) {
    return low32((allocator.getPointer(pool) - allocator.getBasePointer(pool)) / sizeof(Record));
}
}  // namespace FixedFunctionRecords

[[nodiscard]] inline bool reserveScissorSpace(DataBufferAllocator& allocator, ZVK3DCommandCommonRec& record,
                                              uint32_t count) {
    return FixedFunctionRecords::reserve(allocator, Pool::Scissors, count * sizeof(IPFEncoderGen4::ScissorBits),
                                         record.scissorArray);
}
[[nodiscard]] inline bool reserveDepthBiasSpace(DataBufferAllocator& allocator, ZVK3DCommandCommonRec& record,
                                                uint32_t count = 1) {
    return FixedFunctionRecords::reserve(allocator, Pool::DepthBiases, count * sizeof(IPFEncoderGen4::DepthBiasBits),
                                         record.depthBiasArray);
}
// Each is also the index of the next record.
inline uint32_t scissorRecordCount(DataBufferAllocator& allocator) {
    return FixedFunctionRecords::count<IPFEncoderGen4::ScissorBits>(allocator, Pool::Scissors);
}
inline uint32_t depthBiasRecordCount(DataBufferAllocator& allocator) {
    return FixedFunctionRecords::count<IPFEncoderGen4::DepthBiasBits>(allocator, Pool::DepthBiases);
}
// Each viewport past the first reads the record after the one before: all of a draw's records, and a tile dispatch's
// one, must lie within the records that an index block can name, not only the first.
inline bool overrunsScissorRecords(DataBufferAllocator& allocator, uint32_t records) {
    return scissorRecordCount(allocator) + records > ISPIndexToken::kMaxRecords;
}

}  // namespace ZVK
