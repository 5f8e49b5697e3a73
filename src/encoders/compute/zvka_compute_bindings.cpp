// What a compute context keeps of its bindings beyond the stage's tables, and explicit residency.
#include <cstring>

#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/compute/zvka_compute_context.h"
#include "kervo/residency_set.h"
#include "kervo/resource.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "resources/zvka_buffer.h"
#include "runtime/failure.h"

namespace ZVK {

void ComputeContext::setBytes(uint64_t slot, const void* bytes, uint64_t length, uint64_t stride,
                              std::string_view call) {
    // An index that names no slot is said at the call, before anything is copied: such bytes never wait for a later
    // command, nor cost this one its room.
    if (!bindings.isBufferSlot(slot, call)) return;
    forgetRefusedBytes(slot);
    // A failed command is skipped: a copy placed in it would lie behind all that it took of the pool, where the command
    // that goes on with the pass may have to list a buffer of its own for it. The bytes wait for that command.
    // The allocation begins a fresh command by itself where the pass can have one.
    const DataBuffer copy = _passFailed && !isStaged()
                                ? DataBuffer{}
                                : DataBuffer::copy(
                                      bytes, length, [&] { return allocateDataBuffer(length); }, [] { return false; });
    if (copy) {
        bindings.setBytes(slot, copy, stride, call);
        if (slot < _placedBytes.size()) _placedBytes[slot] = copy;
        if (_pipeline && _pipeline->getComputeVariant().writtenBuffers().test(slot)) keepWrittenBytesInPlace(slot);
        return;
    }
    // The pass has failed, and the command is skipped; a command that it goes on in later must bind these bytes, not
    // run the dispatches after them with the slot's earlier ones. A staged pass's owner binds its stages' bytes with
    // its own setters, and keeps those that find no room itself.
    if (isStaged()) return;
    _refusedBytes.keep(BytesStage::Kernel, slot, bytes, length, stride);
    // Until then the slot holds no buffer: the earlier copy's is not for the next command to list.
    bindings.setBufferAddress(static_cast<uint32_t>(slot), 0, nullptr, call);
}

void ComputeContext::setBufferOffset(uint64_t slot, uint64_t offset, uint64_t stride, std::string_view call) {
    if (!_refusedBytes.holdOffset(BytesStage::Kernel, slot, offset, stride))
        bindings.setBufferOffset(slot, offset, stride, call);
}

// As a pass begins anew. Room that is refused again fails the new command, and the bytes wait for the next.
void ComputeContext::bindRefusedBytes() {
    for (const WaitingBytes<BytesStage>::Bytes& refused : _refusedBytes.take()) {
        setBytes(refused.slot, refused.bytes.data(), refused.bytes.size(), refused.stride);
        if (refused.offset) setBufferOffset(refused.slot, *refused.offset, refused.offsetStride);
        if (refused.toolsAddress) setToolsBuffer(static_cast<uint32_t>(refused.slot), *refused.toolsAddress);
    }
}

// As a pass begins anew in a block of the shader-data pool other than the one that holds bytes still bound, the bytes
// are copied into this command's block, where they cost it no entry of its own; the ended command keeps the copy that
// it read. Where this block has no room for them, the slot keeps the copy that it holds, which the command lists. A
// copy that a kernel may have written is not copied again: a later kernel reads what the earlier one wrote there. Nor
// is one while the slot reads elsewhere, at a tool's address: the copy stays the slot's, listed as it is, until a new
// offset moves the slot back into it.
void ComputeContext::placeBytesAgain() {
    const FixedLayoutUserArgumentTable* const table = bindings.userTable();
    if (_passFailed || isStaged() || !table) return;
    const KervoNuvraResource* const block = common.allocator.resourceOf(Pool::ShaderData);
    const uint64_t alignment = inlineBytesAlignment(common.device.shaderBufferBounds());
    for (uint32_t slot = 0; slot < _placedBytes.size(); ++slot) {
        DataBuffer& placed = _placedBytes[slot];
        if (!placed) continue;
        if (bindings.bufferBase(slot) != placed.gpuAddress || bindings.bufferResource(slot) != placed.resource) {
            placed = {};
            continue;
        }
        const uint64_t offset = table->bufferAddresses[slot] - placed.gpuAddress;
        if (offset > placed.size) continue;
        // Only into room that this block has: a further block would cost the entry that the copy saves.
        if (placed.resource == block ||
            common.allocator.bytesLeft(Pool::ShaderData) < alignUp(placed.size, alignment) + alignment - 1)
            continue;
        const DataBuffer copy = DataBuffer::allocate(common, Pool::ShaderData, placed.size);
        if (!copy) continue;
        if (placed.size) std::memcpy(copy.cpuAddress, placed.cpuAddress, placed.size);
        const uint64_t stride = table->attributeStrides[slot];
        bindings.setBytes(slot, copy, stride);
        if (offset) bindings.setBufferOffset(slot, offset, stride);
        placed = copy;
    }
}

// An index past the table's words names no argument: it is refused, and said, as a binding index that names no slot is.
void ComputeContext::setThreadgroupMemoryLength(uint64_t length, uint64_t index, std::string_view call) {
    if (index >= driverTable.threadgroupLengths.size()) {
        NVXReportFailure(call, __LINE__, "index is beyond the threadgroup memory arguments");
        return;
    }
    driverTable.threadgroupLengths[index] = static_cast<uint32_t>(length);
}

void ComputeContext::setImageblockSize(uint64_t width, uint64_t height) {
    _imageblockWidth = static_cast<uint32_t>(width);
    _imageblockHeight = static_cast<uint32_t>(height);
    telemetryUsage.set(TelemetryFeature::ComputeImageBlock);
}

// A region takes the slot of bytes that wait there, as any later binding of the slot does.
void ComputeContext::setStageInRegion(const NVXRegion& region) {
    forgetRefusedBytes(ComputeSlot::kStageInRegion);
    const auto word = [](uint64_t value) { return static_cast<uint32_t>(value); };
    _stageInRegion = StageInRegion{{word(region.origin.x), word(region.origin.y), word(region.origin.z)},
                                   {word(region.size.width), word(region.size.height), word(region.size.depth)}};
    encodeOrRestart([&] { return tryBindStageInRegion(); });
}

void ComputeContext::setStageInRegion(NVXBuffer* buffer, uint64_t offset) {
    // The kernel reads the region's words at the offset: one that does not lie wholly in its buffer would be read from
    // outside it, so the kernel sees no region, as in a pass where none was set.
    if (buffer && !holdsRecord<StageInRegion>(buffer, offset)) return setStageInRegion(NVXRegion{});
    _stageInRegion.reset();
    forgetRefusedBytes(ComputeSlot::kStageInRegion);
    encodeIndirectComputeParameters(buffer, offset, ComputeSlot::kStageInRegion);
}

std::optional<uint32_t> ComputeContext::toolsSlot(int64_t index) {
    constexpr int64_t kFirst = -static_cast<int64_t>(ComputeSlot::kTools);
    if (index < kFirst || index > 0) return std::nullopt;
    return static_cast<uint32_t>(index - kFirst);
}

void ComputeContext::useResources(std::span<NVXResource* const> resources, NVXResourceUsage usage) {
    const bool uses = (usage & (NVXResourceUsage::Read | NVXResourceUsage::Write | NVXResourceUsage::Sample)) !=
                      NVXResourceUsage::None;
    const bool writes = (usage & NVXResourceUsage::Write) != NVXResourceUsage::None;
    const uint32_t kernelUsage = (uses ? ResourceUsage::kRead : 0) | (writes ? ResourceUsage::kWrite : 0);
    common.useResourcesCommon(resources, kernelUsage, kernelUsage);
    if (!_isConcurrent) return;
    for (NVXResource* resource : resources) {
        if (resource) trackForCoalescing(&resource->kervoResource(), kernelUsage);
    }
}

// A heap's buffers share its allocation, so a write to one of them meets the heap's entry in the coalescing tracker.
void ComputeContext::useHeaps(std::span<NVXHeap* const> heaps) {
    common.useHeaps(heaps, ResourceUsage::kRead,
                    [this](KervoNuvraResource& memory) { trackForCoalescing(&memory, ResourceUsage::kRead); });
}

// What a set holds may change before the work runs, so the coalescing tracker hears of the set itself.
void ComputeContext::useResidencySets(std::span<NVXResidencySet* const> sets) {
    for (NVXResidencySet* set : sets) {
        if (!set) continue;
        common.useResidencySet(static_cast<KervoNuvraResidencySet&>(*set), ResourceUsage::kRead);
        if (_isConcurrent) _coalescing.addResidencySet();
    }
}

}  // namespace ZVK
