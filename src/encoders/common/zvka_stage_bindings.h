// What is bound to one shader stage, be it a kernel's or one of a render pass's.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "encoders/common/zvka_context_common.h"
#include "programs/zvka_driver_argument_tables.h"
#include "programs/zvka_gather_plan.h"
#include "resources/zvka_user_argument_table.h"

class NVXAccelerationStructure;
class NVXIntersectionFunctionTable;
class NVXSamplerState;
class NVXTexture;
class NVXVisibleFunctionTable;

namespace ZVK {
namespace DynamicLoader {
struct RuntimeState;
}

// Bytes in a pool, with the buffer that a command must list for them. Empty when there was no room.
struct DataBuffer : BufferView {
    // Aligned as bindings must be.
    static DataBuffer allocate(ContextCommon&, Pool, uint64_t length);
    // Inline, as every dispatch takes one for its grid; a pool's growth stays out of line in the allocator.
    static DataBuffer allocate(DataBufferAllocator& allocator, Pool pool, uint64_t length, uint64_t alignment) {
        // A pool hands out nothing before it has a buffer, so even no bytes reserve some.
        if (!allocator.reserve(pool, std::max<uint64_t>(alignUp(length, alignment) + alignment - 1, 1))) return {};
        const BufferView bytes = allocator.take(pool, alignUp(length, alignment), alignment);
        return {{bytes.gpuAddress, bytes.cpuAddress, length}, allocator.resourceOf(pool)};
    }

    // Copies the bytes into room that `allocate` gives. Where it gives none, `makeRoom` moves the work to a fresh
    // command and says whether it did, and the room is asked for once more. Empty when there is still none.
    template <class Allocate, class MakeRoom>
    static DataBuffer copy(const void* bytes, uint64_t length, Allocate&& allocate, MakeRoom&& makeRoom) {
        DataBuffer copy = allocate();
        if (!copy && makeRoom()) [[unlikely]]
            copy = allocate();
        if (copy && length) std::memcpy(copy.cpuAddress, bytes, length);
        return copy;
    }

    explicit operator bool() const { return cpuAddress != nullptr; }

    KervoNuvraResource* resource = nullptr;
};

// The slots that have been set since the encoder last cleared these.
struct DirtyBindings {
    // To be gathered again.
    ArgumentMask<128> buffers, textures, samplers;
    // To be made resident.
    ArgumentMask<128> bufferResources, textureResources;
};

// The setters fill the tables, keep the objects alive and mark the slots; they emit nothing. A null object empties its
// slot, and a slot that does not exist is reported. Part of an encoder's context, whose core and driver table it
// borrows.
class StageBindings {
public:
    static constexpr uint32_t kMaxBufferSlots = 70;

    struct GroupTypes {
        ResourceGroupBindingType buffers, textures;
    };
    // The fourth generation's applications bind through argument tables. Without a table of its own, this object may be
    // asked for buffers only, and of a slot below the driver's it keeps only the resource.
    enum class UserTable : bool { None, Own };
    // What the setters mark. A render stage gathers its arguments again only for marked slots, so every setter marks
    // its slot, an emptied one too. A kernel's arguments are gathered whole at every dispatch: there the marks only
    // say what to make resident, and an emptied slot, a new offset or a sampler marks nothing.
    enum class Marks : bool { EverySetter, SlotsToList };

    template <uint32_t SlotEnd>
    StageBindings(ContextCommon& common, DriverBufferColumns<SlotEnd>& driverBuffers, GroupTypes types, UserTable table,
                  Marks marks = Marks::EverySetter)
        : _common(common),
          _driverAddresses(driverBuffers.addresses.data()),
          _driverSecondAddresses(driverBuffers.secondAddresses.data()),
          _bufferSlotEnd(SlotEnd),
          _groupTypes(types),
          _marksEverySetter(marks == Marks::EverySetter),
          _bounds(common.device.shaderBufferBounds()) {
        static_assert(SlotEnd <= kMaxBufferSlots);
        if (table == UserTable::Own) _user.emplace(common.device.nullImageState());
    }
    StageBindings(const StageBindings&) = delete;

    // Whether the index names a buffer slot; one that does not is reported under `call`, as the setters report it. For
    // what waits to be bound later, so that the application hears of its index when it calls.
    bool isBufferSlot(uint64_t slot, std::string_view call) const;
    // An index that names no slot is reported under `call`, the application's setter, which reaches here through the
    // context's setter of the same default. Such a call is ignored: the setters say whether their slot took the
    // binding (a range, whether any of its slots did; an empty range refuses nothing, so it says yes), so that a
    // caller marks nothing for one that none took.
    // Buffers, and what takes a buffer's slot. `strides` may be empty.
    bool setBuffer(uint64_t slot, NVXBuffer*, uint64_t offset, uint64_t stride = 0,
                   std::string_view call = __builtin_FUNCTION());
    bool setBuffers(uint64_t first, std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                    std::span<const uint64_t> strides = {}, std::string_view call = __builtin_FUNCTION());
    bool setBufferOffset(uint64_t slot, uint64_t offset, uint64_t stride = 0,
                         std::string_view call = __builtin_FUNCTION());
    // Binds the encoder's copy of the application's bytes.
    void setBytes(uint64_t slot, const DataBuffer& copy, uint64_t stride = 0,
                  std::string_view call = __builtin_FUNCTION());
    bool setVisibleFunctionTable(uint64_t slot, NVXVisibleFunctionTable*, std::string_view call = __builtin_FUNCTION());
    // These two bind nothing unless the device emulates ray tracing.
    bool setIntersectionFunctionTable(uint64_t slot, NVXIntersectionFunctionTable*,
                                      std::string_view call = __builtin_FUNCTION());
    bool setAccelerationStructure(uint64_t slot, NVXAccelerationStructure*,
                                  std::string_view call = __builtin_FUNCTION());

    // For the driver's own data, in one of its slots. The resource may be null. The data becomes what a new offset at
    // the slot moves within, as inline bytes do: the buffer bound there before is no longer the slot's to list.
    void setDriverBuffer(uint32_t slot, uint64_t address, KervoNuvraResource* resource) {
        _driverAddresses[slot - kFirstDriverBufferSlot] = address;
        holdBuffer(slot, {resource, address, 0});
        markBuffer(slot);
    }
    void setDriverBuffer(uint32_t slot, const DataBuffer& data) {
        setDriverBuffer(slot, data.gpuAddress, data.resource);
    }
    // A linked stage's offset table and constructor table, in the two driver slots through which its code reaches
    // them; a table that the stage lacks, or a stage that is not there, leaves 0. `listLinkingTables` puts what they
    // hold on the kernel list.
    void setLinkingTables(uint32_t offsetSlot, uint32_t constructorSlot, const DynamicLoader::RuntimeState*);
    void listLinkingTables(uint32_t offsetSlot, uint32_t constructorSlot) const;
    // For tools. It marks nothing. The slot is wide, so that a first slot plus an index cannot wrap onto another slot.
    bool setRawAddress(uint64_t slot, uint64_t address, std::string_view call = __builtin_FUNCTION());
    // An address and the resource that holds it; the slot keeps its length, stride and bounds.
    void setBufferAddress(uint32_t slot, uint64_t address, KervoNuvraResource* resource,
                          std::string_view call = __builtin_FUNCTION());

    bool setTexture(uint64_t slot, NVXTexture*, std::string_view call = __builtin_FUNCTION());
    bool setTextures(uint64_t first, std::span<NVXTexture* const>, std::string_view call = __builtin_FUNCTION());

    bool setSampler(uint64_t slot, NVXSamplerState*, std::string_view call = __builtin_FUNCTION());
    // As `setSampler`, but the command's API list is left to the caller.
    bool setSamplerUnlisted(uint64_t slot, NVXSamplerState*, std::string_view call = __builtin_FUNCTION());
    bool setSampler(uint64_t slot, NVXSamplerState*, float lodMinClamp, float lodMaxClamp,
                    std::string_view call = __builtin_FUNCTION());
    bool setSamplers(uint64_t first, std::span<NVXSamplerState* const>, std::string_view call = __builtin_FUNCTION());
    bool setSamplers(uint64_t first, std::span<NVXSamplerState* const>, std::span<const float> lodMinClamps,
                     std::span<const float> lodMaxClamps, std::string_view call = __builtin_FUNCTION());

    // Both make what a slot holds resident for the open command, and give its resource; null for an empty slot.
    KervoNuvraResource* bindBufferResourceToCommand(uint32_t slot, uint32_t usage);
    // Only tells the command's group tracker of the slot's buffer, for a caller that has listed it already.
    KervoNuvraResource* trackBufferResource(uint32_t slot, uint32_t usage);
    // A sparse texture's heap is listed with `heapUsage`.
    KervoNuvraResource* bindTextureResourceToCommand(uint32_t slot, uint32_t usage, uint32_t heapUsage);
    // Its two halves: the kernel list, and the command's group tracker.
    KervoNuvraResource* listTextureResource(uint32_t slot, uint32_t usage, uint32_t heapUsage);
    void trackTextureResource(uint32_t slot, uint32_t usage);
    // A new command starts with no group hints at its slots: this gives back those of what every slot still holds,
    // for whichever kernel reaches them in it.
    void restoreGroupHints();

    KervoNuvraResource* bufferResource(uint32_t slot) const {
        return slot < kMaxBufferSlots ? _buffers[slot].resource : nullptr;
    }
    // The address that the slot's binding begins at, before its offset.
    uint64_t bufferBase(uint32_t slot) const { return slot < kMaxBufferSlots ? _buffers[slot].gpuBase : 0; }
    // Null for an empty slot.
    NVXTexture* texture(uint32_t slot) const { return _textures[slot]; }
    FixedLayoutUserArgumentTable* userTable() { return _user ? &*_user : nullptr; }
    const FixedLayoutUserArgumentTable* userTable() const { return _user ? &*_user : nullptr; }

    // Some of the application's slots of one stage: those in `buffers` and `textures`.
    struct ReadSlots {
        const StageBindings* bindings = nullptr;
        ArgumentMask<128> buffers, textures;
    };
    // How many allocations a fresh command lists for the given slots of the stages of one pass, each counted once
    // however many slots, stages and resources hold it, and none of those that the encoder declared or that the open
    // command listed as it opened: those it lists anyway. A texture counts with the allocations of its heap. Moving one
    // from slot to slot, or binding another in its place, does not lower it. `others` are further resources that the
    // command lists again, null ones left out. `by` says how far into the fresh command they are listed.
    static size_t heldResources(std::span<const ReadSlots> stages,
                                std::span<const KervoNuvraResource* const> others = {},
                                ListedBy by = ListedBy::TheWholeCommand);
    // The same allocations, in ascending order.
    static std::vector<uint32_t> heldAllocations(std::span<const ReadSlots> stages,
                                                 std::span<const KervoNuvraResource* const> others, ListedBy by);
    size_t heldResources(const ArgumentMask<128>& buffers, const ArgumentMask<128>& textures,
                         ListedBy by = ListedBy::TheWholeCommand) const {
        const ReadSlots stage{this, buffers, textures};
        return heldResources({&stage, 1}, {}, by);
    }

    DirtyBindings dirty;

private:
    struct BufferSlot {
        KervoNuvraResource* resource = nullptr;
        uint64_t gpuBase = 0, cpuBase = 0;  // without the offset
    };

    // What a slot holds and its group hints change together, so that a command that a restart begins, which takes
    // the hints from what each slot holds, reports what the command before it did.
    void holdBuffer(uint32_t slot, const BufferSlot& held) {
        _buffers[slot] = held;
        _common.resourceGroupUsage.setResource(held.resource ? &held.resource->_res : nullptr, _groupTypes.buffers,
                                               slot);
    }
    void markBuffer(uint32_t slot) {
        dirty.buffers.set(slot);
        dirty.bufferResources.set(slot);
    }
    void storeAddresses(uint32_t slot, uint64_t address, uint64_t secondAddress);
    void bindMemory(uint32_t slot, const BufferView&, KervoNuvraResource*, uint64_t offset, uint64_t stride);
    void bindResource(uint32_t slot, KervoNuvraResource*, uint64_t offset, uint64_t stride);
    void bindByIdentifier(uint32_t slot, KervoNuvraResource*, uint64_t identifier);
    const SamplerGen2* noteSampler(uint32_t slot, NVXSamplerState*, bool addToList = true);
    FixedLayoutUserArgumentTable::BorderColour borderColour() const;

    ContextCommon& _common;
    uint64_t* const _driverAddresses;
    uint64_t* const _driverSecondAddresses;
    const uint32_t _bufferSlotEnd;
    const GroupTypes _groupTypes;
    const bool _marksEverySetter;
    const ShaderBufferBounds _bounds;

    std::array<BufferSlot, kMaxBufferSlots> _buffers;
    std::array<NVXTexture*, kTextureSlots> _textures{};
    std::optional<FixedLayoutUserArgumentTable> _user;
};

// Into the command's kernel list: the texture, and the pages and the queue of the sparse heap that it lies in, if any.
KervoNuvraResource& listTexture(ContextCommon&, NVXTexture&, uint32_t usage, uint32_t heapUsage);

// What a stage's last placed argument block names through the sections whose addresses its placement leaves in the
// driver table: the buffer that holds the block; the bound textures whose states it gathered, and the bound buffers and
// textures that the linked functions read through its global binding table. Those addresses stay in the driver table,
// where commands that inherit the pipeline find them until the stage's program is placed again; the command that calls
// them may be a later one, which lists only what is bound now.
class GlobalTableResources {
public:
    // After a block was placed from `plan` with `bindings`; the buffer of `pool` holds it. A block without such
    // sections leaves the slots naming the last one that had them, and costs no look-up of the buffer.
    void note(const ArgumentGatherPlan& plan, const StageBindings& bindings, const DataBufferAllocator& allocator,
              Pool pool) {
        if (plan.readsSectionsThroughDriverTable) noteBlock(plan, bindings, allocator.resourceOf(pool));
    }
    // Into the command that calls the commands, which run a program placed from `running`: one that reads no such
    // section reads nothing through the slots. Textures that the program writes are listed with `writtenUsage`.
    void list(ContextCommon&, const ArgumentGatherPlan& running, uint32_t usage, uint32_t writtenUsage) const;

private:
    void noteBlock(const ArgumentGatherPlan&, const StageBindings&, const KervoNuvraResource* block);

    struct NamedTexture {
        NVXTexture* texture;
        bool written;
    };
    const KervoNuvraResource* _block = nullptr;
    std::vector<const KervoNuvraResource*> _buffers;
    std::vector<NamedTexture> _textures;
};

}  // namespace ZVK
