// The format of an argument buffer.
#pragma once

#include <nuvra/argument_encoder.h>

#include <optional>

#include "support/zvks_bits.h"
#include "support/zvks_small_dense_map.h"

namespace ZVK {

class Mempool;
struct StatePools;

// The memory of the `bytes` of an entry `entryOffset` into an argument buffer's data at `offset`: null when the buffer
// has no CPU mapping or the entry does not lie within it.
uint8_t* entryIn(const NVXBuffer&, uint64_t offset, uint64_t entryOffset, uint64_t bytes);

// A structure type flattened into numbered entries. Immutable; owned by the layout object.
class IndirectArgumentLayout {
public:
    explicit IndirectArgumentLayout(const NVXStructType&);

    std::optional<uint64_t> offsetOf(uint64_t index) const;
    // The end of the last entry visited, rounded up: not the structure's declared size.
    uint64_t encodedLength() const { return _encodedLength; }
    uint64_t alignment() const { return _alignment; }

private:
    struct PackedFieldInfo {
        static constexpr BitField<0, 56> kOffset{};
        static constexpr BitField<56, 8> kDataType{};

        uint64_t word;
    };

    struct ParseInfo {
        uint32_t index = 0;
        uint64_t offset = 0;
        uint64_t alignment = 1;
    };

    void parseStruct(const NVXStructType&, ParseInfo&);
    void parseArray(const NVXArrayType&, ParseInfo&);
    void parseType(const NVXArgumentType&, bool isOpaque, ParseInfo&);
    void parseIndirectArgument(const NVXIndirectArgument&, ParseInfo&);
    void addToMap(NVXDataType, ParseInfo&, uint64_t size = 8, uint64_t alignment = 8);

    zvk::SmallDenseMap<PackedFieldInfo, 16> _fields;
    uint64_t _encodedLength = 0;
    uint64_t _alignment = 1;
};

}  // namespace ZVK

class ZVKW9XFamilyIndirectArgumentBufferLayout final : public NVXIndirectArgumentBufferLayout {
public:
    explicit ZVKW9XFamilyIndirectArgumentBufferLayout(const NVXStructType& type) : _structType(type), _impl(type) {}

    const ZVK::IndirectArgumentLayout& impl() const { return _impl; }

    const NVXStructType& structType() const override { return _structType; }
    uint64_t encodedLength() const override { return _impl.encodedLength(); }
    uint64_t alignment() const override { return _impl.alignment(); }
    uint64_t constantOffsetAtIndex(uint64_t index) const override { return _impl.offsetOf(index).value_or(0); }

    bool bufferLayoutMatchesFrontEndLayout() const override { return true; }
    uint32_t hashValue() const override { return kNoHash; }
    uint32_t hashOffset() const override { return kNoHash; }
    uint32_t hashMask() const override { return kNoHash; }
    uint32_t hashSignature() const override { return kNoHash; }

    NVXGPUAddress virtualAddressForBufferAtIndex(const Entry& entry) const override { return read(entry); }
    uint64_t uniqueIdentifierForTextureAtIndex(const Entry& entry) const override { return read(entry); }
    uint64_t uniqueIdentifierForSamplerAtIndex(const Entry& entry) const override { return read(entry); }
    uint64_t uniqueIdentifierForRenderPipelineAtIndex(const Entry&) const override;
    uint64_t uniqueIdentifierForComputePipelineAtIndex(const Entry&) const override;
    uint64_t uniqueIdentifierForIndirectCommandBufferAtIndex(const Entry&) const override;
    uint64_t uniqueIdentifierForVisibleFunctionTableAtIndex(const Entry&) const override;
    uint64_t uniqueIdentifierForIntersectionFunctionTableAtIndex(const Entry&) const override;
    uint64_t uniqueIdentifierForAccelerationStructureAtIndex(const Entry&) const override;

private:
    static constexpr uint32_t kNoHash = 0xFFFFFFFF;

    uint64_t read(const Entry&) const;
    uint64_t readSlot(const Entry&, ZVK::Mempool ZVK::StatePools::*pool) const;

    const NVXStructType _structType;
    const ZVK::IndirectArgumentLayout _impl;
};
