// The debug command encoder that tools make on a command buffer of this driver. It records nothing for the GPU.
#pragma once

#include <cstdlib>
#include <memory>

#include "kervo/command_encoder.h"

class HxConnection;

// Made only from outside the driver, through the class that it registers under its name.
class ZVKW9XFamilyDebugContext final : public KervoNuvraDebugCommandEncoder {
public:
    // False, with the encoding ended, when its record cannot be had.
    bool initWithCommandBuffer(KervoNuvraCommandBuffer&);

    void endEncoding() override;

    // Capture and dumps are the tools' own work; the GPU has no part in them.
    void startCaptureWithSettings(const NVXDictionary*, uint64_t) override {}
    void startCaptureWithSettings(const NVXDictionary*) override {}
    void startCapture() override {}
    void stopCapture(uint64_t) override {}
    void stopCapture() override {}
    void dumpBuffer(NVXBuffer*, std::string_view) override {}
    void dumpBuffer(NVXBuffer*) override {}
    void dumpTexture(NVXTexture*, std::string_view, bool) override {}
    void dumpTexture(NVXTexture*, std::string_view) override {}
    void dumpTexture(NVXTexture*) override {}
    void postFinishEvent(uint64_t) override {}
    void postFinishEvent() override {}
    int64_t getLastStartStopCaptureResult() const override { return 0; }

    // Of the record.
    const NVXDebugCommandEncoder* owner() const { return _impl->owner; }
    HxConnection* connection() const { return _impl->connection; }
    bool hasEnded() const { return _impl->ended; }

private:
    struct Record {
        const NVXDebugCommandEncoder* owner;
        HxConnection* connection;
        bool ended;
    };
    struct FreeRecord {
        void operator()(Record* record) const { std::free(record); }
    };

    std::unique_ptr<Record, FreeRecord> _impl;
};
