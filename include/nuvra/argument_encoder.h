// Argument buffers: application memory that shaders read as a structure of resources and constants.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include <nuvra/data_type.h>
#include <nuvra/labeled_object.h>
#include <nuvra/lists.h>
#include <nuvra/types.h>

class NVXAccelerationStructure;
class NVXBuffer;
class NVXComputePipelineState;
class NVXDepthStencilState;
class NVXIndirectCommandBuffer;
class NVXIntersectionFunctionTable;
class NVXRenderPipelineState;
class NVXSamplerState;
class NVXTexture;
class NVXVisibleFunctionTable;
struct NVXArrayType;
struct NVXStructType;

enum class NVXIndirectArgumentType : uint64_t {
    Buffer = 0,
    ThreadgroupMemory = 1,
    Texture = 2,
    Sampler = 3,
    Constant = 4,
    IndirectCommandBuffer = 21,
    FunctionTable = 23,
    VisibleFunctionTable = 24,
    PrimitiveAccelerationStructure = 25,
    InstanceAccelerationStructure = 26,
    IntersectionFunctionTable = 27,
    Tensor = 37,
};

struct NVXIndirectArgument {
    NVXIndirectArgumentType type = NVXIndirectArgumentType::Buffer;
    NVXDataType indirectConstantDataType = NVXDataType::None;
    uint64_t indirectConstantDataSize = 0;
    uint64_t indirectConstantAlignment = 1;
};

// A member of a structure, or the element of an array. `dataType` says which of the others describes it.
struct NVXArgumentType {
    NVXDataType dataType = NVXDataType::None;
    NVXIndirectArgument indirectArgumentType;
    std::shared_ptr<const NVXStructType> structType;  // also what a pointer points to, if that is an argument buffer
    std::shared_ptr<const NVXArrayType> arrayType;
};

struct NVXArrayType {
    NVXArgumentType element;
    uint32_t arrayLength = 0;
    uint64_t stride = 0;
};

struct NVXStructMember {
    uint32_t indirectArgumentIndex = 0;  // both count from the structure's start
    uint64_t offset = 0;
    NVXArgumentType type;
};

struct NVXStructType {
    std::vector<NVXStructMember> members;
};

// Where each numbered argument lies. An index that it lacks reads as offset 0.
class NVXIndirectArgumentBufferLayout : public NVXObject {
public:
    virtual const NVXStructType& structType() const = 0;
    virtual uint64_t encodedLength() const = 0;
    virtual uint64_t alignment() const = 0;
    virtual uint64_t constantOffsetAtIndex(uint64_t index) const = 0;

    virtual bool bufferLayoutMatchesFrontEndLayout() const = 0;
    virtual uint32_t hashValue() const = 0;
    virtual uint32_t hashOffset() const = 0;
    virtual uint32_t hashMask() const = 0;
    virtual uint32_t hashSignature() const = 0;

    // Reading an argument buffer back, for tools.
    struct Entry {
        uint64_t index;
        const NVXBuffer& argumentBuffer;
        uint64_t offset = 0;
    };
    virtual NVXGPUAddress virtualAddressForBufferAtIndex(const Entry&) const = 0;
    virtual uint64_t uniqueIdentifierForTextureAtIndex(const Entry&) const = 0;
    virtual uint64_t uniqueIdentifierForSamplerAtIndex(const Entry&) const = 0;
    // These give the object's unique identifier, not its resource index; 0 for an entry that names no slot.
    virtual uint64_t uniqueIdentifierForRenderPipelineAtIndex(const Entry&) const = 0;
    virtual uint64_t uniqueIdentifierForComputePipelineAtIndex(const Entry&) const = 0;
    virtual uint64_t uniqueIdentifierForIndirectCommandBufferAtIndex(const Entry&) const = 0;
    virtual uint64_t uniqueIdentifierForVisibleFunctionTableAtIndex(const Entry&) const = 0;
    virtual uint64_t uniqueIdentifierForIntersectionFunctionTableAtIndex(const Entry&) const = 0;
    virtual uint64_t uniqueIdentifierForAccelerationStructureAtIndex(const Entry&) const = 0;
    uint64_t uniqueIdentifierForInstanceAccelerationStructureAtIndex(const Entry& entry) const {
        return uniqueIdentifierForAccelerationStructureAtIndex(entry);
    }
    uint64_t uniqueIdentifierForPrimitiveAccelerationStructureAtIndex(const Entry& entry) const {
        return uniqueIdentifierForAccelerationStructureAtIndex(entry);
    }
};

// Writes resources and constants into an argument buffer, and makes none of them resident. With no argument buffer
// set, or for an index that the layout lacks, nothing is written.
class NVXArgumentEncoder : public NVXLabeledObject {
public:
    virtual uint64_t encodedLength() const = 0;
    virtual uint64_t alignment() const = 0;
    virtual void setArgumentBuffer(NVXBuffer*, uint64_t offset) = 0;
    // Where the application writes an inline constant; null where nothing would be written.
    virtual void* constantDataAtIndex(uint64_t index) = 0;
    // For the argument buffer that a pointer member points to; null for any other index.
    virtual Ref<NVXArgumentEncoder> newArgumentEncoderForBufferAtIndex(uint64_t index) = 0;

    virtual void setBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) = 0;
    virtual void setTexture(const NVXTexture*, uint64_t index) = 0;
    virtual void setSamplerState(const NVXSamplerState*, uint64_t index) = 0;
    virtual void setComputePipelineState(const NVXComputePipelineState*, uint64_t index) = 0;
    virtual void setRenderPipelineState(const NVXRenderPipelineState*, uint64_t index) = 0;
    virtual void setIndirectCommandBuffer(const NVXIndirectCommandBuffer*, uint64_t index) = 0;
    virtual void setVisibleFunctionTable(const NVXVisibleFunctionTable*, uint64_t index) = 0;
    virtual void setIntersectionFunctionTable(const NVXIntersectionFunctionTable*, uint64_t index) = 0;
    virtual void setAccelerationStructure(const NVXAccelerationStructure*, uint64_t index) = 0;
    virtual void setDepthStencilState(const NVXDepthStencilState*, uint64_t index) = 0;
    void setFunctionTable(const NVXVisibleFunctionTable* table, uint64_t index) {
        setVisibleFunctionTable(table, index);
    }

    // The same for consecutive indices from `first` on.
    template <class T>
    using List = std::span<const T* const>;
    void setBuffers(List<NVXBuffer> buffers, std::span<const uint64_t> offsets, uint64_t first) {
        for (size_t i = 0; i < buffers.size(); ++i) setBuffer(buffers[i], elementOrZero(offsets, i), first + i);
    }
    void setTextures(List<NVXTexture> list, uint64_t first) { setEach(&NVXArgumentEncoder::setTexture, list, first); }
    void setSamplerStates(List<NVXSamplerState> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setSamplerState, list, first);
    }
    void setComputePipelineStates(List<NVXComputePipelineState> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setComputePipelineState, list, first);
    }
    void setRenderPipelineStates(List<NVXRenderPipelineState> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setRenderPipelineState, list, first);
    }
    void setIndirectCommandBuffers(List<NVXIndirectCommandBuffer> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setIndirectCommandBuffer, list, first);
    }
    void setVisibleFunctionTables(List<NVXVisibleFunctionTable> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setVisibleFunctionTable, list, first);
    }
    void setFunctionTables(List<NVXVisibleFunctionTable> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setFunctionTable, list, first);
    }
    void setIntersectionFunctionTables(List<NVXIntersectionFunctionTable> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setIntersectionFunctionTable, list, first);
    }
    void setDepthStencilStates(List<NVXDepthStencilState> list, uint64_t first) {
        setEach(&NVXArgumentEncoder::setDepthStencilState, list, first);
    }

private:
    template <class T>
    void setEach(void (NVXArgumentEncoder::*set)(const T*, uint64_t), List<T> list, uint64_t first) {
        for (const T* object : list) (this->*set)(object, first++);
    }
};
