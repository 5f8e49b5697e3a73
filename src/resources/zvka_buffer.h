// Buffers: linear GPU-visible memory, and the roads by which a buffer comes to its memory.
#pragma once

#include <optional>

#include "device/core/zvka_resource_info.h"
#include "kervo/buffer.h"
#include "support/zvks_math.h"

namespace ZVK {

// Whether the record that the GPU reads at `offset` in `buffer` lies wholly within it. An indirect draw, dispatch or
// execution whose record does not does nothing, as one without its buffer: the GPU would read past the buffer's end.
template <class Record>
bool holdsRecord(const NVXBuffer* buffer, uint64_t offset) {
    return buffer && rangeFits(offset, sizeof(Record), buffer->length());
}

// Whether `length` bytes from `offset` lie wholly within `buffer`, counted without wrapping past 2^64.
inline bool holdsBytes(const NVXBuffer& buffer, uint64_t offset, uint64_t length) {
    return rangeFits(offset, length, buffer.length());
}

// The bytes that the GPU may read from `offset` on, counted from the 4-byte word that holds that offset: a last-word
// limit made from them reaches no further than the buffer's end. 0 when no byte of the buffer lies at or after the
// offset, and such a draw draws nothing.
constexpr uint64_t bytesFromWordAt(uint64_t length, uint64_t offset) {
    return length > offset ? length - (offset & ~uint64_t{3}) : 0;
}

// The last 4-byte word of `bytes` readable bytes (at least one) as a draw's 32-bit limit names it. Past 16 GiB the
// limit's low bits would bound the draw to a part of its indices or factors, or to one word: it names the last word
// that it can, as far as a 32-bit word reaches.
constexpr uint32_t lastReadableWord(uint64_t bytes) {
    const uint64_t last = (bytes + 3) / 4 - 1;
    return last > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(last);
}

enum class InternalBufferType : uint32_t { General, NullBuffer, DivideTable, IndexPoolTable };

// How a buffer was made; tools read the word.
struct BufferResourceInfo {
    static constexpr BitField<0> kIsDriverResource{};
    static constexpr BitField<1> kIsCreatedFromBytes{};
    static constexpr BitField<2> kIsCreatedFromSarvel{};
    static constexpr BitField<3> kIsCreatedFromHeap{};
    static constexpr BitField<4, 3> kInternalBufferType{};
};

struct GPUResourcePinningLocation {
    uint64_t pinnedGPUAddress = 0;
    uint64_t parentGPUAddress = 0;  // 0 for a buffer with an allocation of its own
    uint64_t parentGPUSize = 0;
};

// What most roads are told.
struct BufferParameters {
    uint64_t length = 0;
    NVXResourceOptions options = NVXResourceOptions::None;
    uint32_t alignment = 1;
    uint64_t pointerTag = 0;
};

// Heaps and the suballocator place a buffer no finer than this.
constexpr uint32_t kBufferPlacementAlignment = 256;
// A placement-sparse buffer's residency map, behind its pages, has this many bytes for each of them.
constexpr uint64_t kResidencyBytesPerSparsePage = 16;

}  // namespace ZVK

// Every initialiser fails without a word. A buffer keeps its device alive unless it is told `setOwnedByDevice`.
class ZVKBuffer : public KervoNuvraBuffer {
public:
    ~ZVKBuffer() override;

    // The driver's own buffers. Only an untracked one may be suballocated.
    bool initInternalBufferWithDevice(KervoNuvraDevice&, uint64_t length, NVXResourceOptions,
                                      ZVK::InternalBufferType = {});
    bool initUntrackedInternalBufferWithDevice(KervoNuvraDevice&, uint64_t length, NVXResourceOptions,
                                               ZVK::InternalBufferType = {});
    bool initCounterSampleBufferWithDevice(KervoNuvraDevice&, uint64_t length, NVXResourceOptions);

    // Fresh memory: a part of a shared buffer when it is less than a page, or else an allocation of its own.
    bool initWithDevice(KervoNuvraDevice&, const ZVK::BufferParameters&, bool isSuballocDisabled,
                        const std::optional<ZVK::GPUResourcePinningLocation>& = {},
                        const ZVK::ZVKNewTextureDataStruc& = {});

    // Memory that exists already. A pinned address of 0 leaves the choice to the kernel.
    bool initWithDeviceBytes(KervoNuvraDevice&, void* bytes, const ZVK::BufferParameters&, NVXDeallocator,
                             uint64_t pinnedGPUAddress = 0);
    bool initWithDeviceSarvel(KervoNuvraDevice&, Sarvel&, uint64_t pinnedGPUAddress = 0);
    bool initWithDeviceAddressRanges(KervoNuvraDevice&, std::span<const NVXAddressRange>, const ZVK::BufferParameters&,
                                     uint64_t pinnedGPUAddress = 0);

    // Addresses to which heap pages are mapped later.
    bool initWithDevicePlacementSparse(KervoNuvraDevice&, const ZVK::BufferParameters&, NVXSparsePageSize,
                                       uint64_t pinnedGPUAddress = 0);

    // In an automatic heap, and in a placement heap.
    bool initWithHeap(KervoNuvraHeap&, const ZVK::BufferParameters&);
    bool initWithHeap(KervoNuvraHeap&, const ZVK::BufferParameters&, uint64_t offset);

    uint8_t* cpuAddress() const { return _res.cpuAddress; }
    // Of the shared buffer that holds a suballocated one; otherwise 0.
    uint64_t parentGPUAddress() const { return _primaryBuffer ? _primaryBuffer->gpuAddress() : 0; }
    uint64_t parentGPUSize() const { return _primaryBuffer ? _primaryBuffer->length() : 0; }

    uint32_t bufferResourceInfo() const { return _bufferResourceInfo; }
    void setBufferResourceInfo(uint32_t word) { _bufferResourceInfo = word; }

    // Copies the addresses and the length to where encoders read them. The initialisers above do it themselves.
    void refreshResourceRecord();
    // For a buffer that the framework's initialiser alone has made: refreshes its record, and from then on it answers
    // tools as every other buffer does.
    void finishFrameworkCreation() {
        refreshResourceRecord();
        _isComplete = true;
    }
    void emitResourceInfoTraceEvent() override;

private:
    bool initInternalBuffer(KervoNuvraDevice&, const ZVK::BufferParameters&, ZVK::InternalBufferType, bool untracked);
    bool initImplWithHeap(KervoNuvraHeap&, const Ref<KervoSubResource>&, const ZVK::BufferParameters&);
    void announceCreation();
    bool finishCreation();
    void emitBufferResourceInfoSignpost(const char* action) const;

    uint32_t _bufferResourceInfo = 0;
    // The framework lists a buffer as soon as it has memory, so a tool can ask for it in the middle of an initialiser.
    std::atomic<bool> _isComplete{false};
};

// The buffer that applications get, which textures and tensors can lie in.
class ZVKW9XFamilyBuffer final : public ZVKBuffer {
public:
    Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&, uint64_t offset,
                                             uint64_t bytesPerRow) override;
    Ref<NVXTensor> newTensorWithDescriptor(const NVXTensorDescriptor&, uint64_t offset, Ref<NVXError>*) override;
};
