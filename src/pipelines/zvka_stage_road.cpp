/*
 * Carries the compile of one stage's function from its inputs to a judged reply, with a StageRow
 * telling how the stages differ. The constructor settles the options and the reflection key, and
 * beginAttempt opens a trace and makes the request. lookupFunction can answer in the compiler's
 * place, through the same kind of handler. receive then records, judges and reports the reply, and
 * must follow beginAttempt, whose stored entry it traces with. stageReply bundles a reply with the
 * facts from which a variant is built.
 */
#include "pipelines/zvka_stage_road.h"

#include "compiler/metadata.h"
#include "compiler/zvka_user_key_factory.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_trace_event.h"
#include "device/core/zvks_util.h"
#include "pipelines/zvka_pipeline_statistics.h"
#include "runtime/pipeline_cache.h"

namespace ZVK {
namespace {

using Option = NVXPipelineOption;

// Every compile brings this much reflection, whether or not the application wants it.
constexpr Option kBasicReflection = Option::BindingInfo | Option::BufferTypeInfo;

// For an archive that reports no error but whose answer cannot be used. An archive that does
// report one brings its own message.
constexpr const char* kLookupError = "Internal error during archive lookup";
// Archives have a code of their own, which is none of the compiler's.
constexpr NVXCompilerError kArchiveLookupFailed{4};

// FailOnAnyCompile forbids by itself. FailOnBinaryArchiveMiss does so only if the descriptor names
// an archive, since otherwise there is nothing to miss, and a pipeline library only if it has a
// cache and the row heeds it.
bool mayNotCompile(const StageRow& row, const StageRequest& stage) {
    const NVXPipelineLibrary* library = stage.descriptor.pipelineLibrary.get();
    const bool libraryForbids = library && library->pipelineCache() && library->disableRunTimeCompilation();
    return (row.usesPipelineLibraryAndTimeout && libraryForbids) || stage.pipeline.has(Option::FailOnAnyCompile) ||
           (stage.pipeline.has(Option::FailOnBinaryArchiveMiss) && !stage.descriptor.binaryArchives.empty());
}

// An analysis involves neither the request's archives nor its task.
PipelineRequest requestFor(const StageRow& row, const PipelineRequest& pipeline) {
    // For an analysis only the timing is carried over, and every other member keeps its default.
    return row.form == StageRow::Form::Variant ? pipeline : PipelineRequest{.timing = pipeline.timing};
}

// The function's reflection is kept once for all of its keys, and a compile that brings it is taken to bring all that
// the compile options ask for. So the compiler is asked for that too, beside what this request wants.
Option requestOptionsFor(Option options, Option compileOptions) {
    // The basic bits are masked out because the constructor puts them into every variant's compile
    // options, so they say nothing of what was wanted. If neither side asks for more, `asked` is
    // empty and the result is the basic bits with ReflectionNotRequested. One further reflection
    // bit in `compileOptions` is added to the request and keeps that flag off.
    const Option asked = options | (compileOptions & Option::ReflectionMask & ~kBasicReflection);
    return asked | kBasicReflection |
           (hasAny(asked, Option::ReflectionMask) ? Option::None : Option::ReflectionNotRequested);
}

}  // namespace

UserProgramKeyFactory UserShaderFactory::keyFactory(const PipelineRequest& request, const StageInputs& inputs) const {
    // Of the request only the options go into the key, so requests that differ just in timing or
    // archive share their keys.
    return {DeviceKeyState::of(_device), request.options, inputs.frameworkData.get(), inputs.libraries};
}

ProgramBindingRemap StageReply::remap(ProgramType type, ReplyFunction function) const {
    return ProgramBindingRemap(reply, {.type = type,
                                       .isDriverProgram = false,
                                       .wideSamplers = wideSamplers,
                                       .layouts = layouts,
                                       .callerValue = mutableBuffers,
                                       .function = function});
}

VariantSource StageReply::source(const ProgramBindingRemap& bindingRemap) const {
    return {device, reply, bindingRemap, label, layouts, supportsIndirectCommandBuffers};
}

const char* StageReply::checkStack(const ProgramVariant& variant) const {
    // Null means that the variant passes, as in the next check.
    return exceedsStackLimit(variant, variant.figures().spillBytes) ? row.stackMessage : nullptr;
}

const char* StageReply::checkExecuteIndirect(const StageProgramVariant& variant) const {
    return supportsIndirectCommandBuffers && !variant.hasExecuteIndirectProgram() ? Compiler::kInternalError : nullptr;
}

// `_mayNotCompile` reads `_pipeline`, so the class must declare `_pipeline` first. The row's test
// gets the original request instead: an analysis has lost the options that forbid a compile, but
// must still obey them.
StageCompilation::StageCompilation(const UserShaderFactory& factory, const StageRow& row, const StageRequest& stage,
                                   Ref<NVXObject> program, const Facts& facts)
    : _function(stage.inputs.function),
      _program(std::move(program)),
      _factory(factory),
      _row(row),
      _facts(facts),
      _pipeline(requestFor(row, stage.pipeline)),
      _wideSamplers(row.usesCustomBorderColors && stage.descriptor.needsCustomBorderColorSamplers),
      _mayNotCompile(_pipeline.lookup || mayNotCompile(row, stage)) {
    if (isAnalysis()) return;
    _reflectionKey.initGPUCompilerSPIOptionsHash(stage.descriptor.gpuCompilerSPIOptions.get());
    // The key needs its hash before this call, which takes the options under that key.
    _compileOptions = facts.reflections.getOrCreateCompileOptions(_pipeline.options | kBasicReflection, _reflectionKey);
}

const Compiler& StageCompilation::compiler() const { return _factory.device().compiler(); }

// Needs an owning shared_ptr, as the callback holds the compilation alive until the reply is
// there. The cache is signalled before `done` runs, so that the work resumed there comes after the
// reflection has been handed over.
void StageCompilation::fetchReflection(Platform::Work done) const {
    compiler().runtimeCompiler().reflectionWithFunction(
        _function, rawValue(_compileOptions & Option::ReflectionMask), !isAsynchronous(),
        [self = shared_from_this(), done = std::move(done)](const NVXBinaryRequestReply& reply) {
            self->signalPending(reply.reflection, reply.error);
            done();
        });
}

void StageCompilation::signalPending(Ref<NVXData> reflection, NVXCompilerError error) const {
    _facts.reflections.signalPending(_compileOptions, std::move(reflection), _reflectionKey, error);
}

NVXCompileFunctionRequestData StageCompilation::beginAttempt(const StageRequest& stage, const void* entry) {
    // The address serves only as a number that ties the start event to the end event in receive.
    // It is not dereferenced here.
    _tracedEntry = reinterpret_cast<uintptr_t>(entry);
    traceEvent(_row.traceCode, _factory.traceID(), _tracedEntry, _row.alwaysTracesAsAsynchronous || isAsynchronous());
    return makeRequest(stage);
}

NVXCompileFunctionRequestData StageCompilation::makeRequest(const StageRequest& stage) const {
    const NVXPipelineDescriptor& descriptor = stage.descriptor;
    NVXCompileFunctionRequestData request{
        .function = _function,
        .frameworkData = stage.inputs.frameworkData,
        .archiverId = stage.archiverId,
        .pipelineOptions = isAnalysis() ? 0 : rawValue(requestOptionsFor(_pipeline.options, _compileOptions)),
        .gpuCompilerSPIOptions = descriptor.gpuCompilerSPIOptions,
        .destinationBinaryArchive = _pipeline.destinationArchive,
        .useOIRNTInterfaces = _factory.useOIRNTInterfaces() && !stage.isOpenGLMode,
        .sync = !isAsynchronous()};
    if (_row.usesPipelineLibraryAndTimeout) {
        if (descriptor.pipelineLibrary) request.pipelineCache = descriptor.pipelineLibrary->pipelineCache();
        request.timeoutInSeconds = descriptor.compilerTimeoutInSeconds;
    }
    // A bare analysis sees the function alone: no archives, no script and no linked functions.
    if (_row.form != StageRow::Form::BareAnalysis) {
        request.binaryArchives = descriptor.binaryArchives;
        request.oirScript = stage.newPipelineScript();
        request.visibleFunctions = stage.linkedFunctions.functions;
        request.visibleFunctionGroups = stage.linkedFunctions.groups;
        request.privateVisibleFunctions = stage.linkedFunctions.privateFunctions;
    }
    return request;
}

// Requires a lookup in the request. The handler runs before this returns, and its reply is a
// local, so it must not keep a reference to it.
void StageCompilation::lookupFunction(const Platform::Digest& identity, const Compiler::ReplyHandler& handler) const {
    const NVXArchiveReply answer = _pipeline.lookup->archive->newArchiveReplyForPipelineFunctionWithDescriptor(
        _pipeline.lookup->descriptor, _row.lookupType, identity);

    ZVCDeserializedReply reply;
    if (!answer.isError && answer.type == _row.lookupType && answer.binary &&
        reply.deserialize(answer.binary->data(), answer.binary->size())) {
        return handler(reply, {.reflection = answer.reflectionBlock});
    }
    // A fresh reply goes out, so nothing of a binary that failed to deserialize reaches the
    // handler. The reflection is passed on even so.
    handler(ZVCDeserializedReply(), {.reflection = answer.reflectionBlock,
                                     .error = kArchiveLookupFailed,
                                     .message = answer.isError ? answer.errorMessage : kLookupError});
}

StageCompilation::Verdict StageCompilation::receive(const ZVCDeserializedReply& reply,
                                                    const CompileFunctionReplyMetadata& metadata) {
    // Comes first because the end event reports this time. That event's code is the start code
    // plus one.
    const uint64_t nanoseconds = recordStatistics(reply, metadata);
    traceEvent(_row.traceCode + 1, _factory.traceID(), _tracedEntry, nanoseconds,
               reply.section(ZVCSection::Text).bytes().size());
    Verdict verdict = judge(reply, metadata);
    // Signals the verdict's error and not the compiler's, so that a reply rejected by judge counts
    // as a failure for the reflection too.
    signalPending(metadata.reflection, verdict.error);
    return verdict;
}

// Gives the time that traces report.
uint64_t StageCompilation::recordStatistics(const ZVCDeserializedReply& reply,
                                            const CompileFunctionReplyMetadata& metadata) {
    // An analysis makes no statistics dictionary. Its time comes from the ticks in the reply, and
    // a reply without timing data is read as an empty record.
    if (isAnalysis()) return getTimebaseInfo().nanoseconds(ZVCMetadata::orEmpty(reply.timing()).compileTicks());
    _statistics = makeRef<NVXDictionary>();
    fillCompilePerformanceStatisticsDictionary(*_statistics, metadata, _function->name(), _pipeline.timing);
    // Read back from the dictionary just filled, with 0 if the entry is missing.
    return static_cast<uint64_t>(_statistics->get(NVXCompileTimeStatisticsKeyBackend).asInteger().value_or(0));
}

StageCompilation::Verdict StageCompilation::judge(const ZVCDeserializedReply& reply,
                                                  const CompileFunctionReplyMetadata& metadata) const {
    // The compiler's own error goes first, so the checks below only see replies of successful
    // compiles. What they reject is marked final.
    if (metadata.error != NVXCompilerError::NoError) return {metadata.error, metadata.message};
    if (_row.rejectsSecondaryMetadata && !reply.section(ZVCSection::Metadata2).bytes().empty()) {
        return {NVXCompilerError::CompilationError, Compiler::kInternalError, /*isFinal=*/true};
    }
    // Applies only if the row has a message for it and the pipeline supports indirect command
    // buffers.
    if (_row.indirectCommandsMessage && _facts.supportsIndirectCommandBuffers &&
        !ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, _row.programType == ProgramType::Compute)) {
        return {NVXCompilerError::CompilationError, _row.indirectCommandsMessage, /*isFinal=*/true};
    }
    // A success keeps the compiler's message as well.
    return {NVXCompilerError::NoError, metadata.message};
}

StageReply StageCompilation::stageReply(const ZVCDeserializedReply& reply,
                                        const CompileFunctionReplyMetadata& metadata) const {
    return {.row = _row,
            .device = _factory.device(),
            .reply = reply,
            .instrumentationData = metadata.debugInstrumentationData,
            .label = _function->label(),
            .layouts = _facts.layouts,
            .mutableBuffers = _facts.mutableBuffers,
            .wideSamplers = _wideSamplers,
            .supportsIndirectCommandBuffers = _facts.supportsIndirectCommandBuffers};
}

}  // namespace ZVK
