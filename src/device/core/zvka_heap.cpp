#include "device/core/zvka_heap.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "device/core/zvka_resource_info.h"
#include "device/core/zvka_signpost.h"
#include "kervo/resource.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint64_t kGranule = 64;
constexpr uint64_t kLargestSmallBlock = 2048;
constexpr uint64_t kDefaultHeader = 32;
constexpr uint64_t kLargeChunkGranule = 16 * 1024;
constexpr uint64_t kFastGrowthLimit = 4 << 20;
constexpr uint64_t kLargestRegularChunk = 16 << 20;

struct BlockHeader {
    uint64_t size;  // with the header
    uint8_t* nextFree;
};

BlockHeader headerOf(const uint8_t* block) { return loadUnaligned<BlockHeader>(block); }

unsigned smallListFor(uint64_t blockSize) { return static_cast<unsigned>(blockSize / kGranule - 1); }

uint64_t grownChunkSize(uint64_t size) {
    return std::min(size * (size < kFastGrowthLimit ? 4 : 2), kLargestRegularChunk);
}

ZVKNewTextureDataStruc chunkArguments(uint64_t size, bool inCodeAperture) {
    using Word = ResourceDriverWord;
    ZVKNewTextureDataStruc arguments{
        .data = KervoNewResourceData::linear(size),
        .driverWord = Word::kMemoryClass(inCodeAperture ? Word::MemoryClass::Code : Word::MemoryClass::Data) |
                      Word::kDriverInternal(true) | Word::kUntracked(true)};
    if (inCodeAperture) arguments.data.flags = KervoNewResourceData::kInAperture;
    return arguments;
}

const char* chunkLabel(bool hasGuard, bool isLarge) {
    if (isLarge) return hasGuard ? "ZVKHeap with guard (large)" : "ZVKHeap without guard (large)";
    return hasGuard ? "ZVKHeap with guard" : "ZVKHeap without guard";
}

[[noreturn]] void stopWithoutMemory(size_t blockSize, const char* reason) {
    fatalStop(Platform::format("Failed to allocate heap of size %zu, reason: %s", blockSize, reason));
}

void emitZVKHeapResourceInfoSignpost(const char* action, const KervoNuvraBareResource& resource) {
    if (!signpostsEnabled(SignpostLog::NuvraResourceInfo)) return;
    emitSignpost(SignpostLog::NuvraResourceInfo, "ZVK Heap Resource", {.tabs = 8},
                 {{"GlobalID", resource.globalTraceObjectID()},
                  {"Label", resource.label()},
                  {"Size", resource.size()},
                  {"ZVKHeapInfoPacked1", packedResourceInfo(resource)},
                  {"ZVKHeapInfoPacked2", uint64_t{0}},
                  {"ObjectPtr", uint64_t{reinterpret_cast<uintptr_t>(&resource)}},
                  {"GPUVA", resource.gpuAddress()},
                  {"Action", action}});
}

}  // namespace

uint8_t* Heap::Chunk::takeBlock(uint64_t size) {
    if (freeBytes < size) return nullptr;
    uint8_t* block = popSmallBlock(size);
    if (!block) block = popLargeBlock(size);
    if (!block) return nullptr;

    if (const uint64_t rest = headerOf(block).size - size) pushFreeBlock(block + size, rest);
    storeUnaligned(block, BlockHeader{size, nullptr});
    freeBytes -= size;
    return block;
}

uint8_t* Heap::Chunk::popSmallBlock(uint64_t size) {
    if (size > kLargestSmallBlock) return nullptr;
    const uint32_t largeEnough = smallListMask & ~0u << smallListFor(size);
    if (!largeEnough) return nullptr;

    const int list = std::countr_zero(largeEnough);
    uint8_t* block = std::exchange(smallLists[list], headerOf(smallLists[list]).nextFree);
    if (!smallLists[list]) smallListMask &= ~(1u << list);
    return block;
}

uint8_t* Heap::Chunk::popLargeBlock(uint64_t size) {
    void* link = &largeList;
    while (uint8_t* block = loadUnaligned<uint8_t*>(link)) {
        if (const BlockHeader header = headerOf(block); header.size >= size) {
            storeUnaligned(link, header.nextFree);
            return block;
        }
        link = block + offsetof(BlockHeader, nextFree);
    }
    return nullptr;
}

void Heap::Chunk::pushFreeBlock(uint8_t* block, uint64_t size) {
    const bool isSmall = size <= kLargestSmallBlock;
    uint8_t*& head = isSmall ? smallLists[smallListFor(size)] : largeList;
    storeUnaligned(block, BlockHeader{size, std::exchange(head, block)});
    if (isSmall) smallListMask |= 1u << smallListFor(size);
}

Heap::Heap(KervoNuvraDevice& device, const HeapConfig& config)
    : _queue(config.queueLabel),
      _device(device),
      _inCodeAperture(config.inCodeAperture),
      _guard(alignUp(config.guard, kGranule)),
      _header(config.header ? config.header : kDefaultHeader),
      _version(config.version) {}

Heap::~Heap() {
    _queue.sync([&] { _chunks.clear(); });
}

Heap::Allocation Heap::allocateImpl(uint64_t size) {
    if (size > INT64_MAX) stopWithoutMemory(size, "failed to create KervoResourceRef");
    const uint64_t blockSize = alignUp(_header + size, kGranule);
    return _queue.sync([&] {
        for (Chunk& chunk : _chunks) {
            if (uint8_t* block = chunk.takeBlock(blockSize)) return allocationIn(chunk, block, size);
        }
        Chunk& chunk = addChunk(blockSize);
        return allocationIn(chunk, chunk.takeBlock(blockSize), size);
    });
}

Heap::Allocation Heap::allocateCopyOf(std::span<const uint8_t> bytes) {
    Allocation allocation = allocateImpl(bytes.size());
    std::ranges::copy(bytes, allocation.cpuAddress());
    return allocation;
}

Heap::Allocation Heap::allocateZeroed(uint64_t size) {
    Allocation allocation = allocateImpl(size);
    std::ranges::fill(allocation.bytes(), 0);
    return allocation;
}

Heap::Allocation Heap::allocationIn(Chunk& chunk, uint8_t* block, uint64_t size) {
    uint8_t* cpuAddress = block + _header;
    const uint64_t gpuAddress = chunk.resource->gpuAddress() + (cpuAddress - chunk.resource->cpuAddress());
    return Allocation({gpuAddress, cpuAddress, size, &chunk, this});
}

void Heap::deallocateImpl(const Allocation::Block& allocation) {
    _queue.sync([&] {
        uint8_t* block = allocation.cpuAddress - _header;
        const uint64_t size = headerOf(block).size;
        allocation.chunk->pushFreeBlock(block, size);
        allocation.chunk->freeBytes += size;
    });
}

Heap::Chunk& Heap::addChunk(uint64_t blockSize) {
    const Ref<KervoNuvraBareResource> resource = createChunkResource(blockSize);
    emitZVKHeapResourceInfoSignpost("Create", *resource);
    if (_version) _version->advance();

    const uint64_t capacity = resource->size() - _guard;
    try {
        _chunks.push_back({.resource = resource, .capacity = capacity, .freeBytes = capacity});
    } catch (const std::bad_alloc&) {
        stopWithoutMemory(blockSize, "malloc failed");
    }
    _chunks.back().pushFreeBlock(resource->cpuAddress(), capacity);
    return _chunks.back();
}

// A block that does not fit a regular chunk gets one of its own, and does not make the later ones larger.
Ref<KervoNuvraBareResource> Heap::createChunkResource(uint64_t blockSize) {
    const bool isLarge = _guard + blockSize > _chunkSize;
    if (!isLarge && !_chunks.empty()) _chunkSize = grownChunkSize(_chunkSize);
    const uint64_t size = isLarge ? alignUp(_guard + blockSize, kLargeChunkGranule) : _chunkSize;

    Ref<KervoNuvraBareResource> resource = makeRef<KervoNuvraBareResource>();
    if (!resource->initWithDevice(_device, NVXResourceOptions::None, chunkArguments(size, _inCodeAperture))) {
        stopWithoutMemory(blockSize, "failed to create KervoResourceRef");
    }
    resource->setLabel(chunkLabel(_guard != 0, isLarge));
    return resource;
}

void Heap::shrink() {
    _queue.sync([&] {
        _chunks.remove_if([](const Chunk& chunk) {
            const bool isUnused = chunk.freeBytes == chunk.capacity;
            if (isUnused) emitZVKHeapResourceInfoSignpost("Destroy", *chunk.resource);
            return isUnused;
        });
    });
}

namespace W9X {
namespace {

HeapConfig dataHeapConfig(const char* queueLabel, Epoch* version) {
    return {.queueLabel = queueLabel, .version = version};
}

HeapConfig codeHeapConfig(const char* queueLabel, Epoch* version) {
    return {.queueLabel = queueLabel, .inCodeAperture = true, .guard = 64, .header = 64, .version = version};
}

}  // namespace

HeapSet::HeapSet(KervoNuvraDevice& device)
    : generic(device, dataHeapConfig("com.orvane.zvk.heap.generic", nullptr)),
      code(device, codeHeapConfig("com.orvane.zvk.heap.code", nullptr)),
      indirectGeneric(device, dataHeapConfig("com.orvane.zvk.heap.icb-generic", &version)),
      indirectCode(device, codeHeapConfig("com.orvane.zvk.heap.icb-code", &version)) {}

void HeapSet::shrink() {
    for (Heap* heap : {&generic, &code, &indirectGeneric, &indirectCode}) heap->shrink();
}

}  // namespace W9X
}  // namespace ZVK
