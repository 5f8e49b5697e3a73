// The body of a render command. It starts as zeros; the fields named after their offset in their part are the kernel's.
#pragma once

#include "hardware/zvka_fragment_command.h"

namespace ZVK {

// The addresses of a rate map's function tables.
struct RateMapFunctionsRec {
    uint64_t horizontal, vertical;
};

// All zeros without a rate map.
struct VertexRateMapRec {
    RateMapFunctionsRec functions;
    uint64_t horizontalTiles, verticalTiles;  // the tables for the pass's tile size
    uint64_t arguments;
    uint64_t kernel28;
    uint64_t maxFactorCode;
};

struct FragmentRateMapRec {
    RateMapFunctionsRec functions;
    uint64_t arguments;
};

// The vertex part.
struct ZVKTACommandRec {
    static constexpr uint64_t kTilerConfiguration = 0x003A'0012'006B'0003;
    static constexpr uint32_t kSmallCommandPrimitives = 63;  // a small command has fewer

    uint64_t streamStart;
    std::array<uint8_t, 0x58> kernel008;
    uint64_t contextSwitchState, contextSwitchArea;
    std::array<uint8_t, 0x48> kernel070;
    uint64_t tilerConfiguration;
    uint32_t tilerConfigurationValid;
    uint32_t kernel0C4;
    ZVKSpillDesc spill;
    std::array<uint8_t, 0xB0> kernel140;
    VertexRateMapRec rateMap;
    uint64_t perGroupBlock;
    uint32_t perGroupBlockValid;
    uint32_t barrierCount;
    uint32_t kickSlotControl;
    uint8_t skipsVertexWork;
    uint8_t kernel23D;
    uint8_t writesCompressedTextures;
    uint8_t programFlag;  // the first side flag of any vertex variant
    uint8_t isMemorylessRender;
    uint8_t kernel241;
    uint8_t secondProgramFlag;
    uint8_t usesNativeConventions;
    std::array<uint8_t, 2> kernel244;
    uint8_t shaderBufferBounds;
    uint8_t isSmall;
    uint8_t kernel248;
    uint8_t isFastClear;
    uint8_t isBlit;
    uint8_t kernel24B;
    CounterSampleRec counterSample;
    uint32_t memoryAccess;
    std::array<uint8_t, 0x54> kernel25C;
};
static_assert(sizeof(ZVKTACommandRec) == 688);
static_assert(offsetof(ZVKTACommandRec, spill) == 0xC8 && offsetof(ZVKTACommandRec, rateMap) == 0x1F0 &&
              offsetof(ZVKTACommandRec, perGroupBlock) == 0x228 && offsetof(ZVKTACommandRec, isBlit) == 0x24A);

// Where the kernel reloads depth and stencil from when it has had to render a command in parts.
struct PartialReloadRec {
    struct Bases {
        uint64_t data, metadata;
    };

    void set(DepthStencilPlane plane, const DepthStencilSurface& surface) {
        bases[plane] = {surface.base, surface.metadataBase};
        levelOffsets[plane] = surface.levelOffset;
    }

    std::array<Bases, 2> bases;
    std::array<uint64_t, 2> levelOffsets;
};

// The framebuffer as the kernel needs it for a render command.
struct RenderGeometryRec {
    FramebufferGeometryRec framebuffer;
    uint32_t layerCount;
    uint32_t screenWidth, screenHeight;  // of the rate map
    uint8_t maxFactorCode;               // of the rate map, 0 without one
    std::array<uint8_t, 3> reserved;
};

// The fragment part.
struct ZVK3DCommandRec {
    ZVK3DCommandCommonRec common;
    uint64_t visibilityBuffer;
    TileProgramSlots splitPrograms;      // those that store at a split and load after it
    std::array<uint8_t, 128> kernel450;  // at a split, in place of `common.kernel000`
    PartialReloadRec partialReload;
    uint8_t clearsAttachments;
    uint8_t resolvesAttachments;
    std::array<uint8_t, 5> kernel502;
    uint8_t driverProgramsSpill;
    uint8_t isMemorylessRender;
    std::array<uint8_t, 7> kernel509;
    FragmentRateMapRec rateMap;
    uint64_t kernel528;
    uint32_t kickSlotControl;
    uint32_t kernel534;
    EncoderIdentityRec encoder;
    uint8_t processesEmptyTiles;
    std::array<uint8_t, 2> textureHints;
    std::array<uint8_t, 13> kernel54B;
    uint64_t samplerTableAddress;
    uint32_t samplerTableCount;  // one more than its entries, or 0
    uint32_t samplerTableGeneration;
    RenderGeometryRec geometry;
    uint64_t kernel5D0;
    uint8_t isWholePass;
    std::array<uint8_t, 0x11F> kernel5D9;
};

struct ZVKRenderCommandRec {
    static constexpr HardwareCommandKind kKind = HardwareCommandKind::Render;

    // For a command that ends in a split: it stores every attachment, and resolves none.
    void useSplitPrograms() {
        fragment.common.kernel000 = fragment.kernel450;
        fragment.common.programs.kernel30 = fragment.splitPrograms.kernel30;
        fragment.common.programs.endOfTile = fragment.splitPrograms.endOfTile;
        fragment.resolvesAttachments = 0;
    }

    ZVKTACommandRec vertex;
    ZVK3DCommandRec fragment;
};
static_assert(sizeof(HardwareCommand<ZVKRenderCommandRec>) == 2672);
static_assert(offsetof(ZVKRenderCommandRec, fragment.splitPrograms.backgroundObject) == 0x6C0 &&
              offsetof(ZVKRenderCommandRec, fragment.partialReload) == 0x780 &&
              offsetof(ZVKRenderCommandRec, fragment.isMemorylessRender) == 0x7B8 &&
              offsetof(ZVKRenderCommandRec, fragment.encoder) == 0x7E8 &&
              offsetof(ZVKRenderCommandRec, fragment.geometry) == 0x818 &&
              offsetof(ZVKRenderCommandRec, fragment.isWholePass) == 0x888);

}  // namespace ZVK
