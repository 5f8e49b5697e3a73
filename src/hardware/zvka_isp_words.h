// The words that control hidden-surface removal and the depth and stencil tests.
#pragma once

#include "support/zvks_bits.h"

namespace ZVK {

struct _ZvkPppStateFrgCommonCtl {
    static constexpr BitField<18> kFaceStencilPres{};
    static constexpr BitField<19> kTwoSided{};
};

struct _ZvkPppStateFrgFaceCtl {
    static constexpr BitField<21> kDwritedisable{};
    static constexpr BitField<24, 3> kDcmpmode{};  // NVXCompareFunction
};

struct _ZvkPppStateFrgFaceStencil {
    static constexpr BitField<0, 8> kSwmask{};
    static constexpr BitField<8, 8> kScmpmask{};
    static constexpr BitField<16, 3> kSop3{};      // NVXStencilOperation when both tests pass,
    static constexpr BitField<19, 3> kSop2{};      // when the depth test fails,
    static constexpr BitField<22, 3> kSop1{};      // and when the stencil test does
    static constexpr BitField<25, 3> kScmpmode{};  // NVXCompareFunction
};

}  // namespace ZVK
