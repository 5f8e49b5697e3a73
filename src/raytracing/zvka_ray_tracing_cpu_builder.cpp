/*
 * Carries out acceleration structure operations directly on CPU-visible memory: compacting copies,
 * serialization of primitive structures, and size queries. Each of these first turns its structure
 * or buffer argument into a checked byte range, and a failed check reports misuse and returns
 * before anything is written. Sizes come from a word inside the image itself, so operations that
 * copy an image compare that word with the structure's memory first. The remaining operations are
 * refused as unrecognized selectors. Since the GPU writes the image, its work on a structure must
 * have finished before these calls read it.
 */
#include "raytracing/zvka_ray_tracing_cpu_builder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include <nuvra/buffer.h>

#include "raytracing/zvka_acceleration_structure.h"
#include "raytracing/zvka_bvh_builder_blocks.h"
#include "runtime/failure.h"
#include "support/zvks_bytes.h"

namespace {

// What the CPU builder reads of a structure's image.
struct Image {
    static constexpr size_t kWord1 = 64;
    static constexpr size_t kSize = 72;
    static constexpr size_t kUniqueIdentifier = 144;
    // The fewest bytes that cover the three words read or written here; the identifier, at 144 to
    // 151, is the last of them.
    static constexpr size_t kHeaderBytes = kUniqueIdentifier + 8;

    // A view of the structure's memory, not a copy. It is valid only as long as the structure's
    // buffer is.
    std::span<uint8_t> memory;

    // Reads bytes 72 to 79 without a bounds check. imageOf guarantees this by refusing memory
    // shorter than kHeaderBytes.
    uint64_t size() const { return ZVK::loadUnaligned<uint64_t>(&memory[kSize]); }
    // The image's own size word is written by the GPU, so it is held against the structure's memory.
    bool holdsItsSize() const { return size() <= memory.size(); }
};

// The operation then writes nothing.
void reportMisuse(const char* selector, const std::string& message,
                  std::source_location where = std::source_location::current()) {
    // The default argument is evaluated at the call site, so the reported line is that of the
    // check that failed, not of this helper.
    NVXReportFailure(selector, where.line(), message);
}

// Gives the structure's whole memory without judging its contents, so it also suits a destination
// that holds no image yet. An empty result means the misuse has already been reported, and callers
// just return.
std::optional<Image> imageOf(NVXAccelerationStructure* object, const char* selector) {
    const ZVKW9XFamilyRayTracingAccelerationStructure* structure = asHardwareStructure(object);
    if (!structure || !structure->impl().buffer.cpuAddress) {
        reportMisuse(selector, "The acceleration structure's memory has no CPU address");
        return std::nullopt;
    }
    const auto& view = structure->impl().buffer;
    // The length asked for at creation, within the memory that backs it.
    const uint64_t size = std::min(view.size, structure->backingBuffer()->length());
    if (size < Image::kHeaderBytes) {
        reportMisuse(selector, "The acceleration structure is too small to hold an image");
        return std::nullopt;
    }
    return Image{{view.cpuAddress, size}};
}

// For callers that go on to read size() bytes. Once it succeeds, a copy of that length stays
// within the source memory.
std::optional<Image> sizedImageOf(NVXAccelerationStructure* structure, const char* selector) {
    std::optional<Image> image = imageOf(structure, selector);
    if (image && !image->holdsItsSize()) {
        reportMisuse(selector, "The image's size word exceeds the acceleration structure");
        return std::nullopt;
    }
    return image;
}

// The bytes from `offset` on, when the CPU can reach them and `length` of them lie in the buffer.
uint8_t* bytesAt(NVXBuffer* buffer, uint64_t offset, uint64_t length, const char* selector) {
    if (!buffer || !buffer->contents()) {
        reportMisuse(selector, "The buffer's memory has no CPU address");
        return nullptr;
    }
    // Compares without adding offset and length, since that sum could wrap around for a huge
    // offset. In a buffer of 100 bytes, offset 96 with length 8 is refused because 8 exceeds the 4
    // bytes left.
    if (offset > buffer->length() || length > buffer->length() - offset) {
        reportMisuse(selector,
                     std::to_string(length) + " bytes at offset " + std::to_string(offset) + " do not fit the buffer");
        return nullptr;
    }
    return static_cast<uint8_t*>(buffer->contents()) + offset;
}

}  // namespace

using ZVK::loadUnaligned;
using ZVK::SerializedHeader;
using ZVK::storeUnaligned;

// Reports the size word as it stands, without comparing it with the structure's memory, because
// nothing of that length is copied here.
void ZVKW9XFamilyRayTracingCPUBuilder::writeCompactedAccelerationStructureSize(NVXAccelerationStructure* structure,
                                                                               NVXBuffer* buffer, uint64_t offset) {
    constexpr const char* kSelector = "writeCompactedAccelerationStructureSize:toBuffer:offset:";
    const std::optional<Image> image = imageOf(structure, kSelector);
    // The buffer is examined only if the image was found, so a call reports at most one misuse.
    // The offset needs no alignment, as the store is an unaligned one.
    uint8_t* const destination = image ? bytesAt(buffer, offset, 8, kSelector) : nullptr;
    // A 64-bit store, which callers may read whole.
    if (destination) storeUnaligned(destination, image->size());
}

// Copies just the bytes the image says it uses, not the source's whole allocation. The source
// needs a plausible size word, while the destination is judged by its memory alone, since its old
// contents are about to be replaced.
void ZVKW9XFamilyRayTracingCPUBuilder::copyAndCompactAccelerationStructure(
    NVXAccelerationStructure* sourceObject, NVXAccelerationStructure* destinationObject) {
    ZVKRayTracingStructure* const source = asHardwareStructure(sourceObject);
    ZVKRayTracingStructure* const destination = asHardwareStructure(destinationObject);
    constexpr const char* kSelector = "copyAndCompactAccelerationStructure:toAccelerationStructure:";
    const std::optional<Image> from = sizedImageOf(source, kSelector);
    const std::optional<Image> to = from ? imageOf(destination, kSelector) : std::nullopt;
    if (!to) return;
    const uint64_t size = from->size();
    // Tested before the first write, so a refused copy leaves the destination as it was. A larger
    // destination is fine; its bytes past the image stay unchanged.
    if (size > to->memory.size()) {
        reportMisuse(kSelector, "The destination is smaller than the source's image");
        return;
    }
    // memmove stays correct if the two structures overlap in one buffer.
    std::memmove(to->memory.data(), from->memory.data(), size);
    // The copy brought the source's identifier along, so the destination's own must be written
    // back, and only after the copy. This fits even for a tiny size word, as imageOf has ensured
    // 152 bytes.
    storeUnaligned(&to->memory[Image::kUniqueIdentifier], destination->accelerationStructureUniqueIdentifier());
}

// Gives the room that serializePrimitiveAccelerationStructure needs: the image plus the header
// placed before it.
void ZVKW9XFamilyRayTracingCPUBuilder::writeSerializedAccelerationStructureSize(NVXAccelerationStructure* structure,
                                                                                NVXBuffer* buffer,
                                                                                uint64_t sizeBufferOffset) {
    constexpr const char* kSelector = "writeSerializedAccelerationStructureSize:toBuffer:sizeBufferOffset:";
    const std::optional<Image> image = imageOf(structure, kSelector);
    uint8_t* const destination = image ? bytesAt(buffer, sizeBufferOffset, 8, kSelector) : nullptr;
    if (destination) storeUnaligned(destination, image->size() + sizeof(SerializedHeader));
}

// Works from the serialized header alone, so only the header's bytes have to lie within the source
// buffer. The value is the image size without the header, which is what a structure must hold.
void ZVKW9XFamilyRayTracingCPUBuilder::writeDeserializedAccelerationStructureSize(NVXBuffer* serialized,
                                                                                  uint64_t serializedOffset,
                                                                                  NVXBuffer* buffer,
                                                                                  uint64_t sizeBufferOffset) {
    constexpr const char* kSelector =
        "writeDeserializedAccelerationStructureSize:serializedOffset:toBuffer:sizeBufferOffset:";
    const uint8_t* const header = bytesAt(serialized, serializedOffset, sizeof(SerializedHeader), kSelector);
    uint8_t* const destination = header ? bytesAt(buffer, sizeBufferOffset, 8, kSelector) : nullptr;
    // The header is loaded before the store, so the result may even be written over it.
    if (destination) storeUnaligned(destination, loadUnaligned<SerializedHeader>(header).imageSize);
}

// Writes the header and, right behind it, the image. The destination is checked for both parts
// together before either is written, so a buffer that is too short receives nothing.
void ZVKW9XFamilyRayTracingCPUBuilder::serializePrimitiveAccelerationStructure(NVXAccelerationStructure* structure,
                                                                               NVXBuffer* buffer,
                                                                               uint64_t serializedBufferOffset) {
    constexpr const char* kSelector = "serializePrimitiveAccelerationStructure:toBuffer:serializedBufferOffset:";
    const std::optional<Image> image = sizedImageOf(structure, kSelector);
    if (!image) return;
    const uint64_t size = image->size();
    // Adding the header can't realistically wrap, because sizedImageOf has already limited size to
    // the structure's memory.
    uint8_t* const destination = bytesAt(buffer, serializedBufferOffset, size + sizeof(SerializedHeader), kSelector);
    if (!destination) return;
    // serializedSize counts the header and imageSize doesn't. The two size queries above report
    // the same two figures, so a change to the layout has to be made in all three places.
    storeUnaligned(destination, SerializedHeader{.word0 = 0,
                                                 .word1 = loadUnaligned<uint32_t>(&image->memory[Image::kWord1]),
                                                 .serializedSize = size + sizeof(SerializedHeader),
                                                 .imageSize = size});
    // The image is copied unchanged, including the identifier of the structure it came from.
    std::memmove(destination + sizeof(SerializedHeader), image->memory.data(), size);
}

// The descriptor is ignored, so the answer is the same for any input and says nothing about the
// memory a real build would need.
NVXAccelerationStructureSizes ZVKW9XFamilyRayTracingCPUBuilder::calcAllocSizesFromDescriptor(
    const NVXAccelerationStructureDescriptor*) {
    return {.accelerationStructureSize = 0, .buildScratchBufferSize = 16, .refitScratchBufferSize = 16};
}

// This and the operations below read none of their arguments. Each one passes on its full selector
// name, which should match the method if a signature changes.
void ZVKW9XFamilyRayTracingCPUBuilder::refitAccelerationStructure(ZVKRayTracingStructure*,
                                                                  const NVXAccelerationStructureDescriptor*,
                                                                  ZVKRayTracingStructure*, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("refitAccelerationStructure:descriptor:destination:scratchBuffer:scratchBufferOffset:");
}

void ZVKW9XFamilyRayTracingCPUBuilder::copyAccelerationStructure(ZVKRayTracingStructure*, ZVKRayTracingStructure*) {
    doesNotRecognizeSelector("copyAccelerationStructure:toAccelerationStructure:");
}

// Only this overload with a data type is refused; the one without it works and stores 64 bits.
void ZVKW9XFamilyRayTracingCPUBuilder::writeCompactedAccelerationStructureSize(ZVKRayTracingStructure*, NVXBuffer*,
                                                                               uint64_t, NVXDataType) {
    doesNotRecognizeSelector("writeCompactedAccelerationStructureSize:toBuffer:offset:sizeDataType:");
}

void ZVKW9XFamilyRayTracingCPUBuilder::writeDeserializedPrimitiveAccelerationStructureSizes(NVXBuffer*, uint64_t,
                                                                                            NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(
        "writeDeserializedPrimitiveAccelerationStructureSizes:serializedOffset:toBuffer:sizesBufferOffset:");
}

// Instance structures are refused here, while serializePrimitiveAccelerationStructure handles a
// single structure without a list of others.
void ZVKW9XFamilyRayTracingCPUBuilder::serializeInstanceAccelerationStructure(ZVKRayTracingStructure*,
                                                                              const ZVKRayTracingStructure* const*,
                                                                              uint64_t, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(
        "serializeInstanceAccelerationStructure:primitiveAccelerationStructures:toBuffer:serializedBufferOffset:");
}

// Serialized data can be written and its size queried on the CPU, but not turned back into a
// structure here.
void ZVKW9XFamilyRayTracingCPUBuilder::deserializePrimitiveAccelerationStructure(ZVKRayTracingStructure*, NVXBuffer*,
                                                                                 uint64_t) {
    doesNotRecognizeSelector("deserializePrimitiveAccelerationStructure:fromBuffer:serializedBufferOffset:");
}

void ZVKW9XFamilyRayTracingCPUBuilder::deserializeInstanceAccelerationStructure(ZVKRayTracingStructure*,
                                                                                const ZVKRayTracingStructure* const*,
                                                                                uint64_t, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(
        "deserializeInstanceAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:");
}

void ZVKW9XFamilyRayTracingCPUBuilder::serializeAccelerationStructure(ZVKRayTracingStructure*, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("serializeAccelerationStructure:toBuffer:serializedBufferOffset:");
}

void ZVKW9XFamilyRayTracingCPUBuilder::deserializeAccelerationStructure(ZVKRayTracingStructure*, NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector("deserializeAccelerationStructure:fromBuffer:serializedBufferOffset:");
}

// Differs from the overload above by its list of primitive structures, so the selector string has
// to name that argument too.
void ZVKW9XFamilyRayTracingCPUBuilder::deserializeAccelerationStructure(ZVKRayTracingStructure*,
                                                                        const ZVKRayTracingStructure* const*, uint64_t,
                                                                        NVXBuffer*, uint64_t) {
    doesNotRecognizeSelector(
        "deserializeAccelerationStructure:primitiveAccelerationStructures:fromBuffer:serializedBufferOffset:");
}
