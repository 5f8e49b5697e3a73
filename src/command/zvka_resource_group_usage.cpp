#include "command/zvka_resource_group_usage.h"

#include <algorithm>

#include "command/zvka_resource_usage.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

constexpr unsigned kNoGroup = ZVKResourceGroupWriteRange::kNoGroup;
constexpr uint32_t kActiveWriteBits = 0x82A;
constexpr size_t kExpectedActiveResources = 128;

const KervoResourceRecord& wholeOf(const KervoResourceRecord& resource) {
    return resource.parent ? *resource.parent : resource;
}

uint64_t endOf(uint64_t start, uint32_t length) { return start + length * ResourceRange::kUnitBytes; }

// Sharing at least one unit: ranges that only touch are apart.
bool overlaps(const ResourceRange& a, const ResourceRange& b) {
    return a.start < endOf(b.start, b.length) && b.start < endOf(a.start, a.length);
}

// Not added when it overlaps, or only touches, one that is there.
bool addRange(ResourceGroupReport& report, const ResourceRange& range, uint32_t resourceID, unsigned group) {
    for (const ZVKResourceGroupWriteRange& listed : report.writeRanges()) {
        if (range.start <= endOf(listed.start, listed.length) && listed.start <= endOf(range.start, range.length)) {
            return false;
        }
    }
    report.ranges[report.rangeCount++] = {.start = range.start,
                                          .resourceID = resourceID,
                                          .length = range.length,
                                          .usage = range.usage,
                                          .group = static_cast<uint16_t>(group)};
    return true;
}

void assignShares(ResourceGroupReport& report) {
    uint64_t total = 0;
    for (const ZVKResourceGroupWriteRange& range : report.writeRanges()) total += range.length;
    for (ZVKResourceGroupWriteRange& range : std::span(report.ranges.data(), report.rangeCount)) {
        range.percentOfWrites = static_cast<uint16_t>((uint64_t{range.length} * 200 + total) / (2 * total));
    }
}

}  // namespace

void PassiveResourceGroupUsage::bindPassiveResource(const ResourceRange& range) {
    if (range.length == 0 || (_count == _entries.size() && _heap[1].length > range.length)) return;
    const std::span held(_entries.data(), _count);
    // The same resource at a range that overlaps ranges held is those ranges used again.
    bool usedAgain = false;
    for (ResourceRange& entry : held) {
        if (entry.resource != range.resource || !overlaps(entry, range)) continue;
        entry.usage |= range.usage;
        usedAgain = true;
    }
    if (usedAgain) return;
    const auto isHeld = [](const HeapEntry& heap) {
        return [heap](const ResourceRange& entry) {
            return entry.resource == heap.resource && entry.start == heap.start && entry.length == heap.length;
        };
    };
    const HeapEntry added{range.length, range.resource, range.start};
    if (_count < kHeapSize) {
        siftUp(_count + 1, added);
    } else {
        const auto kept = std::remove_if(held.begin(), held.end(), isHeld(_heap[0]));
        _count = static_cast<size_t>(kept - held.begin());
        replaceSmallest(added);
    }
    _entries[_count++] = range;
}

void PassiveResourceGroupUsage::siftUp(size_t index, HeapEntry entry) {
    for (; index > 1 && _heap[index / 2].length > entry.length; index /= 2) _heap[index] = _heap[index / 2];
    _heap[index] = entry;
}

void PassiveResourceGroupUsage::replaceSmallest(HeapEntry entry) {
    _heap[0] = _heap[1];
    size_t index = 1;
    for (size_t child = 2; child < kHeapSize; child = 2 * index) {
        if (_heap[child + 1].length < _heap[child].length) ++child;
        if (entry.length <= _heap[child].length) break;
        _heap[index] = _heap[child];
        index = child;
    }
    _heap[index] = entry;
}

template <class Change>
void ResourceGroupUsage::declare(Change change) {
    std::lock_guard guard(_declarationLock);
    change();
    adoptDeclarations();
    _declarationChanges.fetch_add(1, std::memory_order_release);
}

// A group may be declared while a command is under way, and the command reports what it touched under the
// declarations that hold when it ends: what it did before they changed is taken up as if done under them. Slots are
// worked out again as they are next used. An entry made already takes the hint of the group that it is in now, which
// a later binding of the same range could not give it, since that only adds its usage; one whose resource is in no
// declared group any more keeps its bit and is reported as a write of no group. The uses of resources in none of the
// declared groups are active entries that report nothing until a group takes them. The writes made while no group was
// in play go to the active entries, which the report reads while a group is in play; they stay held too, for a later
// change. Once the last group has ended, the report reads the writes of no group, and every write of the command is
// held there.
void ResourceGroupUsage::adoptDeclarations() {
    if (!_block) return;
    for (std::bitset<kSlots>& slots : _block->staleHints) slots.set();
    _hasSlotHints = true;
    _declaredSinceReset = true;
    if (!isActive()) return holdWritesOfNoGroup();
    for (ActiveEntry& entry : _active) {
        const GroupHints hints = hintsOf(*entry.range.resource);
        if (!hints.drop && !hints.other) continue;
        entry.inDropGroup = hints.drop;
        entry.held = false;
    }
    for (const ResourceRange& range : _passive.entries()) bindActiveResource(range, hintsOf(*range.resource));
}

void ResourceGroupUsage::holdWritesOfNoGroup() {
    for (const ActiveEntry& entry : _active) {
        if (entry.range.usage & kWriteBits) _passive.bindPassiveResource(entry.range);
    }
}

void ResourceGroupUsage::releaseBlock() {
    _block.reset();
    _hasSlotHints = false;
    declare([&] { _groupsInUse = false; });
}

void ResourceGroupUsage::useGroup(uint16_t group) {
    _usedGroups.set(group);
    if (_groupsInUse || !_block) return;
    _groupsInUse = true;
    _activeIndexByID.reserve(kExpectedActiveResources);
}

void ResourceGroupUsage::setDashboardGroup(uint16_t group) {
    declare([&] { useGroup(group); });
}

void ResourceGroupUsage::clearDashboardGroup(uint16_t group) {
    declare([&] { _usedGroups.reset(group); });
}

void ResourceGroupUsage::setResourceGroup(uint16_t group, bool dropHint) {
    declare([&] {
        useGroup(group);
        (dropHint ? _dropGroups : _otherHintGroups).set(group);
    });
}

void ResourceGroupUsage::clearResourceGroup(uint16_t group, bool dropHint) {
    declare([&] {
        _usedGroups.reset(group);
        (dropHint ? _dropGroups : _otherHintGroups).reset(group);
        if (_usedGroups.none()) _groupsInUse = false;
    });
}

void ResourceGroupUsage::followDeclarationsOf(const ResourceGroupUsage* declarer) {
    _declarer = declarer == this ? nullptr : declarer;
    if (!_declarer) return;
    std::lock_guard guard(_declarer->_declarationLock);
    copyDeclarationsOf(*_declarer);
}

void ResourceGroupUsage::takeNewerDeclarations() {
    if (_declarer->_declarationChanges.load(std::memory_order_acquire) == _declarationChangesSeen) return;
    std::lock_guard guard(_declarer->_declarationLock);
    copyDeclarationsOf(*_declarer);
}

// Under the other's lock.
void ResourceGroupUsage::copyDeclarationsOf(const ResourceGroupUsage& other) {
    _declarationChangesSeen = other._declarationChanges.load(std::memory_order_relaxed);
    _usedGroups = other._usedGroups;
    _dropGroups = other._dropGroups;
    _otherHintGroups = other._otherHintGroups;
    const bool wereInUse = std::exchange(_groupsInUse, other._groupsInUse && _block);
    if (_groupsInUse && !wereInUse) _activeIndexByID.reserve(kExpectedActiveResources);
    adoptDeclarations();
}

// The highest of the declared groups that it is in.
unsigned ResourceGroupUsage::groupOf(const KervoResourceRecord& resource) const {
    const KervoGroupMembership* membership = wholeOf(resource).membership.get();
    if (!membership) return kNoGroup;
    unsigned highest = kNoGroup;
    for (unsigned word = 0; word < membership->size(); ++word) {
        forEachSetBit((*membership)[word], [&](unsigned bit) {
            if (_usedGroups[word * 64 + bit]) highest = word * 64 + bit;
        });
    }
    return highest;
}

GroupHints ResourceGroupUsage::hintsOf(const KervoResourceRecord& resource) const {
    const unsigned group = groupOf(resource);
    return group == kNoGroup ? GroupHints{} : GroupHints{_dropGroups[group], _otherHintGroups[group]};
}

void ResourceGroupUsage::setSlotHints(const KervoResourceRecord* resource, ResourceGroupBindingType type,
                                      unsigned slot) {
    if (slot >= kSlots) return;
    const GroupHints hints = resource && _groupsInUse ? hintsOf(*resource) : GroupHints{};
    _block->dropHints[toUnderlying(type)][slot] = hints.drop;
    _block->otherHints[toUnderlying(type)][slot] = hints.other;
    _block->staleHints[toUnderlying(type)][slot] = false;
    _hasSlotHints = true;
}

GroupHints ResourceGroupUsage::currentSlotHints(const KervoResourceRecord& held, ResourceGroupBindingType type,
                                                unsigned slot) {
    if (_hasSlotHints && slot < kSlots && _block->staleHints[toUnderlying(type)][slot]) setSlotHints(&held, type, slot);
    return slotHints(type, slot);
}

GroupHints ResourceGroupUsage::slotHints(ResourceGroupBindingType type, unsigned slot) const {
    if (!_hasSlotHints || slot >= kSlots) return {};
    return {_block->dropHints[toUnderlying(type)][slot], _block->otherHints[toUnderlying(type)][slot]};
}

void ResourceGroupUsage::setAndBindRange(const ResourceRange& range) {
    const KervoResourceKind kind = range.resource->kind;
    if (kind == KervoResourceKind::None || kind > KervoResourceKind::FunctionTable) return;
    if (isActive()) {
        bindWhileGroupsAreInPlay(range, hintsOf(*range.resource));
    } else if (range.usage & kWriteBits) {
        bindPassiveResource(range);
    }
}

// What is in no declared group is kept as well, reads included, for a group declared later in the command.
void ResourceGroupUsage::bindWhileGroupsAreInPlay(const ResourceRange& range, GroupHints hints) {
    recordActive(range, hints);
}

void ResourceGroupUsage::setAndBindRenderTarget(const Texture& texture, const KervoResourceRecord& resource,
                                                uint32_t slice, uint32_t level, uint32_t depthPlane) {
    if (texture.isSparse() || texture.gpuAddress == 0) return;
    level += texture.firstLevel;
    setAndBindRange({resource, ResourceUsage::kRenderTarget, texture.getGPUVirtualAddress(slice, level, depthPlane),
                     texture.getLevelSize(level)});
}

void ResourceGroupUsage::bindActiveResource(const ResourceRange& range, GroupHints hints) {
    if (hints.drop || hints.other) recordActive(range, hints);
}

void ResourceGroupUsage::recordActive(const ResourceRange& range, GroupHints hints) {
    if (range.length == 0) return;
    const bool held = !hints.drop && !hints.other;
    const uint32_t resourceID = range.resource->info.resourceID;
    const auto next = static_cast<uint32_t>(_active.size());
    const auto [found, isNew] = _activeIndexByID.try_emplace(resourceID, next);
    if (!isNew) {
        // Binding a range that overlaps ranges held only adds its usage to each of them.
        bool usedAgain = false;
        ActiveEntry* entry = &_active[found->second];
        for (;; entry = &_active[entry->nextOfID]) {
            if (overlaps(entry->range, range)) {
                entry->range.usage |= range.usage;
                if (entry->held && !held) entry->inDropGroup = hints.drop, entry->held = false;
                usedAgain = true;
            }
            if (entry->nextOfID == ActiveEntry::kNoEntry) break;
        }
        if (usedAgain) return;
        entry->nextOfID = next;
    }
    // The entry keeps the record that was bound, which the command's lists hold, and finds the whole through it when
    // it reports: a command holds an indirect command buffer's backing buffer, not the object whose groups it takes.
    _active.push_back({range, resourceID, hints.drop, held});
}

void ResourceGroupUsage::reportActiveResources(ResourceGroupReport& report) const {
    for (const auto& [range, resourceID, inDropGroup, held, nextOfID] : _active) {
        if (held) continue;
        const unsigned group = inDropGroup ? groupOf(*range.resource) : kNoGroup;
        if (range.usage & kActiveWriteBits) {
            if (report.rangeCount == kMaxWriteRanges) continue;
            if (addRange(report, range, resourceID, group) && group == kNoGroup) report.hasUnattributedWrites = true;
        }
        if (group != kNoGroup) report.groups.set(group);
    }
}

ResourceGroupReport ResourceGroupUsage::getUsedResourceGroupsAndWriteRanges() {
    followDeclarations();
    ResourceGroupReport report;
    if (isActive()) {
        reportActiveResources(report);
    } else {
        report.hasUnattributedWrites = true;
        for (const ResourceRange& range : _passive.entries()) {
            addRange(report, range, range.resource->info.resourceID, kNoGroup);
        }
    }
    assignShares(report);
    return report;
}

void ResourceGroupUsage::takeCommandUsageOf(const ResourceGroupUsage& other) {
    if (&other == this) return;
    followDeclarations();
    // The report reads the active entries while a group is in play and the passive ones otherwise, so each entry goes
    // to the recorder that this one's bindings would take now.
    const bool active = isActive();
    for (const ActiveEntry& entry : other._active) {
        if (active && entry.held) {
            bindWhileGroupsAreInPlay(entry.range, hintsOf(*entry.range.resource));
        } else if (active) {
            // An entry was made under one hint or the other; which one only its drop bit tells.
            bindActiveResource(entry.range, {entry.inDropGroup, !entry.inDropGroup});
        } else if (entry.range.usage & kWriteBits) {
            bindPassiveResource(entry.range);
        }
    }
    for (const ResourceRange& range : other._passive.entries()) {
        if (active) {
            bindWhileGroupsAreInPlay(range, hintsOf(*range.resource));
        } else if (range.usage & kWriteBits) {
            bindPassiveResource(range);
        }
    }
}

void ResourceGroupUsage::reset() {
    _declaredSinceReset = false;
    _passive.reset();
    if (!_active.empty()) {
        _active.clear();
        _activeIndexByID.clear();
    }
    if (std::exchange(_hasSlotHints, false)) *_block = {};
}

}  // namespace ZVK
