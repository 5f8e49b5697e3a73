// The framework's base classes with no driver classes on top of them, on a real device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "base/events.h"
#include "base/state.h"
#include "kernel/kernel.h"
#include "kervo/buffer.h"
#include "kervo/command_buffer.h"
#include "kervo/command_buffer4.h"
#include "kervo/command_encoder.h"
#include "kervo/heap.h"
#include "kervo/residency_set.h"
#include "kervo/texture.h"

// A protocol method that only a driver implements gets an empty body in one of these.

class BareBuffer : public KervoNuvraBuffer {};
class BareTexture : public KervoNuvraTexture {};
class BareHeap : public KervoNuvraHeap {};
class BareAllocator : public KervoNuvra4CommandAllocator {};
class BareEncoder : public KervoEncoderObject<NVXCommandEncoder> {};

class BareCommandBuffer4 : public KervoNuvra4CommandBuffer {
public:
    using KervoNuvra4CommandBuffer::beginCommandBufferWithAllocator;
    void beginCommandBufferWithAllocator(NVX4CommandAllocator*, const NVX4CommandBufferOptions&) override {}
    Ref<NVX4ComputeCommandEncoder> computeCommandEncoder() override { return {}; }
    Ref<NVX4RenderCommandEncoder> renderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                     NVX4RenderEncoderOptions) override {
        return {};
    }
    Ref<NVX4MachineLearningCommandEncoder> machineLearningCommandEncoder() override { return {}; }
    Ref<NVX4ComputeCommandEncoder> sampledComputeCommandEncoder(NVXProgramInfoBuffer) override { return {}; }
    Ref<NVX4RenderCommandEncoder> sampledRenderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&,
                                                                            NVXProgramInfoBuffer) override {
        return {};
    }
    void writeTimestampIntoHeap(NVX4CounterHeap*, uint64_t) override {}
    void resolveCounterHeap(NVX4CounterHeap*, NVXRange, NVXBuffer*, uint64_t, NVXFence*, NVXFence*) override {}
    void resolveCounterHeap(NVX4CounterHeap*, NVXRange, NVX4BufferRange, NVXFence*, NVXFence*) override {}
};

class EncoderlessCommandBuffer : public KervoNuvraCommandBuffer {
    using Compute = Ref<NVXComputeCommandEncoder>;
    using Render = Ref<NVXRenderCommandEncoder>;
    using Groups = std::span<NVXResourceGroup* const>;
    using Numbers = std::span<const uint64_t>;

    Ref<NVXBlitCommandEncoder> blitCommandEncoder() override { return {}; }
    Ref<NVXBlitCommandEncoder> blitCommandEncoderWithDescriptor(const NVXBlitPassDescriptor&) override { return {}; }
    Compute computeCommandEncoderWithDispatchType(NVXDispatchType, uint32_t) override { return {}; }
    Compute computeCommandEncoderWithDescriptor(const NVXComputePassDescriptor&) override { return {}; }
    Render renderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&) override { return {}; }
    Ref<NVXParallelRenderCommandEncoder> parallelRenderCommandEncoderWithDescriptor(
        const NVXRenderPassDescriptor&) override {
        return {};
    }
    Ref<NVXResourceStateCommandEncoder> resourceStateCommandEncoder() override { return {}; }
    Ref<NVXResourceStateCommandEncoder> resourceStateCommandEncoderWithDescriptor(
        const NVXResourceStatePassDescriptor&) override {
        return {};
    }
    Ref<NVXAccelerationStructureCommandEncoder> accelerationStructureCommandEncoder() override { return {}; }
    Ref<NVXAccelerationStructureCommandEncoder> accelerationStructureCommandEncoderWithDescriptor(
        const NVXAccelerationStructurePassDescriptor&) override {
        return {};
    }
    Compute sampledComputeCommandEncoderWithProgramInfoBuffer(NVXProgramInfoBuffer) override { return {}; }
    Compute sampledComputeCommandEncoderWithDispatchType(NVXDispatchType, NVXProgramInfoBuffer) override { return {}; }
    Compute sampledComputeCommandEncoderWithDescriptor(const NVXComputePassDescriptor&, NVXProgramInfoBuffer) override {
        return {};
    }
    Render sampledRenderCommandEncoderWithDescriptor(const NVXRenderPassDescriptor&, NVXProgramInfoBuffer) override {
        return {};
    }
    void setResourceGroups(Groups) override {}
    void dropResourceGroups(Groups) override {}
    void encodeCacheHintTag(NVXCacheHint, Groups) override {}
    void encodeCacheHintFinalize(NVXCacheHint, Groups) override {}
    void encodeDashboardTagForResourceGroup(NVXResourceGroup*) override {}
    void encodeDashboardFinalizeForResourceGroup(NVXResourceGroup*, uint64_t, Numbers, Numbers) override {}
    void commitWithDeadline(uint64_t) override {}
};

class BareCommandBuffer : public EncoderlessCommandBuffer {
public:
    void commitEncoder() override { parkedEncoder.reset(); }
    void getDriverEncoderInfoData(std::span<NVXCommandBufferEncoderInfo> infos) override {
        const auto& status = commandBufferStorage()->debugBuffer;
        for (size_t i = 0; i < infos.size(); ++i) infos[i].errorState = NVXCommandEncoderErrorState{status.at(i)};
    }

    Ref<BareEncoder> parkedEncoder;
};

class BareQueue : public KervoNuvraCommandQueue {
public:
    Ref<NVXCommandBuffer> commandBufferWithDescriptor(const NVXCommandBufferDescriptor& descriptor) override {
        const auto commandBuffer = makeRef<BareCommandBuffer>();
        commandBuffer->initWithQueue(*this, descriptor.retainedReferences);
        commandBuffer->configWithCommandBufferDescriptor(descriptor);
        return commandBuffer;
    }

private:
    using Names = std::vector<std::string>;

    Ref<NVXCommandBuffer> commandBuffer() override { return {}; }
    Ref<NVXCommandBuffer> commandBufferWithUnretainedReferences() override { return {}; }
    Names availableCounters() const override { return {}; }
    int32_t requestCounters(std::span<const std::string>) override { return 0; }
    Names getRequestedCounters() const override { return {}; }
    Ref<NVXDictionary> counterInfo() const override { return {}; }
    std::vector<Names> subdivideCounterList(std::span<const std::string>) const override { return {}; }
    void setStatEnabled(bool) override {}
};

class BareQueue4 : public KervoNuvra4CommandQueue {
public:
    KervoNuvra4CommandBuffer& mappingCommandBuffer() {
        std::lock_guard guard(_mappingLock);
        allocateMappingCommandBuffer();
        return *_mappingCommandBuffer;
    }
    void updateTextureMappings(NVXTexture*, NVXHeap*,
                               std::span<const NVX4UpdateSparseTextureMappingOperation>) override {}
    void copyTextureMappings(NVXTexture*, NVXTexture*,
                             std::span<const NVX4CopySparseTextureMappingOperation>) override {}

private:
    Ref<KervoNuvra4CommandBuffer> newMappingCommandBuffer() override {
        const auto commandBuffer = makeRef<BareCommandBuffer4>();
        commandBuffer->initWithDevice(*kervoDevice());
        return commandBuffer;
    }
    Ref<KervoNuvra4CommandAllocator> newMappingCommandAllocator() override {
        const auto allocator = makeRef<BareAllocator>();
        allocator->initWithDeviceAndAliasToDevicePools(*kervoDevice());
        return allocator;
    }
};

class BareResidencySet : public KervoNuvraResidencySet {
    bool _commitAddedAllocations(std::span<NVXAllocation* const> added,
                                 std::span<NVXAllocation* const> removed) override {
        std::vector<uint32_t> resourceIDs;
        std::vector<uint64_t> globalIDs;
        for (NVXAllocation* buffer : added) resourceIDs.push_back(static_cast<BareBuffer*>(buffer)->resourceID());
        for (NVXAllocation* buffer : removed)
            globalIDs.push_back(static_cast<BareBuffer*>(buffer)->globalTraceObjectID());
        return KervoResourceGroupUpdateResources(resourceIDs, globalIDs) == kHxSuccess;
    }
};

// Checks at the end that the device and all its memory have gone.
class KervoFixture : public testing::Test {
protected:
    static constexpr NVXResourceOptions kShared = NVXResourceOptions::StorageModeShared;
    static constexpr uint64_t kPoolBufferSize = 64;

    KervoFixture() {
        Platform::startRecordingEvents();
        pool->initWithDevice(*device, {KervoNewResourceData::linear(kPoolBufferSize)});
        device->setHwResourcePool({pool});
    }

    ~KervoFixture() override {
        const Weak<KervoNuvraDevice> weakDevice = device;
        device.reset();
        pool.reset();
        EXPECT_FALSE(weakDevice.lock());
        EXPECT_EQ(kernel.liveAllocations(), 0u);
        EXPECT_EQ(takeFailureCount(), 0u);
        Platform::resetState();
    }

    // Null when `initWithDevice` fails.
    template <class T, class... Arguments>
    Ref<T> make(Arguments&&... arguments) {
        const Ref<T> object = makeRef<T>();
        return object->initWithDevice(*device, std::forward<Arguments>(arguments)...) ? object : nullptr;
    }

    Ref<BareBuffer> newBuffer(uint64_t length = kHxPageSize) {
        return make<BareBuffer>(kShared, KervoResourceArgs{KervoNewResourceData::linear(length)});
    }

    Ref<BareBuffer> newBufferIn(const Ref<KervoSubResource>& range, BareHeap* heap = nullptr) {
        if (!range) return nullptr;
        const auto buffer = makeRef<BareBuffer>();
        EXPECT_TRUE(heap ? buffer->initWithHeap(*heap, *range, range->size)
                         : buffer->initWithPrimaryBuffer(*range, range->size));
        return buffer;
    }

    Ref<BareBuffer> newSmallBuffer(uint64_t length, uint64_t alignment = 256) {
        return newBufferIn(device->allocBufferSubDataWithLength(length, kShared, alignment));
    }

    Ref<BareHeap> newHeap(NVXHeapType type, uint64_t size) {
        return make<BareHeap>(size, kShared, KervoResourceArgs{KervoNewResourceData::linear(size)},
                              NVXHeapDescriptor{.type = type});
    }

    void* bytesAt(uint64_t gpuAddress, uint64_t length = 1) {
        return device->deviceRef()->addressSpace().bytesAt(gpuAddress, length);
    }

    // An empty hardware command that lists the resources.
    static void encodeCommand(KervoNuvraCommandBufferStorage& storage,
                              std::vector<KervoNuvraResource*> resources = {}) {
        storage.beginSegment(writeRecord(storage, 0x00010000, 200));
        for (KervoNuvraResource* resource : resources) {
            NVXResourceListAddResource(storage.apiResourceList, &resource->object());
            KervoResourceListAddResource(storage.kernelResourceList, resource->_res.info, 1);
        }
        storage.endSegment();
    }

    // A record header that says `size` at the write position, which then lies `bytes` further on.
    static uint8_t* writeRecord(KervoNuvraCommandBufferStorage& storage, uint32_t kind, uint32_t size,
                                uint32_t bytes = 0) {
        uint8_t* const record = storage.reserveKernelCommandSpace(bytes ? bytes : size);
        const uint32_t header[] = {kind, size};
        std::memcpy(record, header, sizeof header);
        return record;
    }

    size_t allocationsMade() const { return kernel.liveAllocations() - deviceAllocations; }
    static size_t takeFailureCount() { return Platform::takeRecordedEvents().failureReports.size(); }

    HxKernel& kernel = HxKernel::shared();
    Ref<KervoNuvraDevice> device = staticRefCast<KervoNuvraDevice>(NVXCreateDevice());
    const size_t deviceAllocations = kernel.liveAllocations();
    Ref<KervoNuvraResourcePool> pool = makeRef<KervoNuvraResourcePool>();
};
