// An open-addressing hash map from 32-bit keys that keeps its first buckets inline.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

namespace zvk {

// Two keys are reserved: all ones marks an empty bucket and all ones but bit 0 a removed one. A map grows to twice its
// buckets before it is three quarters full, and rehashes in place when fewer than an eighth of the buckets are free.
template <class Value, uint32_t InlineBuckets>
class SmallDenseMap {
    static_assert(std::has_single_bit(InlineBuckets));

public:
    static constexpr uint32_t kEmptyKey = 0xFFFFFFFF, kTombstoneKey = 0xFFFFFFFE;

    SmallDenseMap() { clearBuckets(_inline.data(), InlineBuckets); }
    SmallDenseMap(const SmallDenseMap&) = delete;
    SmallDenseMap& operator=(const SmallDenseMap&) = delete;

    // Replaces the value of a key that is present. Ignores the two reserved keys.
    void insert(uint32_t key, const Value& value) {
        if (isReserved(key)) return;
        if (Bucket* present = findBucket(key)) {
            present->value = value;
            return;
        }
        const uint32_t buckets = bucketCount();
        if ((size() + 1) * 4 >= buckets * 3) {
            resize(buckets * 2);
        } else if (buckets - (size() + 1) - _tombstones <= buckets / 8) {
            resize(buckets);
        }
        Bucket& bucket = *findInsertionBucket(key);
        if (bucket.key == kTombstoneKey) --_tombstones;
        bucket = {key, value};
        setSize(size() + 1);
    }

    bool erase(uint32_t key) {
        Bucket* bucket = isReserved(key) ? nullptr : findBucket(key);
        if (!bucket) return false;
        bucket->key = kTombstoneKey;
        ++_tombstones;
        setSize(size() - 1);
        return true;
    }

    std::optional<Value> find(uint32_t key) const {
        const Bucket* bucket = isReserved(key) ? nullptr : const_cast<SmallDenseMap*>(this)->findBucket(key);
        return bucket ? std::optional(bucket->value) : std::nullopt;
    }

    uint32_t size() const { return _header >> 1; }
    bool isInline() const { return _header & 1; }
    uint32_t bucketCount() const { return isInline() ? InlineBuckets : _heapCount; }

private:
    struct Bucket {
        uint32_t key;
        Value value;
    };

    static bool isReserved(uint32_t key) { return key >= kTombstoneKey; }

    static void clearBuckets(Bucket* buckets, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) buckets[i].key = kEmptyKey;
    }

    Bucket* buckets() { return isInline() ? _inline.data() : _heap.get(); }
    void setSize(uint32_t entries) { _header = entries << 1 | (_header & 1); }

    // The first probe is key * 37; each further one steps one bucket more than the one before.
    template <class Stop>
    Bucket* probe(uint32_t key, Stop&& stop) {
        const uint32_t mask = bucketCount() - 1;
        uint32_t position = (key * 37u) & mask;
        for (uint32_t step = 1;; ++step) {
            Bucket& bucket = buckets()[position];
            if (stop(bucket)) return &bucket;
            if (bucket.key == kEmptyKey) return nullptr;
            position = (position + step) & mask;
        }
    }

    Bucket* findBucket(uint32_t key) {
        return probe(key, [key](const Bucket& bucket) { return bucket.key == key; });
    }

    // The first removed bucket on the key's path, or else the empty one that ends it.
    Bucket* findInsertionBucket(uint32_t key) {
        Bucket* tombstone = nullptr;
        Bucket* empty = probe(key, [&](const Bucket& bucket) {
            if (bucket.key == kTombstoneKey && !tombstone) tombstone = const_cast<Bucket*>(&bucket);
            return bucket.key == kEmptyKey;
        });
        return tombstone ? tombstone : empty;
    }

    // Above the inline count a size is a power of two of at least 64; at or below it, the map returns inline.
    void resize(uint32_t requested) {
        const uint32_t oldCount = bucketCount();
        std::unique_ptr<Bucket[]> oldHeap = std::move(_heap);
        std::array<Bucket, InlineBuckets> oldInline = _inline;
        const Bucket* old = isInline() ? oldInline.data() : oldHeap.get();

        if (requested > InlineBuckets) {
            _heapCount = std::max(std::bit_ceil(requested), 64u);
            _heap = std::make_unique<Bucket[]>(_heapCount);
            _header &= ~1u;
        } else {
            _heapCount = 0;
            _header |= 1u;
        }
        clearBuckets(buckets(), bucketCount());
        _tombstones = 0;
        for (uint32_t i = 0; i < oldCount; ++i) {
            if (old[i].key == kEmptyKey || old[i].key == kTombstoneKey) continue;
            *findInsertionBucket(old[i].key) = old[i];
        }
    }

    uint32_t _header = 1;  // bit 0: the buckets are inline; bits 1 to 31: the live entries
    uint32_t _tombstones = 0;
    std::array<Bucket, InlineBuckets> _inline;
    std::unique_ptr<Bucket[]> _heap;
    uint32_t _heapCount = 0;
};

}  // namespace zvk
