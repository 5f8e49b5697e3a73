#pragma once

#include <array>
#include <cstddef>
#include <forward_list>
#include <utility>

namespace ZVK {

// A map for a handful of entries. It searches linearly, newest chunk first, and its slots never move or go.
template <class Key, class Value, size_t kChunkSlots = 4>
class VectorMap {
public:
    VectorMap() = default;
    VectorMap(const VectorMap&) = delete;

    Value* find(const Key& key) {
        size_t used = _count;
        for (Chunk& chunk : _laterChunks) {
            if (Value* value = chunk.find(key, std::exchange(used, kChunkSlots))) return value;
        }
        return _initialChunk.find(key, used);
    }

    // Adds a slot with a default value for a key that equals none that is stored.
    Value& operator[](const Key& key) {
        if (Value* value = find(key)) return *value;
        if (_count == kChunkSlots) {
            _laterChunks.emplace_front();
            _count = 0;
        }
        Chunk& head = _laterChunks.empty() ? _initialChunk : _laterChunks.front();
        head.keys[_count] = key;
        return head.values[_count++];
    }

    // Also visits the default values of the slots that are not used yet.
    template <class Visit>
    void forEachValue(Visit&& visit) {
        for (Chunk& chunk : _laterChunks) {
            for (Value& value : chunk.values) visit(value);
        }
        for (Value& value : _initialChunk.values) visit(value);
    }

private:
    struct Chunk {
        Value* find(const Key& key, size_t used) {
            for (size_t slot = 0; slot < used; ++slot) {
                if (key == keys[slot]) return &values[slot];
            }
            return nullptr;
        }

        std::array<Key, kChunkSlots> keys;
        std::array<Value, kChunkSlots> values{};
    };

    Chunk _initialChunk;
    std::forward_list<Chunk> _laterChunks;  // newest first
    size_t _count = 0;                      // the used slots of the newest chunk; all others are full
};

}  // namespace ZVK
