#include "encoders/common/zvka_fence_command.h"

#include "command/zvka_fence_list.h"
#include "device/core/zvka_creation_flags.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_context_switcher.h"
#include "hardware/zvka_compute_command.h"
#include "hardware/zvka_compute_stream_words.h"
#include "support/zvks_failure.h"

namespace ZVK {

namespace {

struct FenceCommandTry {
    bool placed;
    bool mayWriteAgain;  // what it could not place, a fresh command may
};

FenceCommandTry writeFenceCommand(ContextCommon& common, Pool stream, FenceList& waits, FenceList& updates,
                                  bool sampledEncoder, const FenceCommandTakes& takes) {
    HardwareCommand<ZVKComputeCommandRec>& command = common.newCommand<ZVKComputeCommandRec>();
    ZVKComputeCommandRec& body = command.body;
    DataBufferAllocator& allocator = common.allocator;

    // The end word lies in the stream's tail reserve. Barriers for aliased resources left by the skipped command come
    // with the word that the skipped command held for them.
    bool runs = allocator.zvkaReserveCDMTokenSpace(stream, sizeof(uint32_t));
    if (runs) {
        body.streamStart = allocator.getGPUAddress(stream);
        allocator.write(stream, takes.barriersWait
                                    ? CDMWord::kAllStagesBarrier
                                    : CDMWord::barrier(common.device.constants().hasMultipleNonCoherentL2s));
        body.streamEnd = allocator.getGPUAddress(stream);
        allocator.write(stream, CDMWord::kEnd);
    }
    runs = runs && ContextSwitcherGen3(common.device.gpu()).setupComputeCommand(body, allocator) &&
           !common.isResourceListFull();
    body.encoder = common.encoderIdentity(sampledEncoder);
    body.counterSample = kNoCounterSample;
    body.shaderBufferBounds = ShaderBufferBounds::kOption5.get(common.device.shaderBufferBounds().settings);

    if (!runs) common.skipCommand();
    // A table that finds no room skips the command as it ends, and leaves the lists as they are. A command that runs
    // for samples or timestamps alone has no table.
    const bool hasFences = !waits.empty() || !updates.empty();
    const bool placed =
        runs && (!hasFences || common.encodeFences({.firstWaits = &waits, .firstUpdates = &updates}, true));
    if (placed && takes.samples) body.counterSample = takes.samples();
    if (placed && takes.startTimestamps && !takes.startTimestamps->empty()) {
        // A table that cannot be made says so, and the command runs without it, as any other command does.
        common.encodeTimestampLists(command.stream, {takes.startTimestamps, nullptr, nullptr, nullptr});
        takes.startTimestamps->clear();
    }
    const bool mayWriteAgain = !placed && common.mayWriteAgainInFreshCommand();
    common.endCommand();
    common.resourceGroupUsage.reset();
    return {placed, mayWriteAgain};
}

}  // namespace

bool encodeFenceCommand(ContextCommon& common, Pool stream, FenceList& waits, FenceList& updates,
                        const char* encoderKind, bool sampledEncoder, const FenceCommandTakes& takes) {
    const uint32_t fences = waits.count() + updates.count();
    const bool timestampsWait = takes.startTimestamps && !takes.startTimestamps->empty();
    if (fences == 0 && !takes.samplesWait && !timestampsWait && !takes.barriersWait) return true;
    // A command buffer that renders nothing passes over every command, and means to: it loses nothing that it wants.
    if (common.commandBuffer.skipRender()) return false;
    // A refused buffer leaves the command incomplete, with nothing lost: a fresh one asks the pools again.
    FenceCommandTry attempt = writeFenceCommand(common, stream, waits, updates, sampledEncoder, takes);
    if (attempt.mayWriteAgain) attempt = writeFenceCommand(common, stream, waits, updates, sampledEncoder, takes);
    if (attempt.placed) return true;
    // Whatever waited for the command is lost with it, each told apart: the fences do not speak for the rest.
    if (fences != 0) reportFailure(ZVK_HERE, "Could not place %u fences of a %s encoder", fences, encoderKind);
    if (takes.samplesWait) common.reportSamplesLost(encoderKind, ContextCommon::kSoleSamplePair);
    if (timestampsWait) common.reportTimestampsLost(encoderKind);
    if (takes.barriersWait)
        reportFailure(ZVK_HERE,
                      "the barriers of a %s encoder found no command to carry them; later work is not ordered by them",
                      encoderKind);
    return false;
}

}  // namespace ZVK
