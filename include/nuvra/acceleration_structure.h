#pragma once

#include <span>
#include <vector>

#include <nuvra/command_encoder.h>
#include <nuvra/resource.h>
#include <nuvra/types.h>

class NVXAccelerationStructure : public NVXResource {
public:
    virtual uint64_t size() const = 0;
    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
    // What the GPU reads from the structure's entry in the acceleration-structure table.
    virtual uint64_t accelerationStructureUniqueIdentifier() const = 0;
    // The structure's memory as the CPU reaches it, as far as its backing memory goes; empty where it cannot.
    virtual std::span<uint8_t> contents() const { return {}; }
};

// What building a structure takes: its own size, and the scratch memory of a build and of a refit.
struct NVXAccelerationStructureSizes {
    uint64_t accelerationStructureSize = 0;
    uint64_t buildScratchBufferSize = 0;
    uint64_t refitScratchBufferSize = 0;
    bool operator==(const NVXAccelerationStructureSizes&) const = default;
};

// How a structure with memory of its own is made.
struct NVXAccelerationStructureAllocationDescriptor {
    NVXStorageMode storageMode = NVXStorageMode::Private;
    // The index is used only when this is set; a tool that replays work reserves it first.
    bool forceResourceIndex = false;
    uint64_t resourceIndex = 0;
};

class NVXBuffer;
struct NVXAccelerationStructureDescriptor;
enum class NVXDataType : uint64_t;
class NVXCounterSampleBuffer;
class NVXFence;
class NVXGenericBVHStructureDescriptor;
class NVXHeap;

// Where a structure's generic BVH parts go when the caller names each buffer.
struct NVXGenericBVHStructureBuffers {
    struct Place {
        NVXBuffer* buffer = nullptr;
        uint64_t offset = 0;
    };
    Place header, innerNodes, leafNodes, primitives, geometry, instanceTransforms, controlPoints;
};

// Builds, refits, copies and serializes acceleration structures. Commands run in the order encoded. An operation that
// an encoder does not take raises the runtime's unrecognised-selector exception.
class NVXAccelerationStructureCommandEncoder : public NVXCommandEncoder {
public:
    // The scratch memory holds at least the build scratch size that the device answers for the descriptor.
    virtual void buildAccelerationStructure(NVXAccelerationStructure*, const NVXAccelerationStructureDescriptor&,
                                            NVXBuffer* scratchBuffer, uint64_t scratchBufferOffset);
    // Into `destination`, or in place without one. The structure was built with the refit usage.
    virtual void refitAccelerationStructure(NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor&,
                                            NVXAccelerationStructure* destination, NVXBuffer* scratchBuffer,
                                            uint64_t scratchBufferOffset);
    // Option bit 0 refits the vertex data, bit 1 the per-primitive data.
    virtual void refitAccelerationStructure(NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor&,
                                            NVXAccelerationStructure* destination, NVXBuffer* scratchBuffer,
                                            uint64_t scratchBufferOffset, uint64_t options);
    virtual void copyAccelerationStructure(NVXAccelerationStructure* source, NVXAccelerationStructure* destination);
    // The destination is at least as large as the compacted size.
    virtual void copyAndCompactAccelerationStructure(NVXAccelerationStructure* source,
                                                     NVXAccelerationStructure* destination);
    // A 32-bit unsigned size.
    virtual void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset);
    // A 32- or 64-bit unsigned size.
    virtual void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset,
                                                         NVXDataType);

    // A serialized structure can be read back on any device that answers it compatible.
    virtual void serializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                         uint64_t serializedBufferOffset);
    // `primitives` are the structures that the instances name, in the order in which deserialization passes them.
    virtual void serializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                        std::span<NVXAccelerationStructure* const> primitives,
                                                        NVXBuffer*, uint64_t serializedBufferOffset);
    virtual void deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                           uint64_t serializedBufferOffset);
    virtual void deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                           uint64_t serializedBufferOffset,
                                                           const NVXAccelerationStructureDescriptor&);
    virtual void deserializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                          std::span<NVXAccelerationStructure* const> primitives,
                                                          NVXBuffer*, uint64_t serializedBufferOffset);
    virtual void deserializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                          std::span<NVXAccelerationStructure* const> primitives,
                                                          NVXBuffer*, uint64_t serializedBufferOffset,
                                                          const NVXAccelerationStructureDescriptor&);
    // 64-bit sizes: of the structure once serialized, and of the structure that a serialized one fills.
    virtual void writeSerializedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*,
                                                          uint64_t sizeBufferOffset);
    virtual void writeDeserializedAccelerationStructureSize(NVXBuffer* serialized, uint64_t serializedOffset,
                                                            NVXBuffer*, uint64_t sizeBufferOffset);

    // Facts about a structure that the GPU writes into a buffer: its serialization data and the depth of its tree.
    virtual void writeAccelerationStructureSerializationData(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {
        doesNotRecognizeSelector("writeAccelerationStructureSerializationData:toBuffer:offset:");
    }
    virtual void writeAccelerationStructureTraversalDepth(NVXAccelerationStructure*, NVXBuffer*, uint64_t) {
        doesNotRecognizeSelector("writeAccelerationStructureTraversalDepth:toBuffer:offset:");
    }
    // A structure as a generic BVH of the descriptor's version: the sizes of its parts, which reach the descriptor
    // once the command buffer has completed, or the parts themselves, into the descriptor's buffers. False when
    // nothing was encoded.
    virtual bool writeGenericBVHStructureSizesOfAccelerationStructure(NVXAccelerationStructure*,
                                                                      NVXGenericBVHStructureDescriptor*) {
        doesNotRecognizeSelector("writeGenericBVHStructureSizesOfAccelerationStructure:into:");
    }
    virtual bool writeGenericBVHStructureOfAccelerationStructure(NVXAccelerationStructure*,
                                                                 NVXGenericBVHStructureDescriptor*) {
        doesNotRecognizeSelector("writeGenericBVHStructureOfAccelerationStructure:into:");
    }
    // A structure's geometry and its size, and its generic BVH parts and their sizes into buffers of the caller's. No
    // encoder of this family writes them: each raises the unrecognised-selector exception, and nothing is encoded.
    virtual void writeGeometrySizeOfAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                          uint64_t /*sizeBufferOffset*/) {
        doesNotRecognizeSelector("writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:");
    }
    virtual void writeGeometryOfAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                      uint64_t /*geometryBufferOffset*/) {
        doesNotRecognizeSelector("writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:");
    }
    virtual void writeGenericBVHStructureSizesOfAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                                      uint64_t /*sizesBufferOffset*/) {
        doesNotRecognizeSelector("writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:");
    }
    virtual void writeGenericBVHStructureOfAccelerationStructure(NVXAccelerationStructure*,
                                                                 const NVXGenericBVHStructureBuffers&) {
        doesNotRecognizeSelector(
            "writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:"
            "innerNodeBufferOffset:leafNodeBuffer:leafNodeBufferOffset:primitiveBuffer:primitiveBufferOffset:"
            "geometryBuffer:geometryOffset:instanceTransformBuffer:instanceTransformOffset:controlPointBuffer:"
            "controlPointBufferOffset:");
    }

    // Ordering and residency. They take effect where they are called, ahead of every command of the encoder; an
    // encoder that gives the GPU no work has nothing to order.
    virtual void updateFence(NVXFence*) {}
    virtual void waitForFence(NVXFence*) {}
    virtual void useResources(std::span<NVXResource* const>, NVXResourceUsage) {}
    void useResource(NVXResource* resource, NVXResourceUsage usage) { useResources({&resource, 1}, usage); }
    virtual void useHeaps(std::span<NVXHeap* const>) {}
    void useHeap(NVXHeap* heap) { useHeaps({&heap, 1}); }
    virtual void barrierAfterQueueStages(NVXStages /*after*/, NVXStages /*beforeStages*/) {}
    virtual void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t /*sampleIndex*/, bool /*withBarrier*/) {}

protected:
    // What the unrecognised-selector exception names.
    virtual const char* encoderClassName() const { return "NVXAccelerationStructureCommandEncoder"; }
    [[noreturn]] void doesNotRecognizeSelector(const char* selector) const;
};

// Where an export of a structure as a generic BVH goes, and, once a size query's command buffer has completed, how
// large each of its parts is. Any buffer may be missing.
class NVXGenericBVHStructureDescriptor : public NVXObject {
public:
    struct Place {
        Ref<NVXBuffer> buffer;
        uint64_t offset = 0;
    };
    // The layout's version, 0x100 to 0x105.
    uint64_t version = 0x100;
    Place header, innerNodes, leafNodes, primitives, geometry, instanceTransforms, perPrimitiveData, controlPoints;

    struct Sizes {
        uint64_t header = 0, innerNodes = 0, leafNodes = 0, primitives = 0, geometry = 0, instanceTransforms = 0,
                 perPrimitiveData = 0, controlPoints = 0;
        bool operator==(const Sizes&) const = default;
    };
    const Sizes& sizes() const { return _sizes; }
    void setHeaderBufferSize(uint64_t size) { _sizes.header = size; }
    void setInnerNodeBufferSize(uint64_t size) { _sizes.innerNodes = size; }
    void setLeafNodeBufferSize(uint64_t size) { _sizes.leafNodes = size; }
    void setPrimitiveBufferSize(uint64_t size) { _sizes.primitives = size; }
    void setGeometryBufferSize(uint64_t size) { _sizes.geometry = size; }
    void setInstanceTransformBufferSize(uint64_t size) { _sizes.instanceTransforms = size; }
    void setPerPrimitiveDataBufferSize(uint64_t size) { _sizes.perPrimitiveData = size; }
    void setControlPointBufferSize(uint64_t size) { _sizes.controlPoints = size; }

private:
    Sizes _sizes;
};

enum class NVXAccelerationStructureUsage : uint64_t { None = 0, Refit = 1, PreferFastBuild = 2, ExtendedLimits = 4 };
NVX_FLAGS(NVXAccelerationStructureUsage);

// What one geometry of a primitive structure holds.
enum class NVXAccelerationStructureGeometryKind : uint8_t {
    Triangles,
    BoundingBoxes,
    Curves,
    MotionTriangles,
    MotionBoundingBoxes,
    MotionCurves,
};

enum class NVXMatrixLayout : uint64_t { ColumnMajor, RowMajor };

enum class NVXMotionBorderMode : uint32_t { Clamp, Vanish };

enum class NVXAccelerationStructureInstanceDescriptorType : uint64_t {
    Default,
    UserID,
    Motion,
    Indirect,
    IndirectMotion
};

// Where a geometry's values lie: a buffer, an offset in it, and the distance from one value to the next.
struct NVXAccelerationStructureData {
    NVXBuffer* buffer = nullptr;
    uint64_t offset = 0;
    uint64_t stride = 0;
};

struct NVXAccelerationStructureGeometryDescriptor {
    NVXAccelerationStructureGeometryKind kind = NVXAccelerationStructureGeometryKind::Triangles;
    uint64_t primitiveCount = 0;            // triangles, boxes or curve segments
    NVXAccelerationStructureData vertices;  // vertices, box records or control points
    uint16_t vertexFormat = 0;
    NVXAccelerationStructureData indices;  // no buffer: the vertices follow one another
    NVXIndexType indexType = NVXIndexType::UInt32;
    NVXAccelerationStructureData transformationMatrices;
    NVXMatrixLayout transformationMatrixLayout = NVXMatrixLayout::ColumnMajor;
    uint64_t controlPointCount = 0;
    // Values that the structure keeps for each primitive; an element size of 0 keeps none.
    NVXAccelerationStructureData primitiveData;
    uint64_t primitiveDataElementSize = 0;
};

// What to build: a primitive structure from geometries, or an instance structure from instance records.
struct NVXAccelerationStructureDescriptor {
    enum class Kind : uint8_t { Primitive, Instance, IndirectInstance };

    Kind kind = Kind::Primitive;
    NVXAccelerationStructureUsage usage = NVXAccelerationStructureUsage::None;
    std::vector<NVXAccelerationStructureGeometryDescriptor> geometryDescriptors;

    uint32_t motionKeyframeCount = 1;
    NVXMotionBorderMode motionStartBorderMode = NVXMotionBorderMode::Clamp;
    NVXMotionBorderMode motionEndBorderMode = NVXMotionBorderMode::Clamp;
    float motionStartTime = 0.0f, motionEndTime = 1.0f;

    NVXAccelerationStructureData instanceDescriptors;
    // The primitive structures that the instances name, by their position here.
    std::vector<NVXAccelerationStructure*> instancedAccelerationStructures;
    NVXAccelerationStructureInstanceDescriptorType instanceDescriptorType =
        NVXAccelerationStructureInstanceDescriptorType::Default;
    uint64_t instanceCount = 0;
    uint64_t maxInstanceCount = 0;  // of an indirect instance structure
    NVXMatrixLayout instanceTransformationMatrixLayout = NVXMatrixLayout::ColumnMajor;
    uint64_t motionTransformType = 0;
};
