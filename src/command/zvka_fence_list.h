#pragma once

#include <array>
#include <cstdint>

namespace ZVK {

struct FenceGroup;
class FenceGroupPool;

// A set of fence indices that a command waits for or updates: a two-level bitmap, so that a list with few fences costs
// one group. Owned by an encoder, and used on its thread.
class FenceList {
public:
    explicit FenceList(FenceGroupPool& pool) : _pool(pool) {}
    FenceList(const FenceList&) = delete;
    FenceList& operator=(const FenceList&) = delete;
    ~FenceList() { clear(); }

    void insertFence(uint16_t index);
    bool contains(uint16_t index) const;
    // Adds all of the other list's fences.
    void merge(const FenceList& other);
    void clear();

    uint32_t count() const { return _count; }
    bool empty() const { return _count == 0; }
    // Writes `count()` 16-bit indices in ascending order, at any alignment.
    void copyFences(void* destination) const;

private:
    FenceGroup& groupFor(unsigned number);

    std::array<FenceGroup*, 64> _groups{};
    uint64_t _groupMask = 0;  // which of them are present
    FenceGroupPool& _pool;
    uint32_t _count = 0;
};

}  // namespace ZVK
