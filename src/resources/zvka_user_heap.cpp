/*
 * Creates two kinds of heap. The first is one block of memory in which buffers and textures are
 * placed, either where the heap chooses or at a given offset, and which reports its creation, its
 * end and its state to the signpost log. The second is a sparse heap: a private buffer of equal
 * pages, and a queue in a second buffer that lists the free ones. Initialisation must succeed
 * before a heap is used, since the other methods read the buffers and sizes that it sets.
 */
#include "resources/zvka_user_heap.h"

#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_signpost.h"
#include "kernel/page.h"
#include "kervo/device.h"
#include "resources/zvka_texture.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

using namespace ZVK;

namespace {

// Any mode but the default counts as write-combined, so callers have just two cases to handle.
NVXCPUCacheMode cacheModeOf(const NVXHeapDescriptor& descriptor) {
    const bool isDefault = descriptor.cpuCacheMode() == NVXCPUCacheMode::DefaultCache;
    return isDefault ? NVXCPUCacheMode::DefaultCache : NVXCPUCacheMode::WriteCombined;
}

// Every storage mode other than private becomes shared. The creation flag overrides the
// descriptor's hazard tracking, and one further option bit is handed through unchanged.
NVXResourceOptions heapOptions(const NVXHeapDescriptor& descriptor, const Device& core) {
    constexpr auto kPassedOn = NVXResourceOptions{1 << 24};
    const bool isPrivate = descriptor.storageMode() == NVXStorageMode::Private;
    const bool forceTracking = core.has(CreationFlag::TrackedHeap);
    return makeResourceOptions(isPrivate ? NVXStorageMode::Private : NVXStorageMode::Shared, cacheModeOf(descriptor),
                               forceTracking ? NVXHazardTrackingMode::Tracked : descriptor.hazardTrackingMode()) |
           (descriptor.resourceOptions & kPassedOn);
}

KervoResourceArgs creationArguments(const NVXHeapDescriptor& descriptor) {
    const NVXSparsePageSize code = descriptor.maxCompatiblePlacementSparsePageSize;
    const uint32_t pageSize = code == NVXSparsePageSize::None ? low32(kHxPageSize) : sparsePageBytes(code);
    // The allocation is rounded up to whole pages while the requested size is kept beside it:
    // 100000 bytes with pages of 65536 allocate 131072.
    KervoResourceArgs args{KervoNewResourceData::linear(alignUp(descriptor.size, pageSize))};
    if (cacheModeOf(descriptor) != NVXCPUCacheMode::DefaultCache)
        args.data.cacheMode = KervoNewResourceData::kWriteCombined;
    args.data.pinnedGPUAddress = descriptor.pinnedGPUAddress;
    args.data.requestedSize = descriptor.size;
    args.data.pageSize = pageSize;
    return args;
}

// The page queue begins with this. Each entry that follows is a free page's address.
struct PageQueueHeader {
    // Pages are aligned to at least 2^14 bytes, so the shift loses nothing and a 32-bit entry
    // reaches addresses below 2^46. Address 0x10004000 is stored as 0x4001.
    static constexpr unsigned kAddressShift = 14;

    // Positions count entries, not bytes. Equal head and tail mean that no page is free.
    uint32_t head, tail, capacity;
};

}  // namespace

bool ZVKW9XFamilyHeap::initWithDevice(KervoNuvraDevice& device, const NVXHeapDescriptor& descriptor) {
    if (!descriptor.validateWithDevice(&device)) return false;
    const KervoResourceArgs args = creationArguments(descriptor);
    const NVXResourceOptions options = heapOptions(descriptor, Device::of(device));
    if (!KervoNuvraHeap::initWithDevice(device, args.data.size, options, args, descriptor)) return false;
    emitHeapResourceInfoSignpost("Create");
    // Set last, so that a heap whose initialisation failed logs no end for a creation that was
    // never logged.
    _isComplete = true;
    return true;
}

ZVKW9XFamilyHeap::~ZVKW9XFamilyHeap() {
    if (_isComplete) emitHeapResourceInfoSignpost("Destroy");
}

void ZVKW9XFamilyHeap::emitResourceInfoTraceEvent() {
    if (_isComplete) emitHeapResourceInfoSignpost("Echo");
}

void ZVKW9XFamilyHeap::emitHeapResourceInfoSignpost(const char* action) const {
    if (!signpostsEnabled(SignpostLog::NuvraResourceInfo)) return;
    emitSignpost(SignpostLog::NuvraResourceInfo, "Nuvra Heap Resource", {.tabs = 8},
                 {{"GlobalID", resource()->globalTraceObjectID()},
                  {"Label", resource()->label()},
                  {"Size", size()},
                  {"HeapInfoPacked1", packedResourceInfo(*resource())},
                  {"HeapInfoPacked2", uint64_t{0}},
                  {"ObjectPtr", uint64_t{reinterpret_cast<uintptr_t>(resource())}},
                  {"Action", action},
                  {"GPUVA", resource()->gpuAddress()}});
}

// The pack is empty or a single offset, and thereby picks the initWithHeap overload: without one
// the heap finds the place. A buffer that does not fit comes back as null.
template <class... Offset>
Ref<NVXBuffer> ZVKW9XFamilyHeap::placeBuffer(const BufferParameters& parameters, Offset... offset) {
    auto buffer = makeRef<ZVKW9XFamilyBuffer>();
    return buffer->initWithHeap(*this, parameters, offset...) ? buffer : nullptr;
}

// The resource options are the heap's own, not the descriptor's, because the memory already exists
// with them.
BufferParameters ZVKW9XFamilyHeap::parametersOf(const NVXBufferDescriptor& descriptor) const {
    return {descriptor.length, resourceOptions(), low32(descriptor.alignment), descriptor.pointerTag};
}

Ref<NVXBuffer> ZVKW9XFamilyHeap::newBufferWithLength(uint64_t length, NVXResourceOptions options) {
    return placeBuffer({length, options});
}

Ref<NVXBuffer> ZVKW9XFamilyHeap::newBufferWithLength(uint64_t length, NVXResourceOptions options, uint64_t offset) {
    return placeBuffer({length, options}, offset);
}

Ref<NVXBuffer> ZVKW9XFamilyHeap::newBufferWithDescriptor(const NVXBufferDescriptor& descriptor) {
    return placeBuffer(parametersOf(descriptor));
}

Ref<NVXBuffer> ZVKW9XFamilyHeap::newBufferWithDescriptor(const NVXBufferDescriptor& descriptor, uint64_t offset) {
    return placeBuffer(parametersOf(descriptor), offset);
}

Ref<NVXTexture> ZVKW9XFamilyHeap::newTextureWithDescriptor(const NVXTextureDescriptor& descriptor) {
    return ZVKW9XFamilyTexture::make([&](auto& texture) { return texture.initWithHeap(*this, descriptor); });
}

Ref<NVXTexture> ZVKW9XFamilyHeap::newTextureWithDescriptor(const NVXTextureDescriptor& descriptor, uint64_t offset) {
    return ZVKW9XFamilyTexture::make([&](auto& texture) { return texture.initWithHeap(*this, descriptor, offset); });
}

bool ZVKW9XFamilySparseHeap::initWithDevice(KervoNuvraDevice& device, const NVXHeapDescriptor& descriptor) {
    constexpr uint64_t kMaxPages = uint64_t{1} << 31;
    _pageSize = sparsePageBytes(descriptor.sparsePageSize);
    const uint64_t pageCount = divideRoundingUp(descriptor.size, _pageSize);
    if (!descriptor.validateWithDevice(&device) || pageCount > kMaxPages) return false;

    attachToDevice(device);
    _size = pageCount * _pageSize;
    // The buffer's start may be aligned to less than a sparse page. One spare page leaves room to
    // round the start up and still fit all pages behind it.
    _alignmentPadding = _pageSize > kHxPageSize ? _pageSize : 0;
    // One more than the page count, rounded up to a power of two, so that a full queue never looks
    // empty: 3 pages give a capacity of 4, and 4 pages give 8.
    const uint64_t capacity = std::bit_ceil(pageCount + 1);
    const uint64_t queueLength = alignUp(sizeof(PageQueueHeader) + capacity * sizeof(uint32_t), kHxPageSize);
    const NVXResourceOptions options =
        makeResourceOptions(NVXStorageMode::Private, cacheModeOf(descriptor), descriptor.hazardTrackingMode());

    _pages = makeRef<ZVKBuffer>();
    _queue = makeRef<ZVKBuffer>();
    // The pages stay private to the GPU, while the queue must be open to the CPU, which fills it
    // next.
    if (!_pages->initWithDevice(device, {_size + _alignmentPadding, options}, false) ||
        !_queue->initWithDevice(device, {queueLength, options | NVXResourceOptions::CPUInitialized}, false)) {
        return false;
    }
    fillPageQueue(low32(pageCount), low32(capacity));
    return true;
}

void ZVKW9XFamilySparseHeap::fillPageQueue(uint32_t pageCount, uint32_t capacity) {
    // The heap starts with every page free: entries 0 up to the tail are valid, and those from the
    // tail on are left unwritten.
    storeUnaligned(_queue->cpuAddress(), PageQueueHeader{.head = 0, .tail = pageCount, .capacity = capacity});
    uint8_t* entry = _queue->cpuAddress() + sizeof(PageQueueHeader);
    // The same rounding that the padding pays for; the buffer's raw address may lie before the
    // first page.
    uint64_t page = alignUp(_pages->gpuAddress(), _pageSize);
    for (uint32_t i = 0; i < pageCount; ++i, page += _pageSize, entry += sizeof(uint32_t)) {
        storeUnaligned(entry, low32(page >> PageQueueHeader::kAddressShift));
    }
}

uint64_t ZVKW9XFamilySparseHeap::usedSize() const {
    const auto queue = loadUnaligned<PageQueueHeader>(_queue->cpuAddress());
    // The tail falls behind the head once it has wrapped round, and the capacity makes up for it.
    // With head 6, tail 2 and capacity 8, 4 pages are free, so a heap of 7 pages has 3 in use.
    const uint32_t freePages = queue.tail - queue.head + (queue.tail < queue.head ? queue.capacity : 0);
    return _size - uint64_t{_pageSize} * freePages;
}

Ref<NVXTexture> ZVKW9XFamilySparseHeap::newTextureWithDescriptor(const NVXTextureDescriptor& descriptor) {
    Ref<NVXTexture> texture =
        ZVKW9XFamilyTexture::make([&](auto& made) { return made.initWithSparseHeap(*this, descriptor, _pageSize); });
    // The lock guards the list alone and is taken after the texture is made, so slow creation does
    // not hold up other threads.
    std::lock_guard guard(_texturesLock);
    if (texture) _textures.push_back({texture.get(), texture});
    return texture;
}

void ZVKW9XFamilySparseHeap::removeTexture(NVXTexture& texture) {
    std::lock_guard guard(_texturesLock);
    // Members are matched by address, which also works when the weak reference can no longer be
    // locked.
    std::erase_if(_textures, [&](const Member& member) { return member.identity == &texture; });
}

std::vector<Ref<NVXResource>> ZVKW9XFamilySparseHeap::resources() const {
    std::vector<Ref<NVXResource>> all{_pages, _queue};
    std::lock_guard guard(_texturesLock);
    for (const Member& member : _textures) {
        // Locking gives the caller a strong reference for as long as it keeps the list. Textures
        // that are already going away are passed over, while the two buffers always come first.
        if (Ref<NVXTexture> texture = member.texture.lock()) all.emplace_back(std::move(texture));
    }
    return all;
}
