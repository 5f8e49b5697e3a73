#pragma once

#include <array>
#include <span>
#include <vector>

#include "command/zvka_resource_group_usage.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_telemetry.h"

class KervoNuvraCommandBuffer;
struct NVXCommandBufferEncoderInfo;

namespace ZVK {

enum class UberProgramKind : uint8_t;

// What encoders share through their command buffer, of either generation. It lives in a block of the device's pool.
class CommandBuffer {
public:
    // Where one of the encoders that were coalesced into a command ends.
    struct ProgressMarker {
        const uint8_t* completionFlag;  // the GPU sets it as it passes
        uint64_t encoderID;             // of the encoder before the marker
        uint64_t carrierID;             // under which the GPU reports the whole command
    };

    // Null when there is no memory. The fourth generation has no owner.
    static PooledPtr<CommandBuffer> create(Device&, KervoNuvraCommandBuffer* owner, uint32_t priority);

    CommandBuffer(Device&, KervoNuvraCommandBuffer* owner, uint32_t priority);
    ~CommandBuffer();

    // Whether the hardware command that is beginning is marked as the first.
    bool takeFirstCommandMarker();
    // Makes the kernel pass over a command. If it was marked as the first, the next one will be.
    void skipCommand(ZVKStreamHardwareCommandRec& command) {
        command.skip = 1;
        if (command.flags & ZVKStreamHardwareCommandRec::kFirstCommand) firstCommandPending = true;
    }

    // Takes over one use that has been added to `liveUberVariantUses`, until the command buffer goes.
    void holdUberVariantUse(UberProgramKind kind) { ++_uberVariantUses[toUnderlying(kind)]; }

    // Reads what the GPU has left in the debug buffer.
    void processDebugBufferAndUpdateEncoderInfos(std::span<const uint8_t> debugBuffer,
                                                 std::span<NVXCommandBufferEncoderInfo>) const;

    Device& device;
    KervoNuvraCommandBuffer* const owner;
    const uint32_t creationPriority;
    bool firstCommandPending = true;
    bool computeEncoderUsed = false;
    bool disableFineGrainedComputePreemption = false;
    uint32_t deadlineNamespaceID = 0;
    ZVKATelemetryUsage telemetryUsage;  // a classic command buffer records it when it is committed
    ResourceGroupUsage resourceGroupUsage;
    std::vector<ProgressMarker> progressMarkers;

private:
    std::array<uint64_t, 2> _uberVariantUses{};
};

}  // namespace ZVK
