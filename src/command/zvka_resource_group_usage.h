// Works out, for each hardware command, which resource groups it touched and which memory it wrote.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/lock.h"
#include "device/core/zvka_pooled_allocator.h"
#include "hardware/zvka_command_records.h"
#include "kervo/resource_record.h"

namespace ZVK {

class Texture;

constexpr unsigned kResourceGroupCount = 256;
using ResourceGroupUsageList = std::bitset<kResourceGroupCount>;

// Compute shares the vertex stage's types.
enum class ResourceGroupBindingType : uint8_t {
    VertexBuffer,
    FragmentBuffer,
    TileBuffer,
    VertexTexture,
    FragmentTexture,
    TileTexture,
    ObjectBuffer,
    MeshBuffer,
    ObjectTexture,
    MeshTexture,
};

// The cache hints under which a group has been declared.
struct GroupHints {
    bool drop = false;
    bool other = false;
};

// The whole 128-byte units of a resource, or of a part of one, and how a command uses them.
struct _PassiveResourceInfo {
    static constexpr uint64_t kUnitBytes = 128;

    _PassiveResourceInfo() = default;
    _PassiveResourceInfo(const KervoResourceRecord& resource, uint32_t usage)
        : _PassiveResourceInfo(resource, usage, resource.gpuAddress, resource.length) {}
    _PassiveResourceInfo(const KervoResourceRecord& resource, uint32_t usage, uint64_t gpuAddress, uint64_t bytes)
        : resource(&resource),
          start((gpuAddress + kUnitBytes - 1) / kUnitBytes * kUnitBytes),
          length(static_cast<uint32_t>(bytes / kUnitBytes)),
          usage(usage) {}

    const KervoResourceRecord* resource = nullptr;
    uint64_t start = 0;
    uint32_t length = 0;
    uint32_t usage = 0;
};
using ResourceRange = _PassiveResourceInfo;

// The largest resources that a command writes while no group is declared. A resource written at two ranges apart, as
// two slices of one texture are, is held once for each.
class PassiveResourceGroupUsage {
public:
    void bindPassiveResource(const ResourceRange&);
    void reset() { _count = 0, _heap = {}; }
    // Oldest first.
    std::span<const ResourceRange> entries() const { return {_entries.data(), _count}; }

private:
    static constexpr size_t kHeapSize = 15;

    struct HeapEntry {
        uint32_t length;
        const KervoResourceRecord* resource;
        uint64_t start;
    };

    void siftUp(size_t index, HeapEntry);
    void replaceSmallest(HeapEntry);

    std::array<ResourceRange, kMaxWriteRanges> _entries;
    size_t _count = 0;
    std::array<HeapEntry, kHeapSize + 1> _heap{};  // smallest at 1; 0 holds the one that was displaced last
};

// What a command's resource-group tail says.
struct ResourceGroupReport {
    bool empty() const { return rangeCount == 0 && groups.none(); }
    std::span<const ZVKResourceGroupWriteRange> writeRanges() const { return {ranges.data(), rangeCount}; }

    ResourceGroupUsageList groups;
    std::array<ZVKResourceGroupWriteRange, kMaxWriteRanges> ranges;
    uint32_t rangeCount = 0;
    bool hasUnattributedWrites = false;
};

// One for each command buffer. The records that it is given must live until `reset`. Its declarations may be followed
// by trackers that encoders use on other threads; everything else belongs to one thread at a time.
class ResourceGroupUsage {
public:
    static constexpr unsigned kBindingTypes = 10;
    static constexpr unsigned kSlots = 128;

    explicit ResourceGroupUsage(PooledAllocator& blockPool) : _block(blockPool.make<UsageBlock>()) {}
    // For a command buffer that encodes nothing more. Groups are no longer tracked.
    void releaseBlock();

    // Declarations, which last from command to command.
    void setResourceGroup(uint16_t group, bool dropHint);
    void clearResourceGroup(uint16_t group, bool dropHint);
    void setDashboardGroup(uint16_t group);
    void clearDashboardGroup(uint16_t group);
    bool groupsInUse() {
        followDeclarations();
        return _groupsInUse;
    }
    // True while a group is in play and the declarations have changed since the last `reset`: a use given without a
    // slot before the change is reported only if it is given again.
    bool declaredSinceReset() {
        followDeclarations();
        return _declaredSinceReset && isActive();
    }
    // A command buffer that encodes part of another's work uses the groups that the other declares, those made before
    // and those made while it encodes, until it is given null. The other must outlive the following.
    void followDeclarationsOf(const ResourceGroupUsage*);

    // When a slot is set; the resource may be null. A slot set under other declarations than those of its use has its
    // hints worked out again, from what it holds, when it is used.
    void setResource(const KervoResourceRecord* resource, ResourceGroupBindingType type, unsigned slot) {
        followDeclarations();
        if (_groupsInUse || _hasSlotHints) setSlotHints(resource, type, slot);
    }
    // When a draw or dispatch uses what a slot holds, which is `resource`. Once the last group has ended, writes are
    // tracked as when none was ever declared, though a dashboard's end leaves the flag set.
    void bindResource(const KervoResourceRecord& resource, ResourceGroupBindingType type, unsigned slot,
                      uint32_t usage) {
        followDeclarations();
        if (isActive()) return bindWhileGroupsAreInPlay({resource, usage}, currentSlotHints(resource, type, slot));
        if (usage & kWriteBits) _passive.bindPassiveResource({resource, usage});
    }
    // For what is used without a slot.
    void setAndBindResource(const KervoResourceRecord& resource, uint32_t usage) {
        followDeclarations();
        if (_groupsInUse || usage & kWriteBits) setAndBindRange({resource, usage});
    }
    // The level counts from the texture's first.
    void setAndBindRenderTarget(const Texture&, const KervoResourceRecord&, uint32_t slice, uint32_t level,
                                uint32_t depthPlane);

    // The two recorders behind those. Both ignore a range of no whole unit.
    void bindActiveResource(const ResourceRange&, GroupHints);
    void bindPassiveResource(const ResourceRange& range) { _passive.bindPassiveResource(range); }
    GroupHints slotHints(ResourceGroupBindingType, unsigned slot) const;

    ResourceGroupReport getUsedResourceGroupsAndWriteRanges();
    // What another command buffer's encoder gave a command that this one ends, as if it had been given here: in the
    // form that this one's report reads, whatever was declared when the other was given it.
    void takeCommandUsageOf(const ResourceGroupUsage&);
    // For the next command. Encoders call it themselves, when the last one has ended.
    void reset();

private:
    static constexpr uint32_t kWriteBits = 0x2A;

    struct UsageBlock {
        std::array<std::bitset<kSlots>, kBindingTypes> dropHints, otherHints;
        // Slots whose hints were worked out under declarations that have changed since.
        std::array<std::bitset<kSlots>, kBindingTypes> staleHints;
    };
    // Resources that share an allocation share its identifier: those of one identifier are chained, one entry for
    // each range apart from the others.
    struct ActiveEntry {
        static constexpr uint32_t kNoEntry = ~uint32_t{0};

        ResourceRange range;
        uint32_t resourceID;
        bool inDropGroup;
        // Used while in none of the declared groups: it reports nothing until a group declared later takes it.
        bool held;
        uint32_t nextOfID = kNoEntry;
    };

    bool isActive() const { return _groupsInUse && _usedGroups.any(); }
    void followDeclarations() {
        if (_declarer) [[unlikely]]
            takeNewerDeclarations();
    }
    void takeNewerDeclarations();
    void copyDeclarationsOf(const ResourceGroupUsage&);
    void useGroup(uint16_t);
    // Runs a change of the declarations where trackers that follow them can see it.
    template <class Change>
    void declare(Change);
    void adoptDeclarations();
    unsigned groupOf(const KervoResourceRecord&) const;
    GroupHints hintsOf(const KervoResourceRecord&) const;
    void setSlotHints(const KervoResourceRecord*, ResourceGroupBindingType, unsigned slot);
    GroupHints currentSlotHints(const KervoResourceRecord& held, ResourceGroupBindingType, unsigned slot);
    void setAndBindRange(const ResourceRange&);
    void bindWhileGroupsAreInPlay(const ResourceRange&, GroupHints);
    void recordActive(const ResourceRange&, GroupHints);
    void holdWritesOfNoGroup();
    void reportActiveResources(ResourceGroupReport&) const;

    PooledPtr<UsageBlock> _block;
    bool _groupsInUse = false;
    bool _hasSlotHints = false;
    bool _declaredSinceReset = false;
    ResourceGroupUsageList _usedGroups, _dropGroups, _otherHintGroups;

    // Changes of the declarations happen under the lock and are counted; a follower copies them under it when the
    // count has moved since it last looked.
    mutable Platform::UnfairLock _declarationLock;
    std::atomic<uint32_t> _declarationChanges{0};
    const ResourceGroupUsage* _declarer = nullptr;
    uint32_t _declarationChangesSeen = 0;

    // The order of binding decides which ranges are reported, so it is kept.
    std::vector<ActiveEntry> _active;
    std::unordered_map<uint32_t, uint32_t> _activeIndexByID;
    PassiveResourceGroupUsage _passive;
};

}  // namespace ZVK
