/*
 * Gives a buffer its memory by one of several roads: a slice of a shared buffer, an allocation of
 * its own, memory that the caller already has, sparse addresses or a heap. An initialiser checks
 * its arguments, hands them to the framework's base class, and on success refreshes the address
 * record and sends a "Create" signpost. `_isComplete` is raised last, and until then a tool that
 * asks about the buffer gets no answer. Application buffers can also have textures and tensors
 * laid over them.
 */
#include "resources/zvka_buffer.h"

#include <algorithm>

#include "base/settings.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_signpost.h"
#include "device/core/zvka_telemetry.h"
#include "kernel/page.h"
#include "kervo/device.h"
#include "kervo/heap.h"
#include "resources/zvka_tensor.h"
#include "resources/zvka_texture.h"
#include "support/zvks_math.h"

using namespace ZVK;

namespace {

// Raises a small alignment to 256 and keeps a larger one: 16 becomes 256, 4096 stays 4096. It
// serves shared buffers and heaps; a buffer with an allocation of its own is not rounded up this
// way.
uint32_t placementAlignment(const BufferParameters& parameters) {
    return std::max(parameters.alignment, kBufferPlacementAlignment);
}

// The first test keeps the subtraction from wrapping below zero, and checkedAdd refuses a range
// whose end would pass 2^64. With a parent at 0x10000 of 0x1000 bytes, a pin at 0x10F00 has offset
// 0xF00, so a length of 0x100 just fits and 0x101 does not.
bool liesInParent(const GPUResourcePinningLocation& pin, uint64_t length) {
    return pin.pinnedGPUAddress >= pin.parentGPUAddress && checkedAdd(pin.pinnedGPUAddress, length) &&
           rangeFits(pin.pinnedGPUAddress - pin.parentGPUAddress, length, pin.parentGPUSize);
}

// The common start of a request, which callers then adjust. `sysMemSize` begins as the bare
// length, and initWithDevice replaces it with whole pages. An address of 0 pins nothing.
KervoBufferRequest requestFor(const BufferParameters& parameters, uint64_t pinnedGPUAddress) {
    return {.length = parameters.length,
            .alignment = parameters.alignment,
            .options = parameters.options,
            .sysMemSize = parameters.length,
            .gpuAddress = pinnedGPUAddress,
            .gpuTag = parameters.pointerTag};
}

}  // namespace

ZVKBuffer::~ZVKBuffer() {
    // A buffer whose initialiser failed before it got an address is destroyed without a signpost.
    if (gpuAddress()) emitBufferResourceInfoSignpost("Destroy");
}

bool ZVKBuffer::initInternalBufferWithDevice(KervoNuvraDevice& device, uint64_t length, NVXResourceOptions options,
                                             InternalBufferType type) {
    return initInternalBuffer(device, {length, options}, type, false);
}

bool ZVKBuffer::initUntrackedInternalBufferWithDevice(KervoNuvraDevice& device, uint64_t length,
                                                      NVXResourceOptions options, InternalBufferType type) {
    return initInternalBuffer(device, {length, options}, type, true);
}

bool ZVKBuffer::initInternalBuffer(KervoNuvraDevice& device, const BufferParameters& parameters,
                                   InternalBufferType type, bool untracked) {
    // Both fields go into the word before any memory is requested: finishCreation reads the driver
    // bit to hold back `_isComplete`, and the "Create" signpost carries the whole word.
    BufferResourceInfo::kIsDriverResource.set(_bufferResourceInfo, true);
    BufferResourceInfo::kInternalBufferType.set(_bufferResourceInfo, type);
    const uint64_t driverWord = ResourceDriverWord::kDriverInternal(true) | ResourceDriverWord::kUntracked(untracked);
    // `!untracked` is passed as isSuballocDisabled, so a tracked internal buffer gets its own
    // allocation even when it is smaller than a page.
    if (!initWithDevice(device, parameters, !untracked, {}, {.driverWord = driverWord})) return false;
    // Marked before `_isComplete` is stored. The store to the atomic keeps that order for other
    // threads, so a tool that finds the buffer complete also finds it marked as internal.
    _res.isDriverInternal = true;
    _isComplete = true;
    return true;
}

bool ZVKBuffer::initCounterSampleBufferWithDevice(KervoNuvraDevice& device, uint64_t length,
                                                  NVXResourceOptions options) {
    // With suballocation off and no pin, the call reaches the allocation that takes `arguments`;
    // the shared-buffer branch does not pass the driver word on.
    return initWithDevice(device, {length, options}, true, {},
                          {.driverWord = ResourceDriverWord::kCounterSampleBuffer(true)});
}

bool ZVKBuffer::initWithDevice(KervoNuvraDevice& device, const BufferParameters& parameters, bool isSuballocDisabled,
                               const std::optional<GPUResourcePinningLocation>& pin,
                               const ZVKNewTextureDataStruc& arguments) {
    const uint64_t length = parameters.length;
    const uint64_t wholePages = alignUp(length, kHxPageSize);
    // Rounding up a length within a page of 2^64 wraps to a small number, which would ask for far
    // too little memory. A length of 0 passes this test.
    if (wholePages < length) return false;

    Ref<KervoSubResource> range;
    // A pin with a parent takes the same offset within a parent range of the same address and
    // size, whatever its length. A pin without a parent skips both branches and gets its own
    // allocation at the pinned address. Without a pin, a length under one page may share a buffer,
    // while one of exactly a page may not.
    if (pin && pin->parentGPUAddress) {
        if (!liesInParent(*pin, length)) return false;
        range = device.allocBufferSubDataWithLength(length, suballocationOptions(parameters.options),
                                                    pin->pinnedGPUAddress - pin->parentGPUAddress,
                                                    {pin->parentGPUAddress, pin->parentGPUSize});
    } else if (!pin && length < kHxPageSize && !isSuballocDisabled) {
        range = device.allocBufferSubDataWithLength(length, suballocationOptions(parameters.options),
                                                    placementAlignment(parameters));
    }
    // A null range is not a failure: control goes on to an allocation of its own. Once there is a
    // range, however, a failure to adopt it is final.
    if (range) return initWithPrimaryBuffer(*range, length, parameters.pointerTag) && finishCreation();

    KervoBufferRequest request = requestFor(parameters, pin ? pin->pinnedGPUAddress : 0);
    // An alignment of 0 is taken as 1.
    request.alignment = std::max(parameters.alignment, 1u);
    // The backing memory covers whole pages, while `length` keeps the size that was asked for and
    // that bounds checks should use.
    request.sysMemSize = wholePages;
    return KervoNuvraBuffer::initWithDevice(device, std::move(request), arguments) && finishCreation();
}

bool ZVKBuffer::initWithDeviceBytes(KervoNuvraDevice& device, void* bytes, const BufferParameters& parameters,
                                    NVXDeallocator deallocator, uint64_t pinnedGPUAddress) {
    KervoBufferRequest request = requestFor(parameters, pinnedGPUAddress);
    request.pointer = bytes;
    request.deallocator = std::move(deallocator);
    if (!KervoNuvraBuffer::initWithDevice(device, std::move(request), {})) return false;
    // Set between the framework's success and finishCreation, so that the "Create" signpost
    // already tells where the memory came from.
    BufferResourceInfo::kIsCreatedFromBytes.set(_bufferResourceInfo, true);
    return finishCreation();
}

bool ZVKBuffer::initWithDeviceSarvel(KervoNuvraDevice& device, Sarvel& surface, uint64_t pinnedGPUAddress) {
    if (!KervoNuvraBuffer::initWithDevice(device, surface, pinnedGPUAddress, {})) return false;
    BufferResourceInfo::kIsCreatedFromSarvel.set(_bufferResourceInfo, true);
    return finishCreation();
}

bool ZVKBuffer::initWithDeviceAddressRanges(KervoNuvraDevice& device, std::span<const NVXAddressRange> ranges,
                                            const BufferParameters& parameters, uint64_t pinnedGPUAddress) {
    return KervoNuvraBuffer::initWithDevice(device, ranges, requestFor(parameters, pinnedGPUAddress), {}) &&
           finishCreation();
}

bool ZVKBuffer::initWithDevicePlacementSparse(KervoNuvraDevice& device, const BufferParameters& parameters,
                                              NVXSparsePageSize pageSize, uint64_t pinnedGPUAddress) {
    // A code that names none of the sizes counts as the smallest; the framework is told which it is.
    const bool isNamed = pageSize == NVXSparsePageSize::Size64 || pageSize == NVXSparsePageSize::Size256;
    const NVXSparsePageSize code = isNamed ? pageSize : NVXSparsePageSize::Size16;
    const uint64_t tileBytes = device.sparseTileSizeInBytesForSparsePageSize(code);
    // The tile size is the divisor below, so a size of 0 must be refused before then.
    if (tileBytes == 0) return false;

    KervoBufferRequest request = requestFor(parameters, pinnedGPUAddress);
    request.placementSparsePageSize = code;
    // A partly used last page needs its entry too. With tiles of 65536 bytes, a length of 100000
    // takes 2 pages, and so 32 bytes of residency map.
    request.placementSparseResidencyBytes =
        divideRoundingUp(parameters.length, tileBytes) * kResidencyBytesPerSparsePage;
    return KervoNuvraBuffer::initWithDevice(device, std::move(request),
                                            {.driverWord = ResourceDriverWord::kPlacementSparse(true)}) &&
           finishCreation();
}

bool ZVKBuffer::initWithHeap(KervoNuvraHeap& heap, const BufferParameters& parameters) {
    // This overload lets the heap choose the place, and the one below takes the caller's offset; a
    // heap of the wrong type is refused before it is asked for a range.
    if (heap.type() != NVXHeapType::Automatic) return false;
    const auto range =
        heap.newSubResourceWithLength(parameters.length, placementAlignment(parameters), parameters.options);
    return initImplWithHeap(heap, range, parameters);
}

bool ZVKBuffer::initWithHeap(KervoNuvraHeap& heap, const BufferParameters& parameters, uint64_t offset) {
    if (heap.type() != NVXHeapType::Placement) return false;
    const auto range =
        heap.newSubResourceAtOffset(offset, parameters.length, placementAlignment(parameters), parameters.options);
    return initImplWithHeap(heap, range, parameters);
}

bool ZVKBuffer::initImplWithHeap(KervoNuvraHeap& heap, const Ref<KervoSubResource>& range,
                                 const BufferParameters& parameters) {
    // Both heap overloads pass their range on unchecked, so a heap that gave none is caught here,
    // before the pointer is followed.
    if (!range || !KervoNuvraBuffer::initWithHeap(heap, *range, parameters.length, parameters.pointerTag)) return false;
    announceCreation();
    BufferResourceInfo::kIsCreatedFromHeap.set(_bufferResourceInfo, _res.heap != nullptr);
    _isComplete = true;
    return true;
}

void ZVKBuffer::announceCreation() {
    refreshResourceRecord();
    emitBufferResourceInfoSignpost("Create");
}

// Returns true in every case, so that it can close an `&&` chain; the memory must already be held
// when it runs. For a driver buffer `_isComplete` stays false, and initInternalBuffer raises it
// after its own marking.
bool ZVKBuffer::finishCreation() {
    announceCreation();
    // An internal buffer's record has yet to be marked.
    _isComplete = !BufferResourceInfo::kIsDriverResource.get(_bufferResourceInfo);
    return true;
}

// These are copies, so a later change to the mapped addresses or to `_length` does not reach the
// record until this runs again.
void ZVKBuffer::refreshResourceRecord() {
    _res.gpuAddress = _res.mappedGPUAddress;
    _res.cpuAddress = _res.mappedCPUAddress;
    _res.length = _length;
    _res.kind = KervoResourceKind::Buffer;
}

void ZVKBuffer::emitResourceInfoTraceEvent() {
    // A tool that asks too early is turned away silently, with neither the signpost nor the
    // framework's event, since the fields may be half filled.
    if (!_isComplete) return;
    emitBufferResourceInfoSignpost("Echo");
    KervoNuvraBuffer::emitResourceInfoTraceEvent();
}

void ZVKBuffer::emitBufferResourceInfoSignpost(const char* action) const {
    // Tested first so that the label and the packed words are not gathered when nobody is
    // listening.
    if (!signpostsEnabled(SignpostLog::NuvraResourceInfo)) return;
    emitSignpost(SignpostLog::NuvraResourceInfo,
                 _res.isDriverInternal ? "ZVK Internal Buffer Resource" : "Nuvra Buffer Resource", {.tabs = 8},
                 {{"GlobalID", _res.globalTraceObjectID},
                  {"Label", label()},
                  {"Size", _length},
                  {"BufInfoPacked1", packedResourceInfo(*this)},
                  {"BufInfoPacked2", uint64_t{_bufferResourceInfo}},
                  {"ObjectPtr", uint64_t{reinterpret_cast<uintptr_t>(this)}},
                  {"Action", action},
                  {"GPUVA", gpuAddress()}});
}

Ref<NVXTexture> ZVKW9XFamilyBuffer::newTextureWithDescriptor(const NVXTextureDescriptor& descriptor, uint64_t offset,
                                                             uint64_t bytesPerRow) {
    const auto texture =
        ZVKTexture::make([&](ZVKTexture& made) { return made.initWithBuffer(*this, descriptor, offset, bytesPerRow); });
    // A texture that could not be made is not counted, and the caller gets the null reference.
    if (texture) texture->impl().device->telemetry().record(TelemetryFeature::BufferTexture);
    return texture;
}

Ref<NVXTensor> ZVKW9XFamilyBuffer::newTensorWithDescriptor(const NVXTensorDescriptor& descriptor, uint64_t offset,
                                                           Ref<NVXError>* error) {
    return ZVKW9XFamilyTensor::createOverBuffer(this, descriptor, offset, error);
}
