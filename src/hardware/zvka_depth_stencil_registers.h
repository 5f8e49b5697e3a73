// The registers by which the hardware loads and stores depth and stencil tiles itself.
#pragma once

#include <array>
#include <cstdint>

#include "support/zvks_bits.h"

namespace ZVK {

// An index into everything that depth and stencil have alike.
enum DepthStencilPlane : unsigned { kDepthPlane, kStencilPlane };
inline constexpr std::array kDepthStencilPlanes{kDepthPlane, kStencilPlane};

// Sets of loads and stores, and of the reads and writes that call for them, are masks of these.
struct DepthStencilOperations {
    static constexpr uint16_t load(DepthStencilPlane plane) { return plane == kDepthPlane ? 0x1 : 0x4; }
    static constexpr uint16_t store(DepthStencilPlane plane) { return plane == kDepthPlane ? 0x2 : 0x8; }
    static constexpr uint16_t both(DepthStencilPlane plane) { return load(plane) | store(plane); }

    static constexpr uint16_t kLoads = 0x5;
    static constexpr uint16_t kStores = 0xA;
};

// Where one plane is loaded from, or stored to.
struct DepthStencilSurface {
    static constexpr BitField<7, 33> kAddress{};  // in place: the bases and the level offset
    static constexpr BitField<0> kStrideInLargeUnits{};
    static constexpr BitField<14, 20> kStrideUnitsMinusOne{};

    static constexpr uint64_t addressWord(uint64_t address) { return address & kAddress.kMask; }
    static uint64_t layerStrideWord(uint64_t layerBytes);
    static uint64_t metadataStrideWord(uint64_t layerBytes);

    bool operator==(const DepthStencilSurface&) const = default;

    uint64_t base;
    uint64_t levelOffset;  // of sparse textures, whose base is that of level 0
    uint64_t layerStride;
    uint64_t metadataBase;
    uint64_t metadataStride;
};

struct DepthStencilRegisters {
    // In `control`. The bits that each plane has of its own are set by the methods.
    static constexpr BitField<0> kStandalone{};  // the command works on depth and stencil alone
    static constexpr BitField<26> kDepthIsUnorm16{};
    static constexpr BitField<56, 2> kStencilResolveFilter{};  // the API's value plus one, or 0 for no resolve
    static constexpr BitField<58, 2> kDepthResolveFilter{};

    static constexpr BitField<0, 14> kWidthMinusOne{};
    static constexpr BitField<15, 14> kHeightMinusOne{};

    static constexpr BitField<0, 32> kDepthSparseDefault{};
    static constexpr BitField<32, 8> kStencilSparseDefault{};

    struct Plane {
        bool operator==(const Plane&) const = default;

        DepthStencilSurface load, store;
    };

    // An address of 0 means that the plane is not compressed.
    void setLoadMetadata(DepthStencilPlane, uint64_t address);
    void setStoreMetadata(DepthStencilPlane, uint64_t address);
    // 0 for a plane that is absent or not sparse.
    void setSparsePageSize(DepthStencilPlane, uint32_t bytes);
    // A load that only finds out which pages of a sparse plane are mapped.
    void enableResidencyLoad(DepthStencilPlane);
    void enable(uint16_t operations);

    bool operator==(const DepthStencilRegisters&) const = default;

    uint64_t control;
    uint64_t sparseControl;
    uint64_t sparseDefaults;
    uint64_t dimensions;
    std::array<Plane, 2> planes;
};
static_assert(sizeof(DepthStencilRegisters) == 192);

}  // namespace ZVK
