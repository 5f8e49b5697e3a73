// The part of a device's start-up that waits until the application is about to encode.
#include <cstring>

#include "compiler/zvka_driver_program_cache.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_hw_resource_pools.h"
#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_state_pools.h"
#include "pipelines/zvka_driver_pipelines.h"
#include "programs/zvka_device_state_loader.h"
#include "programs/zvka_driver_libraries.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_failure.h"

namespace ZVK::W9X {
namespace {

// What the GPU finds behind the null identifier of each kind.
constexpr uint64_t kNullPipelineEntry = 0x1AB0300;
constexpr uint64_t kNullIndirectCommandBufferEntry = 0x1AB0400;
constexpr uint64_t kNullFunctionTableEntry = 0;
constexpr struct { size_t offset, size; } kNullTensorZeroes[] = {{0, 8}, {210, 10}};

constexpr uint64_t kNullBufferLength = 128;

void writeNullTensor(Mempool& tensorStates) {
    const Mempool::Entries entries = tensorStates.lockEntries();
    for (const auto& [offset, size] : kNullTensorZeroes) std::memset(entries.at(0) + offset, 0, size);
}

}  // namespace

void Device::runDeferredSetup() {
    _object.setHwResourcePool(setupHWResourcePools(_object, _dataBufferParams));
    setupStatePools();
    _stateLoader = std::make_unique<DeviceUSCStateLoader>(*this);
    compileDriverShaders();
    *_fragmentSyncLibrary = createFragmentSyncLibrary(*this);
    setupNullImage();
    startDecay();
}

void Device::setupStatePools() {
    if (!_statePools->growToInitialCounts()) reportFatalFailure(ZVK_HERE, "Failed to allocate the state pools");
    _statePools->pipelines.write(0, kNullPipelineEntry);
    _statePools->indirectCommandBuffers.write(0, kNullIndirectCommandBufferEntry);
    _statePools->functionTables.write(0, kNullFunctionTableEntry);
    writeNullTensor(_statePools->tensorStates);
}

void Device::compileDriverShaders() {
    _clearVisibilityVariant = compileRawVariant<DriverVertexProgramVariant>(*this, _ZVCStreamToken::ClearVisibility,
                                                                            DriverVertexKind::ClearVisibility);
    _driverPipelines->createTGOptimizationDriverShaderAndBufferIfNeeded();
    _driverPipelines->vertexPipeline(DriverVertexFunction::VariableRatePatch);
}

void Device::setupNullImage() {
    _nullBuffer = makeRef<ZVKW9XFamilyBuffer>();
    if (!_nullBuffer->initUntrackedInternalBufferWithDevice(
            _object, kNullBufferLength, NVXResourceOptions::StorageModePrivate, InternalBufferType::NullBuffer)) {
        reportFatalFailure(ZVK_HERE, "Failed to allocate the null buffer");
    }
    _nullBuffer->setOwnedByDevice();
    *_nullImageState = NullImageState::at(_nullBuffer->gpuAddress());

    const Mempool::Entries entries = _statePools->imageStates.lockEntries();
    storeUnaligned(entries.at(0, kImageReadTable), _nullImageState->read);
    storeUnaligned(entries.at(0, kImageWriteTable), _nullImageState->write);
    storeUnaligned(entries.at(0, kImageExtraTable), uint64_t{0});
}

}  // namespace ZVK::W9X
