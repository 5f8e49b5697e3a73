// What render and fast render commands tell the fragment front end alike, and the body of a fast render command.
// Bodies start as zeros; the fields named after their offset are the kernel's.
#pragma once

#include "hardware/zvka_command_records.h"
#include "hardware/zvka_depth_stencil_registers.h"
#include "hardware/zvka_spill.h"
#include "hardware/zvka_usc_words.h"

namespace ZVK {

// The programs that load and store a command's tiles.
struct TileProgramSlots {
    void setEndOfTile(USCWords words) { endOfTile = {words, words}; }

    std::array<uint8_t, 32> kernel00;
    USCWords backgroundObject;
    std::array<uint8_t, 16> kernel30;
    std::array<USCWords, 2> endOfTile;
};
static_assert(sizeof(TileProgramSlots) == 96);

struct TileMemoryWord {
    static constexpr BitField<0, 6> kUnits{};
    static constexpr BitField<6, 5> kTileDispatchUnits{};  // of 64 bytes

    static constexpr uint32_t kUnitBytes = 2048;
    static constexpr uint32_t kMaxBytes = kUnits.kMax * kUnitBytes;

    static constexpr uint32_t unitsFor(uint32_t bytes) { return (bytes + kUnitBytes - 1) / kUnitBytes; }
};

// In sixteenths of a pixel.
struct FixedSamplePosition {
    bool operator==(const FixedSamplePosition&) const = default;

    uint32_t x, y;
};

inline constexpr unsigned kMaxSamplePositions = 8;

// From this the kernel sizes a command's tiling.
struct FramebufferGeometryRec {
    uint32_t width, height;
    uint32_t rasterSampleCount;
    std::array<FixedSamplePosition, kMaxSamplePositions> samplePositions;
    uint32_t imageblockBytes;  // for each sample
    uint32_t tileWidth, tileHeight;
};
static_assert(sizeof(FramebufferGeometryRec) == 88);

struct ZVK3DCommandCommonRec {
    // In `passFlags`.
    static constexpr uint64_t kBasePassFlags = 0x4000;
    static constexpr BitField<15> kUsesScissorRegister{};
    static constexpr BitField<16> kUsesPointOrLineSize{};
    static constexpr BitField<18> kDepthIsUnorm16{};

    // For `objectTagControl`.
    static constexpr uint64_t kDefaultObjectTags = 0x100000;
    static constexpr uint64_t kPipelineObjectTags = 0x11FFFF;  // once a pipeline with an ISP identity has been bound

    // In `stencilClear`.
    static constexpr BitField<0, 8> kStencilClearValue{};
    static constexpr BitField<8> kBackgroundEnabled{};
    static constexpr BitField<9> kBackgroundHasContents{};

    // For `memoryAccess`.
    static constexpr uint32_t kProgramsAccessMemory = 1;
    static constexpr uint32_t kDepthStencilAccessesMemory = 2;

    std::array<uint8_t, 128> kernel000;
    TileProgramSlots programs;
    uint64_t scissorArray, depthBiasArray;
    uint64_t layerMask;  // the address of the layers to resolve, or 0
    DepthStencilRegisters depthStencil;
    uint64_t tileMemory;  // a TileMemoryWord
    uint64_t passFlags;
    uint64_t scissorRegister;
    uint64_t objectTagControl;
    uint64_t contextSwitchArea;
    std::array<uint8_t, 40> kernel1E0;
    ZVKSpillDesc spill;
    std::array<uint8_t, 232> kernel280;
    float depthClear;
    uint32_t stencilClear;
    uint32_t backgroundTag;  // always 0
    uint8_t kernel374;
    uint8_t reloadsTiles;
    uint8_t skipsFragmentWork;
    uint8_t kernel377;
    uint8_t programFlag;  // the first side flag of any fragment variant
    uint8_t writesCompressedTextures;
    uint8_t kernel37A;
    uint8_t isPartOfPass;  // other commands of the pass come before or after it
    uint8_t blitOption3;   // what a blit's flags ask of the kernel
    uint8_t blitOption1Or2;
    uint8_t depthIsUnorm16;
    uint8_t shaderBufferBounds;
    uint32_t kernel380;
    uint32_t memoryAccess;
    CounterSampleRec counterSample;
    std::array<uint8_t, 84> kernel394;
};
static_assert(sizeof(ZVK3DCommandCommonRec) == 1000);
static_assert(offsetof(ZVK3DCommandCommonRec, programs.backgroundObject) == 160 &&
              offsetof(ZVK3DCommandCommonRec, depthStencil) == 248 && offsetof(ZVK3DCommandCommonRec, spill) == 520);
static_assert(offsetof(ZVK3DCommandCommonRec, depthClear) == 872 &&
              offsetof(ZVK3DCommandCommonRec, isPartOfPass) == 891 &&
              offsetof(ZVK3DCommandCommonRec, counterSample) == 904);

// A command without a vertex stage: a blit's rectangle, a depth resolve or a depth copy.
struct ZVKFastRenderCommandRec {
    static constexpr HardwareCommandKind kKind = HardwareCommandKind::FastRender;

    ZVK3DCommandCommonRec common;
    uint64_t controlStream;  // 0 for no primitives
    EncoderIdentityRec encoder;
    std::array<uint8_t, 32> kernel400;
    uint32_t originX, originY;  // with the geometry's size, the area that is rendered
    FramebufferGeometryRec geometry;
    uint32_t isDepthCopy;  // or a depth resolve
    uint8_t isBlit;
    std::array<uint8_t, 3> kernel485;
};
static_assert(sizeof(HardwareCommand<ZVKFastRenderCommandRec>) == 1360);
static_assert(offsetof(ZVKFastRenderCommandRec, originX) == 1056 && offsetof(ZVKFastRenderCommandRec, isBlit) == 1156);

}  // namespace ZVK
