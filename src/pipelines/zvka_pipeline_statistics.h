// What pipelines tell tools about their compiled stages.
#pragma once

#include <nuvra/reflection.h>
#include <nuvra/statistics.h>

#include <span>

#include "compiler/zvka_compiler.h"
#include "programs/zvka_program_variant.h"
#include "support/zvks_bits.h"

namespace ZVK {

class FragmentProgramVariant;
struct PipelineRequest;
class VertexProgramVariant;

// Where the time of one function's compile went. A time that is not known is -1.
void fillCompilePerformanceStatisticsDictionary(NVXDictionary&, const CompileFunctionReplyMetadata&,
                                                const std::string& functionName, CompileTiming);
// Adds the compiler's four times, or nothing when the data is too short to hold them.
void addCompileTimes(NVXDictionary&, const NVXData& compileTimeStatistics);
// Adds the time since the creation began, unless it is asynchronous.
void addPipelineTotal(NVXDictionary&, const PipelineRequest&);
// The counts that a stage's compile statistics take from its code.
void addCodeCounts(NVXDictionary& stageStatistics, const ProgramVariant&);
// Adds the total time to a pipeline's compile statistics and hands them to the runtime under `pipelinesKey`.
void fileCompileStatistics(NVXDictionary&, const PipelineRequest&, const char* pipelinesKey);

// What a stage's code is made of. The prefetch list goes under `stageKey`.
Ref<NVXDictionary> createPerformanceStatisticsDictionary(const CompileStatistics&, const char* stageKey,
                                                         Ref<NVXArray> prefetchInfo);
// For each buffer slot up to the last one that is used: "unused", "promoted" or "not promoted".
Ref<NVXArray> getPrefetchInfo(const ProgramVariant&);
// One stage's performance statistics, with its prefetch list under `prefetchKey` and its compile statistics, when
// there are any.
Ref<NVXDictionary> stagePerformanceStatistics(const ProgramVariant&, const char* prefetchKey,
                                              const NVXValue& compileStatistics);

// Any argument of these two may be null. `compileStatistics` has each stage's compile times under its key.
Ref<NVXDictionary> getRenderPipelinePerformanceStatistics(const ProgramVariant* fragment, const ProgramVariant* vertex,
                                                          const NVXDictionary* compileStatistics);
uint32_t getRenderPipelineFlags(const FragmentProgramVariant*, const VertexProgramVariant*);

// The flags of a render pipeline's reflection.
struct RenderReflectionFlags {
    static constexpr BitField<0> kDisablesTagWrites{};
    static constexpr BitField<1> kFragmentDiscards{};
    static constexpr BitField<2> kFeedsDepthBack{};
    static constexpr BitField<3> kGeometrySpills{};
    static constexpr BitField<4> kFragmentSpills{};
    static constexpr BitField<5> kReadsRenderTargets{};
    static constexpr BitField<6> kFeedsBack{};
    static constexpr BitField<7> kWritesPointSize{};
    static constexpr BitField<9> kGeometryHasInvariantSpills{};
    static constexpr BitField<10> kFragmentHasInvariantSpills{};

    // The share of a vertex or mesh stage.
    static uint32_t ofGeometry(uint32_t spillBytes, uint32_t threadInvariantSpillBytes, uint32_t outputControlWord);
};

// A variant's constant samplers are its `memoryRanges`. Does nothing without any.
void setConstantSamplerBitmasksOnReflection(std::span<const ProgramVariant::MemoryRange>, NVXPipelineReflection&);

// What every pipeline's reflection starts with.
void startReflection(NVXPipelineReflection&, NVXDevice*, NVXPipelineOption requestOptions);

}  // namespace ZVK
