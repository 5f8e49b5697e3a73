// An encoder's write positions in its command buffer's pools.
#pragma once

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "command/zvka_data_buffer_pools.h"
#include "support/zvks_buffer_view.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

class KervoNuvraCommandBufferStorage;
class KervoNuvraPooledResource;

namespace ZVK {

// How a compute control stream goes on in its next buffer.
struct CDMLinkOptions {
    static constexpr uint32_t kNoSubstream = 0xFFFFFFFF;

    bool withCPUAddress = false;        // for a recorded stream, which the CPU follows
    uint32_t substream = kNoSubstream;  // the hardware substream to leave before the link and select after it
};

// Whether a stream's reservation starts at the write position, or behind what is reserved and not yet written.
enum class Reservation { Replace, Extend };

// Space is reserved, which can fail, and then written with plain stores. A reservation fails, leaving the pool as it
// was, when a new buffer cannot be had or listed; the kernel resource list is then invalid. One that a fresh buffer
// cannot hold fails too, before the pool moves to a new buffer. A pool that gets its buffer as it is first taken from
// is started in that buffer even where the list refuses it, as a pool whose growth the list refuses goes on in the
// buffer it has: the list is then invalid, and the work that took from the pool checks the list before its command
// counts on what it wrote there. Every operation takes the pool's protected form where there is one, except that a
// writer through `getPointer` or `zvkaReserveCDMTokenSpace` gets it only for the protectable compute stream.
//
// Part of an encoder's context. The storage and the configurations must outlive its use, but not its destruction.
class DataBufferAllocator {
public:
    DataBufferAllocator(KervoNuvraCommandBufferStorage&, const DataBufferConfigs&, uint64_t protectionOptions);
    DataBufferAllocator(const DataBufferAllocator&) = delete;

    // Around each hardware command: lists the pools in use, and lets the next command go on behind this one's data.
    void beginCommand();
    void endCommand();
    // Some pool of the open command began in a buffer behind what earlier commands wrote there and has since taken its
    // next buffer, whether or not the list took that one: the work that went on there needs both buffers listed, where
    // a command begun now starts in the next one alone. A buffer that the command began afresh does not count: the
    // same work outgrows one in a command begun now as well. The replay stream's does, once the buffer it moved to is
    // larger: a command begun now begins there.
    bool outgrewBufferBegunBehindEarlierData() const { return _outgrewBufferBegunBehindEarlierData; }
    // How many pools did so: the buffers that the open command lists and a command begun now would not.
    unsigned poolsOutgrownBehindEarlierData() const { return std::popcount(_poolsOutgrownBehindEarlierData); }
    // A command begun now would begin the pool in the buffer that the open command writes, behind its data.
    bool nextCommandBeginsInCurrentBuffer(Pool pool) const {
        const Pool held = mapped(pool);
        const Cursor& at = cursor(held);
        return at.position && at.resource == heldResource(held) && bytesLeft(pool) >= configOf(held).minimumFree;
    }

    [[nodiscard]] bool reserve(Pool pool, uint64_t size) {
        return cursorOf(pool).tryReserve(size) || reserveSlow(mapped(pool), size, false);
    }
    // Extends what the caller has reserved in the pool so far, for a further part of the same operation.
    [[nodiscard]] bool reserveMore(Pool pool, uint64_t size) { return reserve(pool, reservedBytes(pool) + size); }
    // Starts an operation that reserves only by extending: whatever earlier ones reserved and left unused is no
    // longer claimed, so that it is not reserved again on top of what this one needs. Everything reserved before
    // must have been written.
    void beginReservations() {
        for (Cursor& at : _cursors) at.reservedEnd = at.position;
    }
    // For an array that is indexed from `getBasePointer`: growth takes the command's records along.
    [[nodiscard]] bool reserveContiguous(Pool pool, uint64_t size) {
        return cursorOf(pool).tryReserve(size) || reserveSlow(mapped(pool), size, true);
    }
    // For control streams: growth leaves a link to the new buffer at the old write position.
    [[nodiscard]] bool reserveVDMTokenSpace(Pool pool, uint64_t size, Reservation kind = Reservation::Replace) {
        Cursor& at = cursorOf(pool);
        const uint64_t total = at.kept(kind) + size;
        return at.tryReserve(total) || reserveVDMSlow(mapped(pool), total);
    }
    [[nodiscard]] bool zvkaReserveCDMTokenSpace(Pool pool, uint64_t size, CDMLinkOptions link = {},
                                                Reservation kind = Reservation::Replace) {
        const Pool held = writerPool(pool);
        const uint64_t total = cursor(held).kept(kind) + size;
        return cursor(held).tryReserve(total) || reserveCDMSlow(held, total, link);
    }

    // These use up reserved space, or a stream's tail reserve. Bytes are not cleared; a reservation must allow for
    // `alignment - 1` bytes of padding.
    BufferView take(Pool pool, uint64_t size, uint64_t alignment = 1) {
        Cursor& at = cursorOf(pool);
        uint8_t* const start = alignUp(at.position, alignment);
        at.position = start + size;
        return {at.gpuAddressOf(start), start, size};
    }
    template <class Record>
    uint8_t* write(Pool pool, const Record& record) {
        Cursor& at = cursorOf(pool);
        uint8_t* const start = at.position;
        at.position = start + sizeof record;
        storeUnaligned(start, record);
        return start;
    }
    // For a writer that has stored through `getPointer`, or takes back what it wrote last.
    void setPointer(Pool pool, uint8_t* position) { cursor(writerPool(pool)).position = position; }

    // Reserves and takes. On failure the view's addresses are null.
    [[nodiscard]] BufferView allocate(Pool pool, uint64_t size, uint64_t alignment = 1) {
        return reserve(pool, size + alignment - 1) ? take(pool, size, alignment) : BufferView{};
    }

    // The write position. Null, and 0, only when the pool has no buffer and cannot get one.
    uint8_t* getPointer(Pool pool) { return started(writerPool(pool)).position; }
    uint64_t getGPUAddress(Pool pool) { return addressOfPosition(mapped(pool)); }
    // Where the open command's data begins in the pool's current buffer.
    uint8_t* getBasePointer(Pool pool) { return started(mapped(pool)).base; }
    // Of a byte in the pool's current buffer.
    uint64_t gpuAddressOf(Pool pool, const void* pointer) const { return cursorOf(pool).gpuAddressOf(pointer); }
    uint64_t reservedBytes(Pool pool) const { return cursorOf(pool).kept(Reservation::Extend); }
    // What the pool's current buffer still has room for; 0 without a buffer.
    uint64_t bytesLeft(Pool pool) const {
        const Cursor& at = cursorOf(pool);
        return at.position && at.limit > at.position ? static_cast<uint64_t>(at.limit - at.position) : 0;
    }
    bool isInUse(Pool pool) const { return isHeld(mapped(pool)); }
    // The write position as it stands, without starting the pool: null without a buffer.
    const uint8_t* writePosition(Pool pool) const { return cursorOf(pool).position; }
    // Takes back everything that the open command wrote into the pool, so that the next command begins where this one
    // began. Only for a command that never runs and whose data no other command reads. Refused, leaving the pool as it
    // is, when the command has no buffer there, writes one that the storage no longer describes, or began behind data
    // that has since been published past its beginning.
    bool forgetOpenCommandData(Pool pool);

    // The buffer that the pool's write position lies in, which holds what was taken from it: after a refused growth the
    // command buffer has another. Without a write position, the command buffer's buffer for the pool; null when it
    // has none.
    KervoNuvraPooledResource* resourceOf(Pool pool) const {
        const Cursor& at = cursor(mapped(pool));
        return at.position ? at.resource : heldResource(mapped(pool));
    }
    // The pool's next use, by any encoder, starts a fresh buffer.
    void retireBuffer(Pool pool) { retireHeldBuffer(mapped(pool)); }

    // Switches to a fresh buffer, with or without the open command's data.
    [[nodiscard]] bool growNoInline(Pool pool, bool copy) { return grow(mapped(pool), copy); }
    // A pool of the open command grew, whether or not the list took the fresh buffer, out of one from which the
    // command took nothing: the command listed that buffer, which a fresh command, begun in the fresh one, does not.
    // Narrower than `outgrewBufferBegunBehindEarlierData` where the command wrote into the buffer (a stream that
    // outgrows its buffer as each command opens does so in a fresh command too), wider where the buffer came short.
    bool movedPastAListedBuffer() const { return _movedPastAListedBuffer; }
    // Switches the replay stream to a fresh buffer for a reservation of `size`: of twice the size when the open
    // command has outgrown its buffer, which the pool's later buffers have too.
    [[nodiscard]] bool resize(uint64_t size);

private:
    struct Cursor {
        bool tryReserve(uint64_t size) {
            if (position >= limit || size > static_cast<uint64_t>(limit - position)) [[unlikely]]
                return false;
            reservedEnd = position + size;
            return true;
        }
        uint64_t kept(Reservation kind) const {
            return kind == Reservation::Extend ? std::max(reservedEnd, position) - position : 0;
        }
        uint64_t gpuAddressOf(const void* pointer) const { return reinterpret_cast<uintptr_t>(pointer) + gpuDelta; }

        uint8_t* position = nullptr;
        uint8_t* limit = nullptr;
        uint8_t* reservedEnd = nullptr;
        uint8_t* base = nullptr;
        uint64_t gpuDelta = 0;
        KervoNuvraPooledResource* resource = nullptr;  // null for host memory
    };

    // From here on a pool is the one that holds the data: a protected form is itself.
    Pool mapped(Pool pool) const { return Pool{_physicalPools[static_cast<unsigned>(pool)]}; }
    Pool writerPool(Pool pool) const { return pool == Pool::ProtectableStream ? mapped(pool) : pool; }

    // Of a pool as callers name it, looked up through the protection options once, at construction.
    Cursor& cursorOf(Pool pool) { return *_cursorOf[static_cast<unsigned>(pool)]; }
    const Cursor& cursorOf(Pool pool) const { return *_cursorOf[static_cast<unsigned>(pool)]; }
    Cursor& cursor(Pool held) { return _cursors[static_cast<unsigned>(held)]; }
    const Cursor& cursor(Pool held) const { return _cursors[static_cast<unsigned>(held)]; }
    bool isHeld(Pool held) const { return cursor(held).position != nullptr; }
    // A pool that the encoder's kind does not configure gets a buffer only when it is taken on demand. One that is
    // configured gets its buffer again here after a command began without it.
    Cursor& started(Pool held) {
        if (!isHeld(held) && (isOnDemandPool(static_cast<unsigned>(held)) || configOf(held).usage != 0)) [[unlikely]]
            initializeOnDemandDataBufferSlow(held);
        return cursor(held);
    }
    uint64_t addressOfPosition(Pool held) {
        const Cursor& at = started(held);
        return at.gpuAddressOf(at.position);
    }
    const DataBufferConfig& configOf(Pool held) const { return _configs[static_cast<unsigned>(held)]; }
    KervoNuvraPooledResource* heldResource(Pool) const;
    void retireHeldBuffer(Pool);
    bool grow(Pool, bool copy);

    [[gnu::cold]] bool reserveSlow(Pool, uint64_t size, bool copy);
    [[gnu::cold]] bool reserveVDMSlow(Pool, uint64_t size);
    [[gnu::cold]] bool reserveCDMSlow(Pool, uint64_t size, CDMLinkOptions);
    [[gnu::cold]] void initializeOnDemandDataBufferSlow(Pool);
    void reserveInFreshBuffer(Pool, uint64_t size);
    // Whether a buffer that growth would give can hold a reservation; the pool is left as it stands when not.
    bool fitsInFreshBuffer(Pool, uint64_t size) const;
    // Of the buffer that growth for a reservation of `size` would give.
    uint64_t freshBufferSize(Pool, uint64_t size) const;

    void initializeDataBuffer(Pool);
    void initializeDataBufferCPUOnly();
    bool switchToFreshBuffer(Pool);
    void switchToFreshHostBuffer();
    void adoptHostBuffer(uint8_t* start, uint64_t usableSize);
    void adoptStorageBuffer(Pool);
    bool listBuffer(Pool);
    void publishPosition(Pool);

    std::array<Cursor, kDataBufferPoolCount> _cursors;
    uint64_t _startedPools = 0;  // those that each command begins with, by the pools that hold the data
    // The pools whose buffer the open command began in behind what earlier commands wrote there.
    uint64_t _begunBehindEarlierData = 0;
    bool _outgrewBufferBegunBehindEarlierData = false;
    uint64_t _poolsOutgrownBehindEarlierData = 0;
    bool _movedPastAListedBuffer = false;  // by the open command
    KervoNuvraCommandBufferStorage& _storage;
    const DataBufferConfigs& _configs;
    // `physicalPool` under the command buffer's protection options, looked up once.
    const std::array<uint8_t, kLogicalPoolCount> _physicalPools;
    std::array<Cursor*, kLogicalPoolCount> _cursorOf;  // the cursor of each pool's physical form
    std::vector<std::unique_ptr<uint8_t[]>> _hostBuffers;
};

}  // namespace ZVK
