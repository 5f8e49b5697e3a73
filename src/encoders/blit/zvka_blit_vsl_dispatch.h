// Turns compute-shader blits into dispatches of the driver's uber blit kernels on an encoder's compute context. It
// belongs to a blit context, borrows everything it uses and keeps nothing between calls but what its overlap tracker
// records (what the blit under way has bound is forgotten when the next begins). One thread uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "compiler/zvka_driver_keys.h"
#include "encoders/blit/zvka_blit_dependencies.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_texture_dispatch.h"
#include "encoders/common/zvka_stage_bindings.h"

class NVXResource;
class NVXTexture;

namespace ZVK {

class ArgumentTable;
class ComputeContext;
class ComputePipeline;
class Texture;

// The argument block of a kernel that writes a buffer from a buffer or a fill pattern.
struct UberBlitBufferArguments {
    uint32_t sourceOffset;
    uint32_t destinationOffset;
    uint32_t unused8;
    uint32_t elementBytes;
    uint32_t patternBytes;  // 0 for a copy
    uint32_t unused20;
    uint8_t sourceIsBuffer;
    uint8_t _pad25[3];
};
static_assert(sizeof(UberBlitBufferArguments) == 28);

// Where a texture blit's threads lie.
struct BlitDispatchSize {
    uint32_t gridWidth = 0, gridHeight = 0;
    uint32_t threadgroupWidth = 0, threadgroupHeight = 0;
    uint32_t imageblockWidth = 0, imageblockHeight = 0;
    uint32_t offsetX = 0, offsetY = 0;  // of the region's origin inside its block
};

namespace BlitUtil {
// The page of a sparse texture's mip tail that holds (slice, level), and the level's offset inside it.
uint64_t CalcSparseBlockCompressedMiptailParams(const Texture&, uint32_t slice, uint32_t level, uint32_t& offset);
}  // namespace BlitUtil

class VSLBlitDispatchContext {
public:
    VSLBlitDispatchContext(ComputeContext&, BlitUtil::ResourceOverlappingTracker&);

    // Copies (`source` given) or fills in up to three dispatches: an unaligned head and tail byte by byte, the body
    // in the widest unit of up to 16 bytes that both addresses allow.
    void blitCDMBuffer(const BufferBlit&);
    // The kernels take their offsets in 32 bits, so a longer range goes in parts of at most this size.
    static constexpr uint64_t kMostBytesPerBufferBlit = uint64_t{1} << 31;

    // One dispatch into a level of a texture from the rows of a buffer, or from one texel of inline data.
    struct BufferToTextureBlit {
        NVXTexture& texture;
        const Texture& destinationView;
        NVXResource* source = nullptr;
        uint64_t sourceAddress = 0;
        std::span<const uint8_t> inlineData{};  // one texel of `bytesPerTexel` bytes, in place of the buffer
        BlitRegion region;
        uint32_t blitTextureFormat = 0;  // `_BlitTextureFormat`
        uint32_t bytesPerTexel = 0, bytesPerRow = 0;
        uint32_t slice = 0;
        BlitFlags flags{};
    };
    void blitCDMBufferToTexture(const BufferToTextureBlit&);
    // One dispatch that writes a region of a level as rows of a buffer.
    struct TextureToBufferBlit {
        NVXResource& destination;
        uint64_t destinationAddress;
        NVXTexture& texture;
        const Texture& sourceView;
        BlitRegion region;
        uint32_t blitTextureFormat = 0;
        uint32_t bytesPerTexel = 0, bytesPerRow = 0;
    };
    void blitCDMTextureToBuffer(const TextureToBufferBlit&);
    // One dispatch between two views, scaled through a sampler with `LinearFiltering`. The texture objects may be
    // null for views over a buffer, whose resources stand in for them.
    struct TextureToTextureBlit {
        NVXTexture* destination = nullptr;
        NVXResource& destinationResource;
        const Texture& destinationView;
        NVXTexture* source = nullptr;
        NVXResource& sourceResource;
        const Texture& sourceView;
        BlitFlags flags{};
        uint32_t slice = 0;  // of the destination
        BlitRegion region;
    };
    void blitCDMTextureToTexture(const TextureToTextureBlit&);
    // One thread per command of an indirect command buffer, which copies a command from the source buffer or, with no
    // source, resets it.
    struct IndirectCommandsBlit {
        NVXResource& destination;
        uint32_t destinationIndex;
        NVXResource* source = nullptr;
        uint32_t sourceIndex = 0;
        uint32_t count = 0;
        bool holdsComputeCommands = false;
    };
    void blitCDMIndirectCommands(const IndirectCommandsBlit&);
    // The tensor-copy kernel over `threads` threads, with its parameter block, which the caller has filled after
    // beginning the blit.
    void blitCDMTensor(NVXResource& destination, uint64_t destinationAddress, NVXResource& source,
                       uint64_t sourceAddress, const DataBuffer& parameters, uint64_t threads);
    // Reserves an argument block in the data pool, aligned as the kernels' bindings must be. Empty when none fits.
    DataBuffer allocateArguments(uint64_t length);
    // The mip-tail level of a sparse texture, destination first.
    struct MiptailSide {
        NVXResource& resource;
        const Texture& core;
        uint32_t slice, level;
    };
    void blitCDMSparseMiptail(const MiptailSide& destination, const MiptailSide& source);

    // The grid of a texture blit into `view`: whole sparse pages or compression macroblocks where the level has them.
    static BlitDispatchSize calculateDispatchSize(const Texture& view, const BlitRegion&);

    // Set on the classic encoder, which lets the tracker order its blits.
    bool tracksDependencies = true;
    // The fourth generation's own table, which the kernels then read in place of the compute context's slots. It
    // carries no residency, so whatever it points at is listed with the command.
    ArgumentTable* argumentTable = nullptr;

    // Binds and dispatches `pipeline`, leaving the context's own pipeline bound again; with `barrierWhenConcurrent`, a
    // context that dispatches concurrently gets a barrier right after the dispatch.
    void dispatch(const ComputePipeline&, const NVXSize& threads, const NVXSize& threadgroup,
                  bool barrierWhenConcurrent = false);
    void bindBuffer(uint32_t slot, uint64_t address, NVXResource* resource);
    void bindBuffer(uint32_t slot, const DataBuffer&);
    void bindBuffer(uint32_t slot, const DataBuffer&, uint32_t usage);
    // For memory that the next dispatch writes: its command lists the resource as written, whichever command a
    // restart puts the launch in. The binding alone lists it as the kernel's description says, for most of them read.
    void bindWrittenBuffer(uint32_t slot, uint64_t address, NVXResource& resource);
    // Forgets what the blit before bound, so that the launches of this one list only its own resources.
    void beginBlit();

private:
    // One side of a blit for the dependency test: a view at a slice, or a range of a buffer.
    struct BarrierSide {
        const Texture* view = nullptr;
        uint32_t slice = 0;
        GPUVirtualAddressRange buffer{};
    };
    // Whether a barrier must come first; sets `barrierAfter` (never clears it) where one must follow.
    bool checkBarrierRequirement(const BarrierSide& source, const BarrierSide& destination, bool& barrierAfter);
    // The barrier before a texture blit, when `checkBarrierRequirement` asks for one.
    void orderAfterEarlierBlits(const BarrierSide& source, const BarrierSide& destination, bool& barrierAfter);
    void bindTexture(uint32_t slot, const Texture& view, uint32_t slice, NVXResource&, bool written);
    void finishTextureBlit(bool barrierAfter, const ComputePipeline&, const NVXSize& threads,
                           const NVXSize& threadgroup);
    void dispatchBufferPiece(const ComputePipeline&, uint64_t destination, NVXResource&, uint32_t offset,
                             uint64_t elements, uint32_t elementBytes, uint32_t patternBytes);

    // What the blit under way binds, with its usage: the compute context does not list again in a fresh command the
    // whole of the fourth generation's table, of which it knows nothing, nor the textures of the classic flavour, which
    // are not in its texture slots, nor what a classic kernel writes. The dispatch lists them in the command that holds
    // its launch.
    struct TableResource {
        const KervoNuvraResource* resource = nullptr;
        uint32_t usage = 0;
    };
    static constexpr uint32_t kTableBuffers = 3, kTableTextures = 4;
    void noteTableResource(uint32_t index, const KervoNuvraResource*, uint32_t usage);
    // A sparse texture that the blit binds at `index` (a table index as above) brings its heap's pages and page queue,
    // which its kernel reaches through the texture's page table: listed now, and again by the command that launches.
    struct SparseTexture {
        NVXResource* texture = nullptr;
        uint32_t usage = 0;
    };
    void listSparseResources(uint32_t index, NVXResource& texture, uint32_t usage);
    // Every allocation that the command holding the launch lists for the blit, with its usage: the table's resources,
    // then the pages and queues of its sparse textures. What the launch counts as its own is this same walk.
    template <class Visit>
    void forEachListedBehindLaunch(Visit&& visit) const;
    // Of the classic flavour: every bound buffer and texture, in the command's resource-group usage.
    void recordGroupUsage();

    // The pool's argument blocks that the blit under way binds, each under the address it was bound at, with the
    // command that it lies in. A launch that a restart moves reads its blocks from the fresh command's buffer, where
    // they are placed again, so that the command needs no entry for the buffer of the one that ended: it holds the
    // blit as it would hold it alone.
    struct ArgumentBlock {
        uint64_t boundAs = 0;
        DataBuffer placed;
        uint64_t command = 0;
    };
    ArgumentBlock* argumentBlock(const DataBuffer&);
    void bindTableBuffer(uint32_t slot, const DataBuffer&, uint32_t usage);
    // Places again in the open command every bound block that lies in an earlier one; a block that finds no room
    // stays where it is, and the command lists its buffer.
    void placeBlocksAgain();

    ComputeContext& _compute;
    BlitUtil::ResourceOverlappingTracker& _tracker;
    std::array<ArgumentBlock, 8> _argumentBlocks{};
    size_t _argumentBlockCount = 0;
    std::array<ArgumentBlock*, kTableBuffers> _boundBlocks{};
    std::array<TableResource, kTableBuffers + kTableTextures> _tableResources{};
    std::array<SparseTexture, kTableBuffers + kTableTextures> _sparseTextures{};
    // The size of the texture blit under way, whose image block the next dispatch's kernel takes; none where the blit
    // asks for none.
    std::optional<BlitDispatchSize> _imageblock;
};

}  // namespace ZVK
