/*
 * Keeps an argument table's bindings as packed records in one zero-filled block: addresses, then
 * textures, samplers and optional attribute strides. Each setter resolves its identifier to
 * hardware state through the device's pools, stores the record and calls noteChange, so that an
 * encoder can compare generations to see whether its gathered copy is stale. The inner table does
 * not check indices; the API object does that, and checks the descriptor's counts before it
 * creates the table.
 */
#include "indirect/zvka_argument_table.h"

#include <algorithm>
#include <new>

#include "base/host_memory.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "resources/zvka_sampler.h"
#include "resources/zvka_sampler_registry.h"
#include "resources/zvka_user_argument_table.h"

namespace ZVK {

// The counts are narrowed to bytes, so the caller must have checked them. layOutRegions reads the
// counts and the stride flag, which therefore have to be declared, and so initialized, before
// regions, and regions before the block.
ArgumentTable::ArgumentTable(W9X::Device& device, const NVX4ArgumentTableDescriptor& descriptor)
    : bufferCount(static_cast<uint8_t>(descriptor.maxBufferBindCount)),
      textureCount(static_cast<uint8_t>(descriptor.maxTextureBindCount)),
      samplerCount(static_cast<uint8_t>(descriptor.maxSamplerStateBindCount)),
      hasAttributeStrides(descriptor.supportAttributeStrides),
      regions(layOutRegions()),
      _device(device),
      _block(regions.end ? static_cast<uint8_t*>(Platform::allocateZeroed(regions.end)) : nullptr) {
    // Addresses and samplers may stay zero, but an unbound texture needs the record made from the
    // device's null image state, which identifier 0 gives.
    if (!_block || !descriptor.initializeBindings) return;
    for (uint32_t index = 0; index < textureCount; ++index) setTexture(index, NVXResourceID{0});
}

// The regions follow each other without padding, hence the unaligned loads and stores. With 4
// buffers the textures start at byte 32, and the strides, if present, take the last 16 bytes. When
// all counts are 0, end is 0 and no block is allocated.
ArgumentTable::Regions ArgumentTable::layOutRegions() const {
    Regions offsets{};
    offsets.textures = bufferCount * sizeof(uint64_t);
    offsets.samplers = offsets.textures + textureCount * sizeof(TextureRecord);
    offsets.attributeStrides = offsets.samplers + samplerCount * sizeof(SamplerRecord);
    offsets.end = offsets.attributeStrides + (hasAttributeStrides ? bufferCount * sizeof(uint32_t) : 0);
    return offsets;
}

uint64_t ArgumentTable::address(uint32_t index) const {
    return loadUnaligned<uint64_t>(&_block[index * sizeof(uint64_t)]);
}

TextureRecord ArgumentTable::texture(uint32_t index) const {
    return loadUnaligned<TextureRecord>(&_block[regions.textures + index * sizeof(TextureRecord)]);
}

void ArgumentTable::setAddress(uint32_t index, uint64_t address) {
    storeUnaligned(&_block[index * sizeof address], address);
    noteChange();
}

// The stride goes in first; the address overload then notes the change once for both.
void ArgumentTable::setAddress(uint32_t index, uint64_t address, uint32_t attributeStride) {
    if (hasAttributeStrides) {
        storeUnaligned(&_block[regions.attributeStrides + index * sizeof attributeStride], attributeStride);
    }
    setAddress(index, address);
}

// Starts from the empty record, so an identifier that the pool lacks still leaves usable null
// state behind. The identifier itself is kept in either case, and getTextureBindings returns it as
// it was set.
void ArgumentTable::setTexture(uint32_t index, NVXResourceID identifier) {
    TextureRecord record = emptyTextureRecord(_device.nullImageState());
    record.identifier = identifier;
    bool isBound = false;
    if (identifier != 0) {
        const Mempool::Entries slots = _device.statePools().imageStates.lockEntries();
        const uint32_t slot = low32(identifier);
        isBound = slots.contains(identifier);
        if (isBound) {
            record.read = loadUnaligned<ImageStateFields>(slots.at(slot, kImageReadTable));
            record.write = loadUnaligned<PBEStateEncoderGen8::StateFields>(slots.at(slot, kImageWriteTable));
            record.properties = TextureProperties::decode(record.read, slot);
        }
    }
    setTexture(index, record);
    // The record overload has just marked the texture as bound, so the real answer must be written
    // after it.
    boundTextures.assign(index, isBound);
}

void ArgumentTable::setTexture(uint32_t index, const TextureRecord& record) {
    storeUnaligned(&_block[regions.textures + index * sizeof record], record);
    // A record handed in directly counts as bound without any pool lookup.
    boundTextures.set(index);
    compressedTextures.assign(index, ImageStateFields::Memory::kCompressed.get(record.read.memory));
    noteChange();
}

// Writes the two fields in place: the identifier as given, and the sampler word it resolves to
// now.
void ArgumentTable::setSampler(uint32_t index, NVXResourceID identifier) {
    uint8_t* record = &_block[regions.samplers + index * sizeof(SamplerRecord)];
    storeUnaligned(record + offsetof(SamplerRecord, reference), identifier);
    storeUnaligned(record + offsetof(SamplerRecord, word), samplerWord(identifier));
    noteChange();
}

void ArgumentTable::setSampler(uint32_t index, const SamplerRecord& record) {
    storeUnaligned(&_block[regions.samplers + index * sizeof record], record);
    noteChange();
}

// An identifier beyond those of the pool's slots names a sampler that has none, if the device has it.
uint64_t ArgumentTable::samplerWord(NVXResourceID identifier) const {
    if (identifier >= kSamplerStatePoolLayout.initialCount + SamplerGen2::kFirstPooledIdentifier) {
        return _device.samplers().slotlessSamplerWord(identifier);
    }
    // Identifier 0 and kFirstPooledIdentifier itself both give an empty word, so pool slot 0 is
    // never looked up.
    if (identifier <= SamplerGen2::kFirstPooledIdentifier) return 0;
    const uint32_t slot = low32(identifier) - SamplerGen2::kFirstPooledIdentifier;
    const Mempool::Entries slots = _device.statePools().samplerStates.lockEntries();
    return slots.contains(slot) ? loadUnaligned<uint64_t>(slots.at(slot)) : 0;
}

// The generation moves at most once per capture. If capture gave 5, the first setter after it
// makes 6 and clears the flag, and further setters return early until the next capture. The count
// stops at UINT64_MAX instead of wrapping to a value that an encoder may still hold.
void ArgumentTable::noteChange() {
    if (!_isCaptured.load(std::memory_order_relaxed)) return;
    if (generation() != UINT64_MAX) _generation.fetch_add(1, std::memory_order_relaxed);
    _isCaptured.store(false, std::memory_order_relaxed);
}

}  // namespace ZVK

using namespace ZVK;

bool ZVKW9XFamilyArgumentTable_nvxnext::initWithDescriptor(const NVX4ArgumentTableDescriptor& descriptor,
                                                           NVXDevice& device) {
    // Must precede the constructor, which keeps each count in a byte: 256 would become 0.
    const bool fitsTheStages = descriptor.maxBufferBindCount <= kUserBufferSlots &&
                               descriptor.maxTextureBindCount <= kTextureSlots &&
                               descriptor.maxSamplerStateBindCount <= kSamplerSlots;
    if (!fitsTheStages || !initWithDeviceAndLabel(&device, descriptor.label)) return false;
    // Nil, not an exception, when the memory cannot be had.
    _impl.reset(new (std::nothrow) ArgumentTable(Device::of(device), descriptor));
    // A table with no entries has no block and is still valid.
    return _impl && _impl->isValid();
}

void ZVKW9XFamilyArgumentTable_nvxnext::getBufferBindings(std::span<NVXGPUAddress> addresses) const {
    const size_t count = std::min<size_t>(addresses.size(), _impl->bufferCount);
    for (uint32_t i = 0; i < count; ++i) addresses[i] = _impl->address(i);
}

void ZVKW9XFamilyArgumentTable_nvxnext::getTextureBindings(std::span<NVXResourceID> identifiers) const {
    const size_t count = std::min<size_t>(identifiers.size(), _impl->textureCount);
    for (uint32_t i = 0; i < count; ++i) identifiers[i] = _impl->texture(i).identifier;
}
