/*
 * Packs the load and store setup of depth and stencil tiles into register words. The setters
 * change only the given plane's bits in the two shared control words, so the planes can be set up
 * in either order. Some of them add bits without clearing old ones, so those bits must start as
 * zeros. The stride helpers only return words, which the caller has to store.
 */
#include "hardware/zvka_depth_stencil_registers.h"

#include "hardware/zvka_texture_layout.h"

namespace ZVK {
namespace {

// A plane's bits of the control word.
struct ControlBits {
    uint64_t loadIsSparse, loadIsCompressed, storeIsSparse, storeIsCompressed, load, store;
};
// Indexed by plane, depth first. Depth has the higher bit for load and store, 15 and 19 against 14
// and 18, so neither row is a shift of the other.
constexpr std::array<ControlBits, 2> kControlBits{{
    {1 << 1, 1 << 2, 1 << 5, 1 << 6, 1 << 15, 1 << 19},
    {1 << 3, 1 << 4, 1 << 7, 1 << 8, 1 << 14, 1 << 18},
}};

// Depth's fields of the sparse control word. Those of stencil lie one byte higher.
struct SparseControl {
    static constexpr BitField<0> kLoadIsSparse{};
    static constexpr BitField<2, 2> kLoadPageSize{};
    static constexpr BitField<4, 2> kMode{};
    static constexpr BitField<6> kLoadsResidencyOnly{};
    static constexpr BitField<16> kStoreIsSparse{};
    static constexpr BitField<18, 2> kStorePageSize{};

    static constexpr uint32_t kSparseMode = 3;

    static constexpr uint64_t forPlane(DepthStencilPlane plane, uint64_t fields) { return fields << 8 * plane; }
};

uint32_t pageSizeCode(uint32_t bytes) { return bytes == 256 * 1024 ? 3 : bytes == 64 * 1024 ? 2 : 1; }

void setBits(uint64_t& word, uint64_t bits, bool on) { word = on ? word | bits : word & ~bits; }

// One unit encodes as 0 and three as 2. Less than a unit is caught first, as the subtraction would
// wrap.
uint64_t strideInUnits(uint64_t bytes, uint64_t unit) {
    return bytes < unit ? 0 : DepthStencilSurface::kStrideUnitsMinusOne(bytes / unit - 1);
}

}  // namespace

uint64_t DepthStencilSurface::layerStrideWord(uint64_t layerBytes) {
    if (layerBytes < kLargeLayerAlignment) return strideInUnits(layerBytes, kLevelAlignment);
    return strideInUnits(layerBytes, kLargeLayerAlignment) | kStrideInLargeUnits(true);
}

uint64_t DepthStencilSurface::metadataStrideWord(uint64_t layerBytes) {
    return strideInUnits(layerBytes, kLevelAlignment);
}

void DepthStencilRegisters::setLoadMetadata(DepthStencilPlane plane, uint64_t address) {
    planes[plane].load.metadataBase = DepthStencilSurface::addressWord(address);
    setBits(control, kControlBits[plane].loadIsCompressed, address != 0);
}

void DepthStencilRegisters::setStoreMetadata(DepthStencilPlane plane, uint64_t address) {
    planes[plane].store.metadataBase = DepthStencilSurface::addressWord(address);
    setBits(control, kControlBits[plane].storeIsCompressed, address != 0);
}

void DepthStencilRegisters::setSparsePageSize(DepthStencilPlane plane, uint32_t bytes) {
    using Word = SparseControl;
    const bool isSparse = bytes != 0;
    const uint32_t code = pageSizeCode(bytes);
    setBits(control, kControlBits[plane].loadIsSparse | kControlBits[plane].storeIsSparse, isSparse);
    // A sparse stencil plane with 64 KiB pages has code 2, which gives 0x90039, moved up a byte to
    // 0x9003900. A plane that is not sparse still gets page size code 1.
    sparseControl |= Word::forPlane(plane, Word::kLoadIsSparse(isSparse) | Word::kStoreIsSparse(isSparse) |
                                               Word::kMode(isSparse ? Word::kSparseMode : 0) |
                                               Word::kLoadPageSize(code) | Word::kStorePageSize(code));
}

void DepthStencilRegisters::enableResidencyLoad(DepthStencilPlane plane) {
    control |= kControlBits[plane].load;
    sparseControl |= SparseControl::forPlane(plane, SparseControl::kLoadsResidencyOnly(true));
}

// Only adds to what is enabled: 0x9 sets bit 15 for the depth load and bit 18 for the stencil
// store.
void DepthStencilRegisters::enable(uint16_t operations) {
    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        if (operations & DepthStencilOperations::load(plane)) control |= kControlBits[plane].load;
        if (operations & DepthStencilOperations::store(plane)) control |= kControlBits[plane].store;
    }
}

}  // namespace ZVK
