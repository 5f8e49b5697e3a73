// What every object with GPU memory shares.
#pragma once

#include <nuvra/resource.h>

#include <functional>

#include "kervo/device_child.h"
#include "kervo/resource_args.h"
#include "kervo/resource_record.h"

struct HxAllocationRequest;

// A range of another resource, set aside by a heap or by the suballocator until this object goes.
class KervoSubResource : public NVXObject {
public:
    KervoSubResource(KervoNuvraResource& backing, uint64_t offset, uint64_t size, std::function<void()> giveBack);
    ~KervoSubResource() override;

    KervoNuvraResource& backing;
    const uint64_t offset, size;

private:
    const Ref<NVXResource> _backingHold;
    const std::function<void()> _giveBack;
};

// The framework's side of a buffer, texture or other resource. It is not an object of its own: `object()` is the one
// to retain, and `NVXResource::kervoResource()` leads back here.
class KervoNuvraResource : public KervoDeviceChild {
public:
    KervoResourceRecord _res;

    NVXResource& object() const { return _object; }
    uint32_t resourceID() const { return _res.info.resourceID; }

    // Called when a tool asks the live resources to describe themselves again.
    virtual void emitResourceInfoTraceEvent() {}

protected:
    explicit KervoNuvraResource(NVXResource& object) : _object(object) {}
    ~KervoNuvraResource();

    // Called once the resource has its memory.
    virtual void initResourceGroupUsage() {}

    // Each resource is initialised by exactly one of these.
    bool allocate(KervoNuvraDevice&, NVXResourceOptions, HxAllocationRequest, const KervoResourceArgs&);
    bool allocateOverSarvel(KervoNuvraDevice&, NVXResourceOptions, Sarvel&, uint64_t pinnedAddress,
                            const KervoResourceArgs&);
    // Addresses for `sparseBytes` that are mapped later, then `backedBytes` of real memory.
    bool allocateSparse(KervoNuvraDevice&, NVXResourceOptions, HxAllocationRequest, uint64_t sparseBytes,
                        uint64_t backedBytes, const KervoResourceArgs&);
    void occupy(KervoNuvraDevice&, NVXResourceOptions, KervoSubResource&);
    void occupyPrimaryBuffer(KervoSubResource&);
    void occupyHeap(KervoNuvraHeap&, NVXResourceOptions, KervoSubResource*);  // null: no memory
    // Shows the memory of `backing` from `offset` on, and keeps it alive.
    void alias(KervoNuvraResource& backing, uint64_t offset = 0);
    void attachWithoutMemory(KervoNuvraDevice&, NVXResourceOptions);

    // Moves the framework's addresses further into the allocation.
    void advanceAddresses(uint64_t offset);
    // Lends the caller's memory to the allocation, which gives it back when it goes.
    bool allocateOverClientMemory(KervoNuvraDevice&, NVXResourceOptions, HxAllocationRequest,
                                  std::function<void(void*, uint64_t)> deallocator, uint64_t lentLength,
                                  const KervoResourceArgs&);

    NVXHeap* owningHeap() const;
    NVXPurgeableState exchangePurgeableState(NVXPurgeableState);

    NVXResourceOptions _options = NVXResourceOptions::None;
    uint64_t _heapOffset = 0;

private:
    void shareMemoryOf(const KervoNuvraResource&, uint64_t offset, uint64_t size);

    NVXResource& _object;
    Ref<NVXObject> _heapHold;
    Ref<NVXObject> _memoryHold;  // the allocation, the sub-resource or the backing resource
    std::atomic<NVXPurgeableState> _purgeableState{NVXPurgeableState::NonVolatile};
};

// The base of a framework class that implements the resource protocol `Protocol`.
template <class Protocol>
class KervoResourceObject : public Protocol, public KervoNuvraResource {
public:
    NVXDevice* device() const override { return apiDevice(); }
    uint64_t allocatedSize() const override { return _res.info.resourceSize; }
    NVXResourceOptions resourceOptions() const override { return _options; }
    NVXHeap* heap() const override { return owningHeap(); }
    uint64_t heapOffset() const override { return _heapOffset; }
    NVXPurgeableState setPurgeableState(NVXPurgeableState state) override { return exchangePurgeableState(state); }
    KervoNuvraResource& kervoResource() final { return *this; }

protected:
    KervoResourceObject() : KervoNuvraResource(static_cast<NVXResource&>(*this)) {}
};

// Memory and nothing more: a chunk of a driver heap, or the backing of an application's heap. Applications never see
// one, so it does not keep the device alive.
class KervoNuvraBareResource : public KervoResourceObject<NVXResource> {
public:
    // The size, alignment and place all come from `args`.
    bool initWithDevice(KervoNuvraDevice&, NVXResourceOptions, const KervoResourceArgs& args);

    uint64_t gpuAddress() const { return _res.mappedGPUAddress; }
    uint8_t* cpuAddress() const { return _res.mappedCPUAddress; }
    uint64_t size() const { return _res.info.resourceSize; }

    // Who describes this resource to tools. Set before initialising, or never.
    void setResourceInfoEmitter(std::function<void()> emitter) { _emitter = std::move(emitter); }
    void emitResourceInfoTraceEvent() override;

private:
    std::function<void()> _emitter;
};
