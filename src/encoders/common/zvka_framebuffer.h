// The hardware configuration of one render pass.
#pragma once

#include <optional>

#include "command/zvka_data_buffer_pools.h"
#include "compiler/zvka_driver_keys.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/common/zvka_framebuffer_config.h"
#include "hardware/zvka_render_command.h"
#include "hardware/zvka_tile_program_tables.h"
#include "kervo/resource_record.h"

class NVXResourceList;

namespace ZVK {

class BackgroundObjectProgramVariant;
class CommandBuffer;
class DataBufferAllocator;
class EndOfTileProgramVariant;
struct FastClearConfig;
class ResourceGroupUsage;
class SWEndOfTileProgramVariant;
namespace W9X {
class Device;
}

// `Empty` loads or stores nothing.
enum class BGOProgramVariantType { Start, Resume, Empty };
enum class EOTProgramVariantType { Final, Split, Empty };

// A pass that is split becomes several hardware commands.
struct PlaceInPass {
    bool isFirst = true, isLast = true;
};

// One bit for each attachment.
struct AttachmentMasks {
    uint32_t present = 0, hasResolveTarget = 0, memoryless = 0;
    uint32_t clear = 0, load = 0;
    uint32_t store = 0, resolve = 0, discard = 0;
    uint32_t unknownStore = 0;  // left open when the pass began; a decision counts once the stores are finalised
};

// How a pass uses tile memory. Sizes are for one tile.
struct TileMemoryLayout {
    uint32_t tileBytes = 0;  // of the imageblock
    uint32_t threadgroupMemoryLength = 0;
    uint32_t totalBytes = 0;
    uint32_t tileQuantity = 0;  // the imageblock in the measure of multisampled tiles; 0 for one sample
    uint32_t tilesInFlight = 0;
    uint32_t spillBytesPerTile = 0;
};

// What a pass's load and store programs need of the shader cores.
struct DriverProgramRequirements {
    uint32_t spillBytes = 0;
    uint32_t fewestRegisters = 0;  // with which most groups are resident, so that spill space is sized by it
    uint32_t mostRegisters = 0;
};

// Owned by a render encoder, by a parallel encoder for all of its encoders, or by a blit. It borrows its textures, its
// rate map and its program variants; the command buffer keeps them. Only store actions and resolve targets change
// after `init`.
class Framebuffer {
public:
    // A blit's pass is never split.
    enum class Commands : bool { Several, Single };

    // A pass that reads the depth it writes stores into `buffer` instead, and copies it back at the end.
    struct DepthReadWriteWAState {
        enum class Mode : uint32_t { None, Attached, InUse, Redirected, Disabled };

        Ref<NVXBuffer> buffer;
        Mode mode = Mode::None;  // `assignRenderRegisters` makes `InUse` into `Redirected`
    };

    enum ResourceMask : uint32_t {
        kColorResources = 0x01,
        kColorResolveResources = 0x02,
        kDepthResources = 0x04,
        kDepthResolveResources = 0x08,
        kStencilResources = 0x10,
        kStencilResolveResources = 0x20,
        kAttachmentResources = 0x3F,
        kVisibilityResources = 0x40,
    };

    explicit Framebuffer(W9X::Device& device) : _device(device) {}
    Framebuffer(const Framebuffer&) = delete;
    ~Framebuffer();

    struct PassSize {
        uint32_t width, height;
    };
    // A pass's size as the runtime validated it, in the framebuffer's 32 bits: none when a side is 0 or past them, so
    // that no pass is drawn at the size that the low bits of its own name.
    static std::optional<PassSize> passSizeOf(uint64_t width, uint64_t height);

    // May wait for the compiler. Fails when no tile holds the attachments, or there is no memory.
    [[nodiscard]] bool init(CommandBuffer&, const FramebufferDriverConfig&, uint32_t width, uint32_t height,
                            Commands = Commands::Several);

    // Shape

    const FramebufferGeometryRec& geometry() const { return _geometry; }
    RenderGeometryRec renderGeometry() const;
    uint32_t width() const { return _geometry.width; }
    uint32_t height() const { return _geometry.height; }
    uint32_t tileWidth() const { return _geometry.tileWidth; }
    uint32_t tileHeight() const { return _geometry.tileHeight; }
    uint32_t imageblockBytes() const { return _geometry.imageblockBytes; }
    uint32_t rasterSampleCount() const { return _geometry.rasterSampleCount; }
    uint32_t colorSampleCount() const { return _colorSampleCount; }
    uint32_t renderTargetArrayLength() const { return _renderTargetArrayLength; }
    const TileMemoryLayout& tileMemory() const { return _tileMemory; }
    const _ZVCDrawBufferState& drawBufferState() const { return _drawBufferState; }

    const AttachmentImage& attachment(unsigned index) const { return _attachments[index]; }
    const AttachmentMasks& masks() const { return _masks; }
    const WarpFunction* rateMap() const { return _rateMap.map; }
    // The layers of the pass's rate map, 0 without one.
    uint32_t rateMapLayerCount() const;
    NVXBuffer* visibilitySource() const { return _visibilitySource; }

    // Tile memory holds something that no store keeps, so the pass cannot be split.
    bool isMemorylessRender() const { return _isMemorylessRender; }
    // The hardware's own sample positions and viewports, and stores that were left open are dropped.
    bool usesNativeConventions() const { return _usesNativeConventions; }
    bool restartsStrips() const { return _restartsStrips; }
    bool hasUntrackedTexture() const { return _hasUntrackedTexture; }
    bool isDepthOnly() const { return _isDepthOnly; }
    bool isDepthUnorm16() const { return _isDepthUnorm16; }
    const ZVKATelemetryUsage& telemetryUsage() const { return _telemetryUsage; }

    // Load and store programs

    const BackgroundObjectProgramVariant& getBGOProgramVariant(BGOProgramVariantType) const;
    const EndOfTileProgramVariant& getEOTProgramVariant(EOTProgramVariantType) const;
    // Null when the hardware form stores everything.
    const SWEndOfTileProgramVariant* softwareEndOfTileVariant() const { return _softwareEndOfTile; }
    const BackgroundObjectProgramKey& startBackgroundKey() const { return _startKey; }
    const BackgroundObjectProgramKey& resumeBackgroundKey() const { return _resumeKey; }
    const EndOfTileProgramKey& splitEndOfTileKey() const { return _splitKey; }
    const EndOfTileProgramKey& finalEndOfTileKey() const { return _finalKey; }
    const DriverProgramRequirements& driverProgramRequirements() const { return _requirements; }

    // Gathers work on copies. The key states in them are the resume and split keys', except for a single command.
    const BackgroundObjectArgumentTable& backgroundArguments() const { return _backgroundArguments; }
    const BackgroundObjectDriverArgumentTable& backgroundDriverArguments() const { return _backgroundDriverArguments; }
    const EndOfTileDriverArgumentTable& endOfTileArguments() const { return _endOfTileArguments; }
    // The software store program writes its block's own addresses into it.
    EndOfTileDriverArgumentTable& endOfTileArguments() { return _endOfTileArguments; }

    // Store actions and resolves. The setters do nothing for an attachment whose action was known at the start.

    // `drop` lets DontCare discard contents that have memory.
    void setColorStoreAction(NVXStoreAction, unsigned index, bool drop);
    void setDepthStencilStoreAction(DepthStencilPlane, NVXStoreAction);
    // The attachments that still wait for a decision, and the decision for one of them.
    uint32_t undecidedStores() const { return _masks.unknownStore & ~(_masks.store | _masks.resolve | _masks.discard); }
    void decideStore(unsigned attachment, bool keep);
    NVXStoreAction storeAction(unsigned attachment) const { return _storeActions[attachment]; }

    // The store programs were chosen for the resolve targets that the pass began with: one that stores through a
    // sparse heap's page queue cannot store into a texture that has none.
    bool canStoreIntoColorResolveTarget(unsigned index, const AttachmentImage&) const;
    // The caller lists the target's resources. Without `flipVertically` it is flipped as its attachment is.
    void setColorResolveTarget(unsigned index, const AttachmentImage&, std::optional<bool> flipVertically = {});
    void setDepthStencilResolveTarget(DepthStencilPlane, const AttachmentImage&);
    bool hasResolveTarget(unsigned attachment) const { return _masks.hasResolveTarget & attachmentBit(attachment); }
    // What only the pass's last command does: resolve into a target, and store the targets that the hardware form
    // cannot reach through the software end of tile; either may yet be asked for by a store left open.
    bool mayStoreOrResolveOnlyAtTheEnd() const;
    // The pass clears the plane itself before it reads it, so it need not be loaded.
    void setCleared(DepthStencilPlane);

    void finalizeStoreActions();
    // After that: lets a depth-only pass with compressed depth say so, unless its fragment programs forbid it.
    void settleDepthOnlyStore(bool isForbidden);

    // The first four hold once the stores are finalised.
    bool storesLoadedContents() const { return _storesLoadedContents; }
    bool storesUnloadedContents() const { return _storesUnloadedContents; }
    bool needsResolveCommand() const { return _resolveCommandOperations != 0; }
    bool isResolvePending() const { return _isResolvePending; }

    // Fast clears

    bool isFastClearConversionAllowedForEmptyRender() const;
    void populateFastClearConfig(FastClearConfig&) const;

    // Command records

    // The `DepthStencilOperations` that a pass's accesses start from: a clear counts as a write.
    uint16_t initialDepthStencilAccess() const { return operationsOf(_masks.clear) & DepthStencilOperations::kStores; }
    // At the end of each command, in this order.
    void traceFramebufferEvents(uint64_t commandBufferTraceID, uint64_t encoderTraceID) const;
    void assignRenderRegisters(ZVKRenderCommandRec&, PlaceInPass, DepthReadWriteWAState* = nullptr) const;
    void assignCommandFields(ZVKRenderCommandRec&, PlaceInPass, uint16_t depthStencilAccess,
                             bool startedRedirection) const;
    // For the commands that follow a pass.
    void assignResolveRenderRegisters(ZVK3DCommandCommonRec&) const;
    void assignDepthCopyRenderRegisters(ZVK3DCommandCommonRec&, const NVXBuffer& copiedDepth) const;
    // All that a blit's fast render command needs of the registers.
    void assignBackgroundFields(ZVK3DCommandCommonRec&, bool isFirstCommand) const;
    uint64_t getDepthRWBounceBufferSize() const;

    // Resources

    // Either list may be null.
    void addAPIResources(NVXResourceList* textures, NVXResourceList* buffers) const;
    void addGPUResources(KervoResourceList&, ResourceGroupUsage&, uint32_t resourceMask) const;
    void updateResourceGroupUsage(ResourceGroupUsage&) const;
    // False when a pool cannot grow; what has no room stays unplaced, and the command must be skipped.
    [[nodiscard]] bool allocateDatabufferResources(DataBufferAllocator&);
    bool hasLayerMask() const { return _layerMask.address != 0; }
    // The mask is placed again by the next command that asks for it, in a pool of its own.
    void forgetLayerMask() { _layerMask = {}; }

private:
    using DataBlock = std::array<uint64_t, 32>;

    // One of those in a pool of the command buffer.
    struct PlacedBlock {
        uint64_t address = 0;
        KervoResourceInfo resource;
    };

    struct RateMapState {
        const WarpFunction* map = nullptr;
        PlacedBlock vertexArguments, fragmentArguments;
        // A map without screen width is no map to the pass: its commands get no rate fields, and it places no
        // argument copies and lists nothing.
        const WarpFunction* shading() const;
    };

    // Through which the hardware reaches a plane whose format it cannot load and store in place.
    struct BounceBuffer {
        Ref<NVXBuffer> buffer;
        uint32_t width = 0, height = 0;
        uint32_t pixelBytes = 0;  // with all samples
        uint64_t attachmentAddress = 0;
        uint16_t operations = 0;
    };

    struct SoftwareStores;

    static uint16_t operationsOf(uint32_t attachmentMask);

    // Construction
    void copyConfiguration(const FramebufferDriverConfig&);
    void noteTelemetry(const FramebufferDriverConfig&);
    bool layOutTiles(const FramebufferDriverConfig&, Commands);
    bool acquireSpillBuffer();
    void configureColorAttachment(unsigned index, const ClearColorWords&);
    void configurePBE(const AttachmentImage&, unsigned index, bool isResolveTarget, bool flipVertically);
    bool configureDepthStencil(const FramebufferDriverConfig&);
    bool configurePlane(DepthStencilPlane, DepthStencilFormatClass);
    bool createBounceBuffer(DepthStencilPlane, uint64_t attachmentAddress);
    uint32_t depthTexel(float depth) const;

    // Programs
    void choosePrograms(CommandBuffer&, Commands);
    void chooseBackgroundPrograms(CommandBuffer&);
    BackgroundObjectProgramKey makeBackgroundKey() const;
    EndOfTileProgramKey makeEndOfTileKey(SoftwareStores&) const;
    void chooseEndOfTilePrograms(CommandBuffer&);
    void addEndOfTileTargets(unsigned index, EndOfTileProgramKey&, SoftwareStores&) const;
    uint32_t endOfTileTargetWord(unsigned index, const AttachmentImage&) const;
    uint64_t traceArgument() const { return reinterpret_cast<uintptr_t>(this); }

    // Store actions
    void recordStoreAction(unsigned attachment, NVXStoreAction);
    void chooseLateStorePrograms(unsigned index, NVXStoreAction);
    std::optional<NVXStoreAction> effectiveLateAction(unsigned attachment, NVXStoreAction, bool drop) const;
    NVXStoreAction withoutMemorylessStore(unsigned attachment, NVXStoreAction) const;
    void deriveStoreResults();
    void patchResolveStoreActions(DepthStencilPlane);

    // Fast clears
    uint32_t keptClears() const { return (_masks.store | _masks.resolve) & _masks.clear; }
    bool allowsFastClear(unsigned attachment) const;

    // Command records
    uint64_t depthLevelBytes() const;
    uint64_t redirectedDepthMetadata(const NVXBuffer&) const;
    void redirectDepthLoad(DepthStencilRegisters&, const NVXBuffer&) const;
    void redirectDepthStore(DepthStencilRegisters&, const NVXBuffer&) const;
    uint32_t stencilClearWord(bool backgroundHasContents) const;
    void assignRateMap(ZVKRenderCommandRec&) const;
    bool hasStoreWork() const;
    void enableDepthStencil(ZVK3DCommandCommonRec&, uint16_t operations) const;

    // Resources
    static bool placeBlock(PlacedBlock&, DataBufferAllocator&, Pool, const DataBlock&);

    W9X::Device& _device;

    FramebufferGeometryRec _geometry{};
    uint32_t _colorSampleCount = 0;
    uint32_t _renderTargetArrayLength = 1;
    TileMemoryLayout _tileMemory;
    _ZVCDrawBufferState _drawBufferState;
    Ref<NVXBuffer> _spillBuffer;

    PerAttachment<AttachmentImage> _attachments, _resolveTargets;
    PerAttachment<NVXStoreAction> _storeActions{};
    AttachmentMasks _masks;
    uint32_t _verticalFlipMask = 0, _packed1010102Mask = 0;
    NVXBuffer* _visibilitySource = nullptr;
    RateMapState _rateMap;
    PlacedBlock _layerMask;
    ZVKATelemetryUsage _telemetryUsage;

    bool _isMemorylessRender = false;
    bool _usesNativeConventions = false;
    bool _restartsStrips = false;
    bool _isFastClearDisabled = false;
    bool _allowsPackedFormats = false;
    bool _hasUntrackedTexture = false;
    bool _isDepthOnly = false;
    bool _isDepthUnorm16 = false;

    bool _storesLoadedContents = false;
    bool _storesUnloadedContents = false;
    bool _isResolvePending = false;
    uint32_t _defaultedResolves = 0;       // the planes whose store nobody decided
    uint16_t _softwareResolveTargets = 0;  // those that the software program stores if a late decision asks

    float _depthClearValue = 1;
    uint8_t _stencilClearValue = 0;
    std::array<uint32_t, 2> _resolveFilterCodes{};
    // Every command of the pass has the first; the pass's last command has the second, which its resolves may point
    // at their targets: the commands before it keep the samples that the next one reloads.
    DepthStencilRegisters _renderRegisters{}, _lastRenderRegisters{}, _resolveRegisters{};
    // What resolves need, whatever the draws access.
    uint16_t _forcedFirstOperations = 0, _forcedLastOperations = 0, _resolveCommandOperations = 0;
    std::array<BounceBuffer, 2> _bounceBuffers;

    BackgroundObjectProgramKey _startKey, _resumeKey;
    EndOfTileProgramKey _splitKey, _finalKey;
    const BackgroundObjectProgramVariant *_startVariant = nullptr, *_resumeVariant = nullptr;
    const EndOfTileProgramVariant *_splitVariant = nullptr, *_finalVariant = nullptr;
    const SWEndOfTileProgramVariant* _softwareEndOfTile = nullptr;
    DriverProgramRequirements _requirements;
    BackgroundObjectArgumentTable _backgroundArguments;
    BackgroundObjectDriverArgumentTable _backgroundDriverArguments;
    EndOfTileDriverArgumentTable _endOfTileArguments;
};

// For an uber program, which reads its pass's key when it runs.
void setKeyState(BackgroundObjectDriverArgumentTable&, const BackgroundObjectProgramKey&);
void setKeyState(EndOfTileDriverArgumentTable&, const EndOfTileProgramKey&);

// The targets of a colour attachment, in the masks of the store programs.
constexpr uint16_t colorTargetBit(unsigned index) { return 1 << index; }
constexpr uint16_t resolveTargetBit(unsigned index) { return 1 << (kMaxDrawBuffers + index); }

// What the keys of the programs that write render targets say of the device: the class of its configuration index.
constexpr uint32_t renderTargetConfigurationClass(uint32_t configurationIndex) {
    switch (configurationIndex) {
        case 4: return 4;
        case 5: return 5;
        case 6:
        case 7: return 6;
        default: return 0;
    }
}
uint32_t renderTargetConfigurationClass(const W9X::Device&);

namespace W9X {
using Framebuffer = ZVK::Framebuffer;
}

}  // namespace ZVK
