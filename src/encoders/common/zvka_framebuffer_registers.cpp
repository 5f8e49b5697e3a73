// What a framebuffer writes into the records of its commands.
#include "device/core/zvka_device.h"
#include "device/core/zvka_trace_event.h"
#include "encoders/common/zvka_framebuffer.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_rate_map.h"

namespace ZVK {
namespace {

using Common = ZVK3DCommandCommonRec;
using Operations = DepthStencilOperations;

constexpr uint32_t kFirstSDKWithEmptyBackground = 11;

enum class FramebufferEvent : uint32_t { PackedDrawBuffers = 322, ColorActions = 323, DepthStencilActions = 324 };

// A map's edges lie half a tile apart, which suits tiles of half its size.
uint64_t rateTableFor(uint32_t tileSize, uint64_t edgeTable, uint64_t tileTable) {
    // Width and height are looked up separately, so a tile may take the edge table in one
    // direction and the tile table in the other. Any other size gets address zero.
    return tileSize == kWarpTileSize / 2 ? edgeTable : tileSize == kWarpTileSize ? tileTable : 0;
}

// So that nothing is fetched from a plane that the command does not touch.
void forgetLoadAddresses(ZVK3DCommandRec& fragment, DepthStencilPlane plane) {
    DepthStencilSurface& load = fragment.common.depthStencil.planes[plane].load;
    load.base = load.levelOffset = load.metadataBase = 0;
    // The surface has to be handed over again after it is zeroed, since assignRenderRegisters has
    // already given partialReload the one with addresses.
    fragment.partialReload.set(plane, load);
}

}  // namespace

void Framebuffer::traceFramebufferEvents(uint64_t commandBufferTraceID, uint64_t encoderTraceID) const {
    if (!traceEventsEnabled()) return;
    const auto traceIfAny = [&](FramebufferEvent event, uint32_t first, uint32_t second = 0) {
        // An event is left out when both of its words are zero, so a pass without depth or stencil
        // actions records no DepthStencilActions.
        if (first | second) traceEvent(event, commandBufferTraceID, encoderTraceID, first, second);
    };
    traceIfAny(FramebufferEvent::ColorActions, _masks.load & kColorAttachmentBits, _masks.store & kColorAttachmentBits);
    traceIfAny(FramebufferEvent::DepthStencilActions,
               (operationsOf(_masks.load) & Operations::kLoads) | (operationsOf(_masks.store) & Operations::kStores));
    traceIfAny(FramebufferEvent::PackedDrawBuffers, _packed1010102Mask);
}

// Render commands

void Framebuffer::assignRenderRegisters(ZVKRenderCommandRec& command, PlaceInPass place,
                                        DepthReadWriteWAState* readWrite) const {
    using Mode = DepthReadWriteWAState::Mode;
    ZVK3DCommandRec& fragment = command.fragment;
    // The registers are copied into the command and the reference is bound to that copy, so the
    // changes below do not reach the framebuffer. The last command takes the set that
    // patchResolveStoreActions may have aimed at a resolve target, so the stores must be finalised
    // before it is written.
    DepthStencilRegisters& registers = fragment.common.depthStencil =
        place.isLast ? _lastRenderRegisters : _renderRegisters;

    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        const AttachmentImage& image = _attachments[attachmentOf(plane)];
        const bool isLoaded = _masks.load & attachmentBit(attachmentOf(plane));
        // Only the first command asks for this, and only for a sparse attachment whose contents
        // are not loaded. It must come before the next line, which passes the load surface on.
        if (place.isFirst && image && image.texture->isSparse() && !isLoaded) registers.enableResidencyLoad(plane);
        fragment.partialReload.set(plane, registers.planes[plane].load);
    }
    // The first redirected command still loads from the texture, and only its store goes to the
    // buffer. It leaves the mode at Redirected, so that later commands load from the buffer as
    // well. Moving the mode change above the load test would make the first command read a buffer
    // that nothing has written yet.
    if (readWrite && (readWrite->mode == Mode::InUse || readWrite->mode == Mode::Redirected)) {
        if (readWrite->mode == Mode::Redirected) redirectDepthLoad(registers, *readWrite->buffer);
        redirectDepthStore(registers, *readWrite->buffer);
        // Replaces what the loop gave for depth: once a command stores into the buffer, a reload
        // in its midst must read from there and not from the texture.
        fragment.partialReload.set(kDepthPlane, registers.planes[kDepthPlane].store);
        readWrite->mode = Mode::Redirected;
    }

    fragment.common.depthClear = _depthClearValue;
    assignBackgroundFields(fragment.common, place.isFirst);
    assignRateMap(command);
    // Zero unless allocateDatabufferResources has placed the mask, which it does only for layered
    // passes with a resolve pending.
    fragment.common.layerMask = place.isLast ? _layerMask.address : 0;
}

void Framebuffer::assignBackgroundFields(Common& common, bool isFirstCommand) const {
    // A first command that neither loads nor clears has no background contents. Later commands
    // count as having them, because they continue from what earlier ones stored. Handheld devices
    // below the SDK in the constant are told that there are contents in any case.
    const bool startsEmpty = isFirstCommand && !(_masks.load | _masks.clear) &&
                             !_device.settings().isHandheldBeforeSDK(kFirstSDKWithEmptyBackground);
    common.stencilClear = stencilClearWord(!startsEmpty);
    common.backgroundTag = 0;
    common.depthIsUnorm16 = _isDepthUnorm16;
}

uint32_t Framebuffer::stencilClearWord(bool backgroundHasContents) const {
    return Common::kStencilClearValue(_stencilClearValue) | Common::kBackgroundEnabled(true) |
           Common::kBackgroundHasContents(backgroundHasContents);
}

void Framebuffer::assignRateMap(ZVKRenderCommandRec& command) const {
    // Both maps are emptied before the early return, so a command without a usable map keeps
    // nothing from earlier use.
    command.vertex.rateMap = {};
    command.fragment.rateMap = {};
    const WarpFunction* const map = _rateMap.shading();
    if (!map) return;

    // Only addresses are computed here, as offsets into the map's tables; the tables are not read.
    // The argument blocks must have been placed by allocateDatabufferResources, or their addresses
    // are still zero.
    const uint64_t tables = map->tablesAddress();
    const RateMapFunctionsRec functions{tables + offsetof(WarpGPUTables, horizontalFunctions),
                                        tables + offsetof(WarpGPUTables, verticalFunctions)};
    command.vertex.rateMap = {
        .functions = functions,
        .horizontalTiles = rateTableFor(tileWidth(), tables + offsetof(WarpGPUTables, horizontalEdges),
                                        tables + offsetof(WarpGPUTables, horizontalTiles)),
        .verticalTiles = rateTableFor(tileHeight(), tables + offsetof(WarpGPUTables, verticalEdges),
                                      tables + offsetof(WarpGPUTables, verticalTiles)),
        .arguments = _rateMap.vertexArguments.address,
        .maxFactorCode = map->maxFactorCode};
    command.fragment.rateMap = {functions, _rateMap.fragmentArguments.address};
}

void Framebuffer::assignCommandFields(ZVKRenderCommandRec& command, PlaceInPass place, uint16_t depthStencilAccess,
                                      bool startedRedirection) const {
    // Must follow assignRenderRegisters, which copies whole register sets and would bring back the
    // load addresses that are forgotten here.
    ZVK3DCommandRec& fragment = command.fragment;
    const bool isWholePass = place.isFirst && place.isLast;
    const bool clears = place.isFirst && _masks.clear != 0;
    fragment.clearsAttachments = clears;
    fragment.resolvesAttachments = _isResolvePending;
    // In a pass of one command, hasStoreWork decides. In a split pass, the first command visits
    // empty tiles for its clears and the last for a pending resolve, while one in the middle does
    // so only if it started a redirection.
    fragment.processesEmptyTiles =
        startedRedirection || (isWholePass ? hasStoreWork() : clears || (place.isLast && _isResolvePending));
    fragment.common.isPartOfPass = !isWholePass;

    const uint16_t accessed = depthStencilAccess & operationsOf(_masks.present);
    for (const DepthStencilPlane plane : kDepthStencilPlanes) {
        // The forced operations of the first and last commands count for every command, wherever
        // it stands. A plane that is forced at either end therefore keeps its addresses
        // throughout.
        const bool isUsed = (accessed | _forcedFirstOperations | _forcedLastOperations) & Operations::both(plane);
        if (!isUsed) forgetLoadAddresses(fragment, plane);
    }

    const uint16_t notLoaded = operationsOf(~_masks.load) & Operations::kLoads;
    const uint16_t discarded = operationsOf(_masks.discard) & Operations::kStores;
    // Take a depth plane that is cleared and discarded, with load and store both accessed. Split
    // in three, the first command only stores, the middle one loads and stores, and the last only
    // loads. As a single command it does neither. The forced bits are added before the masks are
    // taken away, so a forced load cannot bring back a plane that is not loaded.
    uint16_t enabled = accessed;
    if (place.isFirst) enabled = (enabled | _forcedFirstOperations) & ~notLoaded;
    if (place.isLast) enabled = (enabled | _forcedLastOperations) & ~discarded;
    enableDepthStencil(fragment.common, enabled);
}

// Whether tiles that no primitive touches have something to write.
bool Framebuffer::hasStoreWork() const {
    // A loaded attachment that is merely stored again does not count, since its untouched tiles
    // would only write back what memory holds. Loaded contents count once they are resolved,
    // because the target does not have them yet.
    const uint32_t cleared = _isFastClearDisabled ? 0 : _masks.clear;
    return ((cleared | _masks.load) & _masks.resolve) ||
           (_masks.unknownStore & _masks.hasResolveTarget & kColorAttachmentBits) ||
           (cleared & (_masks.store | _masks.unknownStore));
}

void Framebuffer::enableDepthStencil(Common& common, uint16_t operations) const {
    common.depthStencil.enable(operations);
    // Any load counts as memory access, but a store counts only if hasStoreWork finds something to
    // write. Otherwise memoryAccess keeps its value.
    if ((operations & Operations::kLoads) || ((operations & Operations::kStores) && hasStoreWork())) {
        common.memoryAccess = Common::kDepthStencilAccessesMemory;
    }
}

// The commands that follow a pass

void Framebuffer::assignResolveRenderRegisters(Common& common) const {
    // Both the registers and the operations are filled in by patchResolveStoreActions, so this is
    // for use after finalizeStoreActions.
    common.depthStencil = _resolveRegisters;
    enableDepthStencil(common, _resolveCommandOperations);
    common.depthClear = _depthClearValue;
    common.stencilClear = stencilClearWord(true);
}

void Framebuffer::assignDepthCopyRenderRegisters(Common& common, const NVXBuffer& copiedDepth) const {
    // Reads depth from the copy and writes it where the pass's last command would have stored it,
    // which is the resolve target if depth is only resolved. Standalone is turned off in the
    // command's copy alone.
    common.depthStencil = _lastRenderRegisters;
    DepthStencilRegisters::kStandalone.set(common.depthStencil.control, false);
    redirectDepthLoad(common.depthStencil, copiedDepth);
    enableDepthStencil(common, Operations::both(kDepthPlane));
    common.depthClear = _depthClearValue;
    common.stencilClear = stencilClearWord(true);
}

// Depth that is redirected through a buffer: one level, and then the metadata

// The attachment's level in the texture's memory. The last level that the texture was given runs to the end of the
// chain when its memory holds more. The strided orders have one level: the whole plane, with its headers.
uint64_t Framebuffer::depthLevelBytes() const {
    constexpr AddressingView kView = AddressingView::GPU;
    const AttachmentImage& depth = _attachments[kDepthAttachment];
    const Texture& texture = *depth.texture;
    const uint32_t level = depth.absoluteLevel();
    if (texture.isStrided()) return texture.getPlaneSize(kView, 0, true);
    // Say that firstLevel is 2 and levelCount 3. Level 2 ends where level 3 begins, as 3 is below
    // 5. Level 4 has next 5: in a chain of 5 levels it ends at the offset of level 5, and in a
    // chain of 8 it runs to the end of the chain.
    const uint32_t next = level + 1;
    const bool endsAtNextLevel = next < texture.firstLevel + texture.levelCount || next == texture.mipChainLength;
    const uint64_t end = endsAtNextLevel ? texture.getLevelOffset(kView, next) : texture.getMipmapSize(kView);
    return end - texture.getLevelOffset(kView, level);
}

// Reserves the level and then the whole first metadata plane, whichever level is attached.
// redirectedDepthMetadata places the metadata at the same depthLevelBytes, so the two must change
// together.
uint64_t Framebuffer::getDepthRWBounceBufferSize() const {
    const auto& metadata = _attachments[kDepthAttachment].texture->compressionMetadata;
    return depthLevelBytes() + (metadata ? metadata->metadataPlanes[0].totalSize : 0);
}

// Zero tells the registers that there is no metadata, as for depth that is not compressed.
uint64_t Framebuffer::redirectedDepthMetadata(const NVXBuffer& buffer) const {
    return _attachments[kDepthAttachment].texture->compressionMetadata ? buffer.gpuAddress() + depthLevelBytes() : 0;
}

// Expects a buffer of at least getDepthRWBounceBufferSize bytes. Only the addresses change; the
// rest of the surface still describes the texture, so the buffer must hold the level in the same
// layout.
void Framebuffer::redirectDepthLoad(DepthStencilRegisters& registers, const NVXBuffer& buffer) const {
    registers.planes[kDepthPlane].load.base = DepthStencilSurface::addressWord(buffer.gpuAddress());
    registers.setLoadMetadata(kDepthPlane, redirectedDepthMetadata(buffer));
}

void Framebuffer::redirectDepthStore(DepthStencilRegisters& registers, const NVXBuffer& buffer) const {
    registers.planes[kDepthPlane].store.base = DepthStencilSurface::addressWord(buffer.gpuAddress());
    registers.setStoreMetadata(kDepthPlane, redirectedDepthMetadata(buffer));
}

}  // namespace ZVK
