// A texture object from its core's construction to its end, and what it answers in between.
#include "resources/zvka_texture.h"

#include <nuvra/sarvel.h>

#include "base/events.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_signpost.h"
#include "device/core/zvka_trace_event.h"
#include "hardware/zvka_pixel_format_set.h"
#include "kervo/buffer.h"
#include "kervo/device.h"
#include "resources/zvka_compression_metadata.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture_telemetry.h"

using namespace ZVK;

namespace {

using Settings = ZVKTextureCompressionSettings;

// What the kernel is told of a texture's layout, in the driver word of the creation record.
struct TextureDriverWord {
    // A lone number is the position of a one-bit field, and a second number gives the width. The
    // ranges must stay disjoint, because driverWordOf ORs the fields into one word.
    static constexpr BitField<0> kPageTiled{};
    static constexpr BitField<1, 3> kSampleCountLog2{};
    static constexpr BitField<4, 3> kFormatClass{};
    static constexpr BitField<7> kHasStencilPlane{};
    static constexpr BitField<8, 2> kFirstPlaneBytesMinusOne{};
    static constexpr BitField<10, 2> kSecondPlaneBytesMinusOne{};
    static constexpr BitField<12> kASTC{};
    static constexpr BitField<13> kCube{};
    static constexpr BitField<14> k3D{};
    static constexpr BitField<15, 4> kBlockWidth{};
    static constexpr BitField<19, 4> kBlockHeight{};
    static constexpr BitField<23, 4> kMipChainLength{};
    // These three bits cross the 32-bit boundary: generation 3 sets bits 31 and 32. The word
    // therefore has to stay 64 bits wide wherever it is carried.
    static constexpr BitField<31, 3> kLayoutGeneration{};
    static constexpr BitField<34> kCompressed{};
    static constexpr BitField<48> k1DArray{};

    // Only with a residency map.
    static constexpr BitField<40, 4> kSparseTileWidthLog2{};
    // Both tile fields hold exponents, so a tile 128 wide is stored as 7 and four bits reach up to
    // 2 to the 15th.
    static constexpr BitField<44, 4> kSparseTileHeightLog2{};
    static constexpr BitField<49> kHasRowPitch{};

    static constexpr uint32_t kThisGeneration = 3;
};

// Packs what the core worked out about its layout, so the core must be built and have a format
// before this runs.
uint64_t driverWordOf(const Texture& t) {
    using W = TextureDriverWord;
    const TextureFormat& format = *t.format;
    // Sample counts are powers of two kept as exponents: 4 samples store 2 in bits 1 to 3, which
    // adds 4 to the word, and a texture that is not multisampled stores 0.
    const uint64_t word = W::kPageTiled(t.sparseNPOT) |
                          W::kSampleCountLog2(t.isMultisample() ? floorLog2(t.sampleCount) : 0) |
                          W::kFormatClass(format.formatClass) | W::kHasStencilPlane(format.hasSeparateStencilPlane()) |
                          W::kFirstPlaneBytesMinusOne(format.planeBytesPerElement[0] - 1) |
                          W::kSecondPlaneBytesMinusOne(format.planeBytesPerElement[1] - 1) | W::kASTC(t.isASTC) |
                          W::kCube(t.isCube()) | W::k3D(t.is3D()) | W::kBlockWidth(t.blockWidth) |
                          W::kBlockHeight(t.blockHeight) | W::kMipChainLength(t.mipChainLength) |
                          W::kLayoutGeneration(W::kThisGeneration) | W::kCompressed(t.compressionMetadata != nullptr) |
                          W::k1DArray(t.dimension == TextureDimension::One && t.isArray());
    // Without a residency map, bits 40 to 47 and bit 49 stay zero.
    if (!t.residencyTexture) return word;
    return word | W::kSparseTileWidthLog2(ceilLog2(t.sparseTileWidth)) |
           W::kSparseTileHeightLog2(ceilLog2(t.sparseTileHeight)) | W::kHasRowPitch(t.bytesPerRow != 0);
}

// Returns nullopt so that a function with an optional result can log its reason and leave in one
// statement.
std::nullopt_t refuseCreation(const char* line) {
    Platform::log(Platform::LogLevel::Error, line);
    Platform::log(Platform::LogLevel::Info, line);
    return std::nullopt;
}

// A plain surface has no room for compression headers, so compression is turned off unless the
// request forces it. If the core then still ends up with compressed levels, initImplWithDevice
// refuses the texture.
Settings settingsOverPlainSurface(const NVXTextureDescriptor& descriptor) {
    Settings settings = requestedCompression(descriptor);
    if (!settings.has(Settings::kForced)) settings.flags |= Settings::kOff;
    return settings;
}

// The surface decides the footprint. Asking for the smallest accepts any lossy one, and asking for none any at all.
std::optional<Settings> settingsOverCompressedSurface(const NVXTextureDescriptor& descriptor, uint32_t surfaceFootprint,
                                                      bool validatesWrites) {
    using enum ZVKTextureFootprint;
    Settings settings = requestedCompression(descriptor);
    // Turning compression off contradicts a surface that is already compressed. This refusal is
    // not logged, unlike the ones below.
    if (settings.has(Settings::kOff)) return std::nullopt;

    // The request has to be kept aside, because the next lines overwrite the footprint with the
    // surface's own and the checks compare the two.
    const ZVKTextureFootprint asked = settings.footprint;
    settings.flags |= Settings::kCompressedSurface | Settings::kForced;
    // A surface value above Lossy50 names no footprint of the enumeration that is handled here, so
    // it is taken as lossless instead of being cast.
    settings.footprint = surfaceFootprint <= toUnderlying(Lossy50) ? ZVKTextureFootprint(surfaceFootprint) : Lossless;
    // The settings hold the surface's footprint by now, so this asks whether the surface is lossy
    // and not whether the request was.
    if (asked == Lossy50 && !settings.isLossy()) {
        return refuseCreation(
            "ZVK: Texture creation failed: Requesting lossy compression on lossless compressed Sarvel.");
    }
    // Any other lossy footprint has to match exactly. Lossy50 is exempt, having been settled
    // above, and the texture then keeps the surface's footprint.
    if (asked != Lossless && asked != Lossy50 && asked != settings.footprint) {
        return refuseCreation("ZVK: Texture creation failed: Mismatched Sarvel compression footprint.");
    }
    // With validation on, shader writes pass only if the descriptor promises whole-block writes or
    // asks for the lossy compression type.
    if (validatesWrites && hasAny(descriptor.usage, NVXTextureUsage::ShaderWrite) &&
        !hasAny(descriptor.usage, NVXTextureUsage::BlockWritesOnly) &&
        descriptor.compressionType != NVXTextureCompressionType::Lossy) {
        return refuseCreation("ZVK: Texture creation failed: Compression unsupported with usage flags.");
    }
    return settings;
}

bool getsCPUMapping(const NVXTextureDescriptor& descriptor, const DeviceSettings& settings) {
    // Despite its name, the switch takes the mapping away.
    if (settings.mapsPrivateTextures && descriptor.storageMode() == NVXStorageMode::Private) return false;
    // Any protection option at all rules out a mapping, as does the resource option that declines
    // one.
    return descriptor.protectionOptions == 0 && !hasAny(descriptor.resourceOptions, NVXResourceOptions::NoCPUMapping);
}

}  // namespace

ZVKW9XFamilyTexture::~ZVKW9XFamilyTexture() {
    // A core without a device was never built, as when validation refused the descriptor, so there
    // is nothing to report or unregister.
    if (!_impl.device) return;
    emitTextureResourceInfoSignpost("Destroy");
    // The texture holds its sparse heap weakly. The heap may have gone first, and then there is no
    // list to be removed from.
    if (const auto sparseHeap = _impl.sparseHeap.lock()) sparseHeap->removeTexture(*this);
}

// Creation

bool ZVKW9XFamilyTexture::initImplWithDevice(KervoNuvraDevice& device, const NVXTextureDescriptor& descriptor,
                                             const Backing& backing) {
    // The descriptor is checked before anything is derived from it. On this early return the core
    // stays empty, which the destructor recognises.
    if (!descriptor.validateWithDevice(&device)) return false;
    Device& core = Device::of(device);

    TextureParameters parameters = TextureParameters::fromDescriptor(descriptor);
    // The three cases differ in who decides on compression: a compressed surface, a plain surface,
    // or, with no surface, the descriptor alone, whose settings are then left as they were read.
    if (backing.isCompressedSarvel) {
        const auto settings = settingsOverCompressedSurface(
            descriptor, SarvelGetCompressionFootprintOfPlane(backing.sarvel, backing.plane),
            core.settings().compressedWriteValidation);
        if (!settings) return false;
        parameters.compressionSettings = *settings;
    } else if (backing.sarvel) {
        parameters.compressionSettings = settingsOverPlainSurface(descriptor);
    }
    parameters.bytesPerRow = backing.bytesPerRow;
    parameters.allowSparseNPOT = backing.allowNPOT;
    parameters.setSparsePageSize(backing.sparsePageSize);
    parameters.surface = backing.sarvel;
    parameters.surfacePlane = backing.plane;
    parameters.surfaceSlice = backing.slice;
    parameters.bufferSurface = backing.buffer ? backing.buffer->sarvel() : nullptr;
    parameters.twiddledOnlyBacking = (backing.sarvel || backing.buffer) && isTwiddledOnlyFormat(descriptor.pixelFormat);
    parameters.heapOrBufferBacked = backing.isHeapBacked || backing.buffer;

    _impl = Texture(&core, parameters);
    // The core decides for itself whether it has compressed levels, and over a surface the answer
    // must agree with the memory that is there. Otherwise headers would be sought where there are
    // none, or existing ones ignored.
    if (!_impl.valid || (backing.sarvel && _impl.hasCompressedLevels() != backing.isCompressedSarvel)) return false;
    if (_impl.isSparse()) _impl.sparseSurfaceDefaultValue = descriptor.sparseSurfaceDefaultValue;
    _hasCPUMapping = getsCPUMapping(descriptor, core.settings());
    // This comes before the road has found its memory, so a texture whose road fails later has
    // been recorded too.
    recordNewTexture(core.telemetry(), descriptor, parameters);
    return true;
}

// Builds the creation record from the core alone, so it can be called before any address is bound.
ZVKNewTextureDataStruc ZVKW9XFamilyTexture::initNewTextureData() const {
    ZVKNewTextureDataStruc record{.driverWord = driverWordOf(_impl)};
    if (const auto& metadata = _impl.compressionMetadata) {
        // The planes are summed first and rounded once: 4608 and 2304 bytes make 6912, which an
        // alignment of 16384 turns into 16384. Without metadata the value keeps its default.
        const uint64_t bytes = metadata->metadataPlanes[0].totalSize + metadata->metadataPlanes[1].totalSize;
        record.driverValue = roundUp(bytes, _impl.surfaceAlignment);
    }
    return record;
}

bool ZVKW9XFamilyTexture::finalizeTextureCreation() {
    // Compressed levels are counted from level 0 of the whole chain. With three of them, a view
    // that starts at level 2 is compressed and one that starts at level 3 is not.
    _isCompressed = _impl.firstLevel < _impl.compressedLevelCount();
    // The creation events go out before publishResourceRecord marks the texture complete, so on
    // this path no echo can precede them.
    const auto [traceID, size, description, backing] = traceValues();
    traceEvent(kTextureInfoTraceCode, traceID, size, description, backing);
    emitTextureResourceInfoSignpost("Create");
    return publishResourceRecord();
}

bool ZVKW9XFamilyTexture::publishResourceRecord() {
    NVXResource& backing = backingResource();
    _sampleCount = _impl.sampleCount;
    // The core gets the handle only here, once the framework can answer for the resource's ID.
    _impl.resourceHandle = resourceID();
    _res.kind = KervoResourceKind::Texture;
    // A texture that is its own backing has no parent. A view or buffer texture names the resource
    // at the root, not the view it was made from.
    _res.parent = &backing == this ? nullptr : &backing.kervoResource()._res;
    _res.gpuAddress = _impl.gpuAddress;
    _res.length = _impl.totalSizeView1;
    // This has to stay last: the atomic store makes the fields above visible to a thread that sees
    // the flag set.
    _isComplete = true;
    return true;
}

// Queries

NVXResource& ZVKW9XFamilyTexture::backingResource() {
    // A buffer wins over a parent. Otherwise the search climbs from view to view until it meets a
    // buffer or a texture without a parent.
    if (_buffer) return *_buffer;
    return _parentTexture ? _parentTexture->backingResource() : *this;
}

NVXHeap* ZVKW9XFamilyTexture::heap() const {
    // A sparse texture's heap is known to the core and not to the framework. The result is null
    // once that heap has gone, and it does not keep the heap alive.
    return isSparse() ? _impl.sparseHeap.lock().get() : KervoNuvraTexture::heap();
}

NVXWriteAccessPattern ZVKW9XFamilyTexture::writeAccessPattern() const {
    return NVXWriteAccessPattern{_impl.compressionSettings.writeAccessPattern};
}

NVXColorSpaceConversion ZVKW9XFamilyTexture::colorSpaceConversionMatrix() const {
    return toAPIConversion(_impl.colorSpaceConversion);
}

NVXTextureCompressionFootprint ZVKW9XFamilyTexture::compressionFootprint() const {
    return static_cast<NVXTextureCompressionFootprint>(_impl.compressionSettings.footprint);
}

uint64_t ZVKW9XFamilyTexture::getGPUMetadataSizeBytes() const {
    // Metadata lies at the end of the allocation, so its size is what remains past its distance.
    // The minimum turns a distance beyond the total into 0 instead of letting the subtraction
    // wrap.
    return _impl.totalSize - std::min(_impl.totalSize, _impl.getMetadataDistance(AddressingView::GPU));
}

// CPU access

void ZVKW9XFamilyTexture::getBytes(void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, const NVXRegion& region,
                                   uint64_t level, uint64_t slice) const {
    // The core takes the slice before the level, the reverse of this signature. Both are plain
    // integers, so the compiler would not notice a swap.
    _impl.readRegion({region, slice, level, bytesPerRow, bytesPerImage}, bytes);
}

void ZVKW9XFamilyTexture::replaceRegion(const NVXRegion& region, uint64_t level, uint64_t slice, const void* bytes,
                                        uint64_t bytesPerRow, uint64_t bytesPerImage) {
    _impl.writeRegion({region, slice, level, bytesPerRow, bytesPerImage}, bytes);
}

// Tools

std::array<uint64_t, 4> ZVKW9XFamilyTexture::traceValues() const {
    return _impl.assembleTextureInfoEmission(_res.globalTraceObjectID, _parentTexture != nullptr, _res.heap != nullptr);
}

void ZVKW9XFamilyTexture::emitResourceInfoTraceEvent() {
    // Until the flag is set, the record may be half filled and the addresses unbound.
    if (!_isComplete) return;
    emitTextureResourceInfoSignpost("Echo");
    KervoNuvraTexture::emitResourceInfoTraceEvent();
}

void ZVKW9XFamilyTexture::emitTextureResourceInfoSignpost(const char* action) const {
    // Tested first, so that no label or trace values are gathered when nobody listens.
    if (!signpostsEnabled(SignpostLog::NuvraResourceInfo)) return;
    const auto [traceID, size, description, backing] = traceValues();
    emitSignpost(SignpostLog::NuvraResourceInfo, "Nuvra Texture Resource", {.tabs = 7},
                 {{"GlobalID", traceID},
                  {"Label", label()},
                  {"Dimension", size},
                  {"TexInfoPacked1", description},
                  {"TexInfoPacked2", backing},
                  {"ObjectPtr", uint64_t{reinterpret_cast<uintptr_t>(this)}},
                  {"Action", action},
                  {"GPUVA", _res.mappedGPUAddress}});
}
