/*
 * Records what one shader stage has bound, and later turns that record into residency for a
 * command. A buffer setter checks its index, writes addresses to the user table or the driver's
 * columns, and keeps the resource with its base addresses in `_buffers`; textures go through
 * `_textures` in the same way. The listing and tracking methods read those two arrays back, so
 * they see what the last setter left at a slot. `GlobalTableResources` takes its own copy of the
 * resource pointers when a block is placed, so later bindings do not change what it lists.
 */
#include "encoders/common/zvka_stage_bindings.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <nuvra/lists.h>

#include "kervo/buffer_backed.h"
#include "kervo/device.h"
#include "kervo/function_table.h"
#include "kervo/resource_pool.h"
#include "programs/zvka_runtime_state.h"
#include "resources/zvka_sampler.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture.h"
#include "runtime/failure.h"

namespace ZVK {

KervoNuvraResource& listTexture(ContextCommon& common, NVXTexture& texture, uint32_t usage, uint32_t heapUsage) {
    KervoNuvraResource& resource = texture.kervoResource();
    common.addToKernelList(resource, usage);
    // `lock` gives a reference that keeps the heap alive while its two resources are added. A
    // texture without a heap lists just itself.
    if (const Ref<SparseTextureHeap> heap = ZVKTexture::implOf(texture).sparseHeap.lock()) {
        common.addToKernelList(heap->sparsePagesResource(), heapUsage);
        common.addToKernelList(heap->sparseQueueResource(), heapUsage);
    }
    return resource;
}

namespace {

// Compares the index at its full 64 bits, before a caller narrows it to 32. Index 4294967296 is
// thus reported as out of range, where a narrowed one would have become slot 0.
bool isSlot(uint64_t slot, uint32_t slotCount, std::string_view call) {
    if (slot < slotCount) [[likely]]
        return true;
    NVXReportFailure(call, __LINE__, "Binding index is out of range");
    return false;
}

KervoNuvraResource* resourceOf(NVXResource* object) { return object ? &object->kervoResource() : nullptr; }

const KervoResourceRecord* recordOf(const KervoNuvraResource* resource) { return resource ? &resource->_res : nullptr; }

}  // namespace

// Takes the alignment from the device's bounds for shader buffers. If that were 16, a length of 20
// would reserve 47 bytes and take 32, while the result still gives its length as 20. The result
// may be empty and has to be tested.
DataBuffer DataBuffer::allocate(ContextCommon& common, Pool pool, uint64_t length) {
    return allocate(common.allocator, pool, length, inlineBytesAlignment(common.device.shaderBufferBounds()));
}

// Buffers

bool StageBindings::isBufferSlot(uint64_t slot, std::string_view call) const {
    return isSlot(slot, _bufferSlotEnd, call);
}

// Writes the two address columns and nothing else: stride, bounds and the held resource are the
// caller's to update. Driver slots are counted from `kFirstDriverBufferSlot`, so that slot itself
// is element 0. For a lower slot without a user table the addresses are dropped.
void StageBindings::storeAddresses(uint32_t slot, uint64_t address, uint64_t secondAddress) {
    if (slot >= kFirstDriverBufferSlot) {
        _driverAddresses[slot - kFirstDriverBufferSlot] = address;
        _driverSecondAddresses[slot - kFirstDriverBufferSlot] = secondAddress;
    } else if (_user) {
        _user->bufferAddresses[slot] = address;
        _user->secondAddresses[slot] = secondAddress;
    }
}

void StageBindings::bindMemory(uint32_t slot, const BufferView& memory, KervoNuvraResource* resource, uint64_t offset,
                               uint64_t stride) {
    // Has to come first, since the addresses below are computed from the slot's new base. The base
    // is kept without the offset: a buffer at 0x1000 bound with offset 0x40 stores address 0x1040
    // but leaves 0x1000 as the base for `setBufferOffset`.
    holdBuffer(slot, {resource, memory.gpuAddress, reinterpret_cast<uintptr_t>(memory.cpuAddress)});
    const BufferSlot& bound = _buffers[slot];
    if (slot < kFirstDriverBufferSlot && _user) {
        _user->setBuffer(slot, memory, offset, _bounds);
        _user->attributeStrides[slot] = low32(stride);
    } else {
        storeAddresses(slot, bound.gpuBase + offset, bound.cpuBase + offset);
    }
    // An emptied slot has nothing to make resident, so it is marked only where every setter marks.
    if (resource || _marksEverySetter) markBuffer(slot);
}

void StageBindings::bindResource(uint32_t slot, KervoNuvraResource* resource, uint64_t offset, uint64_t stride) {
    // Emptying a slot ignores the offset, so both stored addresses become 0 and no stale base
    // remains.
    if (!resource) return bindMemory(slot, {}, nullptr, 0, stride);
    const KervoResourceRecord& record = resource->_res;
    bindMemory(slot, {record.gpuAddress, record.cpuAddress, record.length}, resource, offset, stride);
}

// For objects that a program reaches by identifier and not by address. The slot is bound first, so
// that it holds the resource for residency; then the GPU address just written is replaced by the
// identifier's low 32 bits, for example 5 for 0x100000005. In the other order the address would
// overwrite the identifier.
void StageBindings::bindByIdentifier(uint32_t slot, KervoNuvraResource* resource, uint64_t identifier) {
    bindResource(slot, resource, 0, 0);
    storeAddresses(slot, low32(identifier), _buffers[slot].cpuBase);
}

bool StageBindings::setBuffer(uint64_t slot, NVXBuffer* buffer, uint64_t offset, uint64_t stride,
                              std::string_view call) {
    // A refused index returns before anything is touched: the old binding, the marks and the API
    // list stay as they were.
    if (!isSlot(slot, _bufferSlotEnd, call)) return false;
    bindResource(slot, resourceOf(buffer), offset, stride);
    _common.addToAPIList(buffer);
    return true;
}

bool StageBindings::setBuffers(uint64_t first, std::span<NVXBuffer* const> buffers, std::span<const uint64_t> offsets,
                               std::span<const uint64_t> strides, std::string_view call) {
    // Each slot is checked by itself, so a range that runs past the end is taken in part. With 70
    // slots, three buffers from slot 68 fill 68 and 69, report 70 and return true.
    bool took = buffers.empty();
    for (size_t i = 0; i < buffers.size(); ++i) {
        // A range marks its empty slots too.
        if (setBuffer(first + i, buffers[i], elementOrZero(offsets, i), elementOrZero(strides, i), call)) {
            markBuffer(static_cast<uint32_t>(first + i));
            took = true;
        }
    }
    return took;
}

// Moves the offset within whatever the slot holds. It starts from the recorded base each time, so
// offsets replace each other and do not add up: with base 0x1000, offset 0x40 and then 0x80 end at
// 0x1080.
bool StageBindings::setBufferOffset(uint64_t slot, uint64_t offset, uint64_t stride, std::string_view call) {
    if (!isSlot(slot, _bufferSlotEnd, call)) return false;
    const BufferSlot& bound = _buffers[slot];
    storeAddresses(slot, bound.gpuBase + offset, bound.cpuBase + offset);
    if (slot < kFirstDriverBufferSlot && _user) {
        _user->attributeStrides[slot] = low32(stride);
        _user->setBoundOffset(static_cast<uint32_t>(slot), offset, _bounds);
    }
    // The resource is the same as before, so only the gathering mark is set and not the residency
    // one.
    if (_marksEverySetter) dirty.buffers.set(slot);
    return true;
}

// The copy lives in a pool that every command lists, so it needs no resource-group entry, and the second address is
// left as it was. The slot's group hints become those of the copy's memory: a pool's are none, so the bytes never
// count as written memory of the group bound there before.
void StageBindings::setBytes(uint64_t slot, const DataBuffer& copy, uint64_t stride, std::string_view call) {
    if (!isSlot(slot, _bufferSlotEnd, call)) return;
    // The copy becomes the slot's base, so a later `setBufferOffset` moves within these bytes and
    // not within the buffer bound before.
    holdBuffer(static_cast<uint32_t>(slot), {copy.resource, copy.gpuAddress, 0});
    if (slot < kFirstDriverBufferSlot && _user) {
        // The table's `setBuffer` takes the whole view, CPU address included, so the old second
        // address is saved before it and put back after.
        const uint64_t second = _user->secondAddresses[slot];
        _user->setBuffer(slot, copy, 0, _bounds);
        _user->secondAddresses[slot] = second;
        _user->attributeStrides[slot] = low32(stride);
    } else {
        _driverAddresses[slot - kFirstDriverBufferSlot] = copy.gpuAddress;
    }
    dirty.buffers.set(slot);
    // What a dispatch makes resident follows these marks; a draw's stages list the pool with the command.
    if (!_marksEverySetter) dirty.bufferResources.set(slot);
}

bool StageBindings::setVisibleFunctionTable(uint64_t slot, NVXVisibleFunctionTable* table, std::string_view call) {
    if (!isSlot(slot, _bufferSlotEnd, call)) return false;
    // A null table binds no resource and identifier 0.
    bindByIdentifier(slot, resourceOf(table), table ? table->resourceIndex() : 0);
    _common.addToAPIList(table);
    return true;
}

// The table's record shares the memory, identifier and length of the visible table that it calls through, and is the
// one that a group takes: the slot holds it, so that the group is reported where a program reaches the table.
bool StageBindings::setIntersectionFunctionTable(uint64_t slot, NVXIntersectionFunctionTable* table,
                                                 std::string_view call) {
    // On a device without the emulation this returns before the index is checked, so nothing is
    // reported even for an index out of range.
    if (!_common.device.object().capabilities().requiresRaytracingEmulation) return false;
    if (!isSlot(slot, _bufferSlotEnd, call)) return false;
    bindByIdentifier(static_cast<uint32_t>(slot), resourceOf(table), table ? table->resourceIndex() : 0);
    _common.addToAPIList(table);
    return true;
}

bool StageBindings::setAccelerationStructure(uint64_t slot, NVXAccelerationStructure* structure,
                                             std::string_view call) {
    if (!_common.device.object().capabilities().requiresRaytracingEmulation) return false;
    if (!isSlot(slot, _bufferSlotEnd, call)) return false;
    // The slot holds the structure's backing buffer, since that is what can be listed; the program
    // gets the structure's identifier. A null structure stays null through the cast and empties
    // the slot.
    const auto* backed = static_cast<KervoNuvraAccelerationStructure*>(structure);
    bindByIdentifier(slot, backed ? backed->backingBuffer() : nullptr, backed ? backed->resourceIndex() : 0);
    // Also when emptied, for kernels too.
    markBuffer(slot);
    _common.addToAPIList(structure);
    return true;
}

// Replaces the stored addresses while `_buffers` keeps its resource and base. Listing therefore
// still names the earlier resource, and a later `setBufferOffset` starts again from the earlier
// base.
bool StageBindings::setRawAddress(uint64_t slot, uint64_t address, std::string_view call) {
    if (!isSlot(slot, _bufferSlotEnd, call)) return false;
    storeAddresses(static_cast<uint32_t>(slot), address, 0);
    return true;
}

void StageBindings::setLinkingTables(uint32_t offsetSlot, uint32_t constructorSlot,
                                     const DynamicLoader::RuntimeState* runtime) {
    // A table that is no allocation of its own has no resource to list, and marks nothing where only resources count.
    const auto bind = [this](uint32_t slot, const std::shared_ptr<Heap::Allocation>& table) {
        const uint64_t address = table ? table->gpuAddress() : 0;
        const uint64_t second = table ? reinterpret_cast<uintptr_t>(table->cpuAddress()) : 0;
        KervoNuvraResource* const resource = table && *table ? table->resource() : nullptr;
        storeAddresses(slot, address, second);
        // Done even when there is no resource, so that the slot stops naming the table of the
        // stage linked before.
        holdBuffer(slot, {resource, address, second});
        if (resource || _marksEverySetter) markBuffer(slot);
    };
    // A null runtime state empties both slots in the same way as a missing table.
    bind(offsetSlot, runtime ? runtime->got : nullptr);
    bind(constructorSlot, runtime ? runtime->global_constructors : nullptr);
}

// Reads the resources from the slots, so `setLinkingTables` has to run before it. A slot without a
// resource is passed over.
void StageBindings::listLinkingTables(uint32_t offsetSlot, uint32_t constructorSlot) const {
    for (const uint32_t slot : {offsetSlot, constructorSlot}) {
        if (const KervoNuvraResource* const table = bufferResource(slot))
            _common.addToKernelList(*table, ResourceUsage::kDriverInternal);
    }
}

void StageBindings::setBufferAddress(uint32_t slot, uint64_t address, KervoNuvraResource* resource,
                                     std::string_view call) {
    if (!isSlot(slot, _bufferSlotEnd, call)) return;
    // The CPU side is unknown here, so the second address and its base are 0. The given address
    // becomes the new base for later offsets.
    storeAddresses(slot, address, 0);
    holdBuffer(slot, {resource, address, 0});
    // Marks in both modes, also when the resource is null, unlike `bindMemory`.
    markBuffer(slot);
}

// Textures

size_t StageBindings::heldResources(std::span<const ReadSlots> stages,
                                    std::span<const KervoNuvraResource* const> others, ListedBy by) {
    return heldAllocations(stages, others, by).size();
}

// Collects every resource with its repeats, drops those that a fresh command lists anyway, and
// only then sorts and removes duplicates: identifiers 7, 3, 7 come out as 3, 7.
std::vector<uint32_t> StageBindings::heldAllocations(std::span<const ReadSlots> stages,
                                                     std::span<const KervoNuvraResource* const> others, ListedBy by) {
    // The context is taken from the first stage, so without one the result is empty even if
    // `others` is not.
    if (stages.empty()) return {};
    std::vector<const KervoNuvraResource*> held;
    // An upper bound that avoids regrowth: a texture slot can add three resources, namely the
    // texture, its heap's pages and its heap's queue.
    held.reserve(stages.size() * (kFirstDriverBufferSlot + 3 * kTextureSlots) + others.size());
    for (const KervoNuvraResource* resource : others)
        if (resource) held.push_back(resource);
    for (const ReadSlots& stage : stages) {
        const StageBindings& bindings = *stage.bindings;
        // Stops below the driver's slots, which are not counted here even if `buffers` has their
        // bits set.
        for (uint32_t slot = 0; slot < std::min(bindings._bufferSlotEnd, kFirstDriverBufferSlot); ++slot)
            if (stage.buffers.test(slot) && bindings._buffers[slot].resource)
                held.push_back(bindings._buffers[slot].resource);
        for (uint32_t slot = 0; slot < kTextureSlots; ++slot) {
            NVXTexture* const texture = bindings._textures[slot];
            if (!texture || !stage.textures.test(slot)) continue;
            held.push_back(&texture->kervoResource());
            if (const Ref<SparseTextureHeap> heap = ZVKTexture::implOf(*texture).sparseHeap.lock()) {
                held.push_back(&heap->sparsePagesResource());
                held.push_back(&heap->sparseQueueResource());
            }
        }
    }
    // By allocation, as the list takes them: resources of one heap share one entry.
    const ContextCommon& common = stages.front().bindings->_common;
    std::vector<uint32_t> allocations;
    allocations.reserve(held.size());
    for (const KervoNuvraResource* resource : held) {
        if (resource->_res.info.allocation && !common.isListedAnyway(*resource, by))
            allocations.push_back(resource->resourceID());
    }
    // `unique` removes only neighbours that are equal, so the sort is needed for the count as well
    // as for the promised order.
    std::ranges::sort(allocations);
    allocations.erase(std::unique(allocations.begin(), allocations.end()), allocations.end());
    return allocations;
}

bool StageBindings::setTexture(uint64_t slot, NVXTexture* texture, std::string_view call) {
    if (!isSlot(slot, kTextureSlots, call)) return false;
    // `_user` is used without a test here and in the sampler setters, so they may be called only
    // on an object built with `UserTable::Own`.
    _user->setTexture(slot, texture ? &ZVKTexture::implOf(*texture) : nullptr, _common.device.nullImageState());
    _textures[slot] = texture;
    // The hint follows the slot even when it is emptied, where a null record replaces that of the
    // previous texture.
    _common.resourceGroupUsage.setResource(recordOf(resourceOf(texture)), _groupTypes.textures, slot);
    _common.addToAPIList(texture);
    // For a kernel an emptied slot leaves nothing to make resident, so it sets no mark. The table,
    // the slot and the hint have been cleared by then.
    if (!texture && !_marksEverySetter) return true;
    dirty.textures.set(slot);
    dirty.textureResources.set(slot);
    return true;
}

bool StageBindings::setTextures(uint64_t first, std::span<NVXTexture* const> textures, std::string_view call) {
    bool took = textures.empty();
    // `|=` does not short-circuit, so the remaining textures are still bound after one has been
    // taken.
    for (NVXTexture* texture : textures) took |= setTexture(first++, texture, call);
    return took;
}

// Samplers

const SamplerGen2* StageBindings::noteSampler(uint32_t slot, NVXSamplerState* sampler, bool addToList) {
    // Called after the index check, since it marks the slot without testing it. Null gives a null
    // sampler, which the callers pass on to the table to empty the slot.
    if (addToList) _common.addToAPIList(sampler);
    if (_marksEverySetter) dirty.samplers.set(slot);
    return sampler ? &ZVKW9XFamilySampler::implOf(*sampler) : nullptr;
}

FixedLayoutUserArgumentTable::BorderColour StageBindings::borderColour() const {
    // Tile samplers keep no custom border colours in their records.
    using enum FixedLayoutUserArgumentTable::BorderColour;
    return _groupTypes.buffers == ResourceGroupBindingType::TileBuffer ? Left : Copied;
}

bool StageBindings::setSampler(uint64_t slot, NVXSamplerState* sampler, std::string_view call) {
    // Tested before `noteSampler` runs, so a refused call neither marks a slot nor lists the
    // sampler.
    if (!isSlot(slot, kSamplerSlots, call)) return false;
    _user->setSampler(slot, noteSampler(slot, sampler), borderColour());
    return true;
}

bool StageBindings::setSamplerUnlisted(uint64_t slot, NVXSamplerState* sampler, std::string_view call) {
    if (!isSlot(slot, kSamplerSlots, call)) return false;
    _user->setSampler(slot, noteSampler(slot, sampler, false), borderColour());
    return true;
}

bool StageBindings::setSampler(uint64_t slot, NVXSamplerState* sampler, float lodMinClamp, float lodMaxClamp,
                               std::string_view call) {
    if (!isSlot(slot, kSamplerSlots, call)) return false;
    _user->setSampler(slot, noteSampler(slot, sampler), lodMinClamp, lodMaxClamp, borderColour());
    return true;
}

bool StageBindings::setSamplers(uint64_t first, std::span<NVXSamplerState* const> samplers, std::string_view call) {
    // An empty range counts as taken; otherwise one accepted slot is enough.
    bool took = samplers.empty();
    for (NVXSamplerState* sampler : samplers) took |= setSampler(first++, sampler, call);
    return took;
}

bool StageBindings::setSamplers(uint64_t first, std::span<NVXSamplerState* const> samplers,
                                std::span<const float> lodMinClamps, std::span<const float> lodMaxClamps,
                                std::string_view call) {
    bool took = samplers.empty();
    for (size_t i = 0; i < samplers.size(); ++i) {
        // The clamps are matched to the samplers by position in the range, not by slot number.
        took |=
            setSampler(first + i, samplers[i], elementOrZero(lodMinClamps, i), elementOrZero(lodMaxClamps, i), call);
    }
    return took;
}

// Residency

KervoNuvraResource* StageBindings::bindBufferResourceToCommand(uint32_t slot, uint32_t usage) {
    // Tells the group tracker first and then adds to the kernel list. An empty slot does neither
    // and gives null.
    KervoNuvraResource* const resource = trackBufferResource(slot, usage);
    if (resource) _common.addToKernelList(*resource, usage);
    return resource;
}

KervoNuvraResource* StageBindings::trackBufferResource(uint32_t slot, uint32_t usage) {
    // The lookup gives null for an index past `kMaxBufferSlots`, so such a slot is passed over and
    // not read.
    KervoNuvraResource* const resource = bufferResource(slot);
    if (resource) _common.resourceGroupUsage.bindResource(resource->_res, _groupTypes.buffers, slot, usage);
    return resource;
}

// Repeats the `setResource` calls that the setters made, from what the slots hold now. It records
// no usage and lists nothing; that is still up to the bind and track methods. Empty slots are
// skipped, since the new command has no hint there to clear.
void StageBindings::restoreGroupHints() {
    for (uint32_t slot = 0; slot < kMaxBufferSlots; ++slot) {
        if (const KervoNuvraResource* const resource = _buffers[slot].resource)
            _common.resourceGroupUsage.setResource(&resource->_res, _groupTypes.buffers, slot);
    }
    for (uint32_t slot = 0; slot < kTextureSlots; ++slot) {
        if (NVXTexture* const texture = _textures[slot])
            _common.resourceGroupUsage.setResource(recordOf(resourceOf(texture)), _groupTypes.textures, slot);
    }
}

KervoNuvraResource* StageBindings::bindTextureResourceToCommand(uint32_t slot, uint32_t usage, uint32_t heapUsage) {
    // Returns nothing, so the result for an empty slot comes from `listTextureResource`, which
    // gives null.
    trackTextureResource(slot, usage);
    return listTextureResource(slot, usage, heapUsage);
}

void StageBindings::trackTextureResource(uint32_t slot, uint32_t usage) {
    if (NVXTexture* const texture = _textures[slot])
        _common.resourceGroupUsage.bindResource(texture->kervoResource()._res, _groupTypes.textures, slot, usage);
}

KervoNuvraResource* StageBindings::listTextureResource(uint32_t slot, uint32_t usage, uint32_t heapUsage) {
    // Unlike `bufferResource`, this indexes the array directly, so the slot has to be below
    // `kTextureSlots`.
    NVXTexture* const texture = _textures[slot];
    if (!texture) return nullptr;
    return &listTexture(_common, *texture, usage, heapUsage);
}

// Replaces the earlier record as a whole, so `list` never mixes the resources of two blocks. The
// pointers are borrowed: what they name has to stay alive for as long as the record may be listed.
void GlobalTableResources::noteBlock(const ArgumentGatherPlan& plan, const StageBindings& bindings,
                                     const KervoNuvraResource* block) {
    _block = block;
    _buffers.clear();
    _textures.clear();
    const auto noteTexture = [&](uint32_t slot, bool written) {
        // `texture` does not check its index, so a slot that the plan names beyond the array has
        // to be stopped here.
        if (slot >= kTextureSlots) return;
        if (NVXTexture* const texture = bindings.texture(slot)) _textures.push_back({texture, written});
    };
    // Noted before the test of the global table below, so these textures are kept even if the plan
    // has no such table.
    plan.globalTextures.forEach([&](uint32_t slot) { noteTexture(slot, plan.writtenGlobalTextures.test(slot)); });
    // The table copies the addresses of every slot below the highest that a linked function reads; it reads those of
    // its own slots only.
    const GlobalBindingTableInfo& table = plan.globalTable;
    if (!table.hasBindingWords()) return;
    table.buffers.forEach([&](uint32_t slot) {
        if (slot >= kUserBufferSlots) return;
        if (const KervoNuvraResource* const resource = bindings.bufferResource(slot)) _buffers.push_back(resource);
    });
    // Textures reached through the table are noted as read. A slot that is in both sets is noted
    // twice, and the first entry keeps its written flag.
    table.textures.forEach([&](uint32_t slot) { noteTexture(slot, false); });
}

void GlobalTableResources::list(ContextCommon& common, const ArgumentGatherPlan& running, uint32_t usage,
                                uint32_t writtenUsage) const {
    // The test is on the program about to run and not on the plan that made the record, since the
    // two may differ.
    if (!running.readsSectionsThroughDriverTable) return;
    // Null until a first block has been noted, or if its pool had no buffer to name.
    if (_block) common.addToKernelList(*_block, ResourceUsage::kDriverInternal);
    for (const KervoNuvraResource* resource : _buffers) common.addToKernelList(*resource, usage);
    // The sparse heap's pages and queue are only read, as a draw lists them.
    for (const auto& [texture, written] : _textures)
        listTexture(common, *texture, written ? writtenUsage : usage, usage);
}

}  // namespace ZVK
