#pragma once

#include <nuvra/command_buffer.h>

#include <condition_variable>

#include "kervo/command_buffer_base.h"
#include "kervo/command_queue.h"
#include "kervo/synchronization.h"

class NVXCommandEncoder;

// The base of the driver's classic command buffers. It keeps its queue alive, and itself while it is in flight.
class KervoNuvraCommandBuffer : public KervoCommandBufferObject<NVXCommandBuffer> {
public:
    bool initWithQueue(KervoNuvraCommandQueue&, bool retainedReferences);
    void configWithCommandBufferDescriptor(const NVXCommandBufferDescriptor&);

    NVXCommandQueue* commandQueue() const override { return _queue.get(); }
    bool retainedReferences() const override { return _storage->apiResourceList != nullptr; }
    NVXCommandBufferErrorOption errorOptions() const override { return _errorOptions; }
    void setErrorOptions(NVXCommandBufferErrorOption options) { _errorOptions = options; }

    // Each first ends the parked encoders.
    void encodeWaitForEvent(NVXEvent*, uint64_t value) override;
    void encodeWaitForEvent(NVXEvent*, uint64_t value, uint32_t timeout) override;
    void encodeSignalEvent(NVXEvent*, uint64_t value) override;
    void encodeSignalEvent(NVXEvent*, uint64_t value, uint32_t agentMask) override;

    void addCompletedHandler(Handler) override;
    void commit() override;
    void waitUntilCompleted() override;
    NVXCommandBufferStatus status() const override;
    Ref<NVXError> error() const override;
    std::vector<NVXCommandBufferEncoderInfo> encoderInfos() const override;

    // Reports a command buffer that cannot be committed now.
    virtual void validate();
    virtual void fillCommandBufferArgs(HxCommandBufferArgs&, KervoNuvraCommandQueue&);
    // Called after completion, when execution status was asked for, to set each encoder's error state.
    virtual void getDriverEncoderInfoData(std::span<NVXCommandBufferEncoderInfo>) {}

    void allocDebugBuffer();
    void growDebugBuffer(uint32_t missingBytes) { _storage->growDebugBuffer(missingBytes); }
    // Both null while there is none.
    void getDebugBufferPointerStart(uint8_t** start, uint8_t** end) const;

    // The encoder that is open. It owns the command buffer, not the reverse.
    NVXCommandEncoder* currentCommandEncoder() const { return _currentCommandEncoder; }
    void setCurrentCommandEncoder(NVXCommandEncoder* encoder) { _currentCommandEncoder = encoder; }
    void noteEndedEncoder(const NVXCommandEncoder&, uint64_t uniqueID);

    // A command buffer for one thread of a parallel pass. Its commands are copied here, and it is never committed.
    Ref<KervoNuvraCommandBuffer> newSubCommandBuffer();
    bool ownedByParallelEncoder() const { return _ownedByParallelEncoder; }

protected:
    // What a sub command buffer takes over from this one's descriptor; the driver's command buffers add their own.
    virtual NVXCommandBufferDescriptor subCommandBufferDescriptor() const {
        return {.retainedReferences = retainedReferences(), .errorOptions = _errorOptions};
    }

    Ref<KervoNuvraCommandQueue> _queue;
    Ref<NVXObject> _deadlineProfile;

private:
    void encodeEventCommand(uint32_t kind, const KervoEventCommandArgs&, KervoEventOperation);
    void didComplete(Ref<NVXError>);

    NVXCommandBufferErrorOption _errorOptions = NVXCommandBufferErrorOption::None;
    NVXCommandEncoder* _currentCommandEncoder = nullptr;
    bool _ownedByParallelEncoder = false;
    std::vector<Handler> _completedHandlers;

    mutable std::mutex _lock;
    std::condition_variable _handlersHaveRun;
    NVXCommandBufferStatus _status = NVXCommandBufferStatus::NotEnqueued;
    bool _isFinished = false;
    Ref<NVXError> _error;
    std::vector<NVXCommandBufferEncoderInfo> _encoderInfos;
};
