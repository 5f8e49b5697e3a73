// The builder state: choosing the batch that a command joins, and encoding the batches section by section.
#include "raytracing/zvka_ray_tracing_gpu_builder_state.h"

#include <array>

#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

// The first core count of the larger class: 30 cores give size class 6, 31 give 7.
constexpr uint32_t kSizeClassCoreThreshold = 31;

// A build is the one kind whose source is not tracked, even if the caller passes one.
bool readsSource(BVHCommandType kind) { return kind != BVHCommandType::Build; }

// A compacted size write changes no structure; its only write is the extra range.
bool writesDestination(BVHCommandType kind) { return kind != BVHCommandType::CompactedSizeWrite; }

bool writesExtraRange(BVHCommandType kind) {
    return kind == BVHCommandType::Build || kind == BVHCommandType::CompactedSizeWrite;
}

// The ranges of one command.
struct CommandRanges {
    // Only the first readCount and writeCount elements are filled; the rest are never compared or
    // inserted.
    std::array<BufferRange, 1> reads;
    size_t readCount = 0;
    std::array<BufferRange, 2> writes;  // the destination's, then the extra range
    size_t writeCount = 0;
    bool extraOnlyAgainstWrites = false;  // a build's extra range
    // Marks the last write as the extra one. Its index varies: 1 for a build with a destination, 0
    // for a compacted size write.
    bool hasExtra = false;

    std::span<const BufferRange> readRanges() const { return {reads.data(), readCount}; }
    std::span<const BufferRange> writeRanges() const { return {writes.data(), writeCount}; }

    // Two commands may share a batch if neither depends on the other's order. A read conflicts
    // with an earlier write, and a write with an earlier write or read; two reads of the same
    // range never conflict.
    bool conflictsWith(const DeferredBatch& batch) const {
        for (const BufferRange& read : readRanges())
            if (batch.containsOverlappingWrite(read)) return true;
        for (size_t i = 0; i < writeCount; ++i) {
            const bool isExtra = hasExtra && i + 1 == writeCount;
            if (batch.containsOverlappingWrite(writes[i])) return true;
            // A build's extra range skips this test, so it may overlap what the batch reads, but
            // the test above still keeps it off the batch's writes.
            if (!(isExtra && extraOnlyAgainstWrites) && batch.containsOverlappingRead(writes[i])) return true;
        }
        return false;
    }
};

}  // namespace

// Moves the offset forward and never back: at offset 100, taking 40 bytes aligned to 64 gives the
// area at 128 and leaves the offset at 168. Areas therefore never overlap, and the order of the
// calls decides the layout.
ScratchArea ScratchAllocator::take(uint64_t size, uint64_t alignment) {
    const ScratchArea area{alignUp(offset, alignment), size};
    offset = area.offset + size;
    return area;
}

// The steps are held by reference and must outlive the builder.
RayTracingGPUBuilderGen1::RayTracingGPUBuilderGen1(NVXDevice& device, BuilderSteps& steps, uint32_t gpuCoreCount,
                                                   bool multipleSubstreams)
    : device(device),
      gpuSizeClass(gpuCoreCount < kSizeClassCoreThreshold ? 6 : 7),
      multipleSubstreams(multipleSubstreams),
      _steps(steps) {}

BuilderBuffer RayTracingGPUBuilderGen1::newQtbTablesBuffer() {
    // Only generations from 2 on read these tables, and the builder always selects generation 0.
    fatalStop("compressed triangle-leaf tables need a later generation");
}

RayTracingGPUBuilderGen1::~RayTracingGPUBuilderGen1() { releaseFromBack(_batches); }

// Puts the command in the earliest batch it can reach without passing one it conflicts with. With
// batches 0, 1 and 2 and a conflict in 0 only, it joins 1; with a conflict in 2, it opens batch 3.
// The returned reference lasts only until the next call, which may grow the vector.
DeferredBatch& RayTracingGPUBuilderGen1::getBatchForCommand(BVHCommandType kind, GPUStructure* source,
                                                            GPUStructure* destination, const BufferRange& extraWrite,
                                                            bool readsInstances, bool isolate) {
    // Such a command gets a batch of its own at the end. Its ranges are not recorded, because
    // `stop` already keeps every later command from joining this batch or any before it.
    if (isolate || readsInstances) {
        _batches.emplace_back().stop = true;
        return _batches.back();
    }
    CommandRanges ranges;
    if (readsSource(kind) && source) ranges.reads[ranges.readCount++] = BufferRange::of(*source);
    if (writesDestination(kind) && destination) ranges.writes[ranges.writeCount++] = BufferRange::of(*destination);
    if (writesExtraRange(kind)) {
        // The extra range must go in last: conflictsWith recognizes it by that position.
        ranges.writes[ranges.writeCount++] = extraWrite;
        ranges.hasExtra = true;
        ranges.extraOnlyAgainstWrites = kind == BVHCommandType::Build;
    }

    size_t joined = _batches.size();
    for (size_t i = _batches.size(); i-- > 0;) {
        const DeferredBatch& batch = _batches[i];
        // The walk has to end here, not skip the batch: joining an earlier one would run the
        // command ahead of work it depends on.
        if (batch.stop || ranges.conflictsWith(batch)) break;
        joined = i;
    }
    if (joined == _batches.size()) _batches.emplace_back();
    DeferredBatch& batch = _batches[joined];
    // Recorded for new and joined batches alike, so that later commands are tested against this
    // one too.
    batch.insertReads(ranges.readRanges());
    for (const BufferRange& write : ranges.writeRanges()) batch.insertWrite(write);
    return batch;
}

void RayTracingGPUBuilderGen1::flush() {
    for (size_t i = 0; i < _batches.size(); ++i) {
        // Nothing precedes the first batch within this flush, so the waits start with the second,
        // and only where there are several substreams to bring together.
        if (i > 0 && multipleSubstreams) synchronizeWithPreviousBatch();
        encodeBatch(_batches[i]);
    }
    releaseFromBack(_batches);
}

// Every substream waits until the previous batch has finished; the last one stays selected.
void RayTracingGPUBuilderGen1::synchronizeWithPreviousBatch() {
    _steps.barrier();
    // Each synchronization takes a fresh value, and flush does not reset the counter, so a wait
    // cannot be met by an earlier signal of the same builder.
    const uint32_t value = progressCounter++;
    _steps.signalProgress(value);
    for (uint32_t substream = 0; substream < _steps.substreamCount(); ++substream) {
        _steps.selectSubstream(substream);
        _steps.waitForProgress(value);
    }
}

// One section of a batch: its label, the substream it goes to when there are several, and how it encodes.
struct RayTracingGPUBuilderGen1::FlushSection {
    const char* label;
    std::optional<uint32_t> substream;  // none: the current one
    bool (*isEmpty)(const DeferredBatch&);
    void (*encode)(RayTracingGPUBuilderGen1&, DeferredBatch&, BatchSubstreams&);
};

// Opens the batch's first virtual substream, then moves to the next one for each unit of work.
class RayTracingGPUBuilderGen1::BatchSubstreams {
public:
    explicit BatchSubstreams(BuilderSteps& steps) : _steps(steps) {}

    // Three units of work make one begin and two moves to the next.
    void next() {
        if (_open) {
            _steps.nextVirtualSubstream();
        } else {
            _steps.beginVirtualSubstream();
            _open = true;
        }
    }
    void end() {
        // A batch whose sections were all empty has opened nothing, so there is nothing to close.
        if (_open) _steps.endVirtualSubstream();
    }

    // Each record in a virtual substream of its own; then their references go, from the last to the first.
    template <class Record, class Encode>
    void eachAlone(std::vector<Record>& records, Encode encode) {
        for (Record& record : records) {
            next();
            encode(record);
        }
        // Only after the loop, since the encoder works on the records in place.
        releaseFromBack(records);
    }

private:
    BuilderSteps& _steps;
    bool _open = false;
};

void RayTracingGPUBuilderGen1::encodeCopySection(DeferredBatch& batch, BatchSubstreams& substreams) {
    std::vector<GPUStructure*> sources, destinations;
    const size_t chunk = coalesceCopies ? copyCoalesceBatchSize : 1;
    // Sources and destinations are parallel arrays, paired by index. 600 copies become chunks of
    // 256, 256 and 88, each in a virtual substream of its own.
    for (size_t first = 0; first < batch.copySources.size(); first += chunk) {
        const size_t count = std::min<size_t>(chunk, batch.copySources.size() - first);
        sources.clear();
        destinations.clear();
        for (size_t i = first; i < first + count; ++i) {
            sources.push_back(batch.copySources[i].get());
            destinations.push_back(batch.copyDestinations[i].get());
        }
        substreams.next();
        encodeCopies(sources.data(), destinations.data(), count);
    }
    // The chunks were passed as raw pointers, so the batch's references may go only once all of
    // them are encoded.
    releaseFromBack(batch.copyDestinations);
    releaseFromBack(batch.copySources);
}

// Emptied with the batch.
void RayTracingGPUBuilderGen1::encodeCompactedSizeSection(DeferredBatch& batch, BatchSubstreams& substreams) {
    const std::span<const uint64_t> writes = batch.compactedSizeWrites;
    for (size_t first = 0; first < writes.size(); first += compactedSizeBatchSize) {
        substreams.next();
        encodeWriteCompactedSizes(
            writes.subspan(first, std::min<size_t>(compactedSizeBatchSize, writes.size() - first)));
    }
}

// All in one virtual substream.
void RayTracingGPUBuilderGen1::encodeSmallBuildSection(DeferredBatch& batch, BatchSubstreams& substreams) {
    substreams.next();
    for (uint32_t config = 0; config < kSmallBuildConfigs; ++config) {
        // Builds are kept apart by configuration because one encoder call takes a single
        // configuration; a chunk never mixes two.
        std::vector<SmallBuild>& builds = batch.smallBuilds[config];
        const size_t chunk = coalesceSmallBuilds ? smallBuildBatchSize : 1;
        for (size_t first = 0; first < builds.size(); first += chunk) {
            const size_t count = std::min<size_t>(chunk, builds.size() - first);
            encodeBuildSmallBVHs({builds.data() + first, count}, SmallBuildPipelineConfig(config));
        }
        releaseFromBack(builds);
    }
}

// In the order in which a batch is encoded.
const RayTracingGPUBuilderGen1::FlushSection RayTracingGPUBuilderGen1::kFlushSections[] = {
    {BuilderSection::kRefits, std::nullopt, [](const DeferredBatch& batch) { return batch.refits.empty(); },
     [](RayTracingGPUBuilderGen1& builder, DeferredBatch& batch, BatchSubstreams& substreams) {
         substreams.eachAlone(batch.refits, [&](Refit& refit) { builder.encodeRefits({&refit, 1}); });
     }},
    {BuilderSection::kCopies, 1, [](const DeferredBatch& batch) { return batch.copySources.empty(); },
     [](RayTracingGPUBuilderGen1& builder, DeferredBatch& batch, BatchSubstreams& substreams) {
         builder.encodeCopySection(batch, substreams);
     }},
    {BuilderSection::kCopyAndCompact, 0, [](const DeferredBatch& batch) { return batch.copyAndCompacts.empty(); },
     [](RayTracingGPUBuilderGen1& builder, DeferredBatch& batch, BatchSubstreams& substreams) {
         substreams.eachAlone(batch.copyAndCompacts, [&](CopyAndCompact& pair) {
             builder.encodeCopyAndCompact(pair.source.get(), pair.destination.get(), true);
         });
     }},
    {BuilderSection::kCompactedSizes, 0, [](const DeferredBatch& batch) { return batch.compactedSizeWrites.empty(); },
     [](RayTracingGPUBuilderGen1& builder, DeferredBatch& batch, BatchSubstreams& substreams) {
         builder.encodeCompactedSizeSection(batch, substreams);
     }},
    {BuilderSection::kBuilds, 0,
     [](const DeferredBatch& batch) {
         // The builds are spread over one list per configuration, and the section is skipped only
         // if all of them are empty.
         return std::ranges::all_of(batch.smallBuilds, [](const auto& builds) { return builds.empty(); });
     },
     [](RayTracingGPUBuilderGen1& builder, DeferredBatch& batch, BatchSubstreams& substreams) {
         builder.encodeSmallBuildSection(batch, substreams);
     }},
    {BuilderSection::kBuilds, 1, [](const DeferredBatch& batch) { return batch.topDownBuilds.empty(); },
     [](RayTracingGPUBuilderGen1& builder, DeferredBatch& batch, BatchSubstreams& substreams) {
         // A span of one: top-down builds are not gathered into chunks as small builds are.
         substreams.eachAlone(batch.topDownBuilds, [&](TopDownBuild& build) {
             builder.encodeTopDownBuilds({&build, 1});
         });
     }},
    {BuilderSection::kBuilds, 1, [](const DeferredBatch& batch) { return batch.mediumBuilds.empty(); },
     [](RayTracingGPUBuilderGen1& builder, DeferredBatch& batch, BatchSubstreams& substreams) {
         substreams.eachAlone(batch.mediumBuilds, [&](MediumBuild& build) {
             builder.encodeBuildMediumBVHs({&build, 1});
         });
     }},
};

void RayTracingGPUBuilderGen1::encodeBatch(DeferredBatch& batch) {
    // One object for the whole batch, so the virtual substreams run on from section to section
    // instead of starting again in each.
    BatchSubstreams substreams(_steps);
    for (const FlushSection& section : kFlushSections) {
        // Tested before the section begins, so an empty one leaves no label and does not change
        // the selected substream.
        if (section.isEmpty(batch)) continue;
        _steps.beginSection(section.label);
        // Selected before the work is encoded. Refits name no substream and stay on whichever is
        // current.
        if (section.substream && multipleSubstreams) _steps.selectSubstream(*section.substream);
        section.encode(*this, batch, substreams);
        _steps.endSection();
    }
    // Closed before flush goes on to the barrier and the waits that precede the next batch.
    substreams.end();
    batch.reset();
}

// The build and refit encoders

}  // namespace ZVK
