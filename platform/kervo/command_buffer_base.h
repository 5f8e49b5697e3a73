#pragma once

#include <nuvra/buffer.h>
#include <nuvra/residency_set.h>

#include "kervo/storage.h"

// What command buffers of both generations share: the storage, and what encoders ask of their command buffer.
class KervoCommandBufferBase : public KervoDeviceChild {
public:
    // Of a fourth-generation command buffer: null unless it has been begun.
    KervoNuvraCommandBufferStorage* commandBufferStorage() const { return _storage.get(); }

    // Ends the hardware commands that encoders have left open.
    virtual void commitEncoder() {}

    void getCurrentKernelCommandBufferStart(uint8_t** start, uint8_t** current, uint8_t** end) const;
    void getCurrentKernelCommandBufferPointer(uint8_t** current, uint8_t** end) const;
    void setCurrentKernelCommandBufferPointer(uint8_t* current) { _storage->kernelCommandBuffer.current = current; }
    void growKernelCommandBuffer(size_t bytes) { _storage->growKernelCommandBuffer(bytes); }
    void beginSegment(const void* start) { _storage->beginSegment(start); }
    void endCurrentSegment() { _storage->endSegment(); }

    uint64_t contentProtection() const { return _protectionOptions; }
    void useInternalResidencySet(NVXResidencySet* set) { attachResidencySet(set); }

    // For tools: render passes are encoded, but marked to be skipped.
    bool skipRender() const { return _skipRender; }
    void setSkipRender(bool skip) { _skipRender = skip; }

    // For tools: a buffer that instrumented shaders reach.
    NVXBuffer* privateData() const { return _privateData.get(); }
    uint64_t privateDataOffset() const { return _privateDataOffset; }
    void setPrivateData(NVXBuffer*, uint64_t offset);

protected:
    KervoCommandBufferBase() = default;
    ~KervoCommandBufferBase() = default;

    void attachResidencySet(NVXResidencySet*);
    void fillCommonArgs(HxCommandBufferArgs&) const;

    Ref<KervoNuvraCommandBufferStorage> _storage;
    uint64_t _protectionOptions = 0;

private:
    bool _skipRender = false;
    Ref<NVXBuffer> _privateData;
    uint64_t _privateDataOffset = 0;
};

template <class Protocol>
class KervoCommandBufferObject : public Protocol, public KervoCommandBufferBase {
public:
    NVXDevice* device() const override { return apiDevice(); }
    void useResidencySet(NVXResidencySet* set) override { attachResidencySet(set); }
    uint64_t protectionOptions() const override { return _protectionOptions; }
    void setProtectionOptions(uint64_t options) override { _protectionOptions = options; }
};
