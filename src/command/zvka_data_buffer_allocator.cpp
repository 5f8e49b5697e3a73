#include "command/zvka_data_buffer_allocator.h"

#include <cstdlib>

#include "base/lock.h"
#include "base/state.h"
#include "hardware/zvka_compute_stream_words.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "kervo/storage.h"

namespace ZVK {
namespace {

constexpr uint64_t bitOf(Pool pool) { return uint64_t{1} << toUnderlying(pool); }

std::array<uint8_t, kLogicalPoolCount> physicalPoolsUnder(uint64_t protectionOptions) {
    std::array<uint8_t, kLogicalPoolCount> pools{};
    for (uint8_t index = 0; index < kLogicalPoolCount; ++index)
        pools[index] = static_cast<uint8_t>(physicalPool(Pool{index}, protectionOptions));
    return pools;
}

struct PoolResizing {
    Platform::UnfairLock lock;
};

void raiseBufferSize(KervoNuvraResourcePool& pool, uint64_t size) {
    std::lock_guard guard(Platform::state<PoolResizing>().lock);
    KervoResourceArgs args = pool.resourceArgs();
    if (size <= args.data.size) return;
    args.data.size = size;
    args.data.width = static_cast<uint16_t>(size);
    pool.setResourceArgs(args);
}

}  // namespace

DataBufferAllocator::DataBufferAllocator(KervoNuvraCommandBufferStorage& storage, const DataBufferConfigs& configs,
                                         uint64_t protectionOptions)
    : _storage(storage), _configs(configs), _physicalPools(physicalPoolsUnder(protectionOptions)) {
    for (uint8_t index = 0; index < kLogicalPoolCount; ++index) {
        const Pool held = mapped(Pool{index});
        _cursorOf[index] = &cursor(held);
        if (configOf(held).usage && !isOnDemandPool(toUnderlying(held))) _startedPools |= bitOf(held);
    }
}

void DataBufferAllocator::beginCommand() {
    _movedPastAListedBuffer = false;
    _outgrewBufferBegunBehindEarlierData = false;
    _poolsOutgrownBehindEarlierData = 0;
    _begunBehindEarlierData = 0;
    forEachSetBit(_startedPools, [this](uint8_t index) {
        if (!isReadByItsCommandAlone(index)) return initializeDataBuffer(Pool{index});
        // Its next use starts it again, and lists it then, after what the ended command wrote.
        publishPosition(Pool{index});
        cursor(Pool{index}) = {};
        _startedPools &= ~bitOf(Pool{index});
    });
}

void DataBufferAllocator::endCommand() {
    forEachSetBit(_startedPools, [this](uint8_t index) { publishPosition(Pool{index}); });
}

bool DataBufferAllocator::forgetOpenCommandData(Pool pool) {
    const Pool held = mapped(pool);
    Cursor& at = cursor(held);
    const KervoNuvraCommandBufferResourceInfo& info = _storage.resourceInfo[toUnderlying(held)];
    if (!at.position || at.resource != info.resource || info.cpuCurrent > at.base) return false;
    at.position = at.reservedEnd = at.base;
    return true;
}

// After a refused growth the storage describes another buffer than the one being written, and is left alone.
void DataBufferAllocator::publishPosition(Pool pool) {
    KervoNuvraCommandBufferResourceInfo& info = _storage.resourceInfo[toUnderlying(pool)];
    const Cursor& at = cursor(pool);
    if (!at.position || at.limit + configOf(pool).tailReserve() != info.cpuEnd) return;
    info.cpuCurrent = std::max(info.cpuCurrent, at.position);
}

// A pool taken on demand is started while it holds a buffer, from whichever path gave it one: after a refusal the
// commands that follow begin without it, and only the work that needs it asks again.
void DataBufferAllocator::initializeOnDemandDataBufferSlow(Pool pool) { initializeDataBuffer(pool); }

void DataBufferAllocator::initializeDataBuffer(Pool pool) {
    if (pool == Pool::SubstreamRecording) return initializeDataBufferCPUOnly();
    publishPosition(pool);  // what was written since the last command must not be written over

    const KervoNuvraCommandBufferResourceInfo& info = _storage.resourceInfo[toUnderlying(pool)];
    const DataBufferConfig& config = configOf(pool);
    const auto free = static_cast<uint64_t>(info.cpuEnd - info.cpuCurrent);
    const bool hasRoom = info.resource && free >= config.minimumFree + config.tailReserve();
    if (!hasRoom &&
        !KervoNuvraCommandBufferStorageAllocResourceAtIndex(&_storage, toUnderlying(pool), config.tailReserve())) {
        cursor(pool) = {};
        if (isOnDemandPool(toUnderlying(pool))) _startedPools &= ~bitOf(pool);
        return;
    }
    adoptStorageBuffer(pool);
    // A buffer that a refused listing left to the storage holds nothing yet: beginning in it is beginning afresh, as a
    // command begun now would.
    if (hasRoom && info.cpuCurrent != info.cpuBase) _begunBehindEarlierData |= bitOf(pool);
    (void)listBuffer(pool);  // a refusal leaves the list invalid, which is how the caller learns of it
}

void DataBufferAllocator::initializeDataBufferCPUOnly() {
    const DataBufferConfig& config = configOf(Pool::SubstreamRecording);
    if (_hostBuffers.empty()) {
        _hostBuffers.push_back(std::make_unique<uint8_t[]>(config.minimumFree + config.tailReserve()));
    }
    adoptHostBuffer(_hostBuffers.front().get(), config.minimumFree);
}

// Its "GPU address" is the low half of the CPU's.
void DataBufferAllocator::adoptHostBuffer(uint8_t* start, uint64_t usableSize) {
    const auto address = reinterpret_cast<uintptr_t>(start);
    cursor(Pool::SubstreamRecording) = {.position = start,
                                        .limit = start + usableSize,
                                        .reservedEnd = start,
                                        .base = start,
                                        .gpuDelta = low32(address) - address};
}

void DataBufferAllocator::adoptStorageBuffer(Pool pool) {
    const KervoNuvraCommandBufferResourceInfo& info = _storage.resourceInfo[toUnderlying(pool)];
    if (isOnDemandPool(toUnderlying(pool))) _startedPools |= bitOf(pool);
    cursor(pool) = {.position = info.cpuCurrent,
                    .limit = info.cpuEnd - configOf(pool).tailReserve(),
                    .reservedEnd = info.cpuCurrent,
                    .base = info.cpuCurrent,
                    .gpuDelta = info.gpuBase - reinterpret_cast<uintptr_t>(info.cpuBase),
                    .resource = info.resource};
}

bool DataBufferAllocator::listBuffer(Pool pool) {
    return KervoResourceListAddResource(_storage.kernelResourceList, heldResource(pool)->_res.info,
                                        configOf(pool).usage) != kKervoResourceListFull;
}

KervoNuvraPooledResource* DataBufferAllocator::heldResource(Pool pool) const {
    return _storage.resourceInfo[toUnderlying(pool)].resource;
}

void DataBufferAllocator::retireHeldBuffer(Pool pool) {
    _storage.resourceInfo[toUnderlying(pool)] = {};
    cursor(pool) = {};
    if (isOnDemandPool(toUnderlying(pool))) _startedPools &= ~bitOf(pool);
}

bool DataBufferAllocator::switchToFreshBuffer(Pool pool) {
    if (!KervoNuvraCommandBufferStorageAllocResourceAtIndex(&_storage, toUnderlying(pool),
                                                            configOf(pool).tailReserve()))
        return false;
    // The storage holds the next buffer now, listed or not: the next command begins in it.
    if (_begunBehindEarlierData & bitOf(pool)) {
        _outgrewBufferBegunBehindEarlierData = true;
        _poolsOutgrownBehindEarlierData |= bitOf(pool);
    }
    if (!listBuffer(pool)) return false;
    adoptStorageBuffer(pool);
    _begunBehindEarlierData &= ~bitOf(pool);
    return true;
}

void DataBufferAllocator::switchToFreshHostBuffer() {
    constexpr Pool kPool = Pool::SubstreamRecording;
    const uint64_t size = _storage.resourcePools[toUnderlying(kPool)]->resourceArgs().data.size;
    uint8_t* const start = _hostBuffers.emplace_back(std::make_unique<uint8_t[]>(size)).get();
    adoptHostBuffer(start, size - configOf(kPool).tailReserve());
}

bool DataBufferAllocator::grow(Pool pool, bool copy) {
    const Cursor old = started(pool);
    if (pool == Pool::SubstreamRecording) {
        switchToFreshHostBuffer();
    } else {
        const bool switched = switchToFreshBuffer(pool);
        _movedPastAListedBuffer |= heldResource(pool) != old.resource && old.position == old.base;
        if (!switched) return false;
    }
    if (copy) {
        Cursor& fresh = cursor(pool);
        fresh.position = fresh.reservedEnd = std::copy(old.base, old.position, fresh.position);
    }
    return true;
}

bool DataBufferAllocator::resize(uint64_t size) {
    constexpr Pool kPool = Pool::SubstreamReplay;
    if (!started(kPool).position) return false;
    const auto sizeOfHeld = [this] {
        const KervoNuvraPooledResource* const held = heldResource(kPool);
        return held ? held->size() : 0;
    };
    const uint64_t heldBefore = sizeOfHeld();
    raiseBufferSize(*_storage.resourcePools[toUnderlying(kPool)], freshBufferSize(kPool, size));
    const bool switched = switchToFreshBuffer(kPool);
    // The storage holds a larger buffer now, listed or not: the next command begins there, with room that this one
    // lacked, however this one began.
    if (sizeOfHeld() > heldBefore) _outgrewBufferBegunBehindEarlierData = true;
    return switched;
}

// The replay stream's buffers double when one command's stream has outgrown them: the held buffer filled with what
// the open command wrote and is still to write. One that came nearly full says nothing of the need, and doubling it
// at every such growth would soon ask for buffers that nothing can give; it is replaced at the pool's size.
uint64_t DataBufferAllocator::freshBufferSize(Pool pool, uint64_t size) const {
    const auto& resources = _storage.resourcePools[toUnderlying(pool)];
    const uint64_t poolSize = resources->resourceArgs().data.size;
    const KervoNuvraPooledResource* const held = heldResource(pool);
    if (pool != Pool::SubstreamReplay || !held) return poolSize;
    const Cursor& at = cursor(pool);
    const uint64_t used = static_cast<uint64_t>(at.position - at.base) + size;
    const bool outgrown = used > poolSize - std::min(poolSize, configOf(pool).tailReserve());
    return outgrown ? std::max(poolSize, 2 * held->size()) : poolSize;
}

bool DataBufferAllocator::fitsInFreshBuffer(Pool pool, uint64_t size) const {
    if (!_storage.resourcePools[toUnderlying(pool)]) return true;
    const uint64_t bufferSize = freshBufferSize(pool, size);
    return size <= bufferSize - std::min(bufferSize, configOf(pool).tailReserve());
}

void DataBufferAllocator::reserveInFreshBuffer(Pool pool, uint64_t size) {
    if (size != 0 && !cursor(pool).tryReserve(size)) std::abort();
}

bool DataBufferAllocator::reserveSlow(Pool pool, uint64_t size, bool copy) {
    if (!started(pool).position) return false;
    if (size == 0 || cursor(pool).tryReserve(size)) return true;
    // More than any buffer of the pool holds, as a long inline copy asks, or than it holds behind the command's data
    // that growth takes along: refused like a buffer that cannot be had.
    const Cursor& at = cursor(pool);
    const uint64_t carried = copy ? static_cast<uint64_t>(at.position - at.base) : 0;
    if (!fitsInFreshBuffer(pool, carried + size) || !grow(pool, copy)) return false;
    reserveInFreshBuffer(pool, size);
    return true;
}

bool DataBufferAllocator::reserveVDMSlow(Pool pool, uint64_t size) {
    // A stream whose buffer was refused has nowhere to link from: the reservation is refused, as that buffer was,
    // even where asking again would now find one.
    uint8_t* const oldPosition = started(pool).position;
    if (!oldPosition || !reserveSlow(pool, size, false)) return false;
    if (cursor(pool).position != oldPosition) {
        storeUnaligned(oldPosition, VDMEncoderGen4::link(addressOfPosition(pool)));
    }
    return true;
}

bool DataBufferAllocator::reserveCDMSlow(Pool pool, uint64_t size, CDMLinkOptions options) {
    // A pool whose first buffer is refused is a reservation refused: its caller fails or moves its command.
    if (!started(pool).position && isOnDemandPool(toUnderlying(pool)) && !switchToFreshBuffer(pool)) return false;
    uint8_t* const oldPosition = cursor(pool).position;
    if (!oldPosition) return false;
    if (size == 0 || cursor(pool).tryReserve(size)) return true;
    const bool inSubstream = !options.withCPUAddress && options.substream != CDMLinkOptions::kNoSubstream;
    // Checked before the switch, which would leave the stream with no link to the buffer it moved to.
    const uint64_t needed = size + (inSubstream ? sizeof(uint32_t) : 0);
    if (!fitsInFreshBuffer(pool, needed)) return false;
    if (!(pool == Pool::SubstreamReplay ? resize(needed) : grow(pool, false))) return false;

    reserveInFreshBuffer(pool, needed);
    const CDMWord::Link link = CDMWord::jump(addressOfPosition(pool));
    if (options.withCPUAddress) {
        storeUnaligned(oldPosition,
                       CDMWord::LinkWithCPUAddress{link, reinterpret_cast<uintptr_t>(cursor(pool).position)});
    } else if (inSubstream) {
        storeUnaligned(oldPosition, std::array{CDMWord::kLeaveSubstreams, link.control, link.addressLow});
        const auto select = CDMWord::selectSubstream(options.substream);
        Cursor& at = cursor(pool);
        storeUnaligned(at.position, select);
        at.position += sizeof select;
    } else {
        storeUnaligned(oldPosition, link);
    }
    return true;
}

}  // namespace ZVK
