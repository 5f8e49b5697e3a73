// The device core: everything that the driver keeps for one GPU.
#pragma once

#include <nuvra/object.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>

#include "base/lock.h"
#include "device/core/zvka_creation_flags.h"
#include "device/core/zvka_data_buffer_params.h"
#include "device/core/zvka_device_settings.h"
#include "device/core/zvks_gpu_configuration.h"

// Nearly every file includes this one. Keep a subsystem's state behind a forward declaration and an accessor.
class HxConnection;
class KervoNuvraDevice;
class NVXDevice;
class NVXResidencySet;
class ZVKBuffer;

namespace Platform {
class ConcurrentQueue;
class SerialQueue;
}  // namespace Platform

namespace ZVK {

struct BlockPools;
class Compiler;
struct CompilerTarget;
class DepthStencilCache;
class DeviceInternalBuffer;
class DeviceNotifications;
class DeviceUSCStateLoader;
class DriverPipelines;
class DriverPrograms;
class DriverVertexProgramVariant;
class DynamicLibraryUse;
class FenceGroupPool;
class IndirectSpillInfo;
class InternalSparseQueue;
struct NullImageState;
class PerformanceStateControl;
class PoolDecay;
class SamplerRegistry;
class ShaderSampleBuffer;
struct StatePools;
class UserCommonShaderFactory;
class UserTileShaderFactory;
struct UtilityPrograms;
class VariantEventRegistry;
class ZVKATelemetry;

// What the API lets tools change on a live device.
struct DeviceSwitches {
    std::atomic<bool> nuvraAssertionsEnabled{false};
    std::atomic<bool> disableComputeEncoderCoalescing{false};
    std::atomic<bool> disableBlitEncoderCoalescing{false};
    std::atomic<bool> disableEncoderCoalescing{false};
    std::atomic<bool> shaderDebugInfoCaching{false};
};

// What some pipeline that supports indirect command buffers has used. The encoder that executes such a buffer cannot
// tell which pipelines are in it. None is ever cleared.
struct IndirectPipelineFeatures {
    std::atomic<bool> objectPayload{false};
    std::atomic<bool> fragmentSideEffects{false};
    std::atomic<bool> fragmentSideEffectsWithoutLinkFlag{false};
    std::atomic<bool> fragmentDepthOnlyIncreases{false};
};

namespace W9X {

struct HeapSet;

// Owned by the device object. What the core owns must not keep that object alive, or neither would ever go.
class Device {
public:
    Device(KervoNuvraDevice& object, ZVKATelemetry& telemetry, DeviceConstants constants);
    ~Device();

    // The core behind one of this driver's device objects.
    static Device& of(const NVXDevice& object);

    // Start-up, in order. `setupImmediate` talks to the kernel, and reports what fails.
    bool setupImmediate();
    bool setupCompiler(int32_t targetCode);
    // What only encoding needs. The first caller does the work while the others wait.
    void setupDeferred() {
        _deferredSetup.run([this] { runDeferredSetup(); });
    }

    // The device and its GPU.
    KervoNuvraDevice& object() const { return _object; }
    HxConnection* connection() const;
    uint64_t traceID() const { return _traceID; }
    const GPUConfiguration& gpu() const { return _gpu; }
    const DeviceConstants& constants() const { return _constants; }
    const DataBufferParamsTable& dataBufferParams() const { return _dataBufferParams; }
    const CompilerTarget& compilerTarget() const { return *_compilerTarget; }

    // Options.
    CreationFlags creationFlags() const { return _creationFlags; }
    bool has(CreationFlag flag) const { return _creationFlags.has(flag); }
    ShaderBufferBounds shaderBufferBounds() const { return _shaderBufferBounds; }
    const DeviceSettings& settings() const { return _settings; }
    DeviceSwitches& switches() { return _switches; }
    static bool isAfterFragmentMemoryBarrierSupported();

    // Memory.
    HeapSet& heaps() const { return *_heaps; }
    StatePools& statePools() const { return *_statePools; }
    BlockPools& blockPools() const { return *_blockPools; }
    FenceGroupPool& fenceGroupPool() const { return *_fenceGroupPool; }
    IndirectSpillInfo& indirectSpillInfo() const { return *_indirectSpillInfo; }
    DeviceInternalBuffer& framebufferSharedBuffer() const { return *_framebufferSharedBuffer; }
    DeviceInternalBuffer& depthRWBounceBuffer() const { return *_depthRWBounceBuffer; }
    // From now on image states never move, as view pools need. False when there is no memory for the change.
    bool switchImageStatesToSparseBacking();

    // State objects.
    SamplerRegistry& samplers() const { return *_samplers; }
    DepthStencilCache& depthStencilStates() const { return *_depthStencilStates; }
    // The sampler word of the driver's own unfiltered reads.
    uint64_t defaultSamplerState() const { return _defaultSamplerState; }

    // Programs.
    Compiler& compiler() const { return *_compiler; }
    UserCommonShaderFactory& commonShaderFactory() const { return *_commonShaderFactory; }
    UserTileShaderFactory& tileShaderFactory() const { return *_tileShaderFactory; }
    DriverPrograms& driverPrograms() const { return *_driverPrograms; }
    DriverPipelines& driverPipelines() const { return *_driverPipelines; }
    IndirectPipelineFeatures& indirectPipelineFeatures() { return _indirectPipelineFeatures; }
    const UtilityPrograms& utilityPrograms() const { return *_utilityPrograms; }
    // The constants with which some kernels divide. There is one attempt to make them; until it succeeds they are null.
    ZVKBuffer* createFastIntegerDivideBufferIfNeeded();
    ZVKBuffer* fastIntegerDivideBuffer() const { return _publishedDivideBuffer.load(std::memory_order_acquire); }

    // The smallest tile width and height of any pass so far, for a device that keeps tile sizes consistent.
    std::array<std::atomic<uint32_t>, 2>& minimumTileSize() { return _minimumTileSize; }

    // The programs of the deferred setup. Most devices' fragment-sync library is empty.
    const DeviceUSCStateLoader& stateLoader() const { return *_stateLoader; }
    const DriverVertexProgramVariant& clearVisibilityVariant() const { return *_clearVisibilityVariant; }
    const DynamicLibraryUse& fragmentSyncLibrary() const { return *_fragmentSyncLibrary; }

    // What stands in for a null texture. Both are empty until the deferred setup.
    ZVKBuffer* nullBuffer() const { return _nullBuffer.get(); }
    const NullImageState& nullImageState() const { return *_nullImageState; }

    // Profiling.
    PerformanceStateControl& performanceState() const { return *_performanceState; }
    ShaderSampleBuffer& shaderSampleBuffer() const { return *_shaderSampleBuffer; }

    // What command buffers ask. The residency set is that of the image states, once they have sparse backing.
    NVXResidencySet* internalResidencySet() const;
    const InternalSparseQueue& internalSparseQueue() const { return *_internalSparseQueue; }
    void flushPendingSparseMappings();
    // The indices that resource groups have taken. Guarded by the lock that all groups share.
    std::bitset<256>& resourceGroupIndices() { return _resourceGroupIndices; }

    // Reporting.
    ZVKATelemetry& telemetry() const { return _telemetry; }
    VariantEventRegistry& variantEvents() const { return *_variantEvents; }

    // Giving memory back. Nothing decays while a command buffer is alive.
    void alertCommandBufferActivityStart();
    void alertCommandBufferActivityComplete();
    PoolDecay& decay() const { return *_decay; }
    void purgeDevice(float fraction);
    void shrinkHeaps();

    // For program variants and dynamic libraries.
    uint64_t nextUniqueIdentifier() { return _uniqueIdentifier.fetch_add(1, std::memory_order_relaxed); }

    // CPU access to a compressed texture codes the macroblocks that it covers in part on this queue.
    const Platform::SerialQueue& partialMacroblockQueue() const { return *_partialMacroblockQueue; }

private:
    // Start-up.
    bool connectToKernel();
    bool readGPUConfiguration();
    void createInternalBuffers();
    bool createUtilityProgramIfNeeded();

    // Deferred setup.
    void runDeferredSetup();
    void setupStatePools();
    void compileDriverShaders();
    void setupNullImage();
    void startDecay();

    // Teardown.
    void stopCallbacks();

    // Members go in reverse order, so whatever lives in a heap or a pool is declared after it.
    KervoNuvraDevice& _object;
    ZVKATelemetry& _telemetry;
    const uint64_t _traceID;
    const DeviceConstants _constants;
    const CreationFlags _creationFlags;
    const ShaderBufferBounds _shaderBufferBounds;
    const DeviceSettings _settings;
    const uint64_t _defaultSamplerState;
    DeviceSwitches _switches;
    IndirectPipelineFeatures _indirectPipelineFeatures;
    GPUConfiguration _gpu;
    DataBufferParamsTable _dataBufferParams;
    std::unique_ptr<CompilerTarget> _compilerTarget;
    std::atomic<uint64_t> _uniqueIdentifier{1};
    Platform::Once _deferredSetup;
    std::bitset<256> _resourceGroupIndices;
    std::array<std::atomic<uint32_t>, 2> _minimumTileSize{32, 32};

    std::unique_ptr<HeapSet> _heaps;
    std::unique_ptr<InternalSparseQueue> _internalSparseQueue;
    std::unique_ptr<StatePools> _statePools;
    std::unique_ptr<BlockPools> _blockPools;
    std::unique_ptr<FenceGroupPool> _fenceGroupPool;
    std::unique_ptr<SamplerRegistry> _samplers;
    std::unique_ptr<DepthStencilCache> _depthStencilStates;
    std::unique_ptr<VariantEventRegistry> _variantEvents;
    // Whole macroblocks are coded on the calling thread, so nothing submits work to this queue.
    std::unique_ptr<Platform::ConcurrentQueue> _macroblockQueue;
    std::unique_ptr<Platform::SerialQueue> _partialMacroblockQueue;
    Ref<ZVKBuffer> _nullBuffer;
    Platform::Once _divideBufferCreation;
    Ref<ZVKBuffer> _divideBuffer;
    std::atomic<ZVKBuffer*> _publishedDivideBuffer{nullptr};
    std::unique_ptr<NullImageState> _nullImageState;
    std::unique_ptr<IndirectSpillInfo> _indirectSpillInfo;
    std::unique_ptr<DeviceInternalBuffer> _depthRWBounceBuffer;
    std::unique_ptr<DeviceInternalBuffer> _framebufferSharedBuffer;
    std::unique_ptr<Compiler> _compiler;
    std::shared_ptr<UserCommonShaderFactory> _commonShaderFactory;
    std::shared_ptr<UserTileShaderFactory> _tileShaderFactory;
    std::unique_ptr<UtilityPrograms> _utilityPrograms;
    std::unique_ptr<DriverPrograms> _driverPrograms;
    std::unique_ptr<DriverPipelines> _driverPipelines;
    std::unique_ptr<DeviceUSCStateLoader> _stateLoader;
    std::unique_ptr<DriverVertexProgramVariant> _clearVisibilityVariant;
    std::unique_ptr<DynamicLibraryUse> _fragmentSyncLibrary;
    std::unique_ptr<PerformanceStateControl> _performanceState;
    std::unique_ptr<ShaderSampleBuffer> _shaderSampleBuffer;

    // These call into the core from other threads.
    std::unique_ptr<DeviceNotifications> _notifications;
    std::unique_ptr<PoolDecay> _decay;
};

}  // namespace W9X

using W9X::Device;

}  // namespace ZVK
