// The command that carries fences, counter samples, timestamps or barriers, which no other command of an encoder could
// take.
#pragma once

#include <functional>

#include "command/zvka_data_buffer_pools.h"
#include "encoders/common/zvka_context_common.h"
#include "hardware/zvka_command_records.h"

namespace ZVK {

class FenceList;

// What the command takes besides the fences, from work that ran before it.
struct FenceCommandTakes {
    // The counter samples that a command that places its fences takes, when given.
    std::function<CounterSampleRec()> samples;
    // Builds the command even without fences, to take those samples; one that cannot run reports them lost.
    bool samplesWait = false;
    // Timestamps that wait for the start of a command: the command is built for them too, takes them at its start and
    // empties the list; one that cannot run reports them lost and leaves the list as it is.
    TimestampList* startTimestamps = nullptr;
    // Builds the command even without fences, for the barriers for aliased resources that the skipped command leaves:
    // they order later work of the queue after earlier work, which no other command does for them, and the command
    // holds the all-stages barrier word that the skipped one held. One that cannot run reports them lost.
    bool barriersWait = false;
};

// When the command that was to carry an encoder's last fences is skipped, the kernel passes over its fence table: a
// waiter on an update would never be released. This ends with a compute command of their own, which holds a barrier
// and nothing else, with the waits before the updates; the stream goes into the encoder's compute-stream pool. The
// lists are emptied when the command takes them. One that a refused buffer leaves incomplete is passed over, and the
// fences are written once more in a fresh one. When even that cannot run, the loss of each thing that waited for it
// (fences, samples, timestamps, barriers) is reported, the lists stay as they are, and the answer is false. A command
// buffer that renders nothing gets no command, the lists stay, nothing is reported, and the answer is false. A sampled
// encoder's command says so, as every other command of it does.
bool encodeFenceCommand(ContextCommon&, Pool stream, FenceList& waits, FenceList& updates, const char* encoderKind,
                        bool sampledEncoder, const FenceCommandTakes& takes = {});

}  // namespace ZVK
