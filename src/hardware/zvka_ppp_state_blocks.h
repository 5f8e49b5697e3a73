// The fixed-function state that encoders own, as the blocks that a vertex control stream points at and the records
// that those name by index. A pipeline's blocks are in zvka_ppp_pipeline_words.h.
#pragma once

#include <array>
#include <cstdint>

#include "hardware/zvka_ppp_pipeline_words.h"
#include "hardware/zvka_vertex_output_control.h"

namespace ZVK {

// The values of `kObjtype`.
enum class PrimitiveClass : uint32_t { Triangle = 0, Line = 1, Point = 4, TriangleAsLines = 5, TriangleAsPoints = 6 };

constexpr bool isTriangleClass(PrimitiveClass type) {
    return type == PrimitiveClass::Triangle || type == PrimitiveClass::TriangleAsLines ||
           type == PrimitiveClass::TriangleAsPoints;
}

// The depth, stencil and visibility tests. The words have the fields of their `...Pso` counterparts.
struct ISPToken {
    using Header = _ZvkPppStateHeader;
    using Control = _ZvkPppStateFrgCommonCtlPso;
    using Face = _ZvkPppStateFrgFaceCtlFPso;

    static constexpr uint32_t kUnitWidthCode = 15;

    struct FaceWords {
        uint32_t ctl = ISPTokenIndirect::kDefaultFace | Face::kPointlinewidth(kUnitWidthCode);
        uint32_t stencil = _ZvkPppStateFrgFaceStencil::kScmpmode(7);  // always passes
    };

    uint32_t header = Header::kPresFrgCommonCtl(true) | Header::kPresFrgFaceCtlF(true) |
                      Header::kPresFrgFaceStencilF(true) | Header::kPresFrgFaceCtlB(true) |
                      Header::kPresFrgFaceStencilB(true) | Header::kPresFrgVisQueryTagFlush(true);
    uint32_t ctl = Control::kTagsortFlushCtl(2);
    FaceWords front{}, back{};
    uint32_t vis_query_tag_flush = 0;
};
static_assert(sizeof(ISPToken) == 28);

// For `kPointlinewidth`: sixteenths of a pixel, less one. NaN counts as 0.
constexpr uint32_t pointLineWidthCode(float pixels, float mostSixteenths) {
    const float sixteenths = 16 * pixels > mostSixteenths ? mostSixteenths : 16 * pixels;
    return sixteenths >= 1 ? static_cast<uint32_t>(sixteenths) - 1 : 0;
}

// Which of the command's scissor and depth-bias records are current.
struct ISPIndexToken {
    static constexpr uint32_t kMaxRecords = 0xFFFF;  // of either kind

    uint32_t header = _ZvkPppStateHeader::kPresFrgDbsc(true);
    uint16_t firstScissor = 0;
    uint16_t depthBias = 0;
};
static_assert(sizeof(ISPIndexToken) == 8);

// Culling, clipping and the provoking vertex.
struct CullToken {
    using Control = _ZvkPppStatePppCtrlPso;

    uint32_t header = _ZvkPppStateHeader::kPresPppctrl(true);
    uint32_t ctl = Control::kFlatshadeVtx(1) | Control::kClipMode(1);
};
static_assert(sizeof(CullToken) == 8);

// What the vertex stage writes, and for how many views.
struct AmplificationToken {
    using Header = _ZvkPppStateHeader;

    static constexpr BitField<0, 3> kLastView{};  // in `amplification`

    static constexpr AmplificationToken of(VertexOutputControl outputs) {
        AmplificationToken token;
        token.setVertexOutputs(outputs, 1);
        return token;
    }

    constexpr void setVertexOutputs(VertexOutputControl outputs, uint32_t viewCount) {
        constexpr uint32_t kMask = VertexOutputControl::kGeometryStageMask;
        selects = (selects & ~kMask) | (outputs.selects & kMask);
        kLastView.set(amplification, viewCount - 1);
        sizes = outputs.sizes;
    }
    constexpr void setFragmentInputs(uint32_t renderStateBits) {
        constexpr uint32_t kMask = FragmentRenderStateBits::kMask;
        selects = (selects & ~kMask) | (renderStateBits & kMask);
    }

    uint32_t header =
        Header::kPresOutselects(true) | Header::kPresVsAmplifyCtrl(true) | Header::kPresVsOutputSize(true);
    uint32_t selects = 0;
    uint32_t amplification = 0;
    uint32_t sizes = 0;
};
static_assert(sizeof(AmplificationToken) == 16);

// In pixels; the upper bounds lie outside it.
struct ClipRect {
    constexpr bool isEmpty() const { return x0 == x1 || y0 == y1; }
    bool operator==(const ClipRect&) const = default;

    uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

struct DepthRange {
    bool operator==(const DepthRange&) const = default;

    float minimum = 0, maximum = 1;
};

// The bins that a region touches: one of a raster token's `viewportWords`.
struct RegionClipWord {
    static constexpr uint32_t kBinSize = 32;

    static constexpr BitField<0, 9> kLastColumn{};
    static constexpr BitField<16, 9> kFirstColumn{};
    static constexpr BitField<31> kEnabled{};
    static constexpr BitField<32, 9> kLastRow{};
    static constexpr BitField<48, 9> kFirstRow{};

    static constexpr uint64_t of(const ClipRect& region) {
        if (region.isEmpty()) return kEnabled(true);
        return kEnabled(true) | kFirstColumn(region.x0 / kBinSize) | kLastColumn((region.x1 - 1) / kBinSize) |
               kFirstRow(region.y0 / kBinSize) | kLastRow((region.y1 - 1) / kBinSize);
    }
};

// Of a raster token for one viewport.
inline constexpr uint32_t kRasterTokenHeader =
    _ZvkPppStateHeader::kPresRegionClip(true) | _ZvkPppStateHeader::kPresViewport(true);

namespace IPFEncoderGen4 {

struct ScissorBits {
    static constexpr BitField<0, 16> kUpperBound{};
    static constexpr BitField<16, 16> kLowerBound{};

    static constexpr ScissorBits of(const ClipRect& region, DepthRange depth = {}) {
        return {kLowerBound(region.x0) | kUpperBound(region.x1), kLowerBound(region.y0) | kUpperBound(region.y1),
                depth};
    }

    // For a command's scissor register.
    constexpr uint64_t bounds() const { return horizontal | uint64_t{vertical} << 32; }

    uint32_t horizontal, vertical;
    DepthRange depth;
};
static_assert(sizeof(ScissorBits) == 16);

struct DepthBiasBits {
    float bias = 0, slopeScale = 0, clamp = 0;
};
static_assert(sizeof(DepthBiasBits) == 12);

}  // namespace IPFEncoderGen4

// Asks the GPU to turn screen bounds into physical ones, with a rate map that may change until the command runs.
struct RatePatchRecord {
    enum class Kind : uint32_t { Scissor, Viewport };

    Kind kind;
    uint32_t layerCount;
    uint64_t target;  // the scissor record, or the viewport's `RegionClipWord`
    ClipRect bounds;
    uint32_t viewport;
    std::array<uint32_t, 5> reserved{};
};
static_assert(sizeof(RatePatchRecord) == 56);

}  // namespace ZVK
