// The blit dispatch context that also edits the page tables of sparse textures. Every mapping request of the API
// becomes a record of inputs and a dispatch of a driver sparse program; consecutive requests of one kind that touch
// disjoint entries share one dispatch. Its owner is the encoder whose context it borrows, and one thread uses it.
#pragma once

#include <optional>

#include <nuvra/command_queue.h>
#include <nuvra/types.h>

#include "device/core/zvka_pooled_allocator.h"
#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_sparse_geometry.h"

class NVXBuffer;
class NVXHeap;
class NVXTexture;

namespace ZVK {

class BlitComputeProgramVariant;

// What the device pools for each context that has made a sparse request: the ranges that the open batch touches.
struct SparseBatchStorage {
    static constexpr uint16_t kRanges = 32;
    AddressRangeSet<kRanges> outputs;     // of counter reads
    AddressRangeSet<kRanges> pageTables;  // of every kind
};

class BlitDispatchContextGen2 : public BlitDispatchContext {
public:
    enum class eZVKSparseTextureDispatchType : uint32_t { None = 0, Counters = 1, Map = 2, Unmap = 3, Move = 4 };

    // The driver sparse programs, by the value of their key.
    enum class SparseProgram : uint32_t { Batch = 0, Indirect = 1, CounterBatch = 2, Placement = 4 };

    // One request of the API: a mapping request on a texture's pages, or an access-counter request (mode Map, no
    // change of mapping). Regions and origins count tiles of the texture's default shape.
    struct SparseTextureRequest {
        NVXTexture& texture;
        NVXRegion region;
        uint64_t level, slice;  // whole, as the API gives them: checked before they are narrowed
        NVXSparseMappingMode mode = NVXSparseMappingMode::Map;
        bool resetCounters = false;
        NVXBuffer* countersBuffer = nullptr;
        uint64_t countersBufferOffset = 0;  // whole: the counters may lie past 4 GiB into their buffer
        // A move (or copy) of mappings into this texture.
        NVXTexture* destination = nullptr;
        NVXOrigin destinationOrigin{};
        uint64_t destinationLevel = 0, destinationSlice = 0;
        bool placement = false;  // of a texture whose pages come from explicit heap ranges
        uint64_t heapAddress = 0;
        // One past the last byte of the pages that a placement map may point at: a map whose tiles would run on past
        // it is dropped, with those that follow it in the request.
        uint64_t heapEnd = ~uint64_t{0};
    };
    // Where a placement map's tiles go in its heap, and where the heap's pages end.
    struct PlacementPages {
        uint64_t address, end;
    };

    BlitDispatchContextGen2(ContextCommon&, const Owner&);
    ~BlitDispatchContextGen2() override;

    ZVKStreamHardwareCommandRec& beginComputePassIfNeeded(bool flushPending = false) override;
    void endComputePass(ZVKStreamHardwareCommandRec&) override;
    void setupSparseStateForCompute(const Texture* destination, const Texture* source) override;

    // Maps, unmaps, moves or copies mappings, or reads or resets access counters. A request for a level beyond the
    // API's tail level, or for a texture that is not sparse, does nothing.
    void sparseTexture(const SparseTextureRequest&);
    // The address that a texture's tiles are mapped to when they take the heap's memory from tile `tileOffset` on.
    // Only a placement heap has pages that a texture may point at: none for any other heap, for no heap, or from a
    // tile past the heap's last.
    static std::optional<PlacementPages> placementPageAddress(const NVXHeap*, const NVXTexture&, uint64_t tileOffset);
    // Maps or unmaps with a region, level and slice that the GPU reads from the buffer.
    void sparseTextureIndirect(NVXTexture&, NVXBuffer& indirectBuffer, uint64_t offset, NVXSparseMappingMode);

    // Copies a level of a sparse texture that lies in its mip tail, destination first; the levels must be at or
    // beyond the hardware tail level of a sparse side.
    void blitCDMSparseASTCLowMips(NVXResource& destination, const Texture& destinationCore, uint32_t destinationSlice,
                                  uint32_t destinationLevel, NVXResource& source, const Texture& sourceCore,
                                  uint32_t sourceSlice, uint32_t sourceLevel);
    static uint64_t CalcLowASTCMipParams(const Texture&, uint32_t slice, uint32_t level, uint32_t* offset);

    // Batches.
    // False, with no batch open, when a pool cannot grow.
    [[nodiscard]] bool startSparseTextureCoalescedDispatch(eZVKSparseTextureDispatchType);
    bool tryCoalesceSparseTextureGetCounter(ZVKSparseTextureConstInputs&, uint64_t recordAddress);
    bool tryCoalesceSparseTextureMapUnmap(ZVKSparseTextureConstInputs&, uint64_t recordAddress,
                                          eZVKSparseTextureDispatchType);
    bool tryCoalesceSparseTextureMoveMap(ZVKSparseTextureConstInputs&, uint64_t recordAddress,
                                         const ZVKSparseTextureConstInputs& destination, bool* conflict);
    void dispatchCoalescedSparseTextureShaderBatch();

    bool isBatchOpen() const { return _batchProgram != nullptr; }
    uint32_t batchCount() const { return _batchCount; }
    eZVKSparseTextureDispatchType batchType() const { return _batchType; }

private:
    struct Placed {
        uint64_t gpuAddress = 0;
        uint8_t* cpuAddress = nullptr;
    };
    // What one call of the page-table programs works on, for one level and slice.
    struct SubRequest {
        const SparseTextureRequest& request;
        eZVKSparseTextureDispatchType type;
        uint32_t level, slice;
        uint32_t destinationLevel, destinationSlice;
        uint32_t index;  // of the counter block or depth slice
        bool wholeLevel;
        uint64_t heapAddress;
        NVXRegion region;
    };

    bool ensureBatchStorage();
    // The store for the request being encoded; its refusal is reported once, and leaves the request out.
    bool holdsBatchStorage(const SubRequest&);
    uint32_t sparseTextureImpl(const SubRequest&);
    static bool countersFit(const SubRequest&, const ZVKSparseTextureConstInputs&);
    // Lists both textures and their sparse resources and the counter buffer, and makes room for the next records.
    // False when the kernel's list is full. `poolGrew` tells whether the records' pool had to move to a new buffer.
    bool bindSparseTexturePerSubDispatchResources(const SubRequest&, bool* poolGrew);
    void barrierIfDependent();
    [[nodiscard]] bool writeControlWord(uint32_t word);
    // The room that the open batch's dispatch and barrier need, claimed on top of what is reserved already; false
    // when a pool cannot grow.
    [[nodiscard]] bool reserveBatchDispatch();
    // Room reserved or data taken while a batch is open leaves the batch's room alone, so that its dispatch never
    // finds the pools full. False, or null addresses, when a pool cannot grow.
    [[nodiscard]] bool reserveBesideBatch(Pool, uint64_t size);
    BufferView allocateBesideBatch(Pool, uint64_t size, uint64_t alignment);
    Placed placeRecord(Pool, const ZVKSparseTextureConstInputs&);
    ZVKSparseTextureConstInputs destinationRecordOf(const SubRequest&, bool clip) const;
    // `canList` says whether the open command could list the request's resources.
    uint32_t dispatchPlacement(const SubRequest&, ZVKSparseTextureConstInputs&, Placed record, bool canList);
    bool tryCoalesce(ZVKSparseTextureConstInputs&, uint64_t recordAddress, eZVKSparseTextureDispatchType,
                     const ZVKSparseTextureConstInputs* destination, bool* conflict);
    // How a record went into a batch: a move whose source and destination entries overlap must run its batch at
    // once; a request that no command could list is dropped, with its command skipped.
    enum class Coalesced : uint8_t { Joined, Conflicts, Dropped };
    Coalesced coalesceOrRestart(const SubRequest&, ZVKSparseTextureConstInputs&, Placed record,
                                ZVKSparseTextureConstInputs* destination, bool canList, bool poolGrew);
    void copyMoveMetadata(const SubRequest&);
    // What a dispatch of the sparse paths is: one that edits page tables marks its command for the kernel, and all
    // but a metadata copy are followed by a barrier.
    enum class SparseDispatch : uint8_t { Mapping, Copy, MetadataCopy };
    // Room for `count` dispatches of `variant`, with a barrier word after each when asked; false when a pool cannot
    // grow. What is reserved is then written without failing.
    [[nodiscard]] bool reserveSparseDispatches(const BlitComputeProgramVariant&, uint32_t count, bool barrierAfterEach);
    // Reserves, emits and follows with a barrier; false when a pool cannot grow.
    [[nodiscard]] bool emitSparseDispatch(const BlitComputeProgramVariant&, BlitComputeArgumentTable&,
                                          BlitComputeDriverTable&, uint32_t extraThreadgroupBytes,
                                          SparseDispatch = SparseDispatch::Mapping);
    // Gives the tiles that it mapped from the heap range, which goes on after `mappedBefore` tiles.
    uint64_t mapTail(const SparseTextureRequest&, const SparsePageTableGeometry&, uint32_t fromLevel, uint32_t slice,
                     uint32_t index, uint64_t mappedBefore);

    eZVKSparseTextureDispatchType _batchType = eZVKSparseTextureDispatchType::None;
    const BlitComputeProgramVariant* _batchProgram = nullptr;
    Placed _firstRecord, _batchCell;
    uint64_t _tileCounterAddress = 0;
    uint8_t* _tileCount = nullptr;     // the second word of the tile counter
    uint64_t _firstSecondAddress = 0;  // of the first record: a map batch's records share one page queue
    std::array<uint32_t, 2> _grid{};
    uint32_t _batchCount = 0;
    PooledPtr<SparseBatchStorage> _batchStorage;
    bool _requestLostBatchStorage = false;
    bool _pageTablesUpdated = false;
    bool _sparseInPass = false;
};

namespace W9X {
// The family's blit dispatch context is the sparse-capable one.
using BlitDispatchContext = BlitDispatchContextGen2;
}  // namespace W9X

}  // namespace ZVK
