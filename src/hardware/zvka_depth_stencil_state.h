// A depth-stencil state's key, and the words that the render encoder emits for it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "support/zvks_bits.h"

struct NVXDepthStencilDescriptor;

namespace ZVK {

// Where one face lies in the key's word. The fields hold the API's enumerators.
template <unsigned StateShift, unsigned MaskShift>
struct StencilFaceKeyFields {
    static constexpr BitField<StateShift, 3> kCompareFunction{};
    static constexpr BitField<StateShift + 3, 3> kFailOperation{};
    static constexpr BitField<StateShift + 6, 3> kPassDepthFailOperation{};
    static constexpr BitField<StateShift + 9, 3> kPassDepthPassOperation{};
    static constexpr BitField<StateShift + 12> kEnabled{};
    static constexpr BitField<MaskShift, 8> kReadMask{};
    static constexpr BitField<MaskShift + 8, 8> kWriteMask{};
};

struct DepthStencilStateDescriptorGen2 {
    // The fields of `dword`.
    using FrontFace = StencilFaceKeyFields<0, 32>;
    using BackFace = StencilFaceKeyFields<13, 48>;
    static constexpr BitField<26, 3> kDepthCompareFunc{};
    static constexpr BitField<29> kDepthWriteEnabled{};

    // The fields of `load_store_needs`.
    static constexpr BitField<0> kReadsDepth{};
    static constexpr BitField<1> kWritesDepth{};
    static constexpr BitField<2> kReadsStencil{};
    static constexpr BitField<3> kWritesStencil{};

    static DepthStencilStateDescriptorGen2 from(const NVXDepthStencilDescriptor&);

    // NOLINTNEXTLINE(modernize-use-nullptr): the check takes the 0 of the made comparison for a pointer
    auto operator<=>(const DepthStencilStateDescriptorGen2&) const = default;

    uint64_t dword = 0;
    std::string label;
    uint16_t load_store_needs = 0;  // follows from `dword`
    uint16_t dss_info = 0;
};

struct DepthStencilState {
    explicit DepthStencilState(DepthStencilStateDescriptorGen2 key);

    DepthStencilStateDescriptorGen2 desc;
    struct {
        uint32_t ctl;   // _ZvkPppStateFrgCommonCtl
        uint32_t ispa;  // _ZvkPppStateFrgFaceCtl
    } depthstencil_isp_bits;
    struct {
        uint32_t fb, bb;  // _ZvkPppStateFrgFaceStencil, front and back
    } stencil_isp_bits;
};

}  // namespace ZVK
