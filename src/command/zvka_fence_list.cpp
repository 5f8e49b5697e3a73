/*
 * Keeps a set of 16-bit fence indices as a sparse bitmap, in groups taken from a pool when an
 * index first falls in them. `_groupMask` marks the groups held, so that merging, copying and
 * clearing visit no others, and `_count` follows the bits set.
 */
#include "command/zvka_fence_list.h"

#include <bit>
#include <utility>

#include "device/core/zvka_fence_group_pool.h"
#include "support/zvks_bits.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

// Where a fence index lies in the bitmap.
constexpr BitField<0, 6> kBit{};
// Index 1100 is 1024 + 64 + 12: group 1, word 1, bit 12.
constexpr BitField<6, 4> kWord{};
constexpr BitField<10, 6> kGroup{};

}  // namespace

FenceGroup& FenceList::groupFor(unsigned number) {
    if (!_groups[number]) {
        _groups[number] = _pool.take();
        _groupMask |= uint64_t{1} << number;
    }
    return *_groups[number];
}

void FenceList::insertFence(uint16_t index) {
    uint64_t& word = groupFor(kGroup.get(index)).words[kWord.get(index)];
    const uint64_t bit = uint64_t{1} << kBit.get(index);
    // Adds 0 for a fence already present.
    _count += !(word & bit);
    word |= bit;
}

bool FenceList::contains(uint16_t index) const {
    const FenceGroup* group = _groups[kGroup.get(index)];
    return group && (group->words[kWord.get(index)] >> kBit.get(index) & 1);
}

void FenceList::merge(const FenceList& other) {
    forEachSetBit(other._groupMask, [&](unsigned number) {
        auto& words = groupFor(number).words;
        for (size_t i = 0; i < words.size(); ++i) {
            // Only bits new to this list count: 0b0011 merged into 0b0110 adds one.
            const uint64_t added = other._groups[number]->words[i] & ~words[i];
            _count += std::popcount(added);
            words[i] |= added;
        }
    });
}

void FenceList::clear() {
    forEachSetBit(std::exchange(_groupMask, 0),
                  [&](unsigned number) { _pool.giveBack(std::exchange(_groups[number], nullptr)); });
    _count = 0;
}

// The destination needs room for `_count` two-byte indices, but no alignment.
void FenceList::copyFences(void* destination) const {
    auto* next = static_cast<uint8_t*>(destination);
    forEachSetBit(_groupMask, [&](unsigned number) {
        const auto& words = _groups[number]->words;
        for (size_t word = 0; word < words.size(); ++word) {
            forEachSetBit(words[word], [&](unsigned bit) {
                storeUnaligned(next, static_cast<uint16_t>(kGroup(number) | kWord(word) | kBit(bit)));
                next += sizeof(uint16_t);
            });
        }
    });
}

}  // namespace ZVK
