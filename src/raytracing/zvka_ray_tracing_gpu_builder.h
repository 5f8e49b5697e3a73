// The acceleration-structure encoder of a device that builds hardware-traversable BVHs itself. It encodes nothing of
// its own: it owns a compute encoder on the same command buffer, gathers its commands into deferred batches, and at
// `endEncoding` turns them into launches of the builder kernels on that encoder. Operations that act on the compute
// encoder itself (fences, counter samples, barriers, resource use) are forwarded at once, so they land ahead of every
// deferred command.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nuvra/acceleration_structure.h>
#include <nuvra/compute_encoder.h>

#include "raytracing/zvka_bvh_builder_steps.h"
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"
#include "support/zvks_failure.h"

class NVXCounterSampleBuffer;
class NVXFence;
class NVXHeap;
class ZVKW9XFamilyCommandBuffer;
class ZVKW9XFamilyComputeContext;
struct NVXAccelerationStructurePassDescriptor;

class ZVKW9XFamilyRayTracingGPUBuilder final : public NVXAccelerationStructureCommandEncoder {
public:
    using Structure = ZVKW9XFamilyRayTracingAccelerationStructure;

    // The descriptor may be null. False when the compute encoder or the builder state cannot be made.
    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const NVXAccelerationStructurePassDescriptor*);
    // Commands still deferred go unencoded.
    ~ZVKW9XFamilyRayTracingGPUBuilder() override;

    NVXDevice* device() const override { return _device.get(); }
    void setLabel(std::string_view label) override;
    uint64_t globalTraceObjectID() const;
    // Encodes every deferred batch and ends the compute encoder.
    void endEncoding() override;

    // Acting on the compute encoder at once.
    void sampleCountersInBuffer(NVXCounterSampleBuffer*, uint64_t sampleIndex, bool withBarrier) override;
    void updateFence(NVXFence*) override;
    void waitForFence(NVXFence*) override;
    void useHeaps(std::span<NVXHeap* const>) override;
    void useResources(std::span<NVXResource* const>, NVXResourceUsage) override;
    void barrierAfterQueueStages(NVXStages after, NVXStages before) override;

    // Commands are always deferred, so a virtual substream is never opened here, and no progress bins exist to
    // synchronise with.
    void _beginVirtualSubstream() {}
    void _endVirtualSubstream() {}
    void substreamSynchronizeDescriptor(const NVXAccelerationStructureDescriptor&, NVXResourceUsage);
    void substreamSynchronizeAccelerationStructures(std::span<NVXAccelerationStructure* const>, NVXResourceUsage) {}

    // Every command reports and encodes nothing when an object that it reads or writes is missing, or is a structure
    // of another class, whose memory this encoder cannot place: it would otherwise reach memory near address 0.

    // Deferred commands.
    void buildAccelerationStructure(NVXAccelerationStructure*, const NVXAccelerationStructureDescriptor&,
                                    NVXBuffer* scratchBuffer, uint64_t scratchBufferOffset) override;
    void buildAccelerationStructure(Structure&, const NVXAccelerationStructureDescriptor&, NVXBuffer& scratchBuffer,
                                    uint64_t scratchBufferOffset);
    // Refits the vertex and the per-primitive data, into `destination` or, without one, in place. The scratch buffer
    // is not used.
    void refitAccelerationStructure(NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor&,
                                    NVXAccelerationStructure* destination, NVXBuffer* scratchBuffer,
                                    uint64_t scratchBufferOffset) override;
    // Option bit 0 refits the vertex data, bit 1 the per-primitive data.
    void refitAccelerationStructure(NVXAccelerationStructure* source, const NVXAccelerationStructureDescriptor&,
                                    NVXAccelerationStructure* destination, NVXBuffer* scratchBuffer,
                                    uint64_t scratchBufferOffset, uint64_t options) override;
    // Without a destination, the source is copied onto itself.
    void copyAccelerationStructure(NVXAccelerationStructure* source, NVXAccelerationStructure* destination) override;
    void copyAndCompactAccelerationStructure(NVXAccelerationStructure* source,
                                             NVXAccelerationStructure* destination) override;
    // A 32-bit size.
    void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset) override;
    // 32 or 64 bits; any type but the 64-bit unsigned integer writes 32.
    void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset,
                                                 NVXDataType) override;

    // Immediate commands: each encodes the deferred batches first, then its own launches.
    void serializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                 uint64_t serializedBufferOffset) override;
    // `primitives` are the structures that the instances name.
    void serializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                                                uint64_t serializedBufferOffset) override;
    void deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                   uint64_t serializedBufferOffset) override;
    // The descriptor is not read.
    void deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                   uint64_t serializedBufferOffset,
                                                   const NVXAccelerationStructureDescriptor&) override;
    void deserializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                  std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                                                  uint64_t serializedBufferOffset) override;
    void deserializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                  std::span<NVXAccelerationStructure* const> primitives, NVXBuffer*,
                                                  uint64_t serializedBufferOffset,
                                                  const NVXAccelerationStructureDescriptor&) override;
    void writeSerializedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*,
                                                  uint64_t sizeBufferOffset) override;
    void writeDeserializedAccelerationStructureSize(NVXBuffer* serialized, uint64_t serializedOffset, NVXBuffer*,
                                                    uint64_t sizeBufferOffset) override;
    void writeAccelerationStructureSerializationData(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset) override;
    void writeAccelerationStructureTraversalDepth(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset) override;
    // The sizes reach the descriptor once the command buffer has completed. False, with nothing encoded, for a
    // version the builder cannot write or when the sizes' buffer cannot be made.
    bool writeGenericBVHStructureSizesOfAccelerationStructure(NVXAccelerationStructure*,
                                                              NVXGenericBVHStructureDescriptor*) override;
    bool writeGenericBVHStructureOfAccelerationStructure(NVXAccelerationStructure*,
                                                         NVXGenericBVHStructureDescriptor*) override;
    // Their forms with buffers of the caller's raise the unrecognised-selector exception.
    using NVXAccelerationStructureCommandEncoder::writeGenericBVHStructureOfAccelerationStructure;
    using NVXAccelerationStructureCommandEncoder::writeGenericBVHStructureSizesOfAccelerationStructure;

    // A debug log for the builder's kernels, printed under `label` once the command buffer has completed. Only a
    // verifying encoder makes one, which none does; empty, and nothing printed, when its buffer cannot be made.
    ZVK::BuilderBuffer newDebugLog(std::string label);

    // For tests and the encoders that share the state.
    ZVK::RayTracingGPUBuilderGen1& impl() const { return *_impl; }
    NVXComputeCommandEncoder& computeEncoder() const { return *_computeEncoder; }
    bool virtualSubstreamsEnabled() const { return _virtualSubstreamsEnabled; }
    bool virtualSubstreamOpen() const { return _virtualSubstreamOpen; }
    // From now on the commands go to `steps`, with a state of their own, in place of the pass.
    void recordStepsInto(ZVK::BuilderSteps& steps);

protected:
    const char* encoderClassName() const override { return "ZVKW9XFamilyRayTracingGPUBuilder"; }

private:
    ZVK::BuilderSteps& steps() const { return _recording ? *_recording : *_steps; }

    struct Operand {
        bool isPresent;
        const char* name;
    };
    // False, after reporting the first one that is missing, when the command cannot be encoded.
    static bool hasOperands(const ZVK::FailureSite& command, std::initializer_list<Operand>);
    struct Use {
        NVXResource* resource;  // skipped when null
        uint32_t usage;
    };
    // Declares what an immediate command reads and writes, then encodes the commands deferred before it.
    void beginImmediateCommand(std::span<const Use>);
    void beginImmediateCommand(std::initializer_list<Use> uses) { beginImmediateCommand(std::span(uses)); }
    // `primitives` is the instance forms' array, which may be empty; the primitive forms have none.
    using ReferencedObjects = std::optional<std::span<NVXAccelerationStructure* const>>;
    void serialize(Structure*, ReferencedObjects primitives, NVXBuffer*, uint64_t offset);
    void deserialize(Structure*, ReferencedObjects primitives, NVXBuffer*, uint64_t offset);
    // Its own data buffers stay alive as long as the command buffer needs them.
    void keepPrivateBuffersWithCommandBuffer();

    Ref<NVXDevice> _device;
    Ref<ZVKW9XFamilyCommandBuffer> _commandBuffer;
    // Destroyed in the reverse order: the state, its steps, then the compute encoder.
    Ref<NVXComputeCommandEncoder> _computeEncoder;
    std::unique_ptr<ZVK::ComputeContextSteps> _steps;
    std::unique_ptr<ZVK::RayTracingGPUBuilderGen1> _impl;
    ZVK::BuilderSteps* _recording = nullptr;
    bool _virtualSubstreamsEnabled = false;
    bool _virtualSubstreamOpen = false;  // never set while commands are deferred
};
