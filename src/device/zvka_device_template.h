// The device object that applications hold.
#pragma once

#include <memory>

#include "device/core/zvka_device.h"
#include "device/core/zvka_pipeline_labels.h"
#include "device/core/zvka_signpost.h"
#include "device/core/zvka_telemetry.h"
#include "encoders/compute/zvka_substream_processor.h"
#include "kervo/device.h"

// A thin front over the device core. Each group of methods is defined in a zvka_device_<topic>.cpp.
class ZVKW9XFamilyDevice : public KervoNuvraDevice {
public:
    // The body resets the core first, then the substream processor, and then removes the signpost
    // callback. The remaining members go afterwards in reverse order of declaration, telemetry
    // last.
    ~ZVKW9XFamilyDevice() override;

    // Dereferences without a test, so it may be called just between a successful start-up and the
    // destructor. The method is const but the core it gives is not, so const methods of the device
    // can still change the core.
    ZVK::W9X::Device& core() const { return *_impl; }
    // The compute encoders' substream processor; made only when start-up succeeded.
    ZVK::W9X::EncoderComputeServiceCDMSubstreamProcessor* cdmSubstreamProcessor() const {
        // Null until start-up has finished. The device keeps ownership, so the pointer must not
        // outlive it.
        return _cdmSubstreamProcessor.get();
    }
    // Start-up runs `setupImmediate` alone; this second step is left to a caller and needs a core
    // that exists.
    void setupDeferred() { _impl->setupDeferred(); }

    // Identity and capabilities.
    std::string name() const override;
    std::string vendorName() const override;
    // Start-up calls this to set up telemetry, before the substream processor exists, so an
    // override must not rely on anything made later. The member classes answer from their traits.
    std::string familyName() const override;
    std::string productName() const override;
    uint32_t gpuCoreCount() const override;
    std::string gpuRevisionName() const override;
    uint64_t deviceCreationFlags() const override;
    // Answers by reference, so the capabilities must be stored somewhere that outlives the call.
    const NVXDeviceCapabilities& capabilities() const override;
    Ref<NVXDictionary> counterSampleBufferLimits() const override;
    uint32_t maxInterpolants() const override;
    uint32_t latestSupportedGenericBVHVersion() const override;
    // The member classes override this again, and their limit is the one that applies to the
    // devices the runtime creates.
    bool supportsPrimitiveType(uint64_t type) const override;
    bool supportsVertexAmplificationCount(uint64_t count) const override;
    bool supportsSampleCount(uint64_t count) const override;
    bool supportsTextureWriteRoundingMode(uint64_t mode) const override;
    bool supportsCounterSampling(uint64_t samplingPoint) const override;
    bool supportsAtomicFloat() const override;
    bool supportsMemoryOrderAtomics() const override;
    bool supportsRaytracing() const override;
    bool supportsBGR10A2() const override;
    bool isRGB10A2GammaSupported() const override;
    bool isDepth24Stencil8PixelFormatSupported() const override;

    // Switches.
    bool nuvraAssertionsEnabled() const override;
    void setNuvraAssertionsEnabled(bool enabled) override;
    bool disableComputeEncoderCoalescing() const override;
    void setDisableComputeEncoderCoalescing(bool disabled) override;
    bool disableBlitEncoderCoalescing() const override;
    void setDisableBlitEncoderCoalescing(bool disabled) override;
    bool disableEncoderCoalescing() const override;
    void setDisableEncoderCoalescing(bool disabled) override;
    bool shaderDebugInfoCaching() const override;
    void setShaderDebugInfoCaching(bool enabled) override;

    // Architecture.
    NVXCompiler* compiler() const override;
    // A plain pointer gives the caller no share in ownership, unlike the `Ref` that the `new`
    // methods return.
    const NVXTargetDeviceArch* targetDeviceInfo() const override;
    NVXTargetDeviceArchitecture targetDeviceArchitecture() const override;
    NVXArchitecture architecture() const override;
    // The span borrows the caller's array, so an implementation must not keep it after the call.
    // It may also be empty.
    NVXArchitecture getMostCompatibleArchitecture(std::span<const NVXArchitecture> offered) const override;
    bool isVendorSliceCompatibleWithDeploymentTarget(uint32_t deploymentTarget, uint32_t platform, uint32_t sdkVersion,
                                                     uint32_t compilerPluginVersion) const override;

    // Buffers.
    Ref<NVXBuffer> newBufferWithLength(uint64_t length, NVXResourceOptions) override;
    // Differs from the overload above by the page size alone, so leaving that argument out
    // silently selects the other one.
    Ref<NVXBuffer> newBufferWithLength(uint64_t length, NVXResourceOptions, NVXSparsePageSize) override;
    Ref<NVXBuffer> newBufferWithBytes(const void* bytes, uint64_t length, NVXResourceOptions) override;
    // The buffer lies over the caller's own memory, hence the writable pointer and the
    // deallocator. That memory has to stay valid for as long as the buffer uses it.
    Ref<NVXBuffer> newBufferWithBytesNoCopy(void* bytes, uint64_t length, NVXResourceOptions, NVXDeallocator) override;
    Ref<NVXBuffer> newBufferWithSarvel(Sarvel*) override;
    Ref<NVXBuffer> newBufferWithDescriptor(const NVXBufferDescriptor&) override;
    // A const query: it answers what a buffer would need in a heap, and hands back no object.
    NVXSizeAndAlign heapBufferSizeAndAlignWithLength(uint64_t length, NVXResourceOptions) const override;

    // Acceleration structures.
    Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t size) override;
    // Size and index have the same type, so swapping them compiles without a warning. The size
    // comes first.
    Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(uint64_t size, uint64_t resourceIndex) override;
    Ref<NVXAccelerationStructure> newAccelerationStructureWithSize(
        uint64_t size, const NVXAccelerationStructureAllocationDescriptor&) override;
    Ref<NVXAccelerationStructure> newAccelerationStructureWithBuffer(NVXBuffer*, uint64_t offset) override;
    // The offset comes before the index; both are 64-bit integers, so the compiler cannot catch an
    // exchange.
    Ref<NVXAccelerationStructure> newAccelerationStructureWithBuffer(NVXBuffer*, uint64_t offset,
                                                                     uint64_t resourceIndex) override;
    NVXSizeAndAlign heapAccelerationStructureSizeAndAlignWithSize(uint64_t size) const override;
    NVXSizeAndAlign heapAccelerationStructureSizeAndAlignWithDescriptor(
        const NVXAccelerationStructureDescriptor&) const override;
    // The runtime reads the image; the structure that it answers is wrapped in one of this family's, over the same
    // memory, with an index of its own.
    Ref<NVXAccelerationStructure> deserializeInstanceAccelerationStructureFromBytes(
        std::span<const uint8_t> serialized, std::span<NVXAccelerationStructure* const> primitives,
        const NVXAccelerationStructureDescriptor&) override;

    // Tensors and rate maps.
    Ref<NVXTensor> newTensorWithDescriptor(const NVXTensorDescriptor&, Ref<NVXError>* error) override;
    Ref<NVXTensor> newTensorWithBuffer(NVXBuffer*, const NVXTensorDescriptor&, uint64_t offset,
                                       const NVXTensorExtents& strides, Ref<NVXError>* error) override;
    NVXSizeAndAlign tensorSizeAndAlignWithDescriptor(const NVXTensorDescriptor&) const override;
    // The tensor is not handed over: the caller gets a plain pointer and must take a reference of
    // its own to keep it.
    NVXTensor* nvxTensorFromGpuResourceID(NVXResourceID) const override;
    Ref<NVXRasterizationRateMap> newRasterizationRateMapWithDescriptor(
        const NVXRasterizationRateMapDescriptor&) override;

    // Heaps and residency.
    Ref<NVXHeap> newHeapWithDescriptor(const NVXHeapDescriptor&) override;
    // Gives back an object that still has to be initialised.
    Ref<KervoNuvraResidencySet> allocResidencySet() override;

    // Timestamps.
    std::vector<NVXCounterSet> counterSets() const override;
    Ref<NVXCounterSampleBuffer> newCounterSampleBufferWithDescriptor(const NVXCounterSampleBufferDescriptor&,
                                                                     Ref<NVXError>* error) override;
    // The buffer's resource options are fixed by the definition; the caller chooses just the
    // length and the label.
    Ref<NVXCounterSampleBuffer> newCounterSampleBufferWithLength(uint64_t length, std::string_view label,
                                                                 Ref<NVXError>* error) override;
    Ref<NVX4CounterHeap> newCounterHeapWithDescriptor(const NVX4CounterHeapDescriptor&, Ref<NVXError>* error) override;
    // Answers 0 for a type that has no heap here, so test the result before dividing by it.
    uint64_t sizeOfCounterHeapEntry(NVX4CounterHeapType) const override;
    uint64_t queryTimestampFrequency() const override;
    void sampleTimestamps(uint64_t& cpuTimestamp, uint64_t& gpuTimestamp) const override;

    // Arguments.
    Ref<NVX4ArgumentTable> newArgumentTableWithDescriptor(const NVX4ArgumentTableDescriptor&,
                                                          Ref<NVXError>* error) override;
    Ref<NVXIndirectArgumentBufferLayout> newIndirectArgumentBufferLayoutWithStructType(const NVXStructType&) override;
    Ref<NVXArgumentEncoder> newArgumentEncoderWithLayout(NVXIndirectArgumentBufferLayout*) override;
    Ref<NVXIndirectCommandBuffer> newIndirectCommandBufferWithDescriptor(const NVXIndirectCommandBufferDescriptor&,
                                                                         uint64_t maxCommandCount,
                                                                         NVXResourceOptions) override;
    Ref<NVXIndirectRenderCommandEncoder> newIndirectRenderCommandEncoderWithBuffer(NVXIndirectCommandBuffer*) override;
    Ref<NVXIndirectComputeCommandEncoder> newIndirectComputeCommandEncoderWithBuffer(
        NVXIndirectCommandBuffer*) override;
    Ref<NVXIndirectCommandBuffer> newIndirectCommandBufferWithDescriptorMaxCount(
        const NVXIndirectCommandBufferDescriptor&, uint64_t maxCount, NVXResourceOptions) override;
    Ref<NVXVisibleFunctionTable> newVisibleFunctionTableWithDescriptor(
        const NVXVisibleFunctionTableDescriptor&) override;
    // The three handle lookups return plain pointers, so the caller does not own the handle and
    // must not release it.
    NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*) override;
    NVXFunctionHandle* functionHandleWithFunction(const NVXFunction*, uint64_t resourceIndex) override;
    NVXFunctionHandle* functionHandleWithBinaryFunction(const NVX4BinaryFunction*) override;
    Ref<NVXData> indirectArgumentBufferDecodingData() const override;
    void setIndirectArgumentBufferDecodingData(const NVXData*) override;

    // For tools.
    Ref<NVXPerformanceStateAssertion> newPerformanceStateAssertion(NVXDevicePerformanceState,
                                                                   Ref<NVXError>* error) override;
    NVXDevicePerformanceState currentPerformanceState() const override;
    bool enableConsistentPerfState(uint32_t level) override;
    bool disableConsistentPerfState() override;
    // Not const, unlike the mapping table below, because `reset` lets a reading also change the
    // state that it reports.
    Ref<NVXDictionary> getConsistentPerfStateInfoAndReset(bool reset) override;
    Ref<NVXDictionary> getConsistentPerfStateMappingTable() const override;
    Ref<NVXDeadlineProfile> newProfileWithExecutionSize(uint64_t size) override;
    // Capacity comes before size, and both have the same type, so check the order at each call.
    bool mapShaderSampleBufferWithBuffer(void* buffer, uint64_t capacity, uint64_t size) override;
    void unmapShaderSampleBuffer() override;
    bool isShaderSampleBufferMapped() const override;
    // The indices are borrowed for the length of the call.
    void reserveResourceIndicesForResourceType(NVXResourceType, std::span<const uint64_t> indices) override;
    NVXResourcePatchingType resourcePatchingTypeForResourceType(NVXResourceType) const override;

    // Textures.
    Ref<NVXTexture> newTextureWithDescriptor(const NVXTextureDescriptor&) override;
    // The descriptor is not const here, unlike in the overload above, so the call may change the
    // caller's copy. The default for `slice` is taken from the static type at the call: through a
    // base pointer, the base's default applies, if it has one.
    Ref<NVXTexture> newTextureWithDescriptor(NVXTextureDescriptor&, Sarvel*, uint64_t plane,
                                             uint64_t slice = 0) override;
    Ref<NVXTexture> newTextureWithBytesNoCopy(void* bytes, uint64_t length, const NVXTextureDescriptor&,
                                              NVXDeallocator) override;
    Ref<NVXTextureLayout> newTextureLayoutWithDescriptor(const NVXTextureDescriptor&,
                                                         bool isHeapOrBufferBacked) override;
    Ref<NVXTextureViewPool> newTextureViewPoolWithDescriptor(const NVXTextureViewPoolDescriptor&,
                                                             Ref<NVXError>* error) override;
    Ref<NVXDictionary> copySarvelSharedTextureProperties(const NVXTextureDescriptor&) override;
    NVXSizeAndAlign heapTextureSizeAndAlignWithDescriptor(const NVXTextureDescriptor&) const override;
    NVXSize tileSizeWithSparsePageSize(NVXSparsePageSize, NVXTextureType, NVXPixelFormat,
                                       uint64_t sampleCount) const override;
    uint64_t minimumTextureBufferAlignmentForPixelFormat(NVXPixelFormat) const override;

    // States.
    using NVXDevice::newSamplerStateWithDescriptor;
    // An override hides the base's other overloads of its name; the using-declaration above brings
    // them back. The same holds for the dynamic library and pipeline groups below.
    Ref<NVXSamplerState> newSamplerStateWithDescriptor(const NVXSamplerDescriptor&) override;
    Ref<NVXDepthStencilState> newDepthStencilStateWithDescriptor(const NVXDepthStencilDescriptor&) override;

    // Libraries, and functions that are compiled apart.
    using NVXDevice::newDynamicLibrary;
    using NVXDevice::newDynamicLibraryWithURL;
    Ref<NVXLibrary> newDefaultLibrary() override;
    // The work is the base class's; this override exists for the telemetry count, as do the
    // default, file and source ones.
    Ref<NVXLibrary> newLibraryWithData(const NVXData&, Ref<NVXError>* error) override;
    Ref<NVXLibrary> newLibraryWithFile(const std::string& path, Ref<NVXError>* error) override;
    Ref<NVXLibrary> newLibraryWithSource(std::string_view, const NVXDictionary* options, Ref<NVXError>* error) override;
    void newLibraryWithSource(std::string_view, const NVXDictionary* options, NVXLibraryHandler) override;
    // A literal `nullptr` as the last argument selects this overload, because a conversion to a
    // pointer ranks above one to a handler object. To compile asynchronously without a handler,
    // pass an empty `NVXErrorHandler`.
    void compileVisibleFunction(NVXFunction&, const NVXFunctionDescriptor&, Ref<NVXError>* error) override;
    // The handler may be empty; the result is then dropped.
    void compileVisibleFunction(NVXFunction&, const NVXFunctionDescriptor&, NVXErrorHandler) override;
    // The destination is a plain pointer that goes into the request unchecked, a null one
    // included.
    void compileVisibleFunction(NVXFunction&, const NVXFunctionDescriptor&, NVXBinaryArchive* destination,
                                Ref<NVXError>* error) override;
    // Takes either a library to compile or, without one, a URL to load. Both routes validate
    // before they build anything.
    Ref<NVXDynamicLibrary> newDynamicLibraryWithDescriptor(const NVXDynamicLibraryDescriptor&,
                                                           Ref<NVXError>* error) override;
    // The compute descriptor may be null; it serves only to supply compiler options.
    Ref<NVXDynamicLibrary> newDynamicLibrary(NVXLibrary*, const NVXComputePipelineDescriptor*,
                                             Ref<NVXError>* error) override;
    // Also reached from the descriptor overload. The options go to the library's own
    // initialisation unread.
    Ref<NVXDynamicLibrary> newDynamicLibraryWithURL(const std::string& path, uint64_t options,
                                                    Ref<NVXError>* error) override;
    Ref<NVXBinaryArchive> newBinaryArchiveWithDescriptor(const NVXBinaryArchiveDescriptor&,
                                                         Ref<NVXError>* error) override;

    // Pipelines.
    using NVXDevice::newComputePipelineStateWithDescriptor;
    // `reflection` and `error` go to the factory as given, null ones included.
    Ref<NVXComputePipelineState> newComputePipelineStateWithDescriptor(const NVXComputePipelineDescriptor*,
                                                                       NVXPipelineOption,
                                                                       Ref<NVXComputePipelineReflection>* reflection,
                                                                       Ref<NVXError>* error) override;
    // An empty handler is allowed: the pipeline is still requested, and is kept for the replay if
    // it qualifies.
    void newComputePipelineStateWithDescriptor(const NVXComputePipelineDescriptor*, NVXPipelineOption,
                                               NVXComputePipelineReflectionHandler) override;
    using NVXDevice::newRenderPipelineStateWithDescriptor;
    // A null descriptor is not refused here but passed to the factory.
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithDescriptor(const NVXRenderPipelineDescriptor*,
                                                                     NVXPipelineOption,
                                                                     Ref<NVXRenderPipelineReflection>* reflection,
                                                                     Ref<NVXError>* error) override;
    void newRenderPipelineStateWithDescriptor(const NVXRenderPipelineDescriptor*, NVXPipelineOption,
                                              NVXRenderPipelineReflectionHandler) override;
    using NVXDevice::newRenderPipelineStateWithMeshDescriptor;
    // Takes the same route as the plain render request, so a change to the shared helper affects
    // both.
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithMeshDescriptor(const NVXMeshRenderPipelineDescriptor*,
                                                                         NVXPipelineOption,
                                                                         Ref<NVXRenderPipelineReflection>* reflection,
                                                                         Ref<NVXError>* error) override;
    void newRenderPipelineStateWithMeshDescriptor(const NVXMeshRenderPipelineDescriptor*, NVXPipelineOption,
                                                  NVXRenderPipelineReflectionHandler) override;
    using NVXDevice::newRenderPipelineStateWithTileDescriptor;
    // Goes to the core's tile factory, so changes to the common render route do not reach it.
    Ref<NVXRenderPipelineState> newRenderPipelineStateWithTileDescriptor(const NVXTileRenderPipelineDescriptor*,
                                                                         NVXPipelineOption,
                                                                         Ref<NVXRenderPipelineReflection>* reflection,
                                                                         Ref<NVXError>* error) override;
    void newRenderPipelineStateWithTileDescriptor(const NVXTileRenderPipelineDescriptor*, NVXPipelineOption,
                                                  NVXRenderPipelineReflectionHandler) override;
    // Writes to the dictionary it is given and leaves the device unchanged, hence const.
    void deserializeCompileTimeStats(const NVXData* statistics, NVXDictionary&) const override;
    Ref<NVX4Compiler> newCompilerWithDescriptor(const NVX4CompilerDescriptor&, Ref<NVXError>* error) override;
    // Two steps, initialising and loading, fail as one: in both cases the result is null.
    Ref<NVX4Archive> newArchiveWithURL(const std::string& path, Ref<NVXError>* error) override;
    // Keep a pipeline with a label for the signpost replay; see `ZVK::storeRenderPipelineState`.
    void _storeRenderPipelineState(const Ref<NVXRenderPipelineState>&);
    // Both are public because the free functions in `ZVK` call them from outside the class.
    void _storeComputePipelineState(const Ref<NVXComputePipelineState>&);

    // Queues and command buffers.
    Ref<NVXCommandQueue> newCommandQueue() override;
    Ref<NVXCommandQueue> newCommandQueueWithDescriptor(const NVXCommandQueueDescriptor&) override;
    Ref<NVX4CommandQueue> newNVX4CommandQueue() override;
    Ref<NVX4CommandQueue> newNVX4CommandQueueWithDescriptor(const NVX4CommandQueueDescriptor&, Ref<NVXError>*) override;
    Ref<NVX4CommandAllocator> newCommandAllocator() override;
    Ref<NVX4CommandAllocator> newCommandAllocatorWithDescriptor(const NVX4CommandAllocatorDescriptor&,
                                                                Ref<NVXError>*) override;
    Ref<NVX4CommandAllocator> newDevicePoolAliasedCommandAllocator() override;
    Ref<NVX4CommandBuffer> newCommandBuffer() override;
    Ref<NVXEvent> newLateEvalEvent() override;
    // The span holds plain pointers, so the caller must keep the resources alive at least until
    // the call returns.
    Ref<NVXResourceGroup> newResourceGroupFromResources(std::span<NVXResource* const>) override;
    Ref<NVXIOCommandQueue> newIOCommandQueueWithDescriptor(const NVXIOCommandQueueDescriptor&,
                                                           Ref<NVXError>* error) override;
    // These names are returned as views, so they must refer to storage that outlives the call,
    // such as string literals, and not to a local string.
    std::string_view blitContextClass() const override;
    std::string_view renderContextClass() const override;
    std::string_view computeContextClass() const override;
    std::string_view threadedRenderPassClass() const override;

    // Memory, and what the framework tells the device.
    void shrinkHeaps() override;
    // Tests for the core first, so it also works on a device whose start-up failed.
    void _purgeDevice() override;
    // Changes the base class's count and then tells telemetry. Each call needs a matching
    // decrement, or both counts drift.
    void _incrementCommandQueueCount() override;
    void _decrementCommandQueueCount() override;

protected:
    // All of start-up but the compiler. After a failure the object can only be released.
    bool initWithAcceleratorPort(uint32_t acceleratorPort, ZVK::W9X::DeviceConstants constants);

private:
    // Start-up calls this last, since a replay may follow at once and reads the memory
    // information.
    void _registerForSignpostEnablement();
    // Does nothing if no callback was registered, so the destructor can call it after a failed
    // start-up too.
    void _deregisterForSignpostEnablement();
    // Runs when signposts are switched on, and repeats the labelled pipelines first, then the
    // resource information. Being switched off triggers nothing.
    void replaySignposts();

    // Keeps a labelled pipeline, whose class is `Pipeline`, for that replay. The handler does so before the caller's.
    template <class Pipeline, class State>
    void storePipelineState(const Ref<State>& pipeline);
    // Defined in the pipelines source file, and its return type is deduced there, so it can be
    // called only after that definition. The same place holds the body of `storePipelineState`.
    template <class Pipeline, class Handler>
    auto storingHandler(Handler handler);

    // Declared before the core, which records into it to the end.
    ZVK::ZVKATelemetry _telemetry;
    // Null before start-up, and again after a failed one. The destructor resets it by hand so that
    // it is gone while the other members are still whole.
    std::unique_ptr<ZVK::W9X::Device> _impl;
    // Built with a reference to this device, so it must not outlive it.
    std::unique_ptr<ZVK::W9X::EncoderComputeServiceCDMSubstreamProcessor> _cdmSubstreamProcessor;
    // Filled in internal builds alone, and just with pipelines whose label is not empty; a
    // pipeline labelled "" is left out. Otherwise the replay finds it empty.
    ZVK::LabelledPipelineTable _pipelineStates;
    // Kept because deregistering takes the same callback that was registered. Empty means that
    // nothing is registered.
    ZVK::SignpostEnablementCallback _signpostEnablementCallback;
};
