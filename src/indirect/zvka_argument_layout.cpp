/*
 * Flattens a structure type into a map from entry index to byte offset, then uses the map to find
 * entries in real argument buffers. One ParseInfo runs through the recursive parse and carries the
 * next index, the next offset and the largest alignment so far; addToMap is where an entry is
 * recorded and the three advance. The API object's readers go the other way: they load an entry's
 * eight bytes and, for pooled objects, exchange the index for the contents of its slot.
 */
#include "indirect/zvka_argument_layout.h"

#include <nuvra/buffer.h>

#include <algorithm>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// The types that make an entry by themselves. The others are described by their argument.
bool isOpaqueMember(NVXDataType type) {
    using enum NVXDataType;
    return type == RenderPipeline || type == ComputePipeline || type == DepthStencilState;
}

// As array elements, resources such as textures and pointers are entries by themselves; as
// structure members they go through their indirect argument instead.
bool isOpaqueElement(NVXDataType type) {
    using enum NVXDataType;
    constexpr NVXDataType kResources[] = {Texture,
                                          Sampler,
                                          Pointer,
                                          IndirectCommandBuffer,
                                          VisibleFunctionTable,
                                          IntersectionFunctionTable,
                                          PrimitiveAccelerationStructure,
                                          InstanceAccelerationStructure,
                                          Tensor};
    return isOpaqueMember(type) || std::ranges::count(kResources, type) != 0;
}

}  // namespace

uint8_t* entryIn(const NVXBuffer& buffer, uint64_t offset, uint64_t entryOffset, uint64_t bytes) {
    auto* const contents = static_cast<uint8_t*>(buffer.contents());
    const uint64_t length = buffer.length();
    // Each test subtracts only what the tests before it have bounded, so no sum can wrap. With a
    // length of 64, offset 16 and entryOffset 40, 8 bytes just fit (64 - 16 - 40 = 8) and 9 do
    // not.
    if (!contents || offset > length || entryOffset > length - offset || bytes > length - offset - entryOffset)
        return nullptr;
    return contents + offset + entryOffset;
}

IndirectArgumentLayout::IndirectArgumentLayout(const NVXStructType& type) {
    ParseInfo info;
    parseStruct(type, info);
    _alignment = info.alignment;
    // An entry that ends at 24 in a layout aligned to 16 gives a length of 32. A type without
    // entries gives length 0 and alignment 1.
    _encodedLength = roundUp(info.offset, info.alignment);
}

std::optional<uint64_t> IndirectArgumentLayout::offsetOf(uint64_t index) const {
    // The high half is tested first because the map's keys have 32 bits: index 2^32 + 1 would
    // otherwise find entry 1.
    const auto field = high32(index) == 0 ? _fields.find(low32(index)) : std::nullopt;
    if (!field) return std::nullopt;
    return PackedFieldInfo::kOffset.get(field->word);
}

void IndirectArgumentLayout::parseStruct(const NVXStructType& type, ParseInfo& info) {
    // Members count from the start of their structure, so the start is copied before info moves.
    // In a structure at index 4 and offset 32, a member with index 2 and offset 16 lands at 6 and
    // 48. Afterwards info stands behind the last member visited, which is where parseArray goes on
    // numbering.
    const ParseInfo base = info;
    for (const NVXStructMember& member : type.members) {
        info.index = base.index + member.indirectArgumentIndex;
        info.offset = base.offset + member.offset;
        parseType(member.type, isOpaqueMember(member.type.dataType), info);
    }
}

// Each element starts at the index after the last entry of the one before.
void IndirectArgumentLayout::parseArray(const NVXArrayType& type, ParseInfo& info) {
    const uint64_t baseOffset = info.offset;
    for (uint32_t i = 0; i < type.arrayLength; ++i) {
        // The offset restarts from the stride, while the index carries on. Three textures with
        // stride 8, at index 5 and offset 24, become entries 5, 6 and 7 at 24, 32 and 40.
        info.offset = baseOffset + i * type.stride;
        parseType(type.element, isOpaqueElement(type.element.dataType), info);
    }
}

// The caller decides on isOpaque, since members and elements have different rules. A structure or
// array without its type description adds no entry.
void IndirectArgumentLayout::parseType(const NVXArgumentType& type, bool isOpaque, ParseInfo& info) {
    if (isOpaque) {
        addToMap(type.dataType, info);
    } else if (type.dataType == NVXDataType::Struct) {
        if (type.structType) parseStruct(*type.structType, info);
    } else if (type.dataType == NVXDataType::Array) {
        if (type.arrayType) parseArray(*type.arrayType, info);
    } else {
        parseIndirectArgument(type.indirectArgumentType, info);
    }
}

// Buffers, function tables and acceleration structures are all recorded as pointers. These and the
// other resources take the default 8 bytes with alignment 8; a constant brings its own size and
// alignment.
void IndirectArgumentLayout::parseIndirectArgument(const NVXIndirectArgument& argument, ParseInfo& info) {
    using enum NVXIndirectArgumentType;
    switch (argument.type) {
        case Buffer:
        case FunctionTable:
        case VisibleFunctionTable:
        case PrimitiveAccelerationStructure:
        case InstanceAccelerationStructure:
        case IntersectionFunctionTable: return addToMap(NVXDataType::Pointer, info);
        case Texture: return addToMap(NVXDataType::Texture, info);
        case Sampler: return addToMap(NVXDataType::Sampler, info);
        case IndirectCommandBuffer: return addToMap(NVXDataType::IndirectCommandBuffer, info);
        case Tensor: return addToMap(NVXDataType::Tensor, info);
        case Constant:
            return addToMap(argument.indirectConstantDataType, info, argument.indirectConstantDataSize,
                            argument.indirectConstantAlignment);
        // Other kinds use up neither an index nor space.
        default: return;
    }
}

// The field is packed before the offset advances, so it holds the entry's start. A 12-byte
// constant at index 3 and offset 16 is recorded at 16 and leaves index 4 and offset 28.
void IndirectArgumentLayout::addToMap(NVXDataType type, ParseInfo& info, uint64_t size, uint64_t alignment) {
    _fields.insert(info.index++, {PackedFieldInfo::kDataType(type) | PackedFieldInfo::kOffset(info.offset)});
    info.offset += size;
    info.alignment = std::max(info.alignment, alignment);
}

}  // namespace ZVK

using namespace ZVK;
using Layout = ZVKW9XFamilyIndirectArgumentBufferLayout;

uint64_t Layout::read(const Entry& entry) const {
    const uint8_t* const value =
        entryIn(entry.argumentBuffer, entry.offset, constantOffsetAtIndex(entry.index), sizeof(uint64_t));
    return value ? loadUnaligned<uint64_t>(value) : 0;
}

// The entry's low half is an index into the pool that the member pointer selects. Index 0 means
// nothing is bound, and an index that the pool does not contain also gives 0. The locked view
// lives until the return, so the slot is read under it.
uint64_t Layout::readSlot(const Entry& entry, Mempool StatePools::*pool) const {
    const uint32_t index = low32(read(entry));
    const Mempool::Entries slots = (Device::of(*entry.argumentBuffer.device()).statePools().*pool).lockEntries();
    return index != 0 && slots.contains(index) ? loadUnaligned<uint64_t>(slots.at(index)) : 0;
}

// Render and compute pipelines share one pool, as visible and intersection function tables do
// below.
uint64_t Layout::uniqueIdentifierForRenderPipelineAtIndex(const Entry& entry) const {
    return readSlot(entry, &StatePools::pipelines);
}

uint64_t Layout::uniqueIdentifierForComputePipelineAtIndex(const Entry& entry) const {
    return readSlot(entry, &StatePools::pipelines);
}

uint64_t Layout::uniqueIdentifierForIndirectCommandBufferAtIndex(const Entry& entry) const {
    return readSlot(entry, &StatePools::indirectCommandBuffers);
}

uint64_t Layout::uniqueIdentifierForVisibleFunctionTableAtIndex(const Entry& entry) const {
    return readSlot(entry, &StatePools::functionTables);
}

uint64_t Layout::uniqueIdentifierForIntersectionFunctionTableAtIndex(const Entry& entry) const {
    return readSlot(entry, &StatePools::functionTables);
}

uint64_t Layout::uniqueIdentifierForAccelerationStructureAtIndex(const Entry& entry) const {
    return readSlot(entry, &StatePools::accelerationStructures);
}
