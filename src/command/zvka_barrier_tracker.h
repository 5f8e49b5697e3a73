#pragma once

#include <cstdint>

#include "hardware/zvka_command_records.h"

namespace ZVK {

// The GPU's stage mask, as command records carry it.
namespace InternalStage {
constexpr uint32_t kDispatch = 1 << 0;
constexpr uint32_t kBlit = 1 << 1;
constexpr uint32_t kAccelerationStructure = 1 << 2;
constexpr uint32_t kVertex = 1 << 3;
constexpr uint32_t kFragment = 1 << 4;
constexpr uint32_t kTile = 1 << 5;
constexpr uint32_t kObject = 1 << 6;
constexpr uint32_t kMesh = 1 << 7;
constexpr uint32_t kResourceState = 1 << 8;
constexpr uint32_t kMachineLearning = 1 << 9;
}  // namespace InternalStage

// The API has its render stages in bits 0 to 4, and the others in bits 26 to 30.
constexpr uint32_t internalStages(uint64_t apiStages) {
    const auto stages = static_cast<uint32_t>(apiStages);
    return (stages & 0x1F) * InternalStage::kVertex | (stages >> 26 & 1) * InternalStage::kResourceState |
           (stages >> 27 & 7) * InternalStage::kDispatch | (stages >> 30 & 1) * InternalStage::kMachineLearning;
}

// One encoder's barriers against the rest of its queue: back-facing ones wait for earlier work, front-facing ones hold
// up later work. The encoder writes them into its command record, and clears them.
struct BarrierTracker {
    // The visibility option of barriers between aliased resources, which are deferred where the GPU allows it.
    static constexpr uint64_t kResourceAliasOption = 1 << 1;

    // True for the first deferred one, for which the caller writes a barrier into its stream.
    bool addBackFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options);
    // Whether a back-facing barrier with these options would be that first one. Its stream barrier may find no room and
    // move to a fresh command; the caller writes it first, so that the barrier is recorded in the command that holds
    // it.
    bool asksStreamBarrier(uint64_t options) const { return defers(options) && !deferredBackFacingPending; }
    // Gives the internal mask of `beforeStages`.
    uint32_t addFrontFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options);

    // At the end of a pass: each deferred barrier comes to face both ways.
    void foldDeferredBarriers();
    // The same for the deferred back-facing barriers alone: a compute pass leaves the front-facing ones to the pass
    // that synchronises after it.
    void foldDeferredBackFacingBarriers();
    // What the open command's record carries. A deferred back-facing barrier faces both ways in every command from the
    // one that records it on, as in the one command of a pass that nothing divides: a pass that goes on in a fresh
    // command goes on behind it.
    struct CommandBarriers {
        StageBarrier backFacing, frontFacing, state;
    };
    CommandBarriers forCommand() const;
    // Once a command record has them and its stream ran the deferred ones' stream barrier. Front-facing barriers, and
    // the deferred back-facing ones, hold for the encoder's later commands too.
    void clearBackFacingBarriers();
    // For a command that the kernel passes over. Its back-facing barriers wait for the next command, whatever its kind,
    // the deferred ones too; these stay deferred as well, and their stream barrier did not run: the next command of the
    // encoder's own kind writes it again at its start, and the end still folds them.
    void keepForNextCommand() { backFacing |= deferredBackFacing; }
    // For a command that runs another encoder's work after its own: it carries that encoder's barriers too. Their
    // stream barrier is in that encoder's stream.
    void merge(const BarrierTracker& other);
    // Whether the next command orders work, so that it has to run even with nothing in it.
    bool hasOrdering() const { return !backFacing.empty() || !frontFacing.empty() || deferredBackFacingPending; }

    StageBarrier backFacing, frontFacing;
    // Kept for the encoder's life: the commands that carry the back-facing ones leave them, for the synchronising pass
    // that a render encoder's end asks of its command buffer.
    StageBarrier deferredBackFacing, deferredFrontFacing;
    StageBarrier deferredUnion;  // both halves gain every deferred stage; encoders add their own
    // The open command's stream holds, or is to hold, the stream barrier of the deferred back-facing ones.
    bool deferredBackFacingPending = false;
    bool deferralEnabled = false;

private:
    bool defers(uint64_t options) const { return deferralEnabled && (options & kResourceAliasOption); }
};

}  // namespace ZVK
