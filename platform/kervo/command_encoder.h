// The bases of the classic encoders.
#pragma once

#include <nuvra/blit_encoder.h>
#include <nuvra/command_encoder.h>
#include <nuvra/compute_encoder.h>
#include <nuvra/render_encoder.h>

#include <optional>
#include <span>
#include <vector>

#include "kervo/command_buffer.h"

// An encoder holds its command buffer only while it is open, so the command buffer may park it once it has ended.
class KervoNuvraCommandEncoder : public KervoDeviceChild {
public:
    // Makes this the command buffer's current encoder.
    bool initWithCommandBuffer(KervoNuvraCommandBuffer&);

    // Null once the encoder has ended.
    KervoNuvraCommandBuffer* commandBuffer() const { return _commandBuffer.get(); }

protected:
    explicit KervoNuvraCommandEncoder(NVXCommandEncoder& object) : _object(object) {}
    ~KervoNuvraCommandEncoder();

    // Opens an ended encoder again, as its command buffer's current one.
    void resumeEncoding(KervoNuvraCommandBuffer&);
    void finishEncoding();
    // The identifier under which the GPU reports the encoder that is ending.
    virtual uint64_t executionStatusID() const { return globalTraceObjectID(); }

    Ref<KervoNuvraCommandBuffer> _commandBuffer;

private:
    void leaveCommandBuffer();

    NVXCommandEncoder& _object;
};

template <class Protocol>
class KervoEncoderObject : public Protocol, public KervoNuvraCommandEncoder {
public:
    NVXDevice* device() const override { return apiDevice(); }
    // Does nothing the second time.
    void endEncoding() override { finishEncoding(); }

protected:
    KervoEncoderObject() : KervoNuvraCommandEncoder(static_cast<NVXCommandEncoder&>(*this)) {}
};

class KervoNuvraBlitCommandEncoder : public KervoEncoderObject<NVXBlitCommandEncoder> {};
// Tools learn of every memory barrier that an application asks of a compute encoder through its notifications,
// whether or not the encoder had to write one.
class KervoNuvraComputeCommandEncoder : public KervoEncoderObject<NVXComputeCommandEncoder> {
public:
    struct BarrierNotification {
        std::optional<NVXBarrierScope> scope;  // none for a barrier on resources
        std::vector<const NVXResource*> resources;
        bool operator==(const BarrierNotification&) const = default;
    };

    void memoryBarrierNotificationWithScope(NVXBarrierScope scope) { _barrierNotifications.push_back({scope, {}}); }
    void memoryBarrierNotificationWithResources(std::span<NVXResource* const> resources) {
        _barrierNotifications.push_back({std::nullopt, {resources.begin(), resources.end()}});
    }
    // Oldest first.
    const std::vector<BarrierNotification>& barrierNotifications() const { return _barrierNotifications; }

private:
    std::vector<BarrierNotification> _barrierNotifications;
};
class KervoNuvraDebugCommandEncoder : public KervoEncoderObject<NVXDebugCommandEncoder> {};
class KervoNuvraRenderCommandEncoder : public KervoEncoderObject<NVXRenderCommandEncoder> {};
class KervoNuvraResourceStateCommandEncoder : public KervoEncoderObject<NVXResourceStateCommandEncoder> {};

// Keeps one sub command buffer for each sub-encoder, until it ends. Their memory stays with the parent's.
class KervoNuvraParallelRenderCommandEncoder : public KervoEncoderObject<NVXParallelRenderCommandEncoder> {
public:
    void endEncoding() override;

protected:
    // Appends the sub command buffer for the next sub-encoder. Null when there is none to be had.
    KervoNuvraCommandBuffer* _renderCommandEncoderCommon();

    std::vector<Ref<KervoNuvraCommandBuffer>> _subCommandBuffers;
};
