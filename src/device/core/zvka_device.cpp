// The device core's start-up, decay and teardown.
#include "device/core/zvka_device.h"

#include "command/zvka_internal_sparse_queue.h"
#include "compiler/zvka_compiler.h"
#include "device/core/zvka_compiler_target.h"
#include "device/core/zvka_device_internal_buffer.h"
#include "device/core/zvka_device_options.h"
#include "device/core/zvka_fence_group_pool.h"
#include "device/core/zvka_heap.h"
#include "device/core/zvka_indirect_spill_info.h"
#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_performance_state.h"
#include "device/core/zvka_pool_decay.h"
#include "device/core/zvka_pooled_allocator.h"
#include "device/core/zvka_shader_sample_buffer.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_utility_programs.h"
#include "device/core/zvka_variant_events.h"
#include "device/core/zvks_driver_connection.h"
#include "hardware/zvka_sampler_state.h"
#include "kervo/device.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "programs/zvka_device_state_loader.h"
#include "programs/zvka_driver_programs.h"
#include "resources/zvka_depth_stencil.h"
#include "resources/zvka_sampler_registry.h"
#include "support/zvks_failure.h"

namespace ZVK::W9X {

Device::Device(KervoNuvraDevice& object, ZVKATelemetry& telemetry, DeviceConstants constants)
    : _object(object),
      _telemetry(telemetry),
      _traceID(object.globalTraceObjectID()),
      _constants(constants),
      _creationFlags(gatherDeviceOptions().creationFlags),
      _shaderBufferBounds(gatherDeviceOptions().shaderBufferBounds),
      _settings(DeviceSettings::read()),
      _defaultSamplerState(SamplerStateEncoderGen4::SamplerStateFields(SamplerDescriptor::deviceDefault()).word0) {
    zvkaSignpostInitialize();
    _heaps = std::make_unique<HeapSet>(object);
    _internalSparseQueue = std::make_unique<InternalSparseQueue>(object);
    _statePools = std::make_unique<StatePools>(object);
    _blockPools = std::make_unique<BlockPools>();
    _fenceGroupPool = std::make_unique<FenceGroupPool>();
    _samplers = std::make_unique<SamplerRegistry>(object, _statePools->samplerStates);
    _depthStencilStates = std::make_unique<DepthStencilCache>(object);
    _variantEvents = std::make_unique<VariantEventRegistry>(_settings.isInternalBuild);
    _macroblockQueue =
        std::make_unique<Platform::ConcurrentQueue>("com.orvane.nuvra.zvk.CompressedTextureMacroblockAccess");
    _partialMacroblockQueue =
        std::make_unique<Platform::SerialQueue>("com.orvane.nuvra.zvk.CompressedTexturePartialMacroblockAccess");
    _nullImageState = std::make_unique<NullImageState>();
    _performanceState = std::make_unique<PerformanceStateControl>(connection());
    _shaderSampleBuffer = std::make_unique<ShaderSampleBuffer>();
    _driverPrograms = std::make_unique<DriverPrograms>(*this);
    _driverPipelines = std::make_unique<DriverPipelines>(*this);
    _fragmentSyncLibrary = std::make_unique<DynamicLibraryUse>();
    _notifications =
        std::make_unique<DeviceNotifications>([this](uint32_t value) { _samplers->setQoSOverride(value); });
    _decay = std::make_unique<PoolDecay>();
}

Device::~Device() { stopCallbacks(); }

void Device::stopCallbacks() {
    _decay->stop();
    _notifications.reset();
}

HxConnection* Device::connection() const { return KervoDeviceGetConnect(_object.deviceRef()); }

bool Device::isAfterFragmentMemoryBarrierSupported() { return gatherDeviceOptions().honoursAfterFragmentBarriers; }

bool Device::setupImmediate() {
    if (!_notifications->hasPort() || !connectToKernel()) return false;
    _dataBufferParams = dataBufferParamsFor(_gpu);
    _indirectSpillInfo = std::make_unique<IndirectSpillInfo>();
    createInternalBuffers();
    return true;
}

// Each call is made whatever became of the one before, so that the log shows all that is wrong.
bool Device::connectToKernel() {
    const bool isSane = checkDeviceConnectionSanity(connection());
    const bool isConfigured = readGPUConfiguration();
    const bool isRegistered = _notifications->registerWith(connection());
    return isSane && isConfigured && isRegistered;
}

bool Device::readGPUConfiguration() {
    HxGPUConfigurationRecord record{};
    size_t size = sizeof record;
    const HxReturn result =
        HxConnectCallStructMethod(connection(), kHxMethodGPUConfiguration, nullptr, 0, &record, &size);
    if (result != kHxSuccess) {
        reportFailure({kDeviceSourceFile, __LINE__, "setupImmediate"},
                      "Halcyx HxConnectCallStructMethod with selector %u failed. %u: %s", kHxMethodGPUConfiguration,
                      result, HxErrorString(result));
        return false;
    }
    _gpu = GPUConfiguration(record);
    return true;
}

void Device::createInternalBuffers() {
    _framebufferSharedBuffer.reset(
        new DeviceInternalBuffer(DeviceInternalBuffer::framebufferSharedBuffer(_object, _gpu.coreCount)));
    _depthRWBounceBuffer.reset(new DeviceInternalBuffer(DeviceInternalBuffer::depthRWBounceBuffer(_object)));
}

bool Device::switchImageStatesToSparseBacking() {
    return _internalSparseQueue->giveSparseBacking(_statePools->imageStates);
}

NVXResidencySet* Device::internalResidencySet() const { return _internalSparseQueue->residencySet(); }

void Device::flushPendingSparseMappings() { _internalSparseQueue->flushAndSubmitAllMappings(); }

void Device::alertCommandBufferActivityStart() { _decay->activityStarted(); }

void Device::alertCommandBufferActivityComplete() { _decay->activityCompleted(); }

void Device::startDecay() {
    _decay->start({
        .purge = [this](float fraction) { purgeDevice(fraction); },
        .shrinkBlockPools = [this](float fraction) { _blockPools->shrink(fraction); },
        .dropUberVariants = [this](UberProgramKind kind) { _driverPrograms->dropUnusedUberVariants(kind); },
    });
}

void Device::purgeDevice(float fraction) {
    constexpr float kFullStrength = 0.99f;
    _blockPools->shrink(fraction);
    if (fraction < kFullStrength) return;
    shrinkHeaps();
    _framebufferSharedBuffer->purge();
    _depthRWBounceBuffer->purge();
}

void Device::shrinkHeaps() { _heaps->shrink(); }

}  // namespace ZVK::W9X
