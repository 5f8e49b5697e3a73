// The runtime's base classes of pipeline states and function handles. Only creation may call their setters.
#pragma once

#include <array>

#include <nuvra/function_table.h>
#include <nuvra/pipeline_state.h>

#include "runtime/device_object.h"

class NVX4FunctionDescriptor;
class NVXData;
class NVXFunctionReflection;
struct NVXComputePipelineDescriptor;
struct NVXMeshRenderPipelineDescriptor;
struct NVXRenderPipelineDescriptor;
struct NVXTileRenderPipelineDescriptor;

// Holds what the compute descriptor or the parent gave, so each query is a plain read. Keeping the
// values in one struct lets `initWithParent` take them with a single assignment.
class _NVXComputePipelineState : public NVXDeviceObject<NVXComputePipelineState> {
public:
    bool initWithDevice(NVXDevice*, const NVXComputePipelineDescriptor&);
    // Copies what the parent has, and does not keep it alive.
    bool initWithParent(const _NVXComputePipelineState& parent);

    bool supportIndirectCommandBuffers() const override { return _facts.supportIndirectCommandBuffers; }
    NVXSize requiredThreadsPerThreadgroup() const override { return _facts.requiredThreads; }

    Ref<NVXDebugInstrumentationData> debugInstrumentationData() const override { return _facts.debugData; }
    // Replaces the earlier reference. Callers of the getter hold a reference of their own, so data
    // they already fetched stays alive.
    void setDebugInstrumentationData(Ref<NVXDebugInstrumentationData> data) { _facts.debugData = std::move(data); }

private:
    // A field added here is inherited from a parent without further code, but `initWithDevice` has
    // to fill it from the descriptor.
    struct Facts {
        bool supportIndirectCommandBuffers = false;
        NVXSize requiredThreads;
        Ref<NVXDebugInstrumentationData> debugData;
    } _facts;
};

// One class serves ordinary, mesh and tile pipelines. The initializer that ran decides which facts
// are filled, and the others stay at their defaults: after the tile initializer, for instance, the
// mesh threadgroup limit is still 0.
class _NVXRenderPipelineState : public NVXDeviceObject<NVXRenderPipelineState> {
public:
    bool initWithDevice(NVXDevice*, const NVXRenderPipelineDescriptor&);
    // The type of the descriptor and the extra argument tell this overload from the one above.
    bool initWithDevice(NVXDevice*, const NVXMeshRenderPipelineDescriptor&, uint64_t maxTotalThreadgroupsPerMeshGrid);
    bool initWithDeviceAndTileDesc(NVXDevice*, const NVXTileRenderPipelineDescriptor&);
    // Copies what the parent has, and does not keep it alive.
    bool initWithParent(const _NVXRenderPipelineState& parent);

    bool supportIndirectCommandBuffers() const override { return _facts.supportIndirectCommandBuffers; }
    // Becomes true only through the tile initializer or a parent that had it.
    bool threadgroupSizeMatchesTileSize() const override { return _facts.threadgroupSizeMatchesTileSize; }
    NVXSize requiredThreadsPerTileThreadgroup() const override { return _facts.requiredTileThreads; }
    NVXSize requiredThreadsPerObjectThreadgroup() const override { return _facts.requiredObjectThreads; }
    NVXSize requiredThreadsPerMeshThreadgroup() const override { return _facts.requiredMeshThreads; }
    uint64_t maxTotalThreadgroupsPerMeshGrid() const override { return _facts.maxMeshThreadgroups; }

    // Null unless the argument names exactly one stage, none above `Mesh`.
    Ref<NVXDebugInstrumentationData> debugInstrumentationData(NVXRenderStages) const override;
    void setDebugInstrumentationData(NVXRenderStages stage, Ref<NVXDebugInstrumentationData>);

private:
    // Copied as a whole by `initWithParent`, including the references in the array, so parent and
    // child share the debug objects.
    struct Facts {
        bool supportIndirectCommandBuffers = false;
        bool threadgroupSizeMatchesTileSize = false;
        // The tile initializer fills the first of these, and the mesh initializer the other two.
        NVXSize requiredTileThreads, requiredObjectThreads, requiredMeshThreads;
        uint64_t maxMeshThreadgroups = 0;
        // The slot is the number of zero bits below the stage's bit, so a stage value of 8 uses
        // slot 3. Five slots cover bits 0 to 4.
        std::array<Ref<NVXDebugInstrumentationData>, 5> debugData;  // by the stage's bit
    } _facts;
};

// Stores the type and name set at initialization; there are no setters to change them later.
class _NVXFunctionHandle : public NVXDeviceObject<NVXFunctionHandle> {
public:
    bool initWithFunctionType(NVXFunctionType, std::string name, NVXDevice*);

    NVXFunctionType functionType() const override { return _functionType; }
    // Refers to the handle's own string, so it is valid only while the handle lives.
    const std::string& name() const override { return _name; }

private:
    NVXFunctionType _functionType{};
    std::string _name;
};

// Null without a descriptor, or for a stage that has no reflection data.
Ref<NVXFunctionReflection> newFunctionReflectionWithFunctionDescriptor(NVX4FunctionDescriptor*, NVXDevice*,
                                                                       Ref<NVXData> reflectionData);
