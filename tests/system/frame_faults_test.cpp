// A whole frame with each GPU allocation, and then each kernel call, failing in turn, each in a process of its own:
// the failure ends in an error, a nil object, a skipped command, a failed command buffer or one of the driver's stated
// stops. Once all is released, no GPU memory and no device remains.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "testing/death_tests.h"
#include "tests/system/whole_driver.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace WholeDriver;

// How the process that ran the frame tells what happened.
constexpr int kFrameEnded = 0;
constexpr int kFailureNeverCame = 10;  // the frame needs fewer allocations
constexpr int kFrameWentWrong = 11;

// What fails once, at its n-th use.
enum class Fault { Allocation, KernelCall };

const char* nameOf(Fault fault) { return fault == Fault::Allocation ? "allocation" : "kernel call"; }

class FrameFaults : public Testing::DeviceFixture {
protected:
    static void arrange(Fault fault, uint64_t nth) {
        if (fault == Fault::Allocation) {
            failAllocation(nth);
        } else {
            failKernelCall(nth);
        }
    }

    // True when the failure that was asked for has not happened yet. It is then used up.
    static bool failureIsPending(Fault fault, uint64_t asked) {
        for (uint64_t step = 0; step < asked; ++step) {
            const bool refused =
                fault == Fault::Allocation ? kernel().refusesAllocation() : kernel().admitCall() != kHxSuccess;
            if (refused) return true;
        }
        return false;
    }

    // Lets go of everything and says what remains.
    std::vector<std::string> endFrame(const FrameOutcome& outcome) {
        std::vector<std::string> problems = takeProblems();
        takeSubmissions();
        releaseDevice();
        if (outcome.device.lock()) problems.emplace_back("the device is still alive");
        if (const size_t count = kernel().liveAllocations())
            problems.push_back("GPU allocations remain: " + std::to_string(count));
        return problems;
    }

    // What failed says so.
    static std::vector<std::string> unreportedFailures(const FrameOutcome& outcome) {
        std::vector<std::string> problems;
        if (!outcome.hasDevice && !outcome.deviceError) problems.emplace_back("no device, and no error");
        if (outcome.hasDevice && !outcome.hasComputePipeline && !outcome.computeError)
            problems.emplace_back("no compute pipeline, and no error");
        if (outcome.hasDevice && !outcome.hasRenderPipeline && !outcome.renderError)
            problems.emplace_back("no render pipeline, and no error");
        if (outcome.committed) {
            if (outcome.status != NVXCommandBufferStatus::Completed && outcome.status != NVXCommandBufferStatus::Error)
                problems.push_back("the command buffer ended as " + std::to_string(static_cast<int>(outcome.status)));
            if (outcome.status == NVXCommandBufferStatus::Error && !outcome.commandBufferError)
                problems.emplace_back("the command buffer failed without an error");
        }
        return problems;
    }

    // A command buffer that completed ran the launch and the two draws of what was made, unless a command that the
    // kernel skips carried some of them: no work goes missing from a command that runs, and none is doubled. A skipped
    // command's stream is not read, so a skipped compute command may have held the launch and a skipped render command
    // any of the pass's draws; each kind is counted on its own, so a draw lost beside a skipped launch is still seen.
    static std::vector<std::string> lostWork(const FrameOutcome& outcome,
                                             const std::vector<Testing::Submission>& submissions) {
        if (!outcome.committed || outcome.status != NVXCommandBufferStatus::Completed) return {};
        size_t launches = 0, draws = 0, skippedCompute = 0, skippedRender = 0, skipped = 0;
        for (const Testing::Submission& submission : submissions) {
            launches += submission.launches().size();
            draws += submission.draws().size();
            for (const Testing::Command& command : submission.commands) {
                if (!command.isSkipped) continue;
                ++skipped;
                if (command.kind == Testing::CommandKind::Compute) ++skippedCompute;
                if (command.kind == Testing::CommandKind::Render ||
                    command.kind == Testing::CommandKind::RenderWithEmulation)
                    ++skippedRender;
            }
        }
        const size_t wantedLaunches = outcome.hasComputePipeline ? 1 : 0;
        const size_t wantedDraws = outcome.hasRenderPipeline && outcome.hasIndices && outcome.hasTarget ? 2 : 0;
        const size_t leastLaunches = skippedCompute > 0 ? 0 : wantedLaunches;
        const size_t leastDraws = skippedRender > 0 ? 0 : wantedDraws;
        const std::string counts = std::to_string(launches) + " launches and " + std::to_string(draws) + " draws for " +
                                   std::to_string(wantedLaunches) + " and " + std::to_string(wantedDraws) + ", " +
                                   std::to_string(skipped) + " commands skipped (" + std::to_string(skippedCompute) +
                                   " compute, " + std::to_string(skippedRender) + " render)";
        std::vector<std::string> problems;
        if (launches > wantedLaunches || draws > wantedDraws) problems.push_back("work was doubled: " + counts);
        if (launches < leastLaunches || draws < leastDraws)
            problems.push_back("work went missing from commands that run: " + counts);
        return problems;
    }

    // Runs in the process of its own, and ends it.
    [[noreturn]] void frameWithFailure(Fault fault, uint64_t failed) {
        arrange(fault, failed);
        const FrameOutcome outcome = encodeFrame(*this);
        const bool pending = failureIsPending(fault, failed);
        std::vector<std::string> problems = unreportedFailures(outcome);
        for (std::string& problem : lostWork(outcome, takeSubmissions())) problems.push_back(std::move(problem));
        for (std::string& problem : endFrame(outcome)) problems.push_back(std::move(problem));
#if defined(__SANITIZE_ADDRESS__)
        // The process ends without the leak check that a normal exit runs, so it runs here: host memory too.
        if (__lsan_do_recoverable_leak_check()) problems.emplace_back("host memory leaked");
#endif
        for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
        std::fprintf(stderr, "frame ended\n");
        std::fflush(stderr);
        _exit(!problems.empty() ? kFrameWentWrong : pending ? kFailureNeverCame : kFrameEnded);
    }

    // Fails each use in turn until the frame no longer reaches the failure, and says how many uses the frame made.
    uint64_t failEachInTurn(Fault fault) {
        uint64_t failed = 1;
        bool reachedTheEnd = false;
        for (; failed < 5000 && !reachedTheEnd; ++failed) {
            SCOPED_TRACE(std::string(nameOf(fault)) + " " + std::to_string(failed) + " fails");
            // A frame that ended, or one of the driver's stops, some of which say nothing; never a crash of another
            // kind or a frame that went wrong.
            const auto accepted = [&](int status) {
                if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGABRT;
                if (!WIFEXITED(status)) return false;
                reachedTheEnd = WEXITSTATUS(status) == kFailureNeverCame;
                return WEXITSTATUS(status) == kFrameEnded || reachedTheEnd;
            };
            EXPECT_EXIT(frameWithFailure(fault, failed), accepted, "^$|frame ended|Nuvra crashed: ");
            if (HasFailure()) break;
        }
        EXPECT_TRUE(reachedTheEnd);
        return failed - 2;
    }
};

TEST_F(FrameFaults, WithoutFailuresTheFrameDoesItAllAndLeavesNothing) {
    const FrameOutcome clean = encodeFrame(*this);
    ASSERT_TRUE(clean.hasDevice && clean.hasTexture && clean.hasComputePipeline && clean.hasRenderPipeline);
    EXPECT_TRUE(clean.pixelsCameBack);
    EXPECT_EQ(clean.status, NVXCommandBufferStatus::Completed);
    {
        const std::vector<Testing::Submission> submissions = takeSubmissions();  // they keep their memory alive
        ASSERT_EQ(submissions.size(), 1u);
        EXPECT_EQ(submissions[0].launches().size(), 1u);
        EXPECT_EQ(submissions[0].draws().size(), 2u);
    }
    for (const std::string& problem : endFrame(clean)) ADD_FAILURE() << problem;
}

TEST_F(FrameFaults, EachFailedAllocationEndsInAStatedOutcomeAndLeaksNothing) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    const uint64_t allocations = failEachInTurn(Fault::Allocation);
    // A frame makes far more than a handful of allocations, so the loop went through them all.
    EXPECT_GT(allocations, 10u);
    RecordProperty("allocations", std::to_string(allocations));
}

TEST_F(FrameFaults, EachFailedKernelCallEndsInAStatedOutcomeAndLeaksNothing) {
    W9X_USE_THREADSAFE_DEATH_TESTS();
    const uint64_t calls = failEachInTurn(Fault::KernelCall);
    // Connecting, the device's queries, its queue and the submission at least.
    EXPECT_GT(calls, 4u);
    RecordProperty("kernel calls", std::to_string(calls));
}

}  // namespace
