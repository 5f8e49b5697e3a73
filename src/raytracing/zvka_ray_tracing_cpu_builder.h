// An acceleration-structure encoder that encodes nothing: the few operations that it takes act at once on the CPU,
// through the CPU addresses of the structures' memory and of the buffers' contents. It builds nothing. Nothing in the
// driver makes one; whoever does owns it.
#pragma once

#include <cstdint>
#include <string_view>

#include <nuvra/acceleration_structure.h>
#include <nuvra/resource.h>

class NVXBuffer;
class NVXCounterSampleBuffer;
class NVXFence;
class NVXHeap;
class ZVKW9XFamilyRayTracingAccelerationStructure;
enum class NVXDataType : uint64_t;
struct NVXAccelerationStructureDescriptor;
class NVXGenericBVHStructureDescriptor;

using ZVKRayTracingStructure = ZVKW9XFamilyRayTracingAccelerationStructure;

class ZVKW9XFamilyRayTracingCPUBuilder final : public NVXAccelerationStructureCommandEncoder {
public:
    NVXDevice* device() const override { return nullptr; }

    // A structure or buffer whose memory the CPU cannot reach, or too small for what the operation reads or writes,
    // is reported as a failure, and nothing is written.
    // Structures of other classes are taken as missing.
    void writeCompactedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*, uint64_t offset) override;
    void copyAndCompactAccelerationStructure(NVXAccelerationStructure* source,
                                             NVXAccelerationStructure* destination) override;
    void writeSerializedAccelerationStructureSize(NVXAccelerationStructure*, NVXBuffer*,
                                                  uint64_t sizeBufferOffset) override;
    void writeDeserializedAccelerationStructureSize(NVXBuffer* serialized, uint64_t serializedOffset, NVXBuffer*,
                                                    uint64_t sizeBufferOffset) override;
    void serializePrimitiveAccelerationStructure(NVXAccelerationStructure*, NVXBuffer*,
                                                 uint64_t serializedBufferOffset) override;
    // The descriptor is not read, and may be null.
    static NVXAccelerationStructureSizes calcAllocSizesFromDescriptor(const NVXAccelerationStructureDescriptor*);

    // These have nothing to do.
    void endEncoding() override {}
    void insertDebugSignpost(std::string_view) {}
    void pushDebugGroup(std::string_view) {}
    void popDebugGroup() {}
    void buildAccelerationStructure(ZVKRayTracingStructure*, const NVXAccelerationStructureDescriptor*, NVXBuffer*,
                                    uint64_t) {}
    void buildAccelerationStructure(NVXAccelerationStructure*, const NVXAccelerationStructureDescriptor&, NVXBuffer*,
                                    uint64_t) override {}
    // So do fences, barriers, counter samples and resource use, as the base class has them.

    // These raise the runtime's unrecognised-selector exception.
    using NVXAccelerationStructureCommandEncoder::copyAccelerationStructure;
    using NVXAccelerationStructureCommandEncoder::deserializeInstanceAccelerationStructure;
    using NVXAccelerationStructureCommandEncoder::deserializePrimitiveAccelerationStructure;
    using NVXAccelerationStructureCommandEncoder::refitAccelerationStructure;
    using NVXAccelerationStructureCommandEncoder::serializeInstanceAccelerationStructure;
    using NVXAccelerationStructureCommandEncoder::writeCompactedAccelerationStructureSize;
    [[noreturn]] void refitAccelerationStructure(ZVKRayTracingStructure*, const NVXAccelerationStructureDescriptor*,
                                                 ZVKRayTracingStructure*, NVXBuffer*, uint64_t);
    [[noreturn]] void copyAccelerationStructure(ZVKRayTracingStructure*, ZVKRayTracingStructure*);
    [[noreturn]] void writeCompactedAccelerationStructureSize(ZVKRayTracingStructure*, NVXBuffer*, uint64_t,
                                                              NVXDataType);
    [[noreturn]] void writeDeserializedPrimitiveAccelerationStructureSizes(NVXBuffer*, uint64_t, NVXBuffer*, uint64_t);
    [[noreturn]] void serializeInstanceAccelerationStructure(ZVKRayTracingStructure*,
                                                             const ZVKRayTracingStructure* const*, uint64_t, NVXBuffer*,
                                                             uint64_t);
    [[noreturn]] void deserializePrimitiveAccelerationStructure(ZVKRayTracingStructure*, NVXBuffer*, uint64_t);
    [[noreturn]] void deserializeInstanceAccelerationStructure(ZVKRayTracingStructure*,
                                                               const ZVKRayTracingStructure* const*, uint64_t,
                                                               NVXBuffer*, uint64_t);
    [[noreturn]] void serializeAccelerationStructure(ZVKRayTracingStructure*, NVXBuffer*, uint64_t);
    [[noreturn]] void deserializeAccelerationStructure(ZVKRayTracingStructure*, NVXBuffer*, uint64_t);
    [[noreturn]] void deserializeAccelerationStructure(ZVKRayTracingStructure*, const ZVKRayTracingStructure* const*,
                                                       uint64_t, NVXBuffer*, uint64_t);

protected:
    const char* encoderClassName() const override { return "ZVKW9XFamilyRayTracingCPUBuilder"; }
};
