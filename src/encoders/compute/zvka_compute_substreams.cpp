// Hardware substreams and their progress counters, and the virtual substreams that are recorded aside and replayed on
// them in phases.
#include <cstring>

#include "encoders/compute/zvka_compute_context.h"
#include "runtime/failure.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

using namespace CDMWord;

constexpr uint32_t kSubstreams = 2;
constexpr uint32_t kCounterLimit = 255;  // the last value that the progress field holds before it wraps

// The current substream's wait for its own earlier progress.
constexpr uint32_t kOwnProgress = kPlaceholder | kFence;
static_assert(kOwnProgress == 0x60000100);

constexpr uint32_t awaitProgress(uint32_t substream, uint32_t counter) {
    return kPlaceholder | kWaitForSubstream | kAwaitedSubstream(substream + 1) | kProgress(counter + 1);
}
static_assert(awaitProgress(1, 0) == 0x60280200 && awaitProgress(0, 0) == 0x60240200);

// The words that make counter + 1 visible to the other substream: alone, or as the barrier that ends a phase.
struct ProgressWords {
    std::array<uint32_t, 3> words;
    size_t count;

    std::span<const uint32_t> span() const { return {words.data(), count}; }
};

ProgressWords progressWords(bool nonCoherentL2s, bool withBarrier, uint32_t counter) {
    const uint32_t last = kPlaceholder | kInvalidate | (withBarrier ? kFence : 0) | kProgress(counter + 1);
    if (!nonCoherentL2s) return {{last | kFlush}, 1};
    return {{kSteppedBarrier[0], kSteppedBarrier[1], last}, 3};
}

void reportMisuse(const char* function, int line, const char* what) { NVXReportFailure(function, line, what); }

}  // namespace

// Words

void ComputeContext::writeSubstreamWords(Pool pool, std::span<const uint32_t> words) {
    for (const uint32_t word : words) common.allocator.write(pool, word);
}

void ComputeContext::writePlainSubstreamBarrier(Pool pool) {
    if (usesSteppedBarrier()) {
        writeSubstreamWords(pool, kSteppedBarrier);
    } else {
        common.allocator.write(pool, barrier(_hasNonCoherentL2s));
    }
}

void ComputeContext::writeSelectSubstream(Pool pool, uint32_t index) {
    if (_currentSubstream == index) return;
    _currentSubstream = index;
    common.allocator.write(pool, selectSubstream(index));
}

// Hardware substreams

void ComputeContext::setSubstream(uint32_t index) {
    if (index >= kSubstreams || _config.substreamCount == 0) {
        reportMisuse(__func__, __LINE__, "the substream index names no substream of the pass; the call is ignored");
        return;
    }
    if (hasOpenSubstreamSection()) {
        _virtualSubstreams.back().hardwareSubstream = index;
        return;
    }
    // The executions after the word run on the substream that it selects: their driver programs must too, behind it.
    encodeOrRestart([&] {
        endDriverWorkAheadOfOrdering();
        if (!reserveStream(sizeof(uint32_t))) return false;
        _currentSubstream = index;
        common.allocator.write(_streamPool, selectSubstream(index));
        return true;
    });
}

void ComputeContext::signalProgress(uint32_t markerID) {
    if (_config.substreamCount == 0 || hasOpenSubstreamSection()) {
        reportMisuse(__func__, __LINE__, "progress is signalled only on substreams, outside virtual substreams");
        return;
    }
    // Room for the join that an overflowing counter forces, and for the signal.
    constexpr uint64_t kMostBytes = 3 * sizeof(uint32_t) + sizeof kSteppedBarrier;
    encodeOrRestart([&] {
        if (!reserveStream(kMostBytes)) return false;
        DataBufferAllocator& allocator = common.allocator;
        const uint32_t signalled = _currentSubstream;
        uint32_t counter = _progressCounters[signalled]++;
        if (counter >= kCounterLimit) {
            // The join orders what follows behind all that came before, as a barrier does.
            endDriverWorkAheadOfOrdering();
            allocator.write(_streamPool, kLeaveSubstreams);
            allocator.write(_streamPool, kJoinSubstreams);
            _progressCounters = {};
            _currentSubstream = signalled;
            allocator.write(_streamPool, selectSubstream(signalled));
            ++_progressGeneration;
            counter = _progressCounters[signalled]++;
        }
        _progressPoints.insert_or_assign(markerID, ProgressPoint{signalled, counter, _progressGeneration});
        writeSubstreamWords(_streamPool, progressWords(_hasNonCoherentL2s, false, counter).span());
        return true;
    });
}

void ComputeContext::waitForProgress(uint32_t markerID) {
    if (_config.substreamCount == 0 || hasOpenSubstreamSection()) {
        reportMisuse(__func__, __LINE__, "progress is awaited only on substreams, outside virtual substreams");
        return;
    }
    // An identifier that the pass has not signalled, or not since a restart, has nothing to wait for.
    encodeOrRestart([&] {
        const auto point = _progressPoints.find(markerID);
        // A join since the signal has made its work visible already.
        if (point == _progressPoints.end() || point->second.generation < _progressGeneration) return true;
        // What follows waits for the other substream's work: so do the driver programs of an execution after it.
        endDriverWorkAheadOfOrdering();
        if (!reserveStream(sizeof(uint32_t))) return false;
        const ProgressPoint& signal = point->second;
        common.allocator.write(_streamPool, signal.substream == _currentSubstream
                                                ? kOwnProgress
                                                : awaitProgress(signal.substream, signal.counter));
        return true;
    });
}

void ComputeContext::resetSubstreams() {
    _currentSubstream = 0;
    _progressCounters = {};
    _progressGeneration = 0;
    _progressPoints.clear();
}

// Virtual substreams

bool ComputeContext::reserveReplay(uint64_t size) {
    return common.allocator.zvkaReserveCDMTokenSpace(Pool::SubstreamReplay, size, {}, Reservation::Extend) &&
           !common.isResourceListFull();
}

// The end of each phase: a barrier on each substream, or the one barrier of a pass without them.
bool ComputeContext::reserveReplayPhases(uint32_t phases) {
    const uint64_t phaseBytes = _hasNonCoherentL2s ? 40 : 24;
    for (; _replayPhasesReserved < phases; ++_replayPhasesReserved) {
        if (!reserveReplay(phaseBytes)) return false;
    }
    return true;
}

bool ComputeContext::reserveSubstreamSection() {
    const Pool main = _config.streamPool;
    const bool stepped = _hasNonCoherentL2s;
    return common.allocator.zvkaReserveCDMTokenSpace(main, stepped ? 52 : 36, linkOptions()) &&
           common.allocator.zvkaReserveCDMTokenSpace(Pool::SubstreamReplay, stepped ? 60 : 44);
}

bool ComputeContext::tryOpenSubstreamSection() {
    if (!reserveSubstreamSection() || common.isResourceListFull()) return false;
    openSubstreamSection();
    return true;
}

// The caller's section is open whatever the command can hold: a command whose list cannot take what it must carry
// fails, and is skipped, but the calls that follow still find the section open. Where its words find no room, its
// work is lost with the command, which is skipped and reported, and its calls are taken without a word until its end.
bool ComputeContext::openSubstreamSectionInAnyCommand() {
    if (!reserveSubstreamSection()) {
        failPass();
        _commandHoldsWork = true;
        _isSectionLost = true;
        _continuesReplayedSubstream = false;
        _substreamBeforeSection = _currentSubstream;
        _virtualSubstreams.emplace_back();
        return false;
    }
    if (common.isResourceListFull()) failPass();
    openSubstreamSection();
    return true;
}

void ComputeContext::openSubstreamSection() {
    const Pool main = _config.streamPool;
    DataBufferAllocator& allocator = common.allocator;
    // The words below order the section behind the work before it, as a barrier does: the executions before it end
    // their segment here, so that an execution after the section has its driver programs run behind the section's work.
    endIndirectExecutionSegment();
    _substreamBeforeSection = _currentSubstream;
    _replayPhasesReserved = 1;
    _continuesReplayedSubstream = false;
    if (_config.substreamCount) {
        // Both substreams drain, so that the replay starts with counters at 0.
        _progressCounters = {};
        allocator.write(main, selectSubstream(0));
        writePlainSubstreamBarrier(main);
        allocator.write(main, selectSubstream(1));
        writePlainSubstreamBarrier(main);
        allocator.write(main, kLeaveSubstreams);
        allocator.write(main, kJoinSubstreams);
        _currentSubstream = CDMLinkOptions::kNoSubstream;
        ++_progressGeneration;
    } else if (_isConcurrent) {
        writePlainSubstreamBarrier(main);
    }
    allocator.write(main, jump(allocator.getGPUAddress(Pool::SubstreamReplay)));
    _isRecordingSubstream = true;
    _streamPool = Pool::SubstreamRecording;
    _virtualSubstreams.emplace_back();
}

void ComputeContext::beginVirtualSubstream() {
    if (hasOpenSubstreamSection()) {
        reportMisuse(__func__, __LINE__, "virtual substreams are already open; the call is ignored");
        return;
    }
    if (tryOpenSubstreamSection()) return;
    // A staged pass is split by its owner, and opens nothing here.
    const bool staged = isStaged();
    // Where the words find room, a failed command holds the section for its calls; else a fresh command must.
    if (staged || !sectionWaitsForItsCalls() || !reserveSubstreamSection()) makeRoom();
    if (!staged) openSubstreamSectionInAnyCommand();
}

uint32_t ComputeContext::nextVirtualSubstream() {
    if (!hasOpenSubstreamSection()) {
        reportMisuse(__func__, __LINE__, "no virtual substreams are open; the call is ignored");
        return _virtualSubstreamBase;
    }
    // A restart replays what was recorded and opens a section whose first takes the number of the one begun here.
    if (_isRecordingSubstream && common.isResourceListFull() && !sectionWaitsForItsCalls()) {
        const uint32_t splits = _sectionSplits;
        makeRoom();
        if (_sectionSplits != splits) {
            // Only its number is the one before's: the one begun here starts afresh, as it does without the split,
            // also in a section that the new command could not hold and a later split opens again.
            _virtualSubstreams.back().hardwareSubstream = VirtualSubstream{}.hardwareSubstream;
            _continuesReplayedSubstream = true;
            return _virtualSubstreamBase;
        }
        // A pass that cannot split here, as inside a block, has failed or is split later by its owner: the one begun
        // here is one of its own all the same.
    }
    _virtualSubstreams.emplace_back();
    _continuesReplayedSubstream = false;
    return _virtualSubstreamBase + static_cast<uint32_t>(_virtualSubstreams.size()) - 1;
}

void ComputeContext::waitForVirtualSubstream(uint32_t number) {
    if (!hasOpenSubstreamSection()) {
        reportMisuse(__func__, __LINE__, "no virtual substreams are open; the call is ignored");
        return;
    }
    // An earlier section has replayed it already.
    if (number < _virtualSubstreamBase) return;
    const uint32_t awaited = number - _virtualSubstreamBase;
    const auto current = static_cast<uint32_t>(_virtualSubstreams.size() - 1);
    // The one begun at a split carries the number of the one before it, whose work the split has replayed: a wait for
    // that one has nothing left to wait for.
    if (awaited == 0 && current == 0 && _continuesReplayedSubstream) return;
    if (awaited >= current) {
        reportMisuse(__func__, __LINE__, "a virtual substream waits only for one begun before it; the call is ignored");
        return;
    }
    // Both are lost with their command.
    if (_isSectionLost) return;
    const VirtualSubstream& dependency = _virtualSubstreams[awaited];
    const uint32_t start = std::max(_virtualSubstreams.back().startPhase, dependency.startPhase + dependency.phases);
    // The wait word, and the select word that may have to come before it.
    if (!reserveReplayPhases(start + _virtualSubstreams.back().phases) || !reserveReplay(2 * sizeof(uint32_t))) {
        // What was recorded is replayed before the new command, so the dependency is kept without a wait. A failed
        // command replays nothing, and the substream's work waits for nothing there.
        if (!sectionWaitsForItsCalls()) makeRoom();
        return;
    }
    VirtualSubstream& waiting = _virtualSubstreams.back();
    waiting.startPhase = start;
    waiting.dependencies.push_back(awaited);
}

void ComputeContext::endVirtualSubstream() {
    if (!hasOpenSubstreamSection()) {
        reportMisuse(__func__, __LINE__, "no virtual substreams are open; the call is ignored");
        return;
    }
    if (!_isSectionLost) return closeSubstreamSection();
    dropLostSubstreamSection();
    // The work after the section goes on in a command of its own.
    if (!isStaged() && _controlFlowBlocks.empty()) restartComputePass();
}

// Nothing of a lost section was written, and nothing of it is replayed.
void ComputeContext::dropLostSubstreamSection() {
    _isSectionLost = false;
    _recordedLaunches.clear();
    _virtualSubstreams.clear();
}

void ComputeContext::recordSubstreamLaunch(uint8_t* launch, bool barrierAfter, uint8_t* returnJump) {
    const Pool recording = Pool::SubstreamRecording;
    const auto size = static_cast<uint64_t>(common.allocator.getPointer(recording) - launch);
    _recordedLaunches.push_back(
        {launch, common.allocator.gpuAddressOf(recording, launch), size, barrierAfter, returnJump});
    VirtualSubstream& current = _virtualSubstreams.back();
    if (current.firstLaunch == VirtualSubstream::kUnset)
        current.firstLaunch = static_cast<uint32_t>(_recordedLaunches.size() - 1);
    ++current.launchCount;
    if (barrierAfter) ++current.phases;
}

// The word, and the select word that may come before it in the replay.
bool ComputeContext::tryRecordSubstreamWord(uint32_t word) {
    const Pool recording = Pool::SubstreamRecording;
    if (!reserveReplay(2 * sizeof(uint32_t)) || !reserveStream(sizeof word)) return false;
    uint8_t* const start = common.allocator.getPointer(recording);
    common.allocator.write(recording, word);
    recordSubstreamLaunch(start, false);
    return true;
}

// Replayed where its phase ends, it ends the run of launches here as a written barrier does.
bool ComputeContext::recordSubstreamBarrier() {
    VirtualSubstream& current = _virtualSubstreams.back();
    if (!reserveReplayPhases(current.startPhase + current.phases + 1)) return false;
    if (!_recordedLaunches.empty()) _recordedLaunches.back().barrierAfter = true;
    ++current.phases;
    endLaunchRun();
    return true;
}

// The scheduler. Each phase runs every virtual substream whose dependencies completed in an earlier phase, up to its
// next barrier; a dependency on the other hardware substream becomes a wait for the progress it signalled.
void ComputeContext::replayPhase(uint32_t phase, uint32_t& joins, std::array<uint32_t, 2>& counters, bool& remaining) {
    constexpr Pool replay = Pool::SubstreamReplay;
    DataBufferAllocator& allocator = common.allocator;
    const bool substreams = _config.substreamCount != 0;
    std::array<bool, kSubstreams> signalNeeded{};

    for (VirtualSubstream& substream : _virtualSubstreams) {
        bool blocked = false;
        while (!substream.dependencies.empty()) {
            const VirtualSubstream& dependency = _virtualSubstreams[substream.dependencies.back()];
            if (dependency.launchesReplayed < dependency.launchCount || dependency.completionPhase >= phase) {
                blocked = true;
                break;
            }
            substream.dependencies.pop_back();
            if (substreams && dependency.hardwareSubstream != substream.hardwareSubstream &&
                dependency.completionJoin == joins) {
                writeSelectSubstream(replay, substream.hardwareSubstream);
                allocator.write(replay, awaitProgress(dependency.hardwareSubstream, dependency.completionProgress));
            }
        }
        if (blocked) {
            remaining = true;
            continue;
        }
        while (substream.launchesReplayed < substream.launchCount) {
            if (substreams) writeSelectSubstream(replay, substream.hardwareSubstream);
            const RecordedLaunch& launch = _recordedLaunches[substream.firstLaunch + substream.launchesReplayed++];
            const BufferView copy = allocator.take(replay, launch.size);
            std::memcpy(copy.cpuAddress, launch.cpuAddress, launch.size);
            if (launch.returnJump) {
                const uint64_t back = sizeof(LinkWithCPUAddress);
                storeUnaligned(launch.returnJump,
                               LinkWithCPUAddress{jump(copy.gpuAddress + back),
                                                  reinterpret_cast<uintptr_t>(copy.cpuAddress + back)});
            }
            if (launch.barrierAfter) break;
        }
        if (substream.launchesReplayed < substream.launchCount) {
            remaining = true;
        } else if (substream.completionPhase == VirtualSubstream::kUnset) {
            substream.completionPhase = phase;
            if (substreams) {
                signalNeeded[substream.hardwareSubstream] = true;
                substream.completionProgress = counters[substream.hardwareSubstream];
                substream.completionJoin = joins;
            }
        }
    }

    if (!substreams) {
        writePlainSubstreamBarrier(replay);
        return;
    }
    for (uint32_t index = 0; index < kSubstreams; ++index) {
        _currentSubstream = index;
        allocator.write(replay, selectSubstream(index));
        if (signalNeeded[index]) {
            writeSubstreamWords(replay, progressWords(_hasNonCoherentL2s, true, counters[index]++).span());
        } else {
            writePlainSubstreamBarrier(replay);
        }
    }
    if (counters[0] >= kCounterLimit || counters[1] >= kCounterLimit) {
        _currentSubstream = CDMLinkOptions::kNoSubstream;
        allocator.write(replay, kLeaveSubstreams);
        allocator.write(replay, kJoinSubstreams);
        counters = {};
        ++joins;
    }
}

void ComputeContext::closeSubstreamSection() {
    constexpr Pool replay = Pool::SubstreamReplay;
    const Pool main = _config.streamPool;
    DataBufferAllocator& allocator = common.allocator;
    _isRecordingSubstream = false;
    _streamPool = main;
    // The section's launches run here, behind the shaping kernel of the batch open before it; a barrier among them
    // opened no batch of its own. A dispatch after the section opens a batch behind it.
    closeOptimizationBatch();
    const uint64_t returnPoint = allocator.getGPUAddress(main);

    uint32_t phase = 0, joins = 0;
    std::array<uint32_t, 2> counters{};
    bool remaining;
    do {
        remaining = false;
        replayPhase(phase++, joins, counters, remaining);
    } while (remaining);
    _recordedLaunches.clear();
    _virtualSubstreams.clear();

    const bool substreams = _config.substreamCount != 0;
    if (substreams) {
        allocator.write(replay, kLeaveSubstreams);
        allocator.write(replay, kJoinSubstreams);
        _currentSubstream = 0;
        _progressCounters = {};
    }
    allocator.write(replay, jump(returnPoint));
    if (substreams) {
        _currentSubstream = _substreamBeforeSection;
        allocator.write(main, selectSubstream(_substreamBeforeSection));
    }
}

// Around a restart, the section is replayed in the old command and opened again in the new one.
void ComputeContext::suspendSubstreamSection() {
    ++_sectionSplits;
    _virtualSubstreamBase += static_cast<uint32_t>(_virtualSubstreams.size()) - 1;
    _substreamOfResumedSection = _virtualSubstreams.back().hardwareSubstream;
    if (_isSectionLost) {
        dropLostSubstreamSection();
    } else {
        closeSubstreamSection();
    }
}

// A section that finds no room again keeps what the caller gave it all the same, for the split that opens it. The one
// that goes on in it still carries the number of the one it was begun after, if a split gave it that number.
void ComputeContext::resumeSubstreamSection() {
    const uint32_t before = _substreamBeforeSection;
    const bool continuesReplayed = _continuesReplayedSubstream;
    openSubstreamSectionInAnyCommand();
    _substreamBeforeSection = before;
    _continuesReplayedSubstream = continuesReplayed;
    _virtualSubstreams.back().hardwareSubstream = _substreamOfResumedSection;
}

}  // namespace ZVK
