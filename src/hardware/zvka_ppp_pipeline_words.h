// A pipeline's share of the state of the primitive processor and of hidden-surface removal.
#pragma once

#include <cstdint>

#include "hardware/zvka_fragment_shader_words.h"
#include "hardware/zvka_isp_words.h"

namespace ZVK {

// Begins a state block. The words that its bits announce follow in the order of the bits.
struct _ZvkPppStateHeader {
    // A word that an encoder supplies and its `Pso` twin from the pipeline have separate bits, so
    // both shares can be announced without either replacing the other. `ISPToken` sets the plain
    // bits and `ISPTokenIndirect` the `Pso` ones.
    static constexpr BitField<0> kPresFrgCommonCtl{};
    static constexpr BitField<1> kPresFrgCommonCtlPso{};
    static constexpr BitField<2> kPresFrgFaceCtlF{};
    static constexpr BitField<3> kPresFrgFaceCtlFPso{};
    static constexpr BitField<4> kPresFrgFaceStencilF{};
    static constexpr BitField<5> kPresFrgFaceCtlB{};
    static constexpr BitField<6> kPresFrgFaceCtlBPso{};
    static constexpr BitField<7> kPresFrgFaceStencilB{};
    static constexpr BitField<8> kPresFrgDbsc{};
    static constexpr BitField<9> kViewportStateIs16{};
    static constexpr BitField<10> kPresRegionClip{};
    static constexpr BitField<11> kPresViewport{};
    // Four bits of number amid the presence bits, so it announces no word of its own. It stays 0
    // in the header for a single viewport.
    static constexpr BitField<12, 4> kViewportCount{};
    static constexpr BitField<16> kPresWclamp{};
    static constexpr BitField<17> kPresOutselects{};
    static constexpr BitField<18> kPresVaryingWord0{};
    static constexpr BitField<19> kPresVaryingWord1{};
    static constexpr BitField<20> kPresFrgUscEsl2{};
    static constexpr BitField<21> kPresPppctrl{};
    static constexpr BitField<22> kPresPppctrlPso{};
    static constexpr BitField<23> kPresFrgShaderWords{};
    static constexpr BitField<24> kPresFrgVisQueryTagFlush{};
    static constexpr BitField<25> kPresFrgVisQueryTagFlushPso{};
    static constexpr BitField<26> kPresVsAmplifyCtrl{};
    static constexpr BitField<27> kPresVsOutputSize{};
    static constexpr BitField<28> kPresAmplifyVaryingWords{};
    static constexpr BitField<29> kLastPipe{};
    static constexpr BitField<30> kContextSwitch{};
    static constexpr BitField<31> kTerminate{};
};

// The fields that the fragment program decides are named in `FragmentISPState`.
struct _ZvkPppStateFrgCommonCtlPso : _ZvkPppStateFrgCommonCtl {
    static constexpr BitField<0> kFrontFaceDir{};
    static constexpr BitField<1, 2> kCullmode{};
    static constexpr BitField<7> kInBatchWindow{};
    // Both the pipeline's block and the encoder's `ISPToken` start with 2 here.
    static constexpr BitField<8, 2> kTagsortFlushCtl{};
    static constexpr BitField<13> kTagsortAccumDisable{};
    static constexpr BitField<14> kVisbool{};
    static constexpr BitField<15> kVistest{};
    static constexpr BitField<16> kScenable{};
    static constexpr BitField<17> kDbenable{};
    static constexpr BitField<20> kRectWarpDisable{};
    static constexpr BitField<23> kMidRenderCompute{};
    static constexpr BitField<27> kOverlapCheckMode{};
    static constexpr BitField<28> kUscEsl2{};
};

// One layout serves both faces. Depth compare and depth write control are inherited from the base,
// so they can be combined with these fields in one word.
struct _ZvkPppStateFrgFaceCtlFPso : _ZvkPppStateFrgFaceCtl {
    static constexpr BitField<0, 8> kSref{};
    // Ten bits reach code 1023, or 64 pixels. A width of 1 pixel is 16 sixteenths and gives 15;
    // 2.5 pixels give 39.
    static constexpr BitField<8, 10> kPointlinewidth{};
    static constexpr BitField<18, 2> kFillModeOverride{};
    static constexpr BitField<20> kLinefilllastpixel{};
    static constexpr BitField<22, 2> kFsDepthDirQual{};
    // Takes a `PrimitiveClass`, whose values have gaps: there is no 2 or 3.
    static constexpr BitField<28, 4> kObjtype{};
};
using _ZvkPppStateFrgFaceCtlBPso = _ZvkPppStateFrgFaceCtlFPso;

struct _ZvkPppStateFrgVisQueryTagFlushPso {
    // The fragment program's own field definition, so `ISPTokenIndirect` can write the same bits
    // through `FragmentISPState`. The query index begins at bit 17 of the same word, and the two
    // must not overlap.
    static constexpr auto kTagsortFlushData = FragmentISPState::kTagSortFlushData;
    static constexpr BitField<17, 15> kVisQueryIndex{};
};

struct _ZvkPppStatePppCtrlPso {
    // Cull mode and front face also have fields in the common control word, but at other bits:
    // here 0 and 16, there 1 and 0. Bits cannot be copied from one word to the other by mask.
    static constexpr BitField<0, 2> kCullmode{};
    static constexpr BitField<4> kWbuffen{};
    static constexpr BitField<5> kWclampen{};
    static constexpr BitField<6> kPretransform{};
    static constexpr BitField<7, 2> kFlatshadeVtx{};
    static constexpr BitField<9> kDrawclippededges{};
    static constexpr BitField<10, 2> kClipMode{};
    static constexpr BitField<12> kPrimitiveIdPres{};
    static constexpr BitField<15> kPrimMsaa{};
    static constexpr BitField<16> kFrontFaceDir{};
    static constexpr BitField<17> kRasterizerDiscard{};
};

// The state block for hidden-surface removal.
struct ISPTokenIndirect {
    using Header = _ZvkPppStateHeader;
    using Face = _ZvkPppStateFrgFaceCtlFPso;

    // Both faces start from this, so until depth state is set no fragment fails the depth test and
    // no depth is written.
    static constexpr uint32_t kDefaultFace = Face::kDwritedisable(true) | Face::kDcmpmode(7);  // always passes

    // Call this before `setVisibilityGroup`: it overwrites both the flush data and the pass type
    // that the other changes.
    constexpr void setFragmentState(const FragmentISPState& fragment) {
        using ISP = FragmentISPState;
        // Just the bits that the fragment program decides. The rest of `ctl`, such as the flush
        // control set at construction, survives a change of program.
        constexpr uint32_t kFragmentBits = ISP::kTagwritedisable.kMask | ISP::kTwoPassFbOpa.kMask |
                                           ISP::kSampleMaskSelect.kMask | ISP::kTriMergeDisable.kMask |
                                           ISP::kPasstype.kMask;
        // Clearing first matters when a block is reused: OR alone would keep bits of the previous
        // program.
        ctl = (ctl & ~kFragmentBits) | (fragment.control & kFragmentBits);
        ISP::kTagSortFlushData.set(vis_query_tag_flush, fragment.passInfo);
    }
    constexpr void setDepthDirection(uint32_t qualifier) {
        // The qualifier comes from the program and not from the facing, so both faces must get the
        // same one.
        Face::kFsDepthDirQual.set(fa, qualifier);
        Face::kFsDepthDirQual.set(ba, qualifier);
    }
    // The group takes the place of the channels that the fragment program writes.
    constexpr void setVisibilityGroup(uint32_t group) {
        using ISP = FragmentISPState;
        ISP::kTagSortFlushData.set(vis_query_tag_flush, group);
        // Only the translucent type is replaced; any other pass type stays as the fragment program
        // chose it. The type is read from `ctl`, so it must already be there.
        if (PassType(ISP::kPasstype.get(ctl)) == PassType::Translucent) ISP::kPasstype.set(ctl, PassType::Opaque);
    }

    // Compares all five words, header included, so equal blocks are identical in memory.
    bool operator==(const ISPTokenIndirect&) const = default;

    // The bits set are 1, 3, 6 and 25, in the order of the members below. A new member needs its
    // bit here and a place that matches that bit's rank.
    uint32_t header = Header::kPresFrgCommonCtlPso(true) | Header::kPresFrgFaceCtlFPso(true) |
                      Header::kPresFrgFaceCtlBPso(true) | Header::kPresFrgVisQueryTagFlushPso(true);
    uint32_t ctl = _ZvkPppStateFrgCommonCtlPso::kTagsortFlushCtl(2);
    uint32_t fa = kDefaultFace;
    uint32_t ba = kDefaultFace;
    uint32_t vis_query_tag_flush = 0;
};
// Five words without padding, since the block is read as a plain run of words.
static_assert(sizeof(ISPTokenIndirect) == 20);

// The state block for clipping and culling.
struct CullTokenIndirect {
    bool operator==(const CullTokenIndirect&) const = default;

    // Bit 16 announces `w_clamp` and bit 22 announces `ctl`, so the float has to come first.
    uint32_t header = _ZvkPppStateHeader::kPresWclamp(true) | _ZvkPppStateHeader::kPresPppctrlPso(true);
    float w_clamp = 0;
    uint32_t ctl = _ZvkPppStatePppCtrlPso::kFlatshadeVtx(1);
};
static_assert(sizeof(CullTokenIndirect) == 12);

}  // namespace ZVK
