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
    if (const auto same = std::ranges::find(held, range.resource, &ResourceRange::resource); same != held.end()) {
        same->usage |= range.usage;
        return;
    }
    if (_count < kHeapSize) {
        siftUp(_count + 1, {range.length, range.resource});
    } else {
        const auto evicted = _heap[0].resource;
        const auto kept = std::remove_if(held.begin(), held.end(),
                                         [&](const ResourceRange& entry) { return entry.resource == evicted; });
        _count = static_cast<size_t>(kept - held.begin());
        replaceSmallest({range.length, range.resource});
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

void ResourceGroupUsage::releaseBlock() {
    _block.reset();
    _groupsInUse = _hasSlotHints = false;
}

void ResourceGroupUsage::setDashboardGroup(uint16_t group) {
    _usedGroups.set(group);
    if (_groupsInUse || !_block) return;
    _groupsInUse = true;
    _activeIndexByID.reserve(kExpectedActiveResources);
}

void ResourceGroupUsage::takeDeclaredGroupsOf(const ResourceGroupUsage& other) {
    _usedGroups = other._usedGroups;
    _dropGroups = other._dropGroups;
    _otherHintGroups = other._otherHintGroups;
    _groupsInUse = other._groupsInUse && _block;
    if (_groupsInUse) _activeIndexByID.reserve(kExpectedActiveResources);
}

void ResourceGroupUsage::setResourceGroup(uint16_t group, bool dropHint) {
    setDashboardGroup(group);
    (dropHint ? _dropGroups : _otherHintGroups).set(group);
}

void ResourceGroupUsage::clearResourceGroup(uint16_t group, bool dropHint) {
    _usedGroups.reset(group);
    (dropHint ? _dropGroups : _otherHintGroups).reset(group);
    if (_usedGroups.none()) _groupsInUse = false;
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
    _hasSlotHints = true;
}

GroupHints ResourceGroupUsage::slotHints(ResourceGroupBindingType type, unsigned slot) const {
    if (!_hasSlotHints || slot >= kSlots) return {};
    return {_block->dropHints[toUnderlying(type)][slot], _block->otherHints[toUnderlying(type)][slot]};
}

void ResourceGroupUsage::setAndBindRange(const ResourceRange& range) {
    const KervoResourceKind kind = range.resource->kind;
    if (kind == KervoResourceKind::None || kind > KervoResourceKind::FunctionTable) return;
    if (isActive()) {
        bindActiveResource(range, hintsOf(*range.resource));
    } else if (range.usage & kWriteBits) {
        bindPassiveResource(range);
    }
}

void ResourceGroupUsage::setAndBindRenderTarget(const Texture& texture, const KervoResourceRecord& resource,
                                                uint32_t slice, uint32_t level, uint32_t depthPlane) {
    if (texture.isSparse() || texture.gpuAddress == 0) return;
    level += texture.firstLevel;
    setAndBindRange({resource, ResourceUsage::kRenderTarget, texture.getGPUVirtualAddress(slice, level, depthPlane),
                     texture.getLevelSize(level)});
}

void ResourceGroupUsage::bindActiveResource(const ResourceRange& range, GroupHints hints) {
    if (range.length == 0 || !(hints.drop || hints.other)) return;
    const uint32_t resourceID = range.resource->info.resourceID;
    const auto [found, isNew] = _activeIndexByID.try_emplace(resourceID, static_cast<uint32_t>(_active.size()));
    // The entry keeps the record that was bound, which the command's lists hold, and finds the whole through it when
    // it reports: a command holds an indirect command buffer's backing buffer, not the object whose groups it takes.
    if (isNew) {
        _active.push_back({range, resourceID, hints.drop});
    } else {
        _active[found->second].range.usage |= range.usage;
    }
}

void ResourceGroupUsage::reportActiveResources(ResourceGroupReport& report) const {
    for (const auto& [range, resourceID, inDropGroup] : _active) {
        const unsigned group = inDropGroup ? groupOf(*range.resource) : kNoGroup;
        if (range.usage & kActiveWriteBits) {
            if (report.rangeCount == kMaxWriteRanges) continue;
            if (addRange(report, range, resourceID, group) && !inDropGroup) report.hasUnattributedWrites = true;
        }
        if (group != kNoGroup) report.groups.set(group);
    }
}

ResourceGroupReport ResourceGroupUsage::getUsedResourceGroupsAndWriteRanges() const {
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
    // An entry was made under one hint or the other; which one only its drop bit tells.
    for (const ActiveEntry& entry : other._active)
        bindActiveResource(entry.range, {entry.inDropGroup, !entry.inDropGroup});
    for (const ResourceRange& range : other._passive.entries()) bindPassiveResource(range);
}

void ResourceGroupUsage::reset() {
    _passive.reset();
    if (!_active.empty()) {
        _active.clear();
        _activeIndexByID.clear();
    }
    if (std::exchange(_hasSlotHints, false)) *_block = {};
}

}  // namespace ZVK
