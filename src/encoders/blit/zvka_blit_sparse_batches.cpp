// Batches of sparse requests: records of one kind that touch disjoint entries lie back to back in their pool, and one
// dispatch of the sparse program works through them, one grid slice each.
#include <algorithm>

#include "device/core/zvka_device.h"
#include "device/core/zvka_utility_programs.h"
#include "encoders/blit/zvka_blit_sparse_context.h"
#include "encoders/common/zvka_context_common.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_compute_stream_words.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_driver_programs.h"
#include "resources/zvka_texture_core.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using Type = BlitDispatchContextGen2::eZVKSparseTextureDispatchType;

// Orders the command's later work after the mapping updates before it; bit 14 says that page tables changed.
constexpr uint32_t kSparseMappingSync = 0x60028102;
// Setting the bit turns the sync word 0x60028102 into 0x6002C102.
constexpr BitField<14, 1> kPageTablesChanged{};

// Threads along each side of a record's slice in map, unmap and move batches, and the upper limit
// of a threadgroup's side in all batches.
constexpr uint32_t kBatchGrid = 32;
constexpr uint64_t kCellBytes = 8;
// Stored little-endian: the first word is all ones and the second, which collects the number of
// tiles, starts at zero.
constexpr uint64_t kTileCounterStart = 0x00000000FFFFFFFF;

}  // namespace

BlitDispatchContextGen2::BlitDispatchContextGen2(ContextCommon& context, const Owner& owner)
    : BlitDispatchContext(context, owner) {}

// The storage goes back to the device's pool with its pointer.
BlitDispatchContextGen2::~BlitDispatchContextGen2() = default;

// Made on first use and then kept. The coalescing methods use the storage without testing it, so
// this must have returned true before a batch is started.
bool BlitDispatchContextGen2::ensureBatchStorage() {
    if (!_batchStorage) _batchStorage = context().device.blockPools().blitDispatchContexts.make<SparseBatchStorage>();
    return _batchStorage != nullptr;
}

// Appends one word to the compute stream, or writes nothing and returns false when there is no
// room.
bool BlitDispatchContextGen2::writeControlWord(uint32_t word) {
    DataBufferAllocator& allocator = context().allocator;
    // Beside an open batch's room, as other data is while the batch waits.
    const Reservation kind = isBatchOpen() ? Reservation::Extend : Reservation::Replace;
    if (!allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof word, {}, kind)) return false;
    allocator.write(Pool::ComputeStream, word);
    return true;
}

// With flushPending an open batch is dispatched first, so that work encoded next comes after it in
// the stream. Without it the batch goes on waiting and can still take records.
ZVKStreamHardwareCommandRec& BlitDispatchContextGen2::beginComputePassIfNeeded(bool flushPending) {
    if (flushPending) dispatchCoalescedSparseTextureShaderBatch();
    if (!isComputePassOpen()) {
        // A command of another kind may still be open and has to end before the compute pass
        // starts.
        endPreviousBlitCommand(false);
        beginComputePass();
    }
    holdsBlitWork();
    return context().command();
}

// The waiting batch is dispatched before the sync word, because the word has to follow the
// mappings that it covers.
void BlitDispatchContextGen2::endComputePass(ZVKStreamHardwareCommandRec& command) {
    dispatchCoalescedSparseTextureShaderBatch();
    // A skipped command runs none of its words, and may have no stream to write them into.
    if (_sparseInPass && command.skip == 0) {
        const uint32_t sync = kPageTablesChanged.with(kSparseMappingSync, _pageTablesUpdated);
        // A stream that cannot grow still has the room it keeps at its end for a link, which a command that ends
        // never needs: the sync word and the end word go there, and the command keeps its mappings.
        if (!writeControlWord(sync)) context().allocator.write(Pool::ComputeStream, sync);
    }
    // Cleared for a skipped command as well, so the next pass starts with no sparse work recorded.
    _sparseInPass = _pageTablesUpdated = false;
    BlitDispatchContext::endComputePass(command);
}

// Called ahead of a blit that may touch sparse textures. It makes earlier mapping changes visible
// to that blit and notes whether the pass now needs a sync word at its end.
void BlitDispatchContextGen2::setupSparseStateForCompute(const Texture* destination, const Texture* source) {
    if (!isComputePassOpen()) {
        endPreviousBlitCommand(false);
    } else if (_pageTablesUpdated) {
        // The word tells the blit that the mappings before it changed page tables, so a batch that has not mapped yet
        // goes first; counter reads change none. Without room for the word the command ends with the same word, and
        // what follows goes on in a fresh one.
        if (_batchType != Type::Counters) dispatchCoalescedSparseTextureShaderBatch();
        if (!writeControlWord(kPageTablesChanged.with(kSparseMappingSync, true))) endPreviousBlitCommand(false);
    }
    // The change has been announced by now, by the word or by the end of the command, so it need
    // not be announced twice.
    _pageTablesUpdated = false;
    // Once set, this stays until the pass ends: a later blit of plain textures does not cancel the
    // need for the sync word.
    _sparseInPass = _sparseInPass || (source && source->isSparse()) || (destination && destination->isSparse());
}

// Claims the room for several dispatches before the first one is emitted, so that a shortage shows
// up while nothing has been written. A failure partway returns false and leaves the earlier
// reservations in place.
bool BlitDispatchContextGen2::reserveSparseDispatches(const BlitComputeProgramVariant& variant, uint32_t count,
                                                      bool barrierAfterEach) {
    DataBufferAllocator& allocator = context().allocator;
    for (uint32_t index = 0; index < count; ++index) {
        if (!loader().reserveComputeProgramVariantArguments(allocator, variant)) return false;
        // Extend adds the word to the room just reserved for the arguments, where Replace would
        // stand in for it.
        if (barrierAfterEach &&
            !allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof(uint32_t), {}, Reservation::Extend)) {
            return false;
        }
    }
    return true;
}

// Emits one dispatch with its arguments and, except for a metadata copy, a barrier word after it.
// The caller must have reserved the room. False may also mean that the dispatch is in the stream
// and its barrier is not.
bool BlitDispatchContextGen2::emitSparseDispatch(const BlitComputeProgramVariant& variant,
                                                 BlitComputeArgumentTable& arguments, BlitComputeDriverTable& driver,
                                                 uint32_t extraThreadgroupBytes, SparseDispatch kind) {
    // The program's table and the dispatch must carry the same size.
    driver.threadgroupMemoryBytes = extraThreadgroupBytes;
    const BlitUSCStateLoader::ComputeDispatch dispatch{
        variant, arguments, driver, extraThreadgroupBytes, driver.threadgroupSize[0], driver.threadgroupSize[1]};
    if (!loader().emitComputeProgramVariantArguments(context().allocator, dispatch, &context().userDrawToken)) {
        return false;
    }
    if (kind == SparseDispatch::MetadataCopy) return true;
    // Set before the barrier word is built on the next line.
    if (kind == SparseDispatch::Mapping) _updatesSparseMappings = true;
    return writeControlWord(barrierWord());
}

// Opens an empty batch of one type: its cells in memory, its program, and the room for the
// dispatch that comes later. Records join through the tryCoalesce methods. On failure the type may
// already be changed, but no program is left set.
bool BlitDispatchContextGen2::startSparseTextureCoalescedDispatch(eZVKSparseTextureDispatchType type) {
    ContextCommon& common = context();
    DataBufferAllocator& allocator = common.allocator;
    _batchType = type;
    const SparseProgram program = type == Type::Counters ? SparseProgram::CounterBatch : SparseProgram::Batch;

    // Counter reads have to see the mapping updates encoded before them, so the sync word goes in
    // ahead of the batch.
    if (type == Type::Counters && !writeControlWord(kSparseMappingSync)) return false;
    if (type == Type::Map) {
        const BufferView counter = allocator.allocate(Pool::ContextState, kCellBytes, kCellBytes);
        if (!counter.cpuAddress) return false;
        storeUnaligned(counter.cpuAddress, kTileCounterStart);
        _tileCounterAddress = counter.gpuAddress;
        // The CPU address of the second word, to which each joining record adds its tiles.
        _tileCount = counter.cpuAddress + sizeof(uint32_t);
    }
    // Map, unmap and move batches change page tables and need a cell for the number of records. A
    // counter batch does neither.
    if (type != Type::Counters) {
        _pageTablesUpdated = true;
        const BufferView cell = allocator.allocate(Pool::ShaderData, kCellBytes, kCellBytes);
        if (!cell.cpuAddress) return false;
        _batchCell = {cell.gpuAddress, cell.cpuAddress};
    }

    // Prepared for 32 * 32 = 1024 threads, the largest threadgroup that a batch dispatches.
    const BlitComputeProgramVariant& variant = prepareVariant(
        common.device.driverPrograms().findOrCreateBlitProgramVariant(BlitSparseProgramKey(toUnderlying(program))),
        kBatchGrid * kBatchGrid);
    _batchProgram = &variant;
    // Reserved now, because other data may be written while the batch waits and its dispatch must
    // still fit afterwards.
    if (!reserveBatchDispatch()) {
        _batchProgram = nullptr;
        return false;
    }
    return true;
}

bool BlitDispatchContextGen2::reserveBatchDispatch() {
    DataBufferAllocator& allocator = context().allocator;
    return loader().reserveComputeProgramVariantArguments(allocator, *_batchProgram) &&
           allocator.zvkaReserveCDMTokenSpace(Pool::ComputeStream, sizeof(uint32_t), {}, Reservation::Extend);
}

// An open batch already holds room for its dispatch. reserveMore() adds to that room, while a
// plain reserve would not take it into account.
bool BlitDispatchContextGen2::reserveBesideBatch(Pool pool, uint64_t size) {
    DataBufferAllocator& allocator = context().allocator;
    return isBatchOpen() ? allocator.reserveMore(pool, size) : allocator.reserve(pool, size);
}

// The extra alignment - 1 bytes cover the worst shift of the start: 100 bytes aligned to 16
// reserve 115. Without room the view is empty, so callers test its address.
BufferView BlitDispatchContextGen2::allocateBesideBatch(Pool pool, uint64_t size, uint64_t alignment) {
    return reserveBesideBatch(pool, size + alignment - 1) ? context().allocator.take(pool, size, alignment)
                                                          : BufferView{};
}

namespace {

// The helper gives offsets from the start of the page table. Offsets 0x40 to 0x60 in a table at
// 0x10000 become address 0x10040 and 0x20 bytes.
GPUVirtualAddressRange pageTableRange(const ZVKSparseTextureConstInputs& record, uint64_t pageTable) {
    uint64_t start = 0, end = 0;
    get_sstt_gpu_va_region_offset(record, &start, &end);
    return {pageTable + start, end - start};
}

// False when the range overlaps one that is already in the set, which means that the two records
// cannot run side by side.
bool insertRange(AddressRangeSet<SparseBatchStorage::kRanges>& set, GPUVirtualAddressRange range) {
    return set.insert(range.address, range.end(), AddressRangeSet<SparseBatchStorage::kRanges>::Overlap::Conflicts);
}

void addToCount(uint8_t* count, uint32_t tiles) { storeUnaligned(count, loadUnaligned<uint32_t>(count) + tiles); }

}  // namespace

// Adds a map or unmap record to the open batch, or returns false and leaves the record to the
// caller. Only the first record's address is kept; later ones must lie directly behind it in the
// pool for the program to find them.
bool BlitDispatchContextGen2::tryCoalesceSparseTextureMapUnmap(ZVKSparseTextureConstInputs& record,
                                                               uint64_t recordAddress,
                                                               eZVKSparseTextureDispatchType type) {
    if (type != _batchType || !isBatchOpen()) return false;
    const GPUVirtualAddressRange range = pageTableRange(record, record.pageTable);
    const uint32_t tiles = record.width * record.height;
    // The first record sets the terms of the batch: its second address is the one that later
    // records must share. Its range goes into an empty set and so meets no other.
    if (_batchCount == 0) {
        _firstRecord = {recordAddress, nullptr};
        _firstSecondAddress = record.secondAddress;
        _grid = {kBatchGrid, kBatchGrid};
        _batchCount = 1;
        // The counter's address is written into the first record alone, and later records just add
        // to the count.
        if (type == Type::Map) {
            storeUnaligned(_tileCount, tiles);
            record.tileCounter = _tileCounterAddress;
        }
        insertRange(_batchStorage->pageTables, range);
        return true;
    }
    // The address is compared first, so a record refused for it leaves no range behind in the set.
    if (record.secondAddress != _firstSecondAddress || !insertRange(_batchStorage->pageTables, range)) return false;
    ++_batchCount;
    if (type == Type::Map) addToCount(_tileCount, tiles);
    return true;
}

// Adds a counter read. Besides the page-table entries, the output ranges must be disjoint too,
// with four bytes for each entry: 8 by 4 entries take 128 bytes. A record without an output
// address, or with no entries, has no output range to compare.
bool BlitDispatchContextGen2::tryCoalesceSparseTextureGetCounter(ZVKSparseTextureConstInputs& record,
                                                                 uint64_t recordAddress) {
    if (_batchType != Type::Counters || !isBatchOpen()) return false;
    const GPUVirtualAddressRange range = pageTableRange(record, record.pageTable);
    const GPUVirtualAddressRange output{record.secondAddress, uint64_t{record.width} * record.height * 4};
    if (_batchCount == 0) {
        _firstRecord = {recordAddress, nullptr};
        _grid = {record.width, record.height};
        _batchCount = 1;
        insertRange(_batchStorage->pageTables, range);
        if (output.address != 0 && !output.empty()) insertRange(_batchStorage->outputs, output);
        return true;
    }
    // A record for a whole level can open a batch but cannot join one.
    if (record.wholeLevel || !insertRange(_batchStorage->pageTables, range)) return false;
    if (output.address != 0 && !output.empty() && !insertRange(_batchStorage->outputs, output)) return false;
    // One grid serves all the records, so it grows to the largest side in each direction: 8 by 2
    // and 4 by 6 give 8 by 6.
    _grid = {std::max(_grid[0], record.width), std::max(_grid[1], record.height)};
    ++_batchCount;
    return true;
}

// Adds a move, which touches two page-table ranges: the source's and the destination's. The
// conflict flag is written only by the record that opens the batch, so the caller must give it a
// value beforehand.
bool BlitDispatchContextGen2::tryCoalesceSparseTextureMoveMap(ZVKSparseTextureConstInputs& record,
                                                              uint64_t recordAddress,
                                                              const ZVKSparseTextureConstInputs& destination,
                                                              bool* conflict) {
    if (_batchType != Type::Move || !isBatchOpen()) return false;
    // The destination's record leaves its page table to the source's record.
    const GPUVirtualAddressRange source = pageTableRange(record, record.pageTable);
    const GPUVirtualAddressRange target = pageTableRange(destination, record.secondAddress);
    if (_batchCount == 0) {
        _firstRecord = {recordAddress, nullptr};
        _grid = {kBatchGrid, kBatchGrid};
        _batchCount = 1;
        // The opening record is accepted even if its own two ranges overlap, and the caller learns
        // of it through the flag. The source goes into an empty set, so a refusal here comes from
        // the target.
        const bool both =
            insertRange(_batchStorage->pageTables, source) && insertRange(_batchStorage->pageTables, target);
        *conflict = !both;
        return true;
    }
    // In a batch that already has records, an overlap of either range refuses the record.
    if (!insertRange(_batchStorage->pageTables, source) || !insertRange(_batchStorage->pageTables, target)) {
        return false;
    }
    ++_batchCount;
    return true;
}

// Encodes the waiting records as one dispatch and closes the batch. Without an open batch it does
// nothing, so it can be called ahead of any step that needs the earlier work in the stream.
void BlitDispatchContextGen2::dispatchCoalescedSparseTextureShaderBatch() {
    if (!isBatchOpen()) return;
    // A counter batch of empty regions has no threads to run.
    if (_batchCount > 0 && _grid[0] > 0 && _grid[1] > 0) {
        BlitComputeArgumentTable arguments{};
        // The first record's address stands for all of them, since the others follow it in memory.
        arguments.buffers[0] = _firstRecord.gpuAddress;
        arguments.buffers[1] = _batchType == Type::Counters ? 0 : _batchCell.gpuAddress;
        BlitComputeDriverTable driver{};
        // A counter grid may be larger or smaller than 32 on a side: 40 by 10 gives groups of 32
        // by 10. The third grid dimension is the number of records, one slice each.
        driver.threadgroupSize = {std::min(_grid[0], kBatchGrid), std::min(_grid[1], kBatchGrid), 1};
        driver.gridSize = {_grid[0], _grid[1], _batchCount};
        // The number of records is final only now, so it is written into the cell that was
        // allocated when the batch opened.
        if (_batchType != Type::Counters) storeUnaligned(_batchCell.cpuAddress, _batchCount);
        // The variant counts local memory in 32-bit words and the dispatch wants bytes. If the
        // dispatch cannot be emitted, the open command is given up as a whole.
        if (!emitSparseDispatch(*_batchProgram, arguments, driver, _batchProgram->localMemoryWords() * 4)) {
            giveUpOpenCommand();
        }
    }
    // Runs whether or not anything was dispatched, so the next batch starts without old ranges
    // that could refuse its records.
    _batchStorage->outputs.clear();
    _batchStorage->pageTables.clear();
    _batchProgram = nullptr;
    _grid = {};
    _batchCount = 0;
    _firstRecord = {};
    _batchCell = {};
}

}  // namespace ZVK
