// What the classic pipeline descriptors share, and the compute pipeline's.
#pragma once

#include <optional>

#include <nuvra/library.h>
#include <nuvra/pipeline_options.h>
#include <nuvra/value.h>
#include <nuvra/vertex_descriptor.h>

// The domain of the errors of descriptor validation.
inline constexpr char NVXPipelineErrorDomain[] = "NVXPipelineErrorDomain";
enum class NVXPipelineError : int64_t { InvalidDescriptor = 1 };

enum class NVXMutability : uint64_t { Default, Mutable, Immutable };

// Whether a bound buffer's contents may change between binding it and the end of the work.
struct NVXPipelineBufferDescriptor {
    NVXMutability mutability = NVXMutability::Default;
};
using NVXPipelineBufferDescriptorArray = std::array<NVXPipelineBufferDescriptor, kNVXMaxBufferBindings>;

// Bit i is set when buffer i is declared mutable.
uint64_t mutableBufferMask(const NVXPipelineBufferDescriptorArray&);

enum class NVXTextureWriteRoundingMode : uint64_t { Default, TowardZero, ToNearestEven };

// The fields of one stage of a descriptor, under names that every stage shares. It borrows from the descriptor.
struct NVXPipelineStage {
    NVXFunction* function;
    const NVXPipelineBufferDescriptorArray& buffers;
    const NVXLinkedFunctions& linkedFunctions;
    const NVXDynamicLibraries& preloadedLibraries;
    uint64_t maxCallStackDepth;
    bool supportAddingBinaryFunctions;
};

struct NVXPipelineDescriptor {
    std::string label;
    std::vector<Ref<NVXBinaryArchive>> binaryArchives;  // searched before anything is compiled
    Ref<NVXPipelineLibrary> pipelineLibrary;
    NVXTextureWriteRoundingMode textureWriteRoundingMode = NVXTextureWriteRoundingMode::Default;
    bool needsCustomBorderColorSamplers = false;

    uint64_t resourceIndex = 0;  // the slot to take; 0 leaves the choice to the driver
    bool forceResourceIndex = false;

    // Null differs from empty. Copies of a descriptor share these, so replace a dictionary rather than change it.
    Ref<NVXDictionary> driverCompilerOptions;
    Ref<NVXDictionary> gpuCompilerSPIOptions;
    Ref<NVXDictionary> pluginData;
    uint64_t compilerTimeoutInSeconds = 0;
};

struct NVXComputePipelineDescriptor : NVXPipelineDescriptor {
    Ref<NVXFunction> computeFunction;
    std::optional<NVXStageInputOutputDescriptor> stageInputDescriptor;
    NVXPipelineBufferDescriptorArray buffers;
    NVXLinkedFunctions linkedFunctions;
    NVXDynamicLibraries preloadedLibraries;
    uint64_t maxCallStackDepth = 1;
    bool supportAddingBinaryFunctions = false;

    uint64_t maxTotalThreadsPerThreadgroup = 0;  // 0: whatever the function allows
    NVXSize requiredThreadsPerThreadgroup;
    bool threadGroupSizeIsMultipleOfThreadExecutionWidth = false;
    bool supportIndirectCommandBuffers = false;

    NVXPipelineStage computeStage() const {
        return {computeFunction.get(), buffers,           linkedFunctions,
                preloadedLibraries,    maxCallStackDepth, supportAddingBinaryFunctions};
    }

    // The rest is for the driver.
    bool validateWithDevice(const NVXDevice*, Ref<NVXError>* error) const;
    // Opaque bytes that follow what the compiler needs beyond the driver's key, and nothing else.
    Ref<NVXData> newSerializedComputeData() const;
    // A FlatBuffer of the pipeline script schema.
    Ref<NVXData> newPipelineScript() const;
};
