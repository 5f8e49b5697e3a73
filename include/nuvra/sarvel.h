// Shared pixel surfaces: memory with a described layout, which textures and buffers can be made over.
#pragma once

#include <nuvra/object.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class NVXDictionary;

enum class SarvelAddressFormat : uint32_t { Linear, Indirect, Twiddled, Tiled, Reference, Interchange };

enum class SarvelCompressionType : uint32_t { None, Legacy, Tiles, Interchange, InterchangeLossy };

enum SarvelLockOptions : uint32_t { kSarvelLockReadWrite = 0, kSarvelLockReadOnly = 1 };

// What a producer says about the picture, such as where the chroma samples lie.
using SarvelBulkAttachments = std::array<uint8_t, 132>;

// Keys of the creation properties, and of `SarvelAlignProperty`.
inline constexpr char kSarvelAllocSize[] = "SarvelAllocSize";
inline constexpr char kSarvelBytesPerRow[] = "SarvelBytesPerRow";
inline constexpr char kSarvelOffset[] = "SarvelOffset";

constexpr uint32_t SarvelFourCharacterCode(const char (&text)[5]) {
    const auto byte = [&](int index) { return uint32_t{static_cast<uint8_t>(text[index])}; };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

struct SarvelPlaneDescriptor {
    uint64_t width = 0, height = 0;
    uint64_t bytesPerElement = 4;
    uint64_t bytesPerRow = 0;  // 0: the least that is aligned
    SarvelAddressFormat addressFormat = SarvelAddressFormat::Linear;
    SarvelCompressionType compressionType = SarvelCompressionType::None;
    uint32_t compressionFootprint = 0;  // 0 lossless; 1, 2 and 3 keep 75 %, 62.5 % and 50 %

    // What an element holds, which decides the tiles of an interchange plane. A count of 0 means one for each byte.
    uint32_t componentCount = 0, bitsPerComponent = 8;
    bool isPacked = false;  // components follow one another in a tile without padding

    // 0 chooses the interchange format's own for such elements.
    uint32_t compressedTileWidth = 0, compressedTileHeight = 0;
    uint64_t bytesPerTileData = 0;
};

struct SarvelDescriptor {
    std::vector<SarvelPlaneDescriptor> planes;  // none: plain bytes, as many as `kSarvelAllocSize` says
    uint64_t sliceCount = 1;
    uint32_t pixelFormat = 0;  // a four-character code
    uint32_t cacheMode = 0;
    bool isTiled = false;
    std::optional<uint32_t> yCbCrMatrix;
    std::optional<SarvelBulkAttachments> attachments;
    Ref<NVXDictionary> properties;  // kept for whoever opens the surface
};

// The geometry never changes, so it may be read from any thread without locking the surface.
class Sarvel final : public NVXObject {
public:
    struct Contents;

    explicit Sarvel(Ref<Contents> contents) : contents(std::move(contents)) {}

    const Ref<Contents> contents;
};

// The memory is zeroed. Null for an empty surface, rows that are too short, or when memory runs out.
Ref<Sarvel> SarvelCreate(const SarvelDescriptor&);

// The value rounded up as that property requires.
uint64_t SarvelAlignProperty(std::string_view property, uint64_t value);

uint8_t* SarvelGetBaseAddress(const Sarvel*);
uint64_t SarvelGetAllocSize(const Sarvel*);
uint64_t SarvelGetPlaneCount(const Sarvel*);
uint64_t SarvelGetSliceCount(const Sarvel*);
uint32_t SarvelGetPixelFormat(const Sarvel*);
uint32_t SarvelGetCacheMode(const Sarvel*);
bool SarvelIsTiled(const Sarvel*);
// Null when the surface was made without any.
NVXDictionary* SarvelGetCreationProperties(const Sarvel*);
// False, with the output left alone, when the surface has none.
bool SarvelGetYCbCrMatrix(const Sarvel*, uint32_t* matrix);
bool SarvelGetBulkAttachments(const Sarvel*, SarvelBulkAttachments*);

// A plane or slice that the surface lacks answers 0 or null.
uint8_t* SarvelGetBaseAddressOfPlane(const Sarvel*, uint64_t plane);
uint64_t SarvelGetWidthOfPlane(const Sarvel*, uint64_t plane);
uint64_t SarvelGetHeightOfPlane(const Sarvel*, uint64_t plane);
uint64_t SarvelGetBytesPerElementOfPlane(const Sarvel*, uint64_t plane);
uint64_t SarvelGetBytesPerRowOfPlane(const Sarvel*, uint64_t plane);
SarvelAddressFormat SarvelGetAddressFormatOfPlane(const Sarvel*, uint64_t plane);
SarvelCompressionType SarvelGetCompressionTypeOfPlane(const Sarvel*, uint64_t plane);
uint32_t SarvelGetCompressionFootprintOfPlane(const Sarvel*, uint64_t plane);

uint32_t SarvelGetCompressedTileWidthOfPlane(const Sarvel*, uint64_t plane);
uint32_t SarvelGetCompressedTileHeightOfPlane(const Sarvel*, uint64_t plane);
uint64_t SarvelGetWidthInCompressedTilesOfPlane(const Sarvel*, uint64_t plane);
uint64_t SarvelGetHeightInCompressedTilesOfPlane(const Sarvel*, uint64_t plane);
uint64_t SarvelGetBytesPerTileDataOfPlane(const Sarvel*, uint64_t plane);
// Only a compressed plane has a header region. The data region of any plane is where its slice starts.
uint8_t* SarvelGetBaseAddressOfCompressedTileHeaderRegionOfPlane(const Sarvel*, uint64_t plane);
uint8_t* SarvelGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(const Sarvel*, uint64_t slice, uint64_t plane);
uint8_t* SarvelGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(const Sarvel*, uint64_t slice, uint64_t plane);

// Locks announce CPU access; they nest and exclude nobody. An unlock without a lock of the same options fails.
bool SarvelLock(Sarvel*, SarvelLockOptions);
bool SarvelUnlock(Sarvel*, SarvelLockOptions);
bool SarvelLockPlane(Sarvel*, uint64_t plane, SarvelLockOptions);
bool SarvelUnlockPlane(Sarvel*, uint64_t plane, SarvelLockOptions);

struct SarvelLockCounts {
    uint64_t held = 0;
    uint64_t takenForReading = 0, takenForWriting = 0;  // since the surface was made
};
SarvelLockCounts SarvelGetLockCounts(const Sarvel*);
