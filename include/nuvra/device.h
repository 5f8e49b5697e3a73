#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nuvra/acceleration_structure.h>
#include <nuvra/buffer.h>
#include <nuvra/counters.h>
#include <nuvra/device_tools.h>
#include <nuvra/object.h>
#include <nuvra/pipeline_options.h>
#include <nuvra/sampler.h>
#include <nuvra/tensor.h>
#include <nuvra/texture.h>
#include <nuvra/texture_view_pool.h>
#include <nuvra/types.h>

class NVX4CommandAllocator;
class NVX4CommandBuffer;
class NVX4CommandQueue;
class NVX4ArgumentTable;
class NVX4Archive;
class NVX4Compiler;
class NVX4PipelineDataSetSerializer;
class NVXArgumentEncoder;
class NVXBinaryArchive;
class NVXCommandQueue;
class NVXComputePipelineReflection;
class NVXComputePipelineState;
class NVXData;
class NVXDepthStencilState;
class NVXDictionary;
class NVXDynamicLibrary;
class NVXError;
class NVXEvent;
class NVXFence;
class NVXFunction;
class NVXFunctionHandle;
class NVX4BinaryFunction;
class NVXIOCommandQueue;
class NVXIndirectArgumentBufferLayout;
class NVXIndirectCommandBuffer;
class NVXIndirectComputeCommandEncoder;
class NVXIndirectRenderCommandEncoder;
class NVXLibrary;
class NVXRasterizationRateMap;
class NVXResidencySet;
class NVXRenderPipelineReflection;
class NVXRenderPipelineState;
struct NVXTileRenderPipelineDescriptor;
class NVXSharedEvent;
struct NVXComputePipelineDescriptor;
struct NVXBinaryArchiveDescriptor;
struct NVX4CompilerDescriptor;
struct NVX4CommandAllocatorDescriptor;
struct NVX4CommandQueueDescriptor;
struct NVXCommandQueueDescriptor;
struct NVX4ArgumentTableDescriptor;
struct NVXDepthStencilDescriptor;
struct NVXDynamicLibraryDescriptor;
struct NVXFunctionDescriptor;
struct NVXHeapDescriptor;
struct NVXIndirectCommandBufferDescriptor;
struct NVXIOCommandQueueDescriptor;
struct NVXVisibleFunctionTableDescriptor;
class NVXVisibleFunctionTable;
struct NVXLibraryDescription;
struct NVXRasterizationRateMapDescriptor;
struct NVXResidencySetDescriptor;
struct NVXStitchedLibraryDescriptor;
struct NVXMeshRenderPipelineDescriptor;
struct NVXRenderPipelineDescriptor;
struct NVXStructType;

using NVXErrorHandler = std::function<void(Ref<NVXError>)>;  // told null on success
using NVXLibraryHandler = std::function<void(Ref<NVXLibrary>, Ref<NVXError>)>;
template <class State>
using NVXPipelineHandler = std::function<void(Ref<State>, Ref<NVXError>)>;
template <class State, class Reflection>
using NVXPipelineReflectionHandler = std::function<void(Ref<State>, Ref<Reflection>, Ref<NVXError>)>;
using NVXComputePipelineReflectionHandler =
    NVXPipelineReflectionHandler<NVXComputePipelineState, NVXComputePipelineReflection>;
using NVXRenderPipelineReflectionHandler =
    NVXPipelineReflectionHandler<NVXRenderPipelineState, NVXRenderPipelineReflection>;

// For the forms whose handler is not told of reflection.
template <class State>
auto NVXHandlerIgnoringReflection(NVXPipelineHandler<State> handler) {
    return [handler = std::move(handler)](Ref<State> pipeline, auto, Ref<NVXError> error) {
        if (handler) handler(std::move(pipeline), std::move(error));
    };
}

// One GPU: it answers what it can do and makes every other object. Any thread may call it.
class NVXDevice : public NVXDeviceTools {
public:
    virtual std::string name() const = 0;
    virtual uint64_t registryID() const = 0;
    // The bytes of GPU memory that its resources, and the driver, hold now.
    virtual uint64_t currentAllocatedSize() const = 0;
    virtual uint64_t sparseTileSizeInBytesForSparsePageSize(NVXSparsePageSize) const = 0;

    virtual Ref<NVXFence> newFence() = 0;
    virtual Ref<NVXEvent> newEvent() = 0;
    virtual Ref<NVXSharedEvent> newSharedEvent() = 0;

    // Queues and command buffers. A failure gives null, and leaves the error as it is.
    virtual Ref<NVXCommandQueue> newCommandQueue() = 0;
    virtual Ref<NVXCommandQueue> newCommandQueueWithDescriptor(const NVXCommandQueueDescriptor&) = 0;
    virtual Ref<NVX4CommandQueue> newNVX4CommandQueue() = 0;
    virtual Ref<NVX4CommandQueue> newNVX4CommandQueueWithDescriptor(const NVX4CommandQueueDescriptor&,
                                                                    Ref<NVXError>*) = 0;
    virtual Ref<NVX4CommandAllocator> newCommandAllocator() = 0;
    virtual Ref<NVX4CommandAllocator> newCommandAllocatorWithDescriptor(const NVX4CommandAllocatorDescriptor&,
                                                                        Ref<NVXError>*) = 0;
    virtual Ref<NVX4CommandAllocator> newDevicePoolAliasedCommandAllocator() = 0;
    virtual Ref<NVX4CommandBuffer> newCommandBuffer() = 0;
    virtual Ref<NVXEvent> newLateEvalEvent() = 0;
    // Null unless the system was started with drop hints, and while 256 groups of the device live.
    virtual Ref<NVXResourceGroup> newResourceGroupFromResources(std::span<NVXResource* const>) = 0;
    // Null where the platform has no such queues.
    virtual Ref<NVXIOCommandQueue> newIOCommandQueueWithDescriptor(const NVXIOCommandQueueDescriptor&,
                                                                   Ref<NVXError>* error) = 0;

    // The names of the classes of the device's encoders, for tools that make their own.
    virtual std::string_view blitContextClass() const = 0;
    virtual std::string_view renderContextClass() const = 0;
    virtual std::string_view computeContextClass() const = 0;
    virtual std::string_view threadedRenderPassClass() const = 0;

    // Gives back the memory in which the driver no longer keeps any code or data.
    virtual void shrinkHeaps() {}

    // Library data and files hold what `NVXLibraryDescription::serialize` gives. The default library is the file
    // "default.nuvralib" beside the program. There is no shading language, so source always fails.
    Ref<NVXLibrary> newLibraryWithDescription(const NVXLibraryDescription&, Ref<NVXError>* error = nullptr);
    virtual Ref<NVXLibrary> newDefaultLibrary();
    virtual Ref<NVXLibrary> newLibraryWithData(const NVXData&, Ref<NVXError>* error);
    virtual Ref<NVXLibrary> newLibraryWithFile(const std::string& path, Ref<NVXError>* error);
    virtual Ref<NVXLibrary> newLibraryWithSource(std::string_view, const NVXDictionary* options, Ref<NVXError>* error);
    virtual void newLibraryWithSource(std::string_view, const NVXDictionary* options, NVXLibraryHandler);
    Ref<NVXLibrary> newLibraryWithStitchedDescriptor(const NVXStitchedLibraryDescriptor&,
                                                     NVXBinaryArchive* destinationArchive, Ref<NVXError>* error);
    Ref<NVX4PipelineDataSetSerializer> newPipelineDataSetSerializer();
    // An archive that can be given pipelines to compile. Null, with the error, when its file cannot be read.
    virtual Ref<NVXBinaryArchive> newBinaryArchiveWithDescriptor(const NVXBinaryArchiveDescriptor&,
                                                                 Ref<NVXError>* error) = 0;
    // The compiler and the archive of the fourth API generation. The archive is null, with the error, when its file
    // cannot be read.
    virtual Ref<NVX4Compiler> newCompilerWithDescriptor(const NVX4CompilerDescriptor&, Ref<NVXError>* error) = 0;
    virtual Ref<NVX4Archive> newArchiveWithURL(const std::string& path, Ref<NVXError>* error) = 0;

    // Compiles a function apart so that pipelines can link it; or, given an archive, only stores it there.
    virtual void compileVisibleFunction(NVXFunction&, const NVXFunctionDescriptor&, Ref<NVXError>* error) = 0;
    virtual void compileVisibleFunction(NVXFunction&, const NVXFunctionDescriptor&, NVXErrorHandler) = 0;
    virtual void compileVisibleFunction(NVXFunction&, const NVXFunctionDescriptor&, NVXBinaryArchive* destination,
                                        Ref<NVXError>* error) = 0;

    // Dynamic libraries, compiled from a library or loaded from a file. Of a compute descriptor, only the compiler
    // options count.
    virtual Ref<NVXDynamicLibrary> newDynamicLibraryWithDescriptor(const NVXDynamicLibraryDescriptor&,
                                                                   Ref<NVXError>* error) = 0;
    virtual Ref<NVXDynamicLibrary> newDynamicLibrary(NVXLibrary*, const NVXComputePipelineDescriptor*,
                                                     Ref<NVXError>* error) = 0;
    Ref<NVXDynamicLibrary> newDynamicLibrary(NVXLibrary* library, Ref<NVXError>* error) {
        return newDynamicLibrary(library, nullptr, error);
    }
    virtual Ref<NVXDynamicLibrary> newDynamicLibraryWithURL(const std::string& path, uint64_t options,
                                                            Ref<NVXError>* error) = 0;
    Ref<NVXDynamicLibrary> newDynamicLibraryWithURL(const std::string& path, Ref<NVXError>* error) {
        return newDynamicLibraryWithURL(path, 0, error);
    }

    // The libraries that export what the function imports, and what those import in turn; the inserted ones are
    // searched first. An import that nothing exports sets the error.
    std::vector<Ref<NVXDynamicLibrary>> loadDynamicLibrariesForFunction(
        const NVXFunction&, const std::vector<Ref<NVXDynamicLibrary>>& insertLibraries, Ref<NVXError>* error);
    bool validateDynamicLibrary(const NVXLibrary*, Ref<NVXError>* error) const;
    bool validateDynamicLibraryURL(const std::string& path, Ref<NVXError>* error) const;
    bool validateDynamicLibraryDescriptor(const NVXDynamicLibraryDescriptor&, Ref<NVXError>* error) const;

    // Pipelines. There is reflection only when some option is given. A handler runs exactly once: before the call
    // returns for a descriptor that is null or not valid, else on another thread.
    virtual Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(
        const NVXComputePipelineDescriptor*, NVXPipelineOption, Ref<NVXComputePipelineReflection>* reflection,
        Ref<NVXError>* error) = 0;
    virtual void newComputePipelineStateWithDescriptor(const NVXComputePipelineDescriptor*, NVXPipelineOption,
                                                       NVXComputePipelineReflectionHandler) = 0;
    Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(const NVXComputePipelineDescriptor* descriptor,
                                                                       Ref<NVXError>* error) {
        return newComputePipelineStateWithDescriptor(descriptor, NVXPipelineOption::None, nullptr, error);
    }
    void newComputePipelineStateWithDescriptor(const NVXComputePipelineDescriptor* descriptor,
                                               NVXPipelineHandler<NVXComputePipelineState> handler) {
        newComputePipelineStateWithDescriptor(descriptor, NVXPipelineOption::None,
                                              NVXHandlerIgnoringReflection(std::move(handler)));
    }

    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(
        const NVXRenderPipelineDescriptor*, NVXPipelineOption, Ref<NVXRenderPipelineReflection>* reflection,
        Ref<NVXError>* error) = 0;
    virtual void newRenderPipelineStateWithDescriptor(const NVXRenderPipelineDescriptor*, NVXPipelineOption,
                                                      NVXRenderPipelineReflectionHandler) = 0;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(const NVXRenderPipelineDescriptor* descriptor,
                                                                     Ref<NVXError>* error) {
        return newRenderPipelineStateWithDescriptor(descriptor, NVXPipelineOption::None, nullptr, error);
    }
    void newRenderPipelineStateWithDescriptor(const NVXRenderPipelineDescriptor* descriptor,
                                              NVXPipelineHandler<NVXRenderPipelineState> handler) {
        newRenderPipelineStateWithDescriptor(descriptor, NVXPipelineOption::None,
                                             NVXHandlerIgnoringReflection(std::move(handler)));
    }

    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithMeshDescriptor(
        const NVXMeshRenderPipelineDescriptor*, NVXPipelineOption, Ref<NVXRenderPipelineReflection>* reflection,
        Ref<NVXError>* error) = 0;
    virtual void newRenderPipelineStateWithMeshDescriptor(const NVXMeshRenderPipelineDescriptor*, NVXPipelineOption,
                                                          NVXRenderPipelineReflectionHandler) = 0;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithMeshDescriptor(
        const NVXMeshRenderPipelineDescriptor* descriptor, Ref<NVXError>* error) {
        return newRenderPipelineStateWithMeshDescriptor(descriptor, NVXPipelineOption::None, nullptr, error);
    }
    void newRenderPipelineStateWithMeshDescriptor(const NVXMeshRenderPipelineDescriptor* descriptor,
                                                  NVXPipelineHandler<NVXRenderPipelineState> handler) {
        newRenderPipelineStateWithMeshDescriptor(descriptor, NVXPipelineOption::None,
                                                 NVXHandlerIgnoringReflection(std::move(handler)));
    }

    virtual Ref<NVXRenderPipelineState> newRenderPipelineStateWithTileDescriptor(
        const NVXTileRenderPipelineDescriptor*, NVXPipelineOption, Ref<NVXRenderPipelineReflection>* reflection,
        Ref<NVXError>* error) = 0;
    virtual void newRenderPipelineStateWithTileDescriptor(const NVXTileRenderPipelineDescriptor*, NVXPipelineOption,
                                                          NVXRenderPipelineReflectionHandler) = 0;
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithTileDescriptor(
        const NVXTileRenderPipelineDescriptor* descriptor, Ref<NVXError>* error) {
        return newRenderPipelineStateWithTileDescriptor(descriptor, NVXPipelineOption::None, nullptr, error);
    }
    void newRenderPipelineStateWithTileDescriptor(const NVXTileRenderPipelineDescriptor* descriptor,
                                                  NVXPipelineHandler<NVXRenderPipelineState> handler) {
        newRenderPipelineStateWithTileDescriptor(descriptor, NVXPipelineOption::None,
                                                 NVXHandlerIgnoringReflection(std::move(handler)));
    }

    // Adds the times that came with a compiled function, under the keys of <nuvra/statistics.h>.
    virtual void deserializeCompileTimeStats(const NVXData* statistics, NVXDictionary&) const = 0;

    // Buffers. A length of 0, or a lack of memory, gives null.
    virtual Ref<NVXBuffer> newBufferWithLength(uint64_t length, NVXResourceOptions) = 0;
    virtual Ref<NVXBuffer> newBufferWithLength(uint64_t length, NVXResourceOptions,
                                               NVXSparsePageSize placementSparsePageSize) = 0;
    virtual Ref<NVXBuffer> newBufferWithBytes(const void* bytes, uint64_t length, NVXResourceOptions) = 0;
    virtual Ref<NVXBuffer> newBufferWithBytesNoCopy(void* bytes, uint64_t length, NVXResourceOptions,
                                                    NVXDeallocator) = 0;
    virtual Ref<NVXBuffer> newBufferWithSarvel(Sarvel*) = 0;
    virtual Ref<NVXBuffer> newBufferWithDescriptor(const NVXBufferDescriptor&) = 0;
    virtual NVXSizeAndAlign heapBufferSizeAndAlignWithLength(uint64_t length, NVXResourceOptions) const = 0;

    // Heaps and residency.
    virtual Ref<NVXHeap> newHeapWithDescriptor(const NVXHeapDescriptor&) = 0;
    virtual Ref<NVXResidencySet> newResidencySetWithDescriptor(const NVXResidencySetDescriptor&,
                                                               Ref<NVXError>* error) = 0;

    // Timestamps.
    virtual std::vector<NVXCounterSet> counterSets() const = 0;
    virtual Ref<NVXCounterSampleBuffer> newCounterSampleBufferWithDescriptor(const NVXCounterSampleBufferDescriptor&,
                                                                             Ref<NVXError>* error) = 0;
    virtual Ref<NVXCounterSampleBuffer> newCounterSampleBufferWithLength(uint64_t length, std::string_view label,
                                                                         Ref<NVXError>* error) = 0;
    virtual Ref<NVX4CounterHeap> newCounterHeapWithDescriptor(const NVX4CounterHeapDescriptor&,
                                                              Ref<NVXError>* error) = 0;
    virtual uint64_t sizeOfCounterHeapEntry(NVX4CounterHeapType) const = 0;
    virtual uint64_t queryTimestampFrequency() const = 0;
    virtual void sampleTimestamps(uint64_t& cpuTimestamp, uint64_t& gpuTimestamp) const = 0;

    // Arguments.
    virtual Ref<NVX4ArgumentTable> newArgumentTableWithDescriptor(const NVX4ArgumentTableDescriptor&,
                                                                  Ref<NVXError>* error) = 0;
    virtual Ref<NVXIndirectArgumentBufferLayout> newIndirectArgumentBufferLayoutWithStructType(
        const NVXStructType&) = 0;
    virtual Ref<NVXArgumentEncoder> newArgumentEncoderWithLayout(NVXIndirectArgumentBufferLayout*) = 0;
    // Nil when the memory cannot be had, or the layout is too large.
    virtual Ref<NVXIndirectCommandBuffer> newIndirectCommandBufferWithDescriptor(
        const NVXIndirectCommandBufferDescriptor&, uint64_t maxCommandCount, NVXResourceOptions) = 0;
    // Null for anything that is not an indirect command buffer of this driver. Its commands are the buffer's own, so
    // the encoder serves a buffer of any device.
    virtual Ref<NVXIndirectRenderCommandEncoder> newIndirectRenderCommandEncoderWithBuffer(
        NVXIndirectCommandBuffer*) = 0;
    // Always null: compute commands come from the buffer itself.
    virtual Ref<NVXIndirectComputeCommandEncoder> newIndirectComputeCommandEncoderWithBuffer(
        NVXIndirectCommandBuffer*) = 0;
    // Always null: only the count of commands sizes an indirect command buffer.
    virtual Ref<NVXIndirectCommandBuffer> newIndirectCommandBufferWithDescriptorMaxCount(
        const NVXIndirectCommandBufferDescriptor&, uint64_t maxCount, NVXResourceOptions) = 0;
    // Always null: pipelines make their own tables, and hand out the handles of their functions.
    virtual Ref<NVXVisibleFunctionTable> newVisibleFunctionTableWithDescriptor(
        const NVXVisibleFunctionTableDescriptor&) = 0;
    virtual NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*) = 0;
    virtual NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*, uint64_t resourceIndex) = 0;
    virtual NVXFunctionHandle* functionHandleWithBinaryFunction(const NVX4BinaryFunction*) = 0;
    // How tools decode argument buffers. This family needs nothing: the data is empty, and setting it does nothing.
    virtual Ref<NVXData> indirectArgumentBufferDecodingData() const = 0;
    virtual void setIndirectArgumentBufferDecodingData(const NVXData*) = 0;

    // Acceleration structures. Null when there is no memory, or the resource index is neither free nor reserved.
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t size) = 0;
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t size, uint64_t resourceIndex) = 0;
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(
        uint64_t size, const NVXAccelerationStructureAllocationDescriptor&) = 0;
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithBuffer(NVXBuffer*, uint64_t offset) = 0;
    virtual Ref<NVXAccelerationStructure> newAccelerationStructureWithBuffer(NVXBuffer*, uint64_t offset,
                                                                             uint64_t resourceIndex) = 0;
    virtual NVXSizeAndAlign heapAccelerationStructureSizeAndAlignWithSize(uint64_t size) const = 0;
    // What a structure built from the descriptor takes. The runtime answers for the structures that it builds.
    virtual NVXAccelerationStructureSizes accelerationStructureSizesWithDescriptor(
        const NVXAccelerationStructureDescriptor&) const;
    virtual NVXSizeAndAlign heapAccelerationStructureSizeAndAlignWithDescriptor(
        const NVXAccelerationStructureDescriptor&) const = 0;
    // Serialized structures, as the encoders write them: whether this device reads the one that `serialized` holds,
    // and reading one into a new structure or into one large enough for its image. Null or false, with nothing
    // written, when the bytes hold no such structure or the memory cannot be had or reached.
    virtual bool isCompatibleWithAccelerationStructure(std::span<const uint8_t> serialized) const;
    virtual Ref<NVXAccelerationStructure> deserializePrimitiveAccelerationStructureFromBytes(
        std::span<const uint8_t> serialized, const NVXAccelerationStructureDescriptor&);
    virtual bool deserializePrimitiveAccelerationStructure(NVXAccelerationStructure*,
                                                           std::span<const uint8_t> serialized,
                                                           const NVXAccelerationStructureDescriptor&);
    // `primitives` are the structures that the instances name, in the order in which they were serialized.
    virtual Ref<NVXAccelerationStructure> deserializeInstanceAccelerationStructureFromBytes(
        std::span<const uint8_t> serialized, std::span<NVXAccelerationStructure* const> primitives,
        const NVXAccelerationStructureDescriptor&);
    virtual bool deserializeInstanceAccelerationStructure(NVXAccelerationStructure*,
                                                          std::span<const uint8_t> serialized,
                                                          std::span<NVXAccelerationStructure* const> primitives,
                                                          const NVXAccelerationStructureDescriptor&);

    // Tensors.
    virtual Ref<NVXTensor> newTensorWithDescriptor(const NVXTensorDescriptor&, Ref<NVXError>* error) = 0;
    virtual Ref<NVXTensor> newTensorWithBuffer(NVXBuffer*, const NVXTensorDescriptor&, uint64_t offset,
                                               const NVXTensorExtents& strides, Ref<NVXError>* error) = 0;
    virtual NVXSizeAndAlign tensorSizeAndAlignWithDescriptor(const NVXTensorDescriptor&) const = 0;
    // Null when no live tensor has the identifier.
    virtual NVXTensor* nvxTensorFromGpuResourceID(NVXResourceID) const = 0;

    // Null for more than two layers, a side above 16,384 pixels, or too few samples.
    virtual Ref<NVXRasterizationRateMap> newRasterizationRateMapWithDescriptor(
        const NVXRasterizationRateMapDescriptor&) = 0;

    // Textures. A descriptor that is not valid, or a lack of memory, gives null.
    virtual Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&) = 0;
    // A surface made with the properties below holds a whole texture, and sets the descriptor's compression type.
    virtual Ref<NVXTexture> newTextureWithDescriptor(NVXTextureDescriptor&, Sarvel*, uint64_t plane,
                                                     uint64_t slice = 0) = 0;
    // Only internal builds of the platform have this one.
    virtual Ref<NVXTexture> newTextureWithBytesNoCopy(void* bytes, uint64_t length, const NVXTextureDescriptor&,
                                                      NVXDeallocator) = 0;
    virtual Ref<NVXTextureLayout> newTextureLayoutWithDescriptor(const NVXTextureDescriptor&,
                                                                 bool isHeapOrBufferBacked) = 0;
    // Null, with the error filled, without views or when the slots cannot be had.
    virtual Ref<NVXTextureViewPool> newTextureViewPoolWithDescriptor(const NVXTextureViewPoolDescriptor&,
                                                                     Ref<NVXError>* error) = 0;
    // The creation properties of a surface through which such a texture can be shared.
    virtual Ref<NVXDictionary> copySarvelSharedTextureProperties(const NVXTextureDescriptor&) = 0;
    virtual NVXSizeAndAlign heapTextureSizeAndAlignWithDescriptor(const NVXTextureDescriptor&) const = 0;
    virtual NVXSize tileSizeWithSparsePageSize(NVXSparsePageSize, NVXTextureType, NVXPixelFormat,
                                               uint64_t sampleCount) const = 0;
    virtual uint64_t minimumTextureBufferAlignmentForPixelFormat(NVXPixelFormat) const = 0;
    uint64_t minimumLinearTextureAlignmentForPixelFormat(NVXPixelFormat) const {
        return capabilities().linearTextureAlignmentBytes();
    }
    NVXSize sparseTileSizeWithTextureType(NVXTextureType type, NVXPixelFormat format, uint64_t sampleCount,
                                          NVXSparsePageSize pageSize = NVXSparsePageSize::Size16) const {
        return tileSizeWithSparsePageSize(pageSize, type, format, sampleCount);
    }

    // Equal descriptors give the same state. A sampler for argument buffers is null when no slot is left for it.
    virtual Ref<NVXSamplerState> newSamplerStateWithDescriptor(const NVXSamplerDescriptor&) = 0;
    // No descriptor reads as one whose fields are all 0. A template, so that `{}` still means the default descriptor.
    template <std::same_as<std::nullptr_t> Nil>
    Ref<NVXSamplerState> newSamplerStateWithDescriptor(Nil) {
        return newSamplerStateWithDescriptor({.maxAnisotropy = 0, .normalizedCoordinates = false, .lodMaxClamp = 0});
    }
    virtual Ref<NVXDepthStencilState> newDepthStencilStateWithDescriptor(const NVXDepthStencilDescriptor&) = 0;
};

enum class NVXFamilyMember { W9A, W9B, W9E };

inline constexpr char NVXDeviceErrorDomain[] = "NVXDeviceErrorDomain";
enum class NVXDeviceError : int64_t { DriverNotLoaded = 1, NoDeviceClass, CreationFailed };

// Loads the driver if need be and makes a new device for a GPU of that kind. Null, with an error, when either fails.
Ref<NVXDevice> NVXCreateDevice(NVXFamilyMember member = NVXFamilyMember::W9A, Ref<NVXError>* error = nullptr);
