// What all encoders of a generation share. A command buffer has one open encoder at a time.
#pragma once

#include <nuvra/labeled_object.h>
#include <nuvra/program_address_table.h>
#include <nuvra/types.h>

class NVXEvent;
class NVXFence;

// The kinds of work that barriers and fences order.
enum class NVXStages : uint64_t {
    None = 0,
    Vertex = 1 << 0,
    Fragment = 1 << 1,
    Tile = 1 << 2,
    Object = 1 << 3,
    Mesh = 1 << 4,
    ResourceState = 1 << 26,
    Dispatch = 1 << 27,
    Blit = 1 << 28,
    AccelerationStructure = 1 << 29,
    MachineLearning = 1 << 30,
    All = 0x7FFFFFFFFFFFFFFF,
};
NVX_FLAGS(NVXStages);

// What a barrier makes visible: writes to memory, and the change from one resource to another that shares its memory.
enum class NVX4VisibilityOptions : uint64_t { None = 0, Device = 1, ResourceAlias = 2 };
NVX_FLAGS(NVX4VisibilityOptions);

enum class NVXBarrierScope : uint64_t { None = 0, Buffers = 1, Textures = 2, RenderTargets = 4 };
NVX_FLAGS(NVXBarrierScope);

// A precise timestamp is taken where it is asked for, at the cost of a new hardware command.
enum class NVX4TimestampGranularity : uint64_t { Relaxed, Precise };

class NVXCommandEncoder : public NVXLabeledObject {
public:
    virtual void endEncoding() = 0;
};

class NVX4CommandEncoder : public NVXLabeledObject {
public:
    // Against the queue's earlier work, against its later work, and within this encoder.
    virtual void barrierAfterQueueStages(NVXStages after, NVXStages beforeStages, NVX4VisibilityOptions) = 0;
    virtual void barrierAfterStages(NVXStages after, NVXStages beforeQueueStages, NVX4VisibilityOptions) = 0;
    virtual void barrierAfterEncoderStages(NVXStages after, NVXStages beforeEncoderStages, NVX4VisibilityOptions) = 0;

    virtual void updateFence(NVXFence*, NVXStages afterEncoderStages) = 0;
    virtual void waitForFence(NVXFence*, NVXStages beforeEncoderStages) = 0;

    virtual void endEncoding() = 0;
};

// What a sampled encoder ran. It ends the encoder.
class NVXProgramAddressTableSource {
public:
    virtual _NVXProgramAddressTable endEncodingAndRetrieveProgramAddressTable() = 0;

protected:
    ~NVXProgramAddressTableSource() = default;
};

class NVXBuffer;
class NVXDictionary;
class NVXTexture;

// For tools that capture and dump what a command buffer does.
class NVXDebugCommandEncoder : public NVXCommandEncoder {
public:
    virtual void startCaptureWithSettings(const NVXDictionary* settings, uint64_t from) = 0;
    virtual void startCaptureWithSettings(const NVXDictionary* settings) = 0;
    virtual void startCapture() = 0;
    virtual void stopCapture(uint64_t at) = 0;
    virtual void stopCapture() = 0;
    virtual void dumpBuffer(NVXBuffer*, std::string_view name) = 0;
    virtual void dumpBuffer(NVXBuffer*) = 0;
    virtual void dumpTexture(NVXTexture*, std::string_view name, bool glMode) = 0;
    virtual void dumpTexture(NVXTexture*, std::string_view name) = 0;
    virtual void dumpTexture(NVXTexture*) = 0;
    virtual void postFinishEvent(uint64_t event) = 0;
    virtual void postFinishEvent() = 0;
    // What the last start or stop of a capture gave.
    virtual int64_t getLastStartStopCaptureResult() const = 0;
};

// Orders work that runs outside the GPU among a queue's other work.
class NVX4MachineLearningCommandEncoder : public NVX4CommandEncoder {
public:
    // In place of `endEncoding`: the pass signals the first event, and lasts until the second has its value.
    virtual void endEncodingWithSignalEvent(NVXEvent* signalEvent, NVXEvent* waitEvent, uint64_t signalValue,
                                            uint64_t waitValue) = 0;
};
