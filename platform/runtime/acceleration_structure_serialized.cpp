// Reading serialized acceleration structures on the CPU: a 24-byte header, then the structure's image.
#include <cstring>
#include <optional>

#include <nuvra/device.h>

namespace {

struct SerializedHeader {
    uint32_t format = 0;
    uint32_t word1 = 0;
    uint64_t serializedSize = 0;
    uint64_t imageSize = 0;
};
static_assert(sizeof(SerializedHeader) == 24);

// The format word of the structures that this system's encoders serialize.
constexpr uint32_t kFormat = 0;

// The header, when the bytes hold a whole serialized structure of the format this system reads.
std::optional<SerializedHeader> headerOf(std::span<const uint8_t> serialized) {
    SerializedHeader header;
    if (serialized.size() < sizeof header) return std::nullopt;
    std::memcpy(&header, serialized.data(), sizeof header);
    const bool consistent = header.imageSize > 0 && header.imageSize <= UINT64_MAX - sizeof header &&
                            header.serializedSize == header.imageSize + sizeof header;
    if (header.format != kFormat || !consistent || header.serializedSize > serialized.size()) return std::nullopt;
    return header;
}

bool copyImage(NVXAccelerationStructure* structure, std::span<const uint8_t> serialized) {
    const std::optional<SerializedHeader> header = headerOf(serialized);
    // The memory that the CPU reaches, which for a structure at an offset is less than its size.
    const std::span<uint8_t> memory = structure ? structure->contents() : std::span<uint8_t>{};
    if (!header || memory.size() < header->imageSize) return false;
    std::memcpy(memory.data(), serialized.data() + sizeof(SerializedHeader), header->imageSize);
    return true;
}

}  // namespace

bool NVXDevice::isCompatibleWithAccelerationStructure(std::span<const uint8_t> serialized) const {
    return headerOf(serialized).has_value();
}

Ref<NVXAccelerationStructure> NVXDevice::deserializePrimitiveAccelerationStructureFromBytes(
    std::span<const uint8_t> serialized, const NVXAccelerationStructureDescriptor&) {
    const std::optional<SerializedHeader> header = headerOf(serialized);
    if (!header) return nullptr;
    // Memory the CPU can fill.
    const Ref<NVXBuffer> memory = newBufferWithLength(header->imageSize, NVXResourceOptions::None);
    Ref<NVXAccelerationStructure> structure = memory ? newAccelerationStructureWithBuffer(memory.get(), 0) : nullptr;
    return copyImage(structure.get(), serialized) ? structure : nullptr;
}

bool NVXDevice::deserializePrimitiveAccelerationStructure(NVXAccelerationStructure* structure,
                                                          std::span<const uint8_t> serialized,
                                                          const NVXAccelerationStructureDescriptor&) {
    return copyImage(structure, serialized);
}

// The image names the structures of its instances by their place in the array, which the caller keeps in the order
// of serialization, so the image is taken as it stands.
Ref<NVXAccelerationStructure> NVXDevice::deserializeInstanceAccelerationStructureFromBytes(
    std::span<const uint8_t> serialized, std::span<NVXAccelerationStructure* const>,
    const NVXAccelerationStructureDescriptor& descriptor) {
    return deserializePrimitiveAccelerationStructureFromBytes(serialized, descriptor);
}

bool NVXDevice::deserializeInstanceAccelerationStructure(NVXAccelerationStructure* structure,
                                                         std::span<const uint8_t> serialized,
                                                         std::span<NVXAccelerationStructure* const>,
                                                         const NVXAccelerationStructureDescriptor&) {
    return copyImage(structure, serialized);
}
