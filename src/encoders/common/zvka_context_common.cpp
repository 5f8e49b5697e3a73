/*
 * Writes an encoder's hardware commands into the kernel command buffer, together with their
 * resource lists, tables and barriers. newCommand opens a zeroed record in a segment of its own,
 * the encoder fills and extends it, and endCommand adds barriers, group tail and label before it
 * closes the segment. Declared resources are remembered, so that a fresh command can list them
 * again. Samples whose buffer the kernel list refuses wait for a later command or are reported
 * lost. Writing goes through a cached position, and growth may move the open record.
 */
#include "encoders/common/zvka_context_common.h"

#include <algorithm>
#include <cstring>

#include "device/core/zvka_utility_programs.h"
#include "kervo/heap.h"
#include "resources/zvka_buffer.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture.h"
#include "resources/zvka_user_heap.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uintptr_t kCommandAlignment = 8;
constexpr uint64_t kProxyBytes = 16;

}  // namespace

// Later members read earlier ones: the lists, the allocator and the sideband all need storage,
// which needs commandBuffer. The identifier keeps the low 32 bits of the trace ID, so 0x100000005
// becomes 5.
ContextCommon::ContextCommon(const Parameters& parameters)
    : device(parameters.record.device),
      commandBuffer(parameters.commandBuffer),
      record(parameters.record),
      storage(*commandBuffer.commandBufferStorage()),
      kernelResourceList(*storage.kernelResourceList),
      apiResourceList(storage.apiResourceList),
      resourceGroupUsage(record.resourceGroupUsage),
      allocator(storage, parameters.dataBufferConfigs, commandBuffer.contentProtection()),
      sideband(storage),
      encoder(parameters.encoder),
      commandBufferTraceID(commandBuffer.globalTraceObjectID()),
      encoderTraceID(parameters.encoderTraceID),
      encoderIdentifier(static_cast<uint32_t>(parameters.encoderTraceID)) {
    barriers.deferralEnabled = !device.constants().hasMultipleNonCoherentL2s;
}

// The body size leaves out the envelope, while the size in the header covers both. The returned
// pointer holds until the command next grows.
void* ContextCommon::newCommand(HardwareCommandKind kind, uint32_t bodySize) {
    const uint32_t size = sizeof(Envelope) + bodySize;
    // Other writers may have added to the kernel command buffer since this context's last command.
    commandBuffer.getCurrentKernelCommandBufferPointer(&_writePosition, &_end);
    // A kernel-only record may end off an 8-byte boundary (a mapping record is 20 + 16 n bytes long), and the
    // command's fields are read as 64-bit words: it starts on the next boundary, its segment after the gap.
    makeRoom(size + kCommandAlignment - 1);
    // A mapping record with n = 1 is 36 bytes long: begun on a boundary, it ends 4 bytes short of
    // one, and those 4 are skipped here. At most 7 can be skipped, which is the spare room asked
    // for above.
    _writePosition = alignUp(_writePosition, kCommandAlignment);
    uint8_t* const bytes = static_cast<uint8_t*>(std::memset(_writePosition, 0, size));
    _writePosition += size;
    // openCommand steps back by this size from the write position to find the record, so both must
    // be set before the first use of openCommand or command below.
    _openCommandSize = size;
    openCommand().header = {KernelRecordKind::HardwareCommand, size};
    command().kind = kind;
    command().bodySize = bodySize;
    // The flags are still zero from the clearing above, so a plain assignment loses nothing.
    if (record.takeFirstCommandMarker()) command().flags = ZVKStreamHardwareCommandRec::kFirstCommand;

    // The segment begins before anything is listed, so that the entries added below belong to this
    // command.
    KervoNuvraCommandBufferStorageBeginSegment(&storage, bytes);
    allocator.beginCommand();
    _isCommandOpen = true;
    _openCommandHoldsEndedPass = false;
    addToKernelList(device.utilityPrograms().resource(), ResourceUsage::kDriverInternal);
    // A texture slot bound to nothing holds the null image state, through which a shader reads the null buffer.
    if (ZVKBuffer* const nullBuffer = device.nullBuffer()) {
        addToKernelList(nullBuffer->kervoResource(), ResourceUsage::kDriverInternal);
    }
    return bytes;
}

void ContextCommon::endCommand() {
    // A command whose fence table found no room would run without its ordering.
    if (sideband.takeRefusal()) skipCommand();
    // Any skip must be settled by now: writeBarriers reads it to decide whether the barriers stay
    // for the next command.
    writeBarriers();
    // The tail may move the record, so writeLabel looks it up afresh through command().
    writeResourceGroupTail();
    writeLabel();
    allocator.endCommand();
    // The bytes were written through the cached pointer; the storage has to learn where they end
    // before it closes the segment.
    commandBuffer.setCurrentKernelCommandBufferPointer(_writePosition);
    KervoNuvraCommandBufferStorageEndSegment(&storage);
    _isCommandOpen = false;
}

void ContextCommon::abandonOpenCommand(bool leavesFenceUpdates) {
    if (leavesFenceUpdates)
        NVXReportFailure("dealloc", __LINE__,
                         "an encoder was released without an end: its unended work is dropped, and so are the fence "
                         "updates that were to follow it");
    // The report above comes first because fence updates can be lost without any open command.
    if (!_isCommandOpen) return;
    skipCommand();
    // The skipped command is still ended in the usual way, which closes its segment and keeps its
    // barriers for the next command.
    endCommand();
}

// Hands the cached position to the storage before it grows the buffer, then reads both pointers
// back, since the buffer may have moved. Any pointer into the old buffer is stale after that. When
// the bytes fit exactly, nothing grows.
void ContextCommon::makeRoom(uint32_t size) {
    if (static_cast<size_t>(_end - _writePosition) >= size) return;
    commandBuffer.setCurrentKernelCommandBufferPointer(_writePosition);
    KervoNuvraCommandBufferStorageGrowKernelCommandBuffer(&storage, size);
    commandBuffer.getCurrentKernelCommandBufferPointer(&_writePosition, &_end);
}

uint8_t* ContextCommon::extendCommand(uint32_t size) {
    makeRoom(size);
    uint8_t* const bytes = static_cast<uint8_t*>(std::memset(_writePosition, 0, size));
    // The position and the open size advance together, which keeps openCommand pointing at the
    // start of the record. The body size is left alone, so the group tail does not count as body.
    _writePosition += size;
    _openCommandSize += size;
    openCommand().header.size += size;
    return bytes;
}

uint8_t* ContextCommon::extendBody(uint32_t size) {
    // Body bytes must all be added before endCommand, which places the group tail directly behind
    // them.
    command().bodySize += size;
    return extendCommand(size);
}

void ContextCommon::writeBarriers() {
    const BarrierTracker::CommandBarriers carried = barriers.forCommand();
    // Written for a skipped command too; only the barriers are held back.
    command().commandState = carried.state;
    // The kernel passes over a skipped command: the barriers that it would have carried wait for the next one.
    if (command().skip != 0) return barriers.keepForNextCommand();
    if (!carried.backFacing.empty()) command().backFacingBarrier = carried.backFacing;
    if (!carried.frontFacing.empty()) command().frontFacingBarrier = carried.frontFacing;
    // Reached only by a command that runs, so no barrier is dropped before one has carried it.
    barriers.clearBackFacingBarriers();
}

void ContextCommon::writeResourceGroupTail() {
    command().groupTailPayloadSize = 0;
    // Must come before the report is read, so that uses declared earlier appear under groups
    // declared since.
    takeUpDeclaredUses();
    const ResourceGroupReport report = resourceGroupUsage.getUsedResourceGroupsAndWriteRanges();
    if (report.empty()) return;

    const ResourceGroupTailHeader header{.groupCount = static_cast<uint32_t>(report.groups.count()),
                                         .rangeCount = report.rangeCount,
                                         .rangeFlag = report.hasUnattributedWrites};
    // The payload counts neither the header nor the padding: three groups and no ranges make 6
    // bytes, and the command then grows by the header plus those 6, rounded up to a multiple of 8.
    const uint32_t payloadSize = header.groupCount * sizeof(uint16_t) + report.writeRanges().size_bytes();
    command().groupTailPayloadSize = payloadSize;
    uint8_t* position = extendCommand(alignUp(sizeof header + payloadSize, 8));
    // Values are packed without gaps. After an odd number of two-byte groups a range may start off
    // its natural alignment, hence the unaligned store.
    const auto append = [&position](const auto& value) {
        storeUnaligned(position, value);
        position += sizeof value;
    };

    append(header);
    // Groups are written from the highest to the lowest: 1 and 4 are stored as 4, 1. Without
    // groups the counter starts at 0 and the loop ends at once.
    for (uint16_t group = header.groupCount ? kResourceGroupCount : 0; group-- > 0;) {
        if (report.groups[group]) append(group);
    }
    for (const ZVKResourceGroupWriteRange& range : report.writeRanges()) append(range);
}

void ContextCommon::detachEncoder() {
    // The label is copied while the encoder can still be asked. A second call finds no encoder and
    // keeps the first copy.
    if (encoder) _detachedLabel = encoder->label();
    encoder = nullptr;
}

void ContextCommon::writeLabel() {
    auto& field = command().label;
    const std::string& label = encoder ? encoder->label() : _detachedLabel;
    // The copy adds no terminator, so one byte is held back for it and a longer label is cut.
    const size_t length = label.copy(field.data(), field.size() - 1);
    field[length] = '\0';
}

bool ContextCommon::addDeclaredResource(KervoNuvraResource& resource, uint32_t usage) {
    addToAPIList(&resource.object());
    addDeclaredKernelResource(resource, usage);
    // False means that this command's list refused the resource. The declaration stands all the
    // same, and a fresh command asks for it again.
    return addToKernelList(resource, usage);
}

void ContextCommon::addDeclaredKernelResource(KervoNuvraResource& resource, uint32_t usage) {
    // The size before insertion is the index that push_back is about to fill. A resource seen
    // before keeps its entry and gains the new usage bits.
    const auto [found, isNew] = _declaredIndex.try_emplace(&resource, _declared.size());
    if (isNew) {
        _declared.push_back({Ref<NVXResource>(&resource.object()), &resource, usage});
        if (resource._res.info.allocation) _declaredAllocations.insert(resource.resourceID());
    } else {
        _declared[found->second].usage |= usage;
    }
}

void ContextCommon::relistDeclaredResources() {
    for (const Declared& declared : _declared) {
        // A new command's resource-group usage starts empty; what was declared is reported in it too.
        if (declared.groupUsage) resourceGroupUsage.setAndBindResource(declared.resource->_res, declared.groupUsage);
        // The result is not looked at here; a refusal shows afterwards in isResourceListFull. The
        // API list is left alone, since each declaration holds a reference to its object.
        addToKernelList(*declared.resource, declared.usage);
    }
    for (const auto& [set, usage] : _declaredSets) {
        KervoResourceListAddResidencySet(&kernelResourceList, *set->resourceGroup().record(), usage);
    }
}

void ContextCommon::takeUpDeclaredUses() {
    if (!resourceGroupUsage.declaredSinceReset()) return;
    for (const Declared& declared : _declared) {
        // A group usage of 0 marks a resource that the tracker was never given, such as a heap's
        // memory, and it stays out of the report.
        if (declared.groupUsage) resourceGroupUsage.setAndBindResource(declared.resource->_res, declared.groupUsage);
    }
}

void ContextCommon::useResidencySet(KervoNuvraResidencySet& set, uint32_t kernelUsage) {
    addToAPIList(&set);
    HxResourceGroup* const record = set.resourceGroup().record();
    if (!record) return;  // never initialised, so it holds nothing
    const auto declared =
        std::ranges::find(_declaredSets, &set, [](const DeclaredSet& entry) { return entry.set.get(); });
    // Sets are few enough entries to search in turn; a repeated set merges its usage, so relisting
    // adds it once per command.
    if (declared == _declaredSets.end()) {
        _declaredSets.push_back({&set, kernelUsage});
    } else {
        declared->usage |= kernelUsage;
    }
    KervoResourceListAddResidencySet(&kernelResourceList, *record, kernelUsage);
}

void ContextCommon::useOneResource(KervoNuvraResource& resource, uint32_t kernelUsage, uint32_t groupUsage) {
    resourceGroupUsage.setAndBindResource(resource._res, groupUsage);
    addDeclaredResource(resource, kernelUsage);
    // The lookup relies on the call above, which has made the entry if there was none; without it,
    // at would throw.
    _declared[_declaredIndex.at(&resource)].groupUsage |= groupUsage;
}

void ContextCommon::useResourceCommon(NVXResource& object, uint32_t kernelUsage, uint32_t groupUsage) {
    KervoNuvraResource& resource = object.kervoResource();
    if (resource._res.kind == KervoResourceKind::Texture) {
        const Texture& texture = ZVKTexture::implOf(static_cast<NVXTexture&>(object));
        // The texture refers to its sparse heap weakly. While the heap lives, its pages and its
        // queue are declared with the same usages as the texture; otherwise the texture is
        // declared alone.
        if (const Ref<SparseTextureHeap> heap = texture.sparseHeap.lock()) {
            useOneResource(heap->sparsePagesResource(), kernelUsage, groupUsage);
            useOneResource(heap->sparseQueueResource(), kernelUsage, groupUsage);
        }
        const bool isWritten = groupUsage & (ResourceUsage::kWrite | ResourceUsage::kFragmentWrite);
        // Nothing here clears the flag again: one write to a compressed texture marks the context
        // from then on.
        if (isWritten && texture.hasCompressedLevels()) writesCompressedTextures = true;
    }
    useOneResource(resource, kernelUsage, groupUsage);
}

void ContextCommon::useResourcesCommon(std::span<NVXResource* const> resources, uint32_t kernelUsage,
                                       uint32_t groupUsage) {
    for (NVXResource* resource : resources) {
        if (resource) useResourceCommon(*resource, kernelUsage, groupUsage);
    }
}

void ContextCommon::useHeaps(std::span<NVXHeap* const> heaps, uint32_t kernelUsage,
                             const std::function<void(KervoNuvraResource&)>& declared) {
    const auto declare = [&](KervoNuvraResource& memory) {
        // No group usage is recorded for heap memory, and the API list is left to the code below,
        // which knows which object to keep.
        addDeclaredKernelResource(memory, kernelUsage);
        addToKernelList(memory, kernelUsage);
        if (declared) declared(memory);
    };
    for (NVXHeap* heap : heaps) {
        if (!heap) continue;
        // A sparse heap may bring several resources, each kept and declared by itself; other heaps
        // bring the one that backs them.
        if (heap->type() == NVXHeapType::Sparse) {
            for (const auto& resource : static_cast<ZVKW9XFamilySparseHeap*>(heap)->resources()) {
                addToAPIList(resource.get());
                declare(resource->kervoResource());
            }
            continue;
        }
        addToAPIList(heap);
        declare(*static_cast<KervoNuvraHeap*>(heap)->resource());
    }
}

bool ContextCommon::listSampleBuffer(NVXBuffer* samples, uint8_t pairs) {
    const bool listed = !samples || addResource(samples->kervoResource(), ResourceUsage::kCounterSamples);
    if (listed) {
        // Only the pairs of this command stop waiting: with both pairs waiting (3) and the vertex
        // pair (1) listed, the fragment pair (2) is left.
        _samplePairsWaiting &= static_cast<uint8_t>(~pairs);
        return true;
    }
    // Without samples to take, or in a command buffer that renders nothing, the refusal costs
    // nothing and goes unreported.
    if (!leaveSamplesWaiting(pairs)) return false;
    reportFailure(ZVK_HERE, "Could not list the counter sample buffer; its samples wait for a later command");
    return false;
}

void ContextCommon::settleSamplesOfEndedCommand(uint8_t pairs, bool skipped, bool listed) {
    // A skipped command leaves the previous outcome in place: if the last command that ran listed
    // the buffer, nothing waits. If none has run yet, the flag is still false and the pairs wait.
    if (!skipped) _samplesTakenByLastRun = listed;
    if (_samplesTakenByLastRun) {
        _samplePairsWaiting &= static_cast<uint8_t>(~pairs);
    } else {
        leaveSamplesWaiting(pairs);
    }
}

bool ContextCommon::leaveSamplesWaiting(uint8_t pairs) {
    // A command buffer that renders nothing takes no samples, and means to.
    if (pairs == 0 || commandBuffer.skipRender()) return false;
    _samplePairsWaiting |= pairs;
    return true;
}

void ContextCommon::reportSamplesLeftAtEnd(const char* encoder) const {
    if (_samplePairsWaiting != 0) reportSamplesLost(encoder);
}

void ContextCommon::reportSamplesLost(const char* encoder) const {
    if (commandBuffer.skipRender()) return;
    reportFailure(ZVK_HERE, "the counter samples of a %s encoder found no command to take them; they are lost",
                  encoder);
}

void ContextCommon::reportSamplesLost(const char* encoder, uint8_t pairs) {
    // The bits are cleared even when the report itself is suppressed, so the encoder's end stays
    // silent about these pairs.
    _samplePairsWaiting &= static_cast<uint8_t>(~pairs);
    reportSamplesLost(encoder);
}

void ContextCommon::reportTimestampsLost(const char* encoder) const {
    if (commandBuffer.skipRender()) return;
    reportFailure(ZVK_HERE, "the timestamps of a %s encoder found no command to take them; they are lost", encoder);
}

bool ContextCommon::listTimestampSamples(const ZVKTimestampEntry& entry) {
    return addResource(entry.samples->kervoResource(), ResourceUsage::kCounterSamples);
}

bool ContextCommon::encodeTimestampLists(ZVKStreamHardwareCommandRec& stream,
                                         const std::array<const TimestampList*, 4>& lists, bool laterCommandTakesThem,
                                         const char** untold) {
    const auto tell = [untold](const FailureSite& site, const char* what) {
        if (untold)
            *untold = what;
        else
            reportFailure(site, "%s", what);
    };
    SidebandTableCounts counts{};
    uint32_t total = 0;
    // A null list counts as empty: sizes of 2, null, 1 and 0 give counts 2, 0, 1, 0 and a total of
    // 3.
    for (size_t i = 0; i < lists.size(); ++i) total += counts[i] = lists[i] ? lists[i]->size() : 0;

    SidebandRange& table = stream.timestampTable;
    // The GPU writes each sample into its buffer as the command runs: a command that cannot list them all takes none,
    // and still runs.
    bool listed = true;
    for (const TimestampList* list : lists) {
        if (!list) continue;
        // The call stands on the right of the assignment, so every buffer is asked for, even after
        // one was refused.
        for (const ZVKTimestampEntry& entry : *list) listed &= listTimestampSamples(entry);
    }
    if (!listed) {
        table = {};
        if (!laterCommandTakesThem && !commandBuffer.skipRender())
            tell(ZVK_HERE, "Could not list the timestamp sample buffers");
        return false;
    }
    // The table is the four counts followed by one record per sample, so a total of 3 takes the
    // counts plus three records.
    table.size = sizeof counts + total * sizeof(TimestampSampleRec);
    uint8_t* position = sideband.allocate(table.size, 1, &table.offset);
    if (!position) {
        // The command still runs, with no samples taken. A later command that takes them in its place says so if it
        // cannot either: said here too, they would be told lost and then taken, or told lost twice.
        table = {};
        if (!laterCommandTakesThem) tell(ZVK_HERE, "Could not allocate sideband backing");
        return false;
    }
    // The table was allocated with an alignment of 1, so nothing may assume that these fields are
    // aligned.
    storeUnaligned(position, counts);
    position += sizeof counts;
    for (const TimestampList* list : lists) {
        if (!list) continue;
        // Records follow the order of the lists, so the counts at the front tell which record
        // belongs to which list.
        for (const auto& [samples, index] : *list) {
            storeUnaligned(position, TimestampSampleRec{samples->kervoResource().resourceID(), index});
            position += sizeof(TimestampSampleRec);
        }
    }
    return true;
}

KervoNuvraPooledResource* ContextCommon::proxyResource() {
    // Once the pool has its buffer, later calls return it without taking more bytes.
    if (KervoNuvraPooledResource* proxy = allocator.resourceOf(Pool::Proxy)) return proxy;
    // Taking its first bytes makes the command buffer create it.
    if (!allocator.allocate(Pool::Proxy, kProxyBytes).cpuAddress) return nullptr;
    return allocator.resourceOf(Pool::Proxy);
}

uint64_t ContextCommon::addProgressMarker(uint64_t encoderID, uint64_t carrierID) {
    const BufferView flag = allocator.allocate(Pool::ProgressMarkers, 1);
    if (!flag.cpuAddress) return 0;
    *flag.cpuAddress = 0;
    // The flag is cleared before it is noted. The record keeps its CPU address, while the caller
    // gets the GPU address of the same byte.
    record.progressMarkers.push_back({flag.cpuAddress, encoderID, carrierID});
    return flag.gpuAddress;
}

bool ContextCommon::userDrawTokenIndex(uint32_t* tokenIndexMin, uint32_t* tokenIndexMax) {
    if (!tokenIndexMin || !tokenIndexMax) {
        reportFailure({"zvka_context_template", 206, "userDrawTokenIndex"},
                      "Invalid parameters! (tokenIndexMin = 0x%p, tokenIndexMax = 0x%p)",
                      static_cast<void*>(tokenIndexMin), static_cast<void*>(tokenIndexMax));
        return false;
    }
    // The window runs from its start up to, but not including, its end. With 4 and 7 the caller
    // gets 4 and 6, and the start moves to 7, so asking again before another draw returns false.
    if (tokenWindowStart == tokenWindowEnd) return false;
    *tokenIndexMin = std::exchange(tokenWindowStart, tokenWindowEnd);
    *tokenIndexMax = tokenWindowEnd - 1;
    return true;
}

}  // namespace ZVK
