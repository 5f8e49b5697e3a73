// What the pressure tests of the launching encoders ask of the commands that run.
#pragma once

#include <gtest/gtest.h>

#include "testing/submission.h"

namespace Testing {

// Each command that runs holds a launch, and the first of them and no other carries the first-command mark.
inline void expectEachRunningCommandLaunchesAndTheFirstIsMarked(const Submission& submission) {
    bool seenRunning = false;
    for (const Command& command : submission.commands) {
        if (command.isSkipped) continue;
        EXPECT_NE(command.stream.launches.size(), 0u) << "a command runs with no launch";
        EXPECT_EQ(command.isFirst, !seenRunning);
        seenRunning = true;
    }
}

}  // namespace Testing
