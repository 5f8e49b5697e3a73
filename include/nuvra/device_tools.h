// What a device offers to profilers and to tools that replay captured work.
#pragma once

#include <span>

#include <nuvra/device_queries.h>
#include <nuvra/object.h>

class NVXDictionary;
class NVXError;

enum class NVXDevicePerformanceState : int64_t { Minimum, Medium, Maximum, Unknown = 255 };

inline constexpr char NVXPerformanceStateAssertionDomain[] = "NVXPerformanceStateAssertionDomain";
enum class NVXPerformanceStateError : int64_t { InvalidState = 2, Refused = 3 };

// Holds the GPU at one performance state for as long as it lives.
class NVXPerformanceStateAssertion : public NVXObject {
public:
    virtual NVXDevicePerformanceState requestedPerformanceState() const = 0;
    virtual bool wasPerformanceStateAssertionMaintained() const = 0;
};

// Describes a recurring amount of work to the kernel's scheduler.
class NVXDeadlineProfile : public NVXObject {
public:
    virtual uint64_t executionSize() const = 0;
    virtual uint64_t globalTraceObjectID() const = 0;
    virtual uint32_t deadlineProfileID() const = 0;
};

enum class NVXResourceType : uint64_t {
    Texture,
    Sampler,
    Buffer,
    DepthStencilState,
    Pipeline,
    IndirectCommandBuffer,
    VisibleFunctionTable,
    IntersectionFunctionTable,
    AccelerationStructure,
    Tensor,
};

// Whether a replayed object's identifier is an index that can be reserved.
enum class NVXResourcePatchingType : uint64_t { None, Indexed };

class NVXDeviceTools : public NVXDeviceQueries {
public:
    // A device has one assertion at a time: asking for the same state again gives the same object.
    virtual Ref<NVXPerformanceStateAssertion> newPerformanceStateAssertion(NVXDevicePerformanceState,
                                                                           Ref<NVXError>* error) = 0;
    virtual NVXDevicePerformanceState currentPerformanceState() const = 0;

    virtual bool enableConsistentPerfState(uint32_t level) = 0;
    virtual bool disableConsistentPerfState() = 0;
    // "is_enabled", "was_consistent" and "level"; null when the kernel does not answer.
    virtual Ref<NVXDictionary> getConsistentPerfStateInfoAndReset(bool reset) = 0;
    // "min_pstate", "mid_pstate" and "max_pstate".
    virtual Ref<NVXDictionary> getConsistentPerfStateMappingTable() const = 0;

    virtual Ref<NVXDeadlineProfile> newProfileWithExecutionSize(uint64_t size) = 0;

    // Samples the shaders from here on; unmapping writes the samples into the buffer. One thread at a time.
    virtual bool mapShaderSampleBufferWithBuffer(void* buffer, uint64_t capacity, uint64_t size) = 0;
    virtual void unmapShaderSampleBuffer() = 0;
    virtual bool isShaderSampleBufferMapped() const = 0;

    // Keeps indices free for objects that will name them. Call it before the first object of the type is made.
    virtual void reserveResourceIndicesForResourceType(NVXResourceType, std::span<const uint64_t> indices) = 0;
    virtual NVXResourcePatchingType resourcePatchingTypeForResourceType(NVXResourceType) const = 0;
};
