/*
 * Lays out a surface's planes, allocates one block of host memory for all slices, and answers
 * queries about both. SarvelCreate fills a Contents once: planes follow one another within a
 * slice, and slices follow one another in the block. The getters then combine a plane's stored
 * offsets with the slice size to form addresses. Lock calls keep counts under a mutex, and these
 * counts are the only state that changes after creation here.
 */
#include <nuvra/sarvel.h>
#include <nuvra/value.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kernel/page.h"
#include "sarvel/plane_layout.h"

struct Sarvel::Contents : NVXObject {
    SarvelDescriptor descriptor;
    std::vector<SarvelPlaneLayout> planes;
    // End of the last plane, and so the distance from one slice to the next.
    uint64_t sliceBytes = 0;
    HxHostMemory memory;

    // Guards heldLocks and lockCounts only. The getters read the other fields without it, since
    // SarvelCreate fills them before it returns the handle.
    std::mutex lock;
    std::map<std::pair<uint64_t, SarvelLockOptions>, uint64_t> heldLocks;  // by plane and options
    SarvelLockCounts lockCounts;
};

namespace {

// Key for locks on the whole surface. It can't meet a plane's key, because the plane calls refuse
// indices from the plane count up.
constexpr uint64_t kWholeSurface = UINT64_MAX;

// Gives 0 when the property is absent, not an integer or negative. Without the clamp, -1 would
// turn into a huge unsigned size.
uint64_t requestedAllocSize(const SarvelDescriptor& descriptor) {
    if (!descriptor.properties) return 0;
    return std::max<int64_t>(descriptor.properties->get(kSarvelAllocSize).asInteger().value_or(0), 0);
}

// An index past the end gets a shared blank plane, so the getters need no bounds check of their
// own.
const SarvelPlaneLayout& planeOf(const Sarvel* sarvel, uint64_t plane) {
    static constexpr SarvelPlaneLayout kAbsent{{.bytesPerElement = 0}};
    return plane < sarvel->contents->planes.size() ? sarvel->contents->planes[plane] : kAbsent;
}

// `offset` counts from the start of the slice. With slices of 16384 bytes, offset 4096 in slice 2
// lies 36864 bytes into the memory.
uint8_t* addressIn(const Sarvel* sarvel, uint64_t slice, uint64_t plane, uint64_t offset) {
    if (slice >= SarvelGetSliceCount(sarvel) || plane >= SarvelGetPlaneCount(sarvel)) return nullptr;
    return SarvelGetBaseAddress(sarvel) + slice * sarvel->contents->sliceBytes + offset;
}

// Never waits for or refuses another holder: the mutex covers just the counting. A key's first use
// starts from 0.
bool takeLock(Sarvel::Contents& contents, uint64_t plane, SarvelLockOptions options) {
    std::lock_guard guard(contents.lock);
    ++contents.heldLocks[{plane, options}];
    ++contents.lockCounts.held;
    // Running totals, which dropLock leaves alone; only `held` goes down again.
    ++(options & kSarvelLockReadOnly ? contents.lockCounts.takenForReading : contents.lockCounts.takenForWriting);
    return true;
}

// Succeeds only for the same plane and options that a lock was taken with.
bool dropLock(Sarvel::Contents& contents, uint64_t plane, SarvelLockOptions options) {
    std::lock_guard guard(contents.lock);
    uint64_t& held = contents.heldLocks[{plane, options}];
    // An unmatched unlock finds 0 here, and must stop before the unsigned counts wrap.
    if (held == 0) return false;
    --held;
    --contents.lockCounts.held;
    return true;
}

}  // namespace

Ref<Sarvel> SarvelCreate(const SarvelDescriptor& descriptor) {
    const Ref<Sarvel::Contents> contents = makeRef<Sarvel::Contents>();
    contents->descriptor = descriptor;
    for (const SarvelPlaneDescriptor& wanted : descriptor.planes) {
        // sliceBytes serves as the running offset: if the first plane ends at 16384, the second is
        // laid out from there.
        const auto plane = layOutSarvelPlane(wanted, contents->planes.size(), contents->sliceBytes);
        if (!plane) return nullptr;
        contents->planes.push_back(*plane);
        contents->sliceBytes = plane->endOffset;
    }
    uint64_t size;
    // The product is checked because a wrapped size would allocate less than the slice offsets
    // reach.
    if (descriptor.sliceCount == 0 || __builtin_mul_overflow(contents->sliceBytes, descriptor.sliceCount, &size)) {
        return nullptr;
    }
    // A requested size can enlarge the allocation but not shrink it below what the planes need.
    // Without planes it alone sets the size.
    size = std::max(size, SarvelAlignProperty(kSarvelAllocSize, requestedAllocSize(descriptor)));
    if (size != 0) contents->memory = HxHostMemory(size);
    return contents->memory.bytes() ? makeRef<Sarvel>(contents) : nullptr;
}

uint8_t* SarvelGetBaseAddress(const Sarvel* sarvel) { return sarvel->contents->memory.bytes(); }

uint64_t SarvelGetAllocSize(const Sarvel* sarvel) { return sarvel->contents->memory.size(); }

// Plain bytes count as one plane, so that a texture of any layout can lie in them.
uint64_t SarvelGetPlaneCount(const Sarvel* sarvel) { return std::max<size_t>(sarvel->contents->planes.size(), 1); }

uint64_t SarvelGetSliceCount(const Sarvel* sarvel) { return sarvel->contents->descriptor.sliceCount; }

uint32_t SarvelGetPixelFormat(const Sarvel* sarvel) { return sarvel->contents->descriptor.pixelFormat; }

uint32_t SarvelGetCacheMode(const Sarvel* sarvel) { return sarvel->contents->descriptor.cacheMode; }

bool SarvelIsTiled(const Sarvel* sarvel) { return sarvel->contents->descriptor.isTiled; }

NVXDictionary* SarvelGetCreationProperties(const Sarvel* sarvel) {
    return sarvel->contents->descriptor.properties.get();
}

// Leaves `*matrix` untouched when it returns false.
bool SarvelGetYCbCrMatrix(const Sarvel* sarvel, uint32_t* matrix) {
    const auto& stored = sarvel->contents->descriptor.yCbCrMatrix;
    if (stored) *matrix = *stored;
    return stored.has_value();
}

bool SarvelGetBulkAttachments(const Sarvel* sarvel, SarvelBulkAttachments* attachments) {
    const auto& stored = sarvel->contents->descriptor.attachments;
    if (stored) *attachments = *stored;
    return stored.has_value();
}

uint8_t* SarvelGetBaseAddressOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(sarvel, 0, plane);
}

uint64_t SarvelGetWidthOfPlane(const Sarvel* sarvel, uint64_t plane) { return planeOf(sarvel, plane).width; }

uint64_t SarvelGetHeightOfPlane(const Sarvel* sarvel, uint64_t plane) { return planeOf(sarvel, plane).height; }

uint64_t SarvelGetBytesPerElementOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).bytesPerElement;
}

uint64_t SarvelGetBytesPerRowOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).bytesPerRow;
}

SarvelAddressFormat SarvelGetAddressFormatOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).addressFormat;
}

SarvelCompressionType SarvelGetCompressionTypeOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).compressionType;
}

uint32_t SarvelGetCompressionFootprintOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).compressionFootprint;
}

uint32_t SarvelGetCompressedTileWidthOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).compressedTileWidth;
}

uint32_t SarvelGetCompressedTileHeightOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).compressedTileHeight;
}

uint64_t SarvelGetWidthInCompressedTilesOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).widthInTiles;
}

uint64_t SarvelGetHeightInCompressedTilesOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).heightInTiles;
}

uint64_t SarvelGetBytesPerTileDataOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return planeOf(sarvel, plane).bytesPerTileData;
}

uint8_t* SarvelGetBaseAddressOfCompressedTileHeaderRegionOfPlane(const Sarvel* sarvel, uint64_t plane) {
    return SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(sarvel, 0, plane);
}

uint8_t* SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(const Sarvel* sarvel, uint64_t slice,
                                                                         uint64_t plane) {
    // Offset 0 means no header region, which also covers the blank plane of a bad index.
    const uint64_t offset = planeOf(sarvel, plane).headerOffset;
    return offset != 0 ? addressIn(sarvel, slice, plane, offset) : nullptr;
}

uint8_t* SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(const Sarvel* sarvel, uint64_t slice,
                                                                       uint64_t plane) {
    // Here 0 is a valid offset, so only addressIn's range checks give null.
    return addressIn(sarvel, slice, plane, planeOf(sarvel, plane).dataOffset);
}

// Counted apart from plane locks, so neither kind releases the other.
bool SarvelLock(Sarvel* sarvel, SarvelLockOptions options) {
    return takeLock(*sarvel->contents, kWholeSurface, options);
}

bool SarvelUnlock(Sarvel* sarvel, SarvelLockOptions options) {
    return dropLock(*sarvel->contents, kWholeSurface, options);
}

bool SarvelLockPlane(Sarvel* sarvel, uint64_t plane, SarvelLockOptions options) {
    return plane < SarvelGetPlaneCount(sarvel) && takeLock(*sarvel->contents, plane, options);
}

bool SarvelUnlockPlane(Sarvel* sarvel, uint64_t plane, SarvelLockOptions options) {
    return plane < SarvelGetPlaneCount(sarvel) && dropLock(*sarvel->contents, plane, options);
}

// Copies under the mutex, so that the counts in the result belong to the same moment.
SarvelLockCounts SarvelGetLockCounts(const Sarvel* sarvel) {
    std::lock_guard guard(sarvel->contents->lock);
    return sarvel->contents->lockCounts;
}
