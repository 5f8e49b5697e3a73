// For the tests of work into a small buffer that shares its allocation with the device's tables, which the first
// launch of every command lists: a fresh command gives such a buffer no entry of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "command/zvka_resource_usage.h"
#include "testing/device_harness.h"
#include "testing/submission.h"

namespace Testing {

// `encode(lost, beside)` commits a command buffer that holds work that no fresh command holds at some list lengths,
// then a call that writes the buffer at `besideAddress`. The call alone lists that buffer's allocation as a table too;
// over 1 to 24 entries, both together run as many more launches than the lost work alone as the call runs alone, and at
// some length the call runs where the lost work does not.
inline void expectAWriteBesideTheTablesRunsAfterLostWork(
    const std::function<Submission(bool lost, bool beside)>& encode, uint64_t besideAddress) {
    const auto launchesThatRun = [](const Submission& submission) {
        size_t launches = 0;
        for (const Command& command : submission.commands)
            if (!command.isSkipped) launches += command.stream.launches.size();
        return launches;
    };
    const Submission alone = encode(false, true);
    ASSERT_EQ(alone.commands.size(), 1u);
    EXPECT_EQ(alone.commands[0].usageOf(besideAddress),
              ZVK::ResourceUsage::kReadWrite | ZVK::ResourceUsage::kDriverInternal);
    bool seenRunAfterLost = false;
    for (uint32_t entries = 1; entries <= 24; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        DeviceHarness::shrinkResourceList(entries);
        const size_t lost = launchesThatRun(encode(true, false)), beside = launchesThatRun(encode(false, true));
        EXPECT_EQ(launchesThatRun(encode(true, true)) - lost, beside);
        seenRunAfterLost = seenRunAfterLost || (lost == 0 && beside != 0);
    }
    DeviceHarness::shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenRunAfterLost);
}

}  // namespace Testing
