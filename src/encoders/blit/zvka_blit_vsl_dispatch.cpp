// The dispatch sequence that all compute-shader blits share, and their buffer copies and fills.
#include "encoders/blit/zvka_blit_vsl_dispatch.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "device/core/zvka_device.h"
#include "encoders/blit/zvka_blit_image_state.h"
#include "encoders/blit/zvka_blit_ranges.h"
#include "encoders/blit/zvka_blit_resources.h"
#include "encoders/blit/zvka_blit_texture_rules.h"
#include "encoders/blit/zvka_blit_view_format.h"
#include "encoders/compute/zvka_compute_context.h"
#include "hardware/zvka_hardware_image.h"
#include "hardware/zvka_pbe_state.h"
#include "indirect/zvka_argument_table.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_user_argument_table.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// Where the buffer kernels find their operands.
constexpr uint32_t kSourceSlot = 0, kDestinationSlot = 1, kBufferArgumentsSlot = 2;

}  // namespace

VSLBlitDispatchContext::VSLBlitDispatchContext(ComputeContext& compute, BlitUtil::ResourceOverlappingTracker& tracker)
    : _compute(compute), _tracker(tracker) {}

// Returns an empty buffer when the pool gives nothing, and the blits then return without
// launching. The block is entered in the list under its address, so that bindBuffer recognises it
// later.
DataBuffer VSLBlitDispatchContext::allocateArguments(uint64_t length) {
    // Rounded up to the alignment, which is also that of shader buffer-bounds checking.
    const DataBuffer block = _compute.allocateDataBuffer(length);
    // A later block's restart may leave this one in the command that ended.
    if (block) (void)argumentBlock(block);
    return block;
}

// Looks a block up by the address it was first handed out under, not by its present place, so the
// DataBuffer a caller still holds finds the block even after a move. An unknown block is entered
// as belonging to the current command. With the list full the answer is null, and such a block is
// bound as it is and not moved later.
VSLBlitDispatchContext::ArgumentBlock* VSLBlitDispatchContext::argumentBlock(const DataBuffer& block) {
    const auto known = std::span(_argumentBlocks).first(_argumentBlockCount);
    const auto found = std::ranges::find(known, block.gpuAddress, &ArgumentBlock::boundAs);
    if (found != known.end()) return &*found;
    if (_argumentBlockCount == _argumentBlocks.size()) return nullptr;
    return &(_argumentBlocks[_argumentBlockCount++] = {block.gpuAddress, block, _compute.commandsBegun()});
}

// Gives the bound blocks that belong to an earlier command a new place in the current one, and
// binds them there. Blocks already of this command are left alone, so a repeated call costs
// little. As the bytes are copied from the old place, a block must be filled before it is bound.
void VSLBlitDispatchContext::placeBlocksAgain() {
    const uint64_t command = _compute.commandsBegun();
    std::array<const ArgumentBlock*, kTableBuffers> placedNow{};
    for (uint32_t slot = 0; slot < kTableBuffers; ++slot) {
        ArgumentBlock* const block = _boundBlocks[slot];
        // A block bound at two slots carries the current command number after its first visit and
        // is skipped at the second; the loop below still rebinds both slots, since it compares
        // block pointers.
        if (!block || block->command == command) continue;
        const DataBuffer fresh = DataBuffer::allocate(_compute.common, Pool::ShaderData, block->placed.size);
        // Without memory the block keeps its old place and old number, so a later call tries it
        // again.
        if (!fresh) continue;
        std::memcpy(fresh.cpuAddress, block->placed.cpuAddress, block->placed.size);
        block->placed = fresh;
        block->command = command;
        placedNow[slot] = block;
    }
    // Bound once all have their place, as a growth for one may list a buffer before another's binding; a block bound
    // at two slots moves once.
    for (uint32_t slot = 0; slot < kTableBuffers; ++slot) {
        // The null test matters: placedNow holds null for slots that did not move, so an empty
        // slot would otherwise count as found.
        if (_boundBlocks[slot] && std::ranges::find(placedNow, _boundBlocks[slot]) != placedNow.end()) {
            // Goes past bindBuffer, as the link from slot to block already stands. The usage noted
            // at the first binding is passed on, so a written buffer stays written.
            bindTableBuffer(slot, _boundBlocks[slot]->placed, _tableResources[slot].usage);
        }
    }
}

// Forgets what the previous blit bound, so it has to run before the new blit allocates or binds
// anything. A block allocated earlier would drop out of the list and no longer be known as one of
// an older command.
void VSLBlitDispatchContext::beginBlit() {
    _tableResources = {};
    // The entries themselves stay and are overwritten as new blocks arrive. The slot pointers lead
    // into these entries, so they must be cleared together with the count.
    _argumentBlockCount = 0;
    _boundBlocks = {};
    _sparseTextures = {};
    _imageblock.reset();
    // An address or a texture that an earlier blit left would reach memory that a later command need not list: a
    // kernel that binds no texture at a slot still loads its state.
    if (argumentTable) {
        for (uint32_t slot = 0; slot < kTableBuffers; ++slot) argumentTable->setAddress(slot, 0);
        for (uint32_t slot = 0; slot < kTableTextures; ++slot) argumentTable->setTexture(slot, NVXResourceID{0});
        return;
    }
    // So would the buffers in the classic slots, which a command that a restart begins among later blits would list
    // again, with their groups.
    for (uint32_t slot = 0; slot < kTableBuffers; ++slot) {
        if (_compute.bindings.bufferResource(slot)) _compute.bindings.setBytes(slot, DataBuffer{});
    }
    FixedLayoutUserArgumentTable& table = *_compute.bindings.userTable();
    for (uint32_t slot = 0; slot < kTableTextures; ++slot) {
        if (!table.boundTextures.test(slot)) continue;
        table.setTexture(slot, nullptr, _compute.common.device.nullImageState());
        // The table was changed directly, so the slot has to be marked for the change to be picked
        // up by a later launch. Slots with nothing bound are passed over and stay unmarked.
        _compute.bindings.dirty.textures.set(slot);
    }
}

// Buffers take the indices from 0 and textures those from kTableBuffers, so texture slot 2 is
// entry kTableBuffers + 2. A new binding also drops the sparse texture noted at that index, which
// is why listSparseResources has to follow this call and not precede it.
void VSLBlitDispatchContext::noteTableResource(uint32_t index, const KervoNuvraResource* resource, uint32_t usage) {
    if (index >= _tableResources.size()) return;
    _tableResources[index] = {resource, usage};
    _sparseTextures[index] = {};
}

// Lists the resources behind a sparse texture for the current command and remembers the texture,
// so that dispatch can list them again if the launch lands in another command. The pointer is
// kept, so the texture must outlive the blit.
void VSLBlitDispatchContext::listSparseResources(uint32_t index, NVXResource& texture, uint32_t usage) {
    BlitResources::forEachSparseResource(
        texture, [&](KervoNuvraResource& resource) { _compute.common.addToKernelList(resource, usage); });
    if (index < _sparseTextures.size()) _sparseTextures[index] = {&texture, usage};
}

// Walks the bound resources first and then those behind sparse textures, with the usage noted for
// each. A resource bound at two slots is visited twice, so visitors must tolerate repeats.
// dispatch uses it both to name the launch's resources and to list them afterwards.
template <class Visit>
void VSLBlitDispatchContext::forEachListedBehindLaunch(Visit&& visit) const {
    for (const TableResource& listed : _tableResources) {
        if (listed.resource) visit(*listed.resource, listed.usage);
    }
    for (const SparseTexture& side : _sparseTextures) {
        if (!side.texture) continue;
        BlitResources::forEachSparseResource(*side.texture,
                                             [&](const KervoNuvraResource& resource) { visit(resource, side.usage); });
    }
}

void VSLBlitDispatchContext::bindBuffer(uint32_t slot, const DataBuffer& data) {
    bindBuffer(slot, data, ResourceUsage::kRead);
}

// The fourth generation's table holds bare addresses, so its buffers are listed here, as the classic launch lists
// its bound ones: read, and written only where the kernel writes through them.
void VSLBlitDispatchContext::bindBuffer(uint32_t slot, const DataBuffer& data, uint32_t usage) {
    // There is no block entry for a slot this high, so whatever is bound there is passed through
    // and placeBlocksAgain does not see it.
    if (slot >= kTableBuffers) return bindTableBuffer(slot, data, usage);
    // A block of the pool has bytes behind it; an application's buffer is bound by address alone.
    ArgumentBlock* const block = data.cpuAddress && data.size ? argumentBlock(data) : nullptr;
    _boundBlocks[slot] = block;
    // A block that has moved within this command is bound at its new place although the caller
    // passes the old one. If the block is of an earlier command, the caller's data is bound for
    // now: one allocated in command 4 and bound in command 5 is copied and rebound when dispatch
    // calls placeBlocksAgain.
    bindTableBuffer(slot, block && block->command == _compute.commandsBegun() ? block->placed : data, usage);
}

// Does the binding itself, without touching the link from slot to block. The resource is noted on
// both paths, because dispatch reads the notes for its second listing whichever table is in use.
void VSLBlitDispatchContext::bindTableBuffer(uint32_t slot, const DataBuffer& data, uint32_t usage) {
    if (slot < kTableBuffers) noteTableResource(slot, data.resource, usage);
    if (!argumentTable) return _compute.bindings.setBytes(slot, data);
    argumentTable->setAddress(slot, data.gpuAddress);
    if (data.resource) _compute.common.addToKernelList(*data.resource, usage);
}

// Fills in just the address and the resource. With no CPU address or size, bindBuffer does not
// take it for an argument block, so an application's buffer is never copied to a new place. A null
// resource binds the bare address and lists nothing.
void VSLBlitDispatchContext::bindBuffer(uint32_t slot, uint64_t address, NVXResource* resource) {
    DataBuffer data;
    data.gpuAddress = address;
    data.resource = resource ? &resource->kervoResource() : nullptr;
    bindBuffer(slot, data);
}

// Same as binding by address, but noted as read and written. A kernel's output has to come through
// here, since the plain overload would report it as read only.
void VSLBlitDispatchContext::bindWrittenBuffer(uint32_t slot, uint64_t address, NVXResource& resource) {
    DataBuffer data;
    data.gpuAddress = address;
    data.resource = &resource.kervoResource();
    bindBuffer(slot, data, ResourceUsage::kReadWrite);
}

// Reports the noted bindings, textures among them, but not the resources behind sparse textures.
// It has to run before dispatch clears the texture entries.
void VSLBlitDispatchContext::recordGroupUsage() {
    ResourceGroupUsage& usage = _compute.common.resourceGroupUsage;
    for (const TableResource& listed : _tableResources) {
        if (listed.resource) usage.setAndBindResource(listed.resource->_res, listed.usage);
    }
}

// Runs one kernel with whatever the blit has bound. It swaps in the blit's pipeline, table and
// image block, moves stale argument blocks, launches, lists the resources once more and then puts
// back the encoder's own state. Callers must have filled and bound everything beforehand, and a
// blit that needs an image block must have set _imageblock.
void VSLBlitDispatchContext::dispatch(const ComputePipeline& pipeline, const NVXSize& threads,
                                      const NVXSize& threadgroup, bool barrierWhenConcurrent) {
    // The command that holds the launch carries blit work, whichever encoder's compute pass it runs in.
    _compute.common.barriers.deferredUnion.after |= InternalStage::kBlit;
    // Read before any setter below runs, since afterwards the context would answer with the blit's
    // own values.
    const ComputePipeline* const previous = _compute.pipeline();
    const ArgumentTable* const previousTable = _compute.argumentTable();
    const ComputeContext::ImageblockSize previousImageblock = _compute.imageblockSize();
    // Taken out rather than read, so the size holds for this launch alone and a later dispatch
    // without one does not inherit it.
    const std::optional<BlitDispatchSize> imageblock = std::exchange(_imageblock, std::nullopt);
    if (imageblock) _compute.setImageblockSize(imageblock->imageblockWidth, imageblock->imageblockHeight);
    if (argumentTable) _compute.setArgumentTable(argumentTable);
    _compute.setPipelineCommon(&pipeline);
    ContextCommon& common = _compute.common;
    // Any binding since the blocks were allocated may have begun a new command, so they are
    // checked once more just before the launch.
    placeBlocksAgain();
    // nameOwn relies on this bound instead of counting. A slot can contribute its own resource and
    // what lies behind a sparse texture, so forEachSparseResource may visit at most two resources
    // per slot.
    static_assert(3 * (kTableBuffers + kTableTextures) <= ComputeContext::kMostBlitResources);
    std::array<const KervoNuvraResource*, ComputeContext::kMostBlitResources> own{};
    size_t owned = 0;
    // Collects the names afresh at each call, because a moved block can lie in a different
    // resource than before. The span points into the array above, so a second call overwrites what
    // the first returned.
    const auto nameOwn = [&] {
        owned = 0;
        forEachListedBehindLaunch([&](const KervoNuvraResource& resource, uint32_t) { own[owned++] = &resource; });
        return std::span(own).first(owned);
    };
    // Handed to the context for the case that the launch itself has to begin a new command. It
    // moves the argument blocks there first and renames the resources second; the other way round
    // the names would still be those of the old places. It refers to locals of this call, so it
    // must not be used once dispatch returns.
    struct Moved final : ComputeContext::MovedBlitLaunch {
        VSLBlitDispatchContext& blits;
        const decltype(nameOwn)& named;
        Moved(VSLBlitDispatchContext& b, const decltype(nameOwn)& n) : blits(b), named(n) {}
        void placeBlocksAgain() override {
            blits.placeBlocksAgain();
            blits._compute.renameBlitLaunchOwn(named());
        }
    } moved(*this, nameOwn);
    _compute.beginBlitLaunch(nameOwn(), &moved);
    const bool launched = _compute.executeKernelThreadsInternal(threads, threadgroup);
    if (launched && common.isCommandOpen()) {
        // The classic launch listed its buffer bindings as the kernel's description says, read; what it writes
        // through them only needs the usage added. A restart after a binding (a pool that could not grow for a later
        // argument block, or the launch itself) puts the launch in a fresh command, which lists the bound textures,
        // and the whole of the fourth generation's table, only through this. Where nothing moved, each is listed
        // already and takes no room.
        forEachListedBehindLaunch(
            [&](const KervoNuvraResource& resource, uint32_t usage) { common.addToKernelList(resource, usage); });
        // The classic launch reaches the blit's textures through no slot of the context, and its buffers only as far as
        // the kernel's description names them, so the command that holds it reports what the blit reads and writes
        // from here. The fourth generation reports none.
        if (!argumentTable) recordGroupUsage();
        // A command that cannot reach it all does not run.
        if (common.isResourceListFull()) _compute.failPass();
    }
    // Runs whether or not the launch succeeded, to match beginBlitLaunch. The command is asked
    // about again instead of reusing the earlier answer, because the listing and failPass come in
    // between.
    _compute.endBlitLaunch(launched && common.isCommandOpen());
    // A classic texture blit binds its textures for its one dispatch; a later one, or a fast clear, must not list them
    // again. Its buffers stay for the next piece of a buffer copy, which binds its source once.
    if (!argumentTable) {
        std::ranges::fill(std::span(_tableResources).subspan(kTableBuffers), TableResource{});
        std::ranges::fill(std::span(_sparseTextures).subspan(kTableBuffers), SparseTexture{});
    }
    // Encoded while the blit's state is still in place, before the encoder gets its own back. On a
    // context that is not concurrent this does nothing.
    if (barrierWhenConcurrent && _compute.isConcurrent()) _compute.encodeBarrier();
    // A host's table is the application's encoder: it gets back what the application bound, nothing included, so
    // that a later dispatch neither runs the blit's kernel nor reads the blit's table, nor sizes its local memory by
    // the blit's image block.
    if (previous || argumentTable) _compute.setPipelineCommon(previous);
    if (argumentTable) _compute.setArgumentTable(previousTable);
    if (argumentTable && imageblock) _compute.setImageblockSize(previousImageblock.width, previousImageblock.height);
}

// Copies a buffer range, or fills it with a pattern when there is no source. Long ranges are cut
// into parts that come back through this method, each with its own reset, blocks and dependency
// check. A part is then launched as up to three pieces: single bytes at the head, whole units in
// the middle and single bytes at the tail.
void VSLBlitDispatchContext::blitCDMBuffer(const BufferBlit& blit) {
    // Each part a whole number of patterns, so that the next begins where the pattern does.
    const uint64_t patternBytes = std::max<uint64_t>(blit.pattern.size(), 1);
    // If the limit were 1000 bytes and the pattern 12, the remainder would be 4 and a part 996
    // bytes, or 83 patterns. No part exceeds partBytes, so the recursion goes one level deep.
    const uint64_t partBytes = kMostBytesPerBufferBlit - kMostBytesPerBufferBlit % patternBytes;
    if (blit.length > partBytes) {
        for (uint64_t at = 0; at < blit.length; at += partBytes) {
            BufferBlit part = blit;
            part.destinationAddress += at;
            // A fill has no source address to advance; its pattern travels along in the copied
            // part.
            if (blit.source) part.sourceAddress += at;
            part.length = std::min(partBytes, blit.length - at);
            blitCDMBuffer(part);
        }
        return;
    }
    beginBlit();
    ContextCommon& common = _compute.common;
    const bool isFill = blit.source == nullptr;
    const uint64_t length = blit.length;
    const uint64_t destination = blit.destinationAddress;
    const BufferBlitSplit split = BufferBlitSplit::of(destination, blit.sourceAddress, length, isFill);
    const uint64_t unit = split.unitBytes(), head = split.head, count = split.count, tail = split.tail;

    // The same pipeline serves copies, fills and texture-to-buffer blits; the argument block tells
    // it which is meant.
    const ComputePipeline& pipeline =
        common.device.driverPipelines().findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::ToBuffer));

    // A fill of no bytes has no piece to read its pattern.
    if (isFill && length > 0) {
        // The smallest whole number of patterns that covers one unit.
        const uint64_t blockBytes = divideRoundingUp(unit, patternBytes) * patternBytes;
        const DataBuffer block = allocateArguments(blockBytes);
        if (!block) return;
        // The empty test keeps memcpy from a pattern without bytes, for which patternBytes is 1
        // and not 0.
        for (uint64_t at = 0; at < blockBytes && !blit.pattern.empty(); at += patternBytes) {
            std::memcpy(block.cpuAddress + at, blit.pattern.data(), patternBytes);
        }
        bindBuffer(kSourceSlot, block);
    } else if (!isFill) {
        // Bound once for all pieces. dispatch keeps buffer notes between launches, so
        // dispatchBufferPiece needs to bind just the destination and its arguments.
        bindBuffer(kSourceSlot, blit.sourceAddress, blit.source);
        common.addToAPIList(blit.source);
    }
    common.addToAPIList(&blit.destination);

    if (tracksDependencies) {
        // A fill reads no tracked memory, hence the length of 0.
        const GPUVirtualAddressRange read{blit.sourceAddress, isFill ? 0 : length}, written{destination, length};
        // One check covers all the pieces, since they write separate stretches of the same
        // destination.
        if (_tracker.checkDependentBlits(read, written, {}, {})) _compute.encodeBarrier();
    }

    uint64_t offset = 0;
    // Head 3, count 6 and tail 1 with a unit of 16 cover 100 bytes, with the pieces starting at 0,
    // 3 and 99. Empty pieces are skipped, which also keeps a threadgroup of zero threads from
    // reaching dispatch.
    const auto piece = [&](uint64_t elements, uint64_t elementBytes) {
        if (elements == 0) return;
        // The cut into parts bounds the offset by kMostBytesPerBufferBlit, which therefore has to
        // fit in 32 bits.
        dispatchBufferPiece(pipeline, destination, blit.destination, static_cast<uint32_t>(offset), elements,
                            static_cast<uint32_t>(elementBytes), static_cast<uint32_t>(blit.pattern.size()));
        offset += elements * elementBytes;
    };
    piece(head, 1);
    piece(count, unit);
    piece(tail, 1);
}

// Launches one thread per element. The bound addresses are those of the whole part, and the piece
// is found through the offset in its arguments. Each piece takes a new block, because an earlier
// launch may not have read its own yet.
void VSLBlitDispatchContext::dispatchBufferPiece(const ComputePipeline& pipeline, uint64_t destination,
                                                 NVXResource& destinationResource, uint32_t offset, uint64_t elements,
                                                 uint32_t elementBytes, uint32_t patternBytes) {
    const DataBuffer block = allocateArguments(sizeof(UberBlitBufferArguments));
    if (!block) return;
    UberBlitBufferArguments arguments{};
    arguments.sourceOffset = offset;
    // Equal to the source offset, since a copy advances both sides together.
    arguments.destinationOffset = offset;
    arguments.elementBytes = elementBytes;
    arguments.patternBytes = patternBytes;
    arguments.sourceIsBuffer = 1;
    std::memcpy(block.cpuAddress, &arguments, sizeof arguments);
    bindWrittenBuffer(kDestinationSlot, destination, destinationResource);
    bindBuffer(kBufferArgumentsSlot, block);
    const uint64_t threadgroup = std::min<uint64_t>(elements, pipeline.maxTotalThreadsPerThreadgroup());
    dispatch(pipeline, {elements, 1, 1}, {threadgroup, 1, 1});
}

// Texture blits

namespace {

// The argument block of the kernels that write textures.
struct UberBlitTextureArguments {
    uint32_t sourceX, sourceY;
    uint32_t destinationX, destinationY;
    uint32_t offsetX, offsetY;  // of the destination origin inside its block
    uint32_t width, height;
    uint32_t imageblockWidth, imageblockHeight;
    uint32_t sourceSlice, destinationSlice;
    float scaleX, scaleY, scaleZ;
    uint32_t sourceBytesPerTexel, sourceBytesPerRow;
    uint32_t blitTextureFormat;
    uint8_t sourceIsBuffer, sourceIs3D, destinationIs3D, scaled;
};
// Twelve words, three floats, three more words and four bytes add up to 76 without padding. The
// kernel finds fields by position, so a change here must be matched there.
static_assert(sizeof(UberBlitTextureArguments) == 76);

// The argument block of the kernel that writes a texture's region as buffer rows.
struct UberBlitTextureSourceArguments {
    uint32_t sourceX, sourceY, sourceSlice;
    uint32_t bytesPerTexel, bytesPerRow;
    uint32_t blitTextureFormat;
    uint8_t sourceIsBuffer, sourceIs3D, _pad26[2];
};
// Six words and four bytes; the explicit padding makes the last word whole.
static_assert(sizeof(UberBlitTextureSourceArguments) == 28);

struct UberBlitMiptailArguments {
    uint32_t destinationOffset, sourceOffset;
    uint32_t unused[2];
};
static_assert(sizeof(UberBlitMiptailArguments) == 16);

constexpr uint32_t kTextureArgumentsSlot = 1;
// Each is the first of a pair, the second being for 3D views: destinations use slots 0 and 1,
// sources 2 and 3.
constexpr uint32_t kDestinationTextureSlot = 0, kSourceTextureSlot = 2;
constexpr uint32_t kLargestThreadgroupSide = 32, kSparseBlock = 16;
// Resource groups see every texture of a compute-shader blit as this kind of binding.
constexpr auto kTextureBindingType = static_cast<ResourceGroupBindingType>(3);

bool is3D(const Texture& view) { return view.textureType == NVXTextureType::Type3D; }

// Gives a slot from 0 to 3. Code 11 with a 2D view gives 0 and with a 3D view 1; code 15 in 2D
// gives 2. Codes outside 1 to 25 are treated like the wide ones, so code 26 in 3D gives 3.
uint32_t textureToBufferSourceSlot(uint32_t format, const Texture& view) {
    const bool wide = format == 7 || format == 8 || format == 15 || format == 16 || format == 21 || format == 22 ||
                      format < 1 || format > 25;
    return (wide ? 2 : 0) + (is3D(view) ? 1 : 0);
}

// Converted to float so that the ratio of two extents keeps its fraction.
float levelExtent(uint32_t extent, uint32_t level) { return static_cast<float>(Texture::sizeAtLevel(extent, level)); }

template <class Arguments>
void store(const DataBuffer& block, const Arguments& arguments) {
    std::memcpy(block.cpuAddress, &arguments, sizeof arguments);
}

}  // namespace

// Works out the grid, threadgroup and image block for writing a region. Where the destination is
// sparse or has compression metadata, the grid is widened to the blocks that the region touches.
// The region must not be empty, or the threadgroup would have no threads; the callers return
// before that.
BlitDispatchSize VSLBlitDispatchContext::calculateDispatchSize(const Texture& view, const BlitRegion& region) {
    uint32_t blockWidth = 1, blockHeight = 1;
    if (view.isSparse()) {
        blockWidth = blockHeight = kSparseBlock;
    } else if (levelHasMetadata(view, 0)) {
        const BlockDimensions macroblock = view.getMacroblockDimensions();
        // Smaller macroblocks are raised to 16 on a side, so the grid never uses a finer block
        // than for a sparse view.
        blockWidth = std::max(macroblock.width, kSparseBlock);
        blockHeight = std::max(macroblock.height, kSparseBlock);
    }
    BlitDispatchSize size;
    // Without blocks the grid is the region itself, and the offsets below come out as 0.
    if (blockWidth == 1 && blockHeight == 1) {
        size.gridWidth = region.width;
        size.gridHeight = region.height;
    } else {
        // With blocks of 16, a region at 20 that is 10 wide ends at 30. The grid runs from 16 to
        // 32, so it is 16 wide with an offset of 4. The sum is taken in 64 bits so that it cannot
        // wrap near the top of the 32-bit range.
        size.gridWidth = static_cast<uint32_t>(alignUp(uint64_t{region.destinationX} + region.width, blockWidth) -
                                               alignDown(region.destinationX, blockWidth));
        size.gridHeight = static_cast<uint32_t>(alignUp(uint64_t{region.destinationY} + region.height, blockHeight) -
                                                alignDown(region.destinationY, blockHeight));
    }
    size.threadgroupWidth = std::min(size.gridWidth, kLargestThreadgroupSide);
    size.threadgroupHeight = std::min(size.gridHeight, kLargestThreadgroupSide);
    // Rounded up because a block may be larger than the threadgroup limit: with a block of 64 the
    // threadgroup is 32 wide and the image block 64.
    size.imageblockWidth = static_cast<uint32_t>(alignUp(size.threadgroupWidth, blockWidth));
    size.imageblockHeight = static_cast<uint32_t>(alignUp(size.threadgroupHeight, blockHeight));
    size.offsetX = region.destinationX % blockWidth;
    size.offsetY = region.destinationY % blockHeight;
    return size;
}

// Tells whether a barrier has to come before this blit. barrierAfter is only ever raised here,
// never lowered, so a request the caller has already made survives.
bool VSLBlitDispatchContext::checkBarrierRequirement(const BarrierSide& source, const BarrierSide& destination,
                                                     bool& barrierAfter) {
    const bool sparse = (source.view && source.view->isSparse()) || (destination.view && destination.view->isSparse());
    if (sparse) {
        // For a sparse side no ranges are compared. Any earlier write in the tracker asks for a
        // barrier, and this blit, which is not entered in the tracker, is followed by one instead.
        barrierAfter = true;
        if (_tracker.writes().count() == 0) return false;
        // The barrier being asked for settles the earlier blits, so their ranges need no further
        // checks.
        _tracker.clear();
        return true;
    }
    // A buffer side has data but no compression metadata, so its second range stays empty.
    const auto ranges = [](const BarrierSide& side) {
        return side.view ? blitViewRanges(*side.view, side.slice) : BlitViewRanges{side.buffer, {}};
    };
    const BlitViewRanges read = ranges(source), written = ranges(destination);
    return _tracker.checkDependentBlits(read.data, written.data, read.metadata, written.metadata);
}

void VSLBlitDispatchContext::orderAfterEarlierBlits(const BarrierSide& source, const BarrierSide& destination,
                                                    bool& barrierAfter) {
    // Before anything is bound: a barrier that restarts the pass must leave the bindings to the command that launches.
    if (checkBarrierRequirement(source, destination, barrierAfter)) _compute.encodeBarrier();
}

// Builds the record for one slice of a view, lists its resource and puts the record into the
// host's table or the classic one. Callers pick the slot by dimension, adding 1 for a 3D view.
void VSLBlitDispatchContext::bindTexture(uint32_t slot, const Texture& view, uint32_t slice, NVXResource& resource,
                                         bool written) {
    TextureRecord record = textureRecord(view);
    // Both the read and the write words are filled in whichever way the kernel uses the texture;
    // the written flag affects only the usage listed.
    const TextureStateWords read = blitImageState(view, slice), write = blitPixelBackEndState(view, slice);
    record.read = {read[0], read[1], read[2]};
    record.write = {write[0], write[1], write[2]};
    ContextCommon& common = _compute.common;
    KervoNuvraResource& kernelResource = resource.kervoResource();
    const uint32_t usage = written ? ResourceUsage::kReadWrite : ResourceUsage::kRead;
    common.addToKernelList(kernelResource, usage);
    noteTableResource(kTableBuffers + slot, &kernelResource, usage);
    // Has to follow the note above, which clears the sparse entry of the same index.
    listSparseResources(kTableBuffers + slot, resource, usage);
    if (argumentTable) {
        argumentTable->setTexture(slot, record);
        argumentTable->compressedTextures.assign(slot, view.hasCompressedLevels());
        return;
    }
    FixedLayoutUserArgumentTable& table = *_compute.bindings.userTable();
    table.textures[slot] = record;
    table.boundTextures.set(slot);
    table.compressedTextures.assign(slot, view.hasCompressedLevels());
    // The classic table is written directly, so without this mark a later launch would not know
    // that the slot changed.
    _compute.bindings.dirty.textures.set(slot);
    common.resourceGroupUsage.setResource(&kernelResource._res, kTextureBindingType, slot);
}

namespace {

// The words of a texture blit's block that say where it writes.
UberBlitTextureArguments destinationArguments(const BlitRegion& region, const BlitDispatchSize& size, uint32_t slice) {
    // Zeroed first, so the source, scale and format fields stay 0 in blits that do not set them.
    UberBlitTextureArguments arguments{};
    arguments.destinationX = region.destinationX;
    arguments.destinationY = region.destinationY;
    arguments.offsetX = size.offsetX;
    arguments.offsetY = size.offsetY;
    arguments.width = region.width;
    arguments.height = region.height;
    arguments.imageblockWidth = size.imageblockWidth;
    arguments.imageblockHeight = size.imageblockHeight;
    arguments.destinationSlice = slice;
    return arguments;
}

// The caller's kernel options that want later blits to wait for this one.
bool asksForBarrierAfter(BlitFlags flags) {
    return flags.has(eZVKBlitFlags::FirstKernelOption) || flags.has(eZVKBlitFlags::SecondKernelOption);
}

}  // namespace

// Launches, and if asked puts a barrier behind the blit. The tracker is emptied after that
// barrier, as later blits no longer need ordering against anything before it.
void VSLBlitDispatchContext::finishTextureBlit(bool barrierAfter, const ComputePipeline& pipeline,
                                               const NVXSize& threads, const NVXSize& threadgroup) {
    dispatch(pipeline, threads, threadgroup);
    if (barrierAfter) {
        _compute.encodeBarrier();
        _tracker.clear();
    }
}

// Writes buffer rows, or one repeated inline texel, into a texture region. The arguments are
// prepared first, then a barrier is encoded if needed, and the bindings come last. If the barrier
// begins a new command, the block allocated before it is moved there by dispatch.
void VSLBlitDispatchContext::blitCDMBufferToTexture(const BufferToTextureBlit& blit) {
    beginBlit();
    const BlitRegion& region = blit.region;
    // Tested after beginBlit, so the previous blit's bindings are dropped even when there is
    // nothing to write.
    if (region.empty()) return;
    const BlitDispatchSize size = calculateDispatchSize(blit.destinationView, region);
    ContextCommon& common = _compute.common;
    // Goes by the format of the view that is written, which may differ from that of the texture
    // behind it.
    const UberBlitKind kind =
        BlitUtil::bufferToTextureBlitKind(blit.blitTextureFormat, rawValue(blit.destinationView.pixelFormat));
    const ComputePipeline& pipeline =
        common.device.driverPipelines().findOrCreateUberBlitPipeline(UberBlitProgramKey(kind));
    common.addToAPIList(&blit.texture);
    common.addToAPIList(blit.source);
    // Consumed by the next dispatch. If an allocation below fails, it waits until beginBlit resets
    // it.
    _imageblock = size;

    const DataBuffer block = allocateArguments(sizeof(UberBlitTextureArguments));
    if (!block) return;
    const bool inline_ = !blit.inlineData.empty();
    UberBlitTextureArguments arguments = destinationArguments(region, size, blit.slice);
    // Inline data is one texel for the whole region, so both strides are 0 and the source does not
    // advance.
    arguments.sourceBytesPerTexel = inline_ ? 0 : blit.bytesPerTexel;
    arguments.sourceBytesPerRow = inline_ ? 0 : blit.bytesPerRow;
    arguments.blitTextureFormat = blit.blitTextureFormat;
    arguments.sourceIsBuffer = 1;
    arguments.destinationIs3D = is3D(blit.destinationView);
    store(block, arguments);

    bool barrierAfter = asksForBarrierAfter(blit.flags);
    const uint64_t bufferBytes = blitBufferRowsBytes(region.width, region.height, blit.bytesPerTexel, blit.bytesPerRow);
    // An inline texel lies in a block of this blit's own, so it is given no length to compare with
    // earlier writes.
    orderAfterEarlierBlits({.buffer = {blit.sourceAddress, inline_ ? 0 : bufferBytes}},
                           {.view = &blit.destinationView, .slice = blit.slice}, barrierAfter);

    if (inline_) {
        const DataBuffer texel = allocateArguments(blit.bytesPerTexel);
        if (!texel) return;
        // Bounded by both sizes, so that neither the block is overrun nor more is read than the
        // inline data holds.
        std::memcpy(texel.cpuAddress, blit.inlineData.data(),
                    std::min<size_t>(blit.bytesPerTexel, blit.inlineData.size()));
        bindBuffer(kSourceSlot, texel);
    } else {
        bindBuffer(kSourceSlot, blit.sourceAddress, blit.source);
    }
    bindBuffer(kTextureArgumentsSlot, block);
    bindTexture(kDestinationTextureSlot + (is3D(blit.destinationView) ? 1 : 0), blit.destinationView, blit.slice,
                blit.texture, true);
    // The grid may be larger than the region, since it covers whole blocks. The kernel learns the
    // real extent from the offset, width and height in its arguments.
    finishTextureBlit(barrierAfter, pipeline, {size.gridWidth, size.gridHeight, 1},
                      {size.threadgroupWidth, size.threadgroupHeight, 1});
}

// Writes a texture region out as buffer rows. No image block is set, as the output is a buffer,
// and the grid is exactly the region without rounding to blocks.
void VSLBlitDispatchContext::blitCDMTextureToBuffer(const TextureToBufferBlit& blit) {
    beginBlit();
    const BlitRegion& region = blit.region;
    if (region.empty()) return;
    ContextCommon& common = _compute.common;
    const ComputePipeline& pipeline =
        common.device.driverPipelines().findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::ToBuffer));
    common.addToAPIList(&blit.texture);
    common.addToAPIList(&blit.destination);

    const DataBuffer block = allocateArguments(sizeof(UberBlitTextureSourceArguments));
    if (!block) return;
    // sourceIsBuffer stays 0 here, while dispatchBufferPiece sets it to 1 for the same pipeline.
    UberBlitTextureSourceArguments arguments{};
    arguments.sourceX = region.sourceX;
    arguments.sourceY = region.sourceY;
    arguments.sourceSlice = region.sourceSlice;
    arguments.bytesPerTexel = blit.bytesPerTexel;
    arguments.bytesPerRow = blit.bytesPerRow;
    arguments.blitTextureFormat = blit.blitTextureFormat;
    arguments.sourceIs3D = is3D(blit.sourceView);
    store(block, arguments);

    // This blit takes no flags into account, so just a sparse source can raise it.
    bool barrierAfter = false;
    const uint64_t bufferBytes = blitBufferRowsBytes(region.width, region.height, blit.bytesPerTexel, blit.bytesPerRow);
    orderAfterEarlierBlits({.view = &blit.sourceView, .slice = region.sourceSlice},
                           {.buffer = {blit.destinationAddress, bufferBytes}}, barrierAfter);
    bindWrittenBuffer(kDestinationSlot, blit.destinationAddress, blit.destination);
    bindBuffer(kBufferArgumentsSlot, block);
    const uint32_t slot = textureToBufferSourceSlot(blit.blitTextureFormat, blit.sourceView);
    if (argumentTable) {
        // The kernel reads the masks of this texture alone.
        argumentTable->boundTextures = {};
        argumentTable->compressedTextures = {};
        argumentTable->blitTextures = {};
        // The masks are reset before bindTexture, which then sets the bit for this slot in
        // compressedTextures. In the reverse order that bit would be lost.
        argumentTable->blitTextures.assign(slot, blit.sourceView.hasCompressedLevels());
    }
    bindTexture(slot, blit.sourceView, region.sourceSlice, blit.texture, false);
    // Keeps 32 columns times the rows within the pipeline's limit: 512 threads allow 16 rows. A
    // limit below 32 would give 0, so one row is the least.
    const uint32_t rows = std::max<uint32_t>(1, static_cast<uint32_t>(pipeline.maxTotalThreadsPerThreadgroup() / 32));
    finishTextureBlit(barrierAfter, pipeline, {region.width, region.height, 1},
                      {std::min(region.width, kLargestThreadgroupSide), std::min(rows, region.height), 1});
}

// Copies between two views, or resamples when linear filtering is asked for. The flag picks the
// pipeline, fills in the scale and binds a sampler, so the three places that test it have to stay
// in step.
void VSLBlitDispatchContext::blitCDMTextureToTexture(const TextureToTextureBlit& blit) {
    beginBlit();
    const BlitRegion& region = blit.region;
    if (region.empty()) return;
    const BlitDispatchSize size = calculateDispatchSize(blit.destinationView, region);
    const bool scaled = blit.flags.has(eZVKBlitFlags::LinearFiltering);
    ContextCommon& common = _compute.common;
    const ComputePipeline& pipeline = common.device.driverPipelines().findOrCreateUberBlitPipeline(
        UberBlitProgramKey(scaled ? UberBlitKind::FlaggedTextureToTexture : UberBlitKind::TextureToTexture));
    common.addToAPIList(&blit.destinationResource);
    common.addToAPIList(&blit.sourceResource);
    _imageblock = size;

    const DataBuffer block = allocateArguments(sizeof(UberBlitTextureArguments));
    if (!block) return;
    const Texture& from = blit.sourceView;
    const Texture& to = blit.destinationView;
    // A scaled blit takes the slice from the destination side and ignores region.sourceSlice. The
    // same value goes into the arguments, the dependency check and the binding, so that all of
    // them mean one slice.
    const uint32_t sourceSlice = scaled ? blit.slice : region.sourceSlice;
    UberBlitTextureArguments arguments = destinationArguments(region, size, blit.slice);
    arguments.sourceX = region.sourceX;
    arguments.sourceY = region.sourceY;
    arguments.sourceSlice = sourceSlice;
    if (scaled) {
        // Source extent over destination extent at the level of each view: from 256 texels to 64
        // gives 4, from 64 to 256 gives 0.25.
        arguments.scaleX = levelExtent(from.width, from.firstLevel) / levelExtent(to.width, to.firstLevel);
        arguments.scaleY = levelExtent(from.height, from.firstLevel) / levelExtent(to.height, to.firstLevel);
        arguments.scaleZ = levelExtent(from.depth, from.firstLevel) / levelExtent(to.depth, to.firstLevel);
        arguments.scaled = 1;
    }
    arguments.sourceIs3D = is3D(from);
    arguments.destinationIs3D = is3D(to);
    store(block, arguments);

    bool barrierAfter = asksForBarrierAfter(blit.flags);
    orderAfterEarlierBlits({.view = &from, .slice = sourceSlice}, {.view = &to, .slice = blit.slice}, barrierAfter);
    bindBuffer(kTextureArgumentsSlot, block);
    // The destination takes slot 0 or 1 and the source 2 or 3, so the two cannot collide whatever
    // their dimensions.
    bindTexture(kDestinationTextureSlot + (is3D(to) ? 1 : 0), to, blit.slice, blit.destinationResource, true);
    bindTexture(kSourceTextureSlot + (is3D(from) ? 1 : 0), from, sourceSlice, blit.sourceResource, false);
    if (scaled && argumentTable) {
        argumentTable->setSampler(0, SamplerRecord{.word = scaledCopySamplerState()});
    } else if (scaled) {
        FixedLayoutUserArgumentTable& table = *_compute.bindings.userTable();
        table.samplers[0] = {0, scaledCopySamplerState()};
        // The sampler went straight into the classic table and has to be marked as changed, like a
        // texture slot.
        _compute.bindings.dirty.samplers.set(0);
    }
    finishTextureBlit(barrierAfter, pipeline, {size.gridWidth, size.gridHeight, 1},
                      {size.threadgroupWidth, size.threadgroupHeight, 1});
}

namespace {

// What the indirect-commands kernel reads besides the two buffers.
struct UberBlitIndirectCommandArguments {
    uint32_t destinationIndex;
    uint32_t sourceIndex;  // 0 for a reset
    uint32_t holdsComputeCommands;
    uint32_t operation;  // 0 copies, 1 resets
};
// The kernel reads four words by position, so order and size must stay as they are.
static_assert(sizeof(UberBlitIndirectCommandArguments) == 16);

}  // namespace

// Copies a run of indirect commands, or resets it when there is no source, with one thread per
// command.
void VSLBlitDispatchContext::blitCDMIndirectCommands(const IndirectCommandsBlit& blit) {
    beginBlit();
    // A threadgroup cannot be empty.
    if (blit.count == 0) return;
    ContextCommon& common = _compute.common;
    const ComputePipeline& pipeline = common.device.driverPipelines().findOrCreateUberBlitPipeline(
        UberBlitProgramKey(UberBlitKind::IndirectCommands));
    const DataBuffer block = allocateArguments(sizeof(UberBlitIndirectCommandArguments));
    if (!block) return;
    // Without a source the index is 0 and the operation 1; with one, the given index and 0.
    const UberBlitIndirectCommandArguments arguments{blit.destinationIndex, blit.source ? blit.sourceIndex : 0,
                                                     blit.holdsComputeCommands ? 1u : 0u, blit.source ? 0u : 1u};
    store(block, arguments);
    common.addToAPIList(&blit.destination);
    bindWrittenBuffer(0, gpuAddressOf(blit.destination), blit.destination);
    if (blit.source) {
        common.addToAPIList(blit.source);
        // For a reset, slot 1 stays as beginBlit left it.
        bindBuffer(1, gpuAddressOf(*blit.source), blit.source);
    }
    bindBuffer(2, block);
    const uint64_t threadgroup = std::min<uint64_t>(blit.count, pipeline.maxTotalThreadsPerThreadgroup());
    // The tracker is not consulted in this blit; the last argument asks for a barrier behind it on
    // a concurrent context instead.
    dispatch(pipeline, {blit.count, 1, 1}, {threadgroup, 1, 1}, true);
}

// Unlike the other blits it does not call beginBlit, so earlier notes and blocks stay in force. A
// parameter block from allocateArguments is thus still known by its address and can be moved if a
// new command has begun.
void VSLBlitDispatchContext::blitCDMTensor(NVXResource& destination, uint64_t destinationAddress, NVXResource& source,
                                           uint64_t sourceAddress, const DataBuffer& parameters, uint64_t threads) {
    ContextCommon& common = _compute.common;
    const ComputePipeline& pipeline =
        common.device.driverPipelines().findOrCreateTensorBlitPipeline(TensorBlitProgramKey{});
    common.addToAPIList(&source);
    common.addToAPIList(&destination);
    bindBuffer(0, sourceAddress, &source);
    bindWrittenBuffer(1, destinationAddress, destination);
    bindBuffer(2, parameters);
    // The caller has to pass at least one thread, or the threadgroup would be empty.
    const uint64_t threadgroup = std::min<uint64_t>(threads, pipeline.maxTotalThreadsPerThreadgroup());
    dispatch(pipeline, {threads, 1, 1}, {threadgroup, 1, 1}, true);
}

// Copies one compressed miptail with a single thread. Each side is given as a base address in a
// buffer slot and an offset in the argument block.
void VSLBlitDispatchContext::blitCDMSparseMiptail(const MiptailSide& destination, const MiptailSide& source) {
    beginBlit();
    ContextCommon& common = _compute.common;
    const ComputePipeline& pipeline =
        common.device.driverPipelines().findOrCreateUberBlitPipeline(UberBlitProgramKey(UberBlitKind::SparseMipTail));
    common.addToAPIList(&destination.resource);
    common.addToAPIList(&source.resource);
    const DataBuffer block = allocateArguments(sizeof(UberBlitMiptailArguments));
    if (!block) return;
    UberBlitMiptailArguments arguments{};
    // Returns the address and writes the offset into the arguments, so both calls must come before
    // the block is stored.
    const uint64_t to = BlitUtil::CalcSparseBlockCompressedMiptailParams(
        destination.core, destination.slice, destination.level, arguments.destinationOffset);
    const uint64_t from = BlitUtil::CalcSparseBlockCompressedMiptailParams(source.core, source.slice, source.level,
                                                                           arguments.sourceOffset);
    store(block, arguments);
    // This kernel takes the destination first.
    bindWrittenBuffer(0, to, destination.resource);
    bindBuffer(1, from, &source.resource);
    // The program finds the tail page through the entries of whichever side is sparse, and only reads them.
    listSparseResources(0, destination.resource, ResourceUsage::kRead);
    // Both listings follow the buffer bindings, since binding a slot clears the sparse texture
    // noted at the same index.
    listSparseResources(1, source.resource, ResourceUsage::kRead);
    bindBuffer(kBufferArgumentsSlot, block);
    dispatch(pipeline, {1, 1, 1}, {1, 1, 1}, true);
    // Comes on any context, whereas the one that dispatch was asked for depends on the context
    // being concurrent.
    _compute.encodeBarrier();
}

}  // namespace ZVK
