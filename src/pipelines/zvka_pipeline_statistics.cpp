#include "pipelines/zvka_pipeline_statistics.h"

#include "device/core/zvks_util.h"
#include "pipelines/zvka_pipeline_request.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "support/zvks_bytes.h"

namespace ZVK {
namespace {

constexpr int64_t kUnknownTime = -1;

constexpr std::pair<const char*, uint64_t NVXCompileTimes::*> kCompileTimes[] = {
    {NVXCompileTimeStatisticsKeyDriverTotal, &NVXCompileTimes::driverTotal},
    {NVXCompileTimeStatisticsKeyCompilerTotal, &NVXCompileTimes::compilerTotal},
    {NVXCompileTimeStatisticsKeyTranslator, &NVXCompileTimes::translator},
    {NVXCompileTimeStatisticsKeyBackend, &NVXCompileTimes::backend},
};

constexpr std::pair<const char*, uint32_t CompileStatistics::*> kCounters[] = {
    {NVXPipelinePerformanceKeyTemporaryRegisterCount, &CompileStatistics::temporaryRegisterCount},
    {NVXPipelinePerformanceKeyInstructionCount, &CompileStatistics::instructionCount},
    {NVXPipelinePerformanceKeyUniformRegisterCount, &CompileStatistics::uniformRegisterCount},
    {NVXPipelinePerformanceKeyALUCount, &CompileStatistics::aluInstructionCount},
    {NVXPipelinePerformanceKeyThreadgroupAtomicCount, &CompileStatistics::threadgroupAtomicCount},
    {NVXPipelinePerformanceKeyThreadgroupLoadCount, &CompileStatistics::threadgroupLoadCount},
    {NVXPipelinePerformanceKeyThreadgroupStoreCount, &CompileStatistics::threadgroupStoreCount},
    {NVXPipelinePerformanceKeyDeviceAtomicCount, &CompileStatistics::deviceAtomicCount},
    {NVXPipelinePerformanceKeyDeviceLoadCount, &CompileStatistics::deviceLoadCount},
    {NVXPipelinePerformanceKeyDeviceStoreCount, &CompileStatistics::deviceStoreCount},
    {NVXPipelinePerformanceKeyBranchCount, &CompileStatistics::branchCount},
    {NVXPipelinePerformanceKeyTextureReadCount, &CompileStatistics::textureReadCount},
    {NVXPipelinePerformanceKeyTextureWriteCount, &CompileStatistics::textureWriteCount},
    {NVXPipelinePerformanceKeySpillsCount, &CompileStatistics::spillCount},
    {NVXPipelinePerformanceKeyThreadInvariantSpillsCount, &CompileStatistics::threadInvariantSpillCount},
    {NVXPipelinePerformanceKeyWaitCount, &CompileStatistics::waitCount},
    {NVXPipelinePerformanceKeyThreadgroupMemory, &CompileStatistics::threadgroupMemory},
    {NVXPipelinePerformanceKeyFP16InstructionCount, &CompileStatistics::fp16InstructionCount},
    {NVXPipelinePerformanceKeyFP32InstructionCount, &CompileStatistics::fp32InstructionCount},
    {NVXPipelinePerformanceKeyINT16InstructionCount, &CompileStatistics::int16InstructionCount},
    {NVXPipelinePerformanceKeyINT32InstructionCount, &CompileStatistics::int32InstructionCount},
    {"Constant calculation temporary register count", &CompileStatistics::constantCalculationTemporaryRegisterCount},
};

Ref<NVXDictionary> telemetryOf(const CompileStatistics& statistics) {
    auto telemetry = makeRef<NVXDictionary>();
    for (size_t i = 0; i < statistics.telemetryNames.size(); ++i) {
        telemetry->set(statistics.telemetryNames[i], statistics.telemetryValues[i]);
    }
    return telemetry;
}

uint32_t flagsOf(const FragmentProgramVariant& variant) {
    using Flags = RenderReflectionFlags;
    const FragmentFunctionInfo& function = variant.function();
    return Flags::kDisablesTagWrites(function.tagWriteDisable) | Flags::kFragmentDiscards(function.usesDiscard) |
           Flags::kFeedsDepthBack(function.feedsDepthBack()) | Flags::kFeedsBack(function.feedsBack()) |
           Flags::kFragmentSpills(variant.figures().spillBytes != 0) |
           Flags::kFragmentHasInvariantSpills(variant.figures().threadInvariantSpillBytes != 0) |
           Flags::kReadsRenderTargets(function.formatsAreLate || function.pass.inputMask != 0);
}

}  // namespace

void fillCompilePerformanceStatisticsDictionary(NVXDictionary& statistics, const CompileFunctionReplyMetadata& metadata,
                                                const std::string& functionName, CompileTiming timing) {
    const bool isCached = !metadata.compileTimeStatistics;
    statistics.set(NVXCompileTimeStatisticsKeyFunctionName, functionName);
    statistics.set(NVXCompileTimeStatisticsKeyOptimization, kUnknownTime);
    statistics.set(NVXCompileTimeStatisticsKeyCachedFunction, isCached);
    // An asynchronous request's duration would count its time in queues.
    const bool isTimed = !isCached && timing == CompileTiming::Synchronous;
    statistics.set(NVXCompileTimeStatisticsKeyNVXCompilerService,
                   isTimed ? static_cast<int64_t>(metadata.compileTimeNanoseconds) : kUnknownTime);
    if (isCached) {
        for (const auto& [key, member] : kCompileTimes) statistics.set(key, kUnknownTime);
        return;
    }
    addCompileTimes(statistics, *metadata.compileTimeStatistics);
    _NVXAddCompilerServiceCompileTimeStats(statistics, metadata.serviceStatistics);
}

void addCompileTimes(NVXDictionary& statistics, const NVXData& compileTimeStatistics) {
    if (compileTimeStatistics.size() < sizeof(NVXCompileTimes)) return;
    const auto times = loadUnaligned<NVXCompileTimes>(compileTimeStatistics.data());
    for (const auto& [key, member] : kCompileTimes) statistics.set(key, times.*member);
}

void addPipelineTotal(NVXDictionary& statistics, const PipelineRequest& request) {
    if (request.isAsynchronous()) return;
    statistics.set(NVXCompileTimeStatisticsKeyPipelineTotal,
                   getTimebaseInfo().nanoseconds(Platform::absoluteTime() - request.startTime));
}

void addCodeCounts(NVXDictionary& stageStatistics, const ProgramVariant& variant) {
    stageStatistics.set(NVXPipelinePerformanceKeyInstructionCount, variant.statistics().instructionCount);
    stageStatistics.set(NVXPipelinePerformanceKeyTemporaryRegisterCount, variant.statistics().temporaryRegisterCount);
}

void fileCompileStatistics(NVXDictionary& statistics, const PipelineRequest& request, const char* pipelinesKey) {
    addPipelineTotal(statistics, request);
    _NVXAddCompilePipelinePerformanceStatistics(Ref<NVXDictionary>(&statistics), pipelinesKey);
}

Ref<NVXDictionary> createPerformanceStatisticsDictionary(const CompileStatistics& statistics, const char* stageKey,
                                                         Ref<NVXArray> prefetchInfo) {
    auto dictionary = makeRef<NVXDictionary>();
    dictionary->set(NVXPipelinePerformanceKeyCompilationTime, double{statistics.compilationMilliseconds});
    for (const auto& [key, member] : kCounters) dictionary->set(key, statistics.*member);
    if (const char* remarks = statistics.remarks.c_str(); *remarks) dictionary->set("Remarks", remarks);
    dictionary->set("Constant calculation phase present", statistics.hasConstantCalculationPhase);
    dictionary->set(stageKey, std::move(prefetchInfo));
    dictionary->set("Telemetry Statistics", telemetryOf(statistics));
    return dictionary;
}

Ref<NVXArray> getPrefetchInfo(const ProgramVariant& variant) {
    const BindingMasks& masks = variant.stateLoad().masks;
    const ArgumentMask<128>& used = masks.combinedBuffers;
    const ArgumentMask<128> promoted = (used & ~masks.direct.buffers) | variant.writtenBuffers();

    auto list = makeRef<NVXArray>();
    for (uint32_t slot = 0; slot < used.extent(); ++slot) {
        list->items.emplace_back(!used.test(slot) ? "unused" : promoted.test(slot) ? "promoted" : "not promoted");
    }
    return list;
}

Ref<NVXDictionary> stagePerformanceStatistics(const ProgramVariant& variant, const char* prefetchKey,
                                              const NVXValue& compileStatistics) {
    auto stage = createPerformanceStatisticsDictionary(variant.statistics(), prefetchKey, getPrefetchInfo(variant));
    if (!compileStatistics.isNil()) stage->set(NVXPipelinePerformanceKeyCompileTimeStatistics, compileStatistics);
    return stage;
}

Ref<NVXDictionary> getRenderPipelinePerformanceStatistics(const ProgramVariant* fragment, const ProgramVariant* vertex,
                                                          const NVXDictionary* compileStatistics) {
    auto pipeline = makeRef<NVXDictionary>();
    const auto addStage = [&](const ProgramVariant* variant, const char* stageKey, const char* prefetchKey) {
        if (!variant) return;
        pipeline->set(stageKey,
                      stagePerformanceStatistics(*variant, prefetchKey,
                                                 compileStatistics ? compileStatistics->get(stageKey) : NVXValue()));
    };
    addStage(vertex, NVXPipelinePerformanceKeyVertexShader, "VertexBufferPrefetch");
    addStage(fragment, NVXPipelinePerformanceKeyFragmentShader, "FragmentBufferPrefetch");
    return pipeline;
}

uint32_t RenderReflectionFlags::ofGeometry(uint32_t spillBytes, uint32_t threadInvariantSpillBytes,
                                           uint32_t outputControlWord) {
    return kGeometrySpills(spillBytes != 0) | kGeometryHasInvariantSpills(threadInvariantSpillBytes != 0) |
           kWritesPointSize(VertexOutputControl::kPointSize.get(outputControlWord));
}

uint32_t getRenderPipelineFlags(const FragmentProgramVariant* fragment, const VertexProgramVariant* vertex) {
    uint32_t flags = fragment ? flagsOf(*fragment) : 0;
    if (vertex) {
        const FunctionFigures& figures = vertex->figures();
        flags |= RenderReflectionFlags::ofGeometry(figures.spillBytes, figures.threadInvariantSpillBytes,
                                                   vertex->outputControl().selects);
    }
    return flags;
}

// The runtime expects the bitmasks again as the identifiers.
void setConstantSamplerBitmasksOnReflection(std::span<const ProgramVariant::MemoryRange> samplers,
                                            NVXPipelineReflection& reflection) {
    if (samplers.empty()) return;
    std::vector<uint64_t> bitmasks;
    for (const auto& [bitmask, second] : samplers) bitmasks.push_back(bitmask);
    reflection.constantSamplerUniqueIdentifiers = reflection.constantSamplerBitmasks = std::move(bitmasks);
}

void startReflection(NVXPipelineReflection& reflection, NVXDevice* device, NVXPipelineOption requestOptions) {
    reflection.device = device;
    reflection.options = requestOptions | NVXPipelineOption::BindingInfo | NVXPipelineOption::BufferTypeInfo;
}

}  // namespace ZVK
