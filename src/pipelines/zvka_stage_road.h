// The one road by which a function of any stage becomes a variant: from the cache, the compiler or an archive. A stage
// brings a row of constants, its key, and a function that builds and checks its variant.
#pragma once

#include <functional>
#include <memory>

#include "device/core/zvka_telemetry.h"
#include "pipelines/zvka_pipeline_request.h"
#include "pipelines/zvka_shader_factory.h"
#include "pipelines/zvka_stage_inputs.h"
#include "pipelines/zvka_stage_result.h"
#include "programs/zvka_program_objects.h"

namespace ZVK {

struct StageRow {
    enum class Form {
        Variant,
        // These only find out what a function writes. They always use the cache, and ask for no reflection.
        Analysis,
        BareAnalysis,  // without archives, pipeline script and linked functions
    };

    Form form = Form::Variant;
    NVXFunctionType lookupType;
    ProgramType programType;
    uint32_t traceCode;  // of the request; the reply's is the next
    bool alwaysTracesAsAsynchronous = false;
    bool usesPipelineLibraryAndTimeout = true;
    bool usesCustomBorderColors = true;

    bool rejectsSecondaryMetadata = true;
    const char* indirectCommandsMessage = nullptr;  // without one, the reply's compatibility is not checked
    const char* stackMessage = nullptr;
};

// It borrows everything, for the time of the call.
struct StageRequest {
    const PipelineRequest& pipeline;
    const NVXPipelineDescriptor& descriptor;
    const StageInputs& inputs;
    const NVXLinkedFunctions& linkedFunctions;
    std::function<Ref<NVXData>()> newPipelineScript;  // not called when the cache has the variant
    Ref<NVXData> archiverId{};
    bool isOpenGLMode = false;  // set by the fragment stage only
};

// What a stage's variant is built from: a reply that has passed the checks of the stage's row.
struct StageReply {
    ProgramBindingRemap remap() const { return remap(row.programType); }
    ProgramBindingRemap remap(ProgramType, ReplyFunction = ReplyFunction::Main) const;
    VariantSource source(const ProgramBindingRemap&) const;

    // Each gives the message of a variant that fails, else null.
    const char* checkStack(const ProgramVariant&) const;
    const char* checkExecuteIndirect(const StageProgramVariant&) const;

    const StageRow& row;
    W9X::Device& device;
    const ZVCDeserializedReply& reply;
    Ref<NVXData> instrumentationData;
    std::string label;
    IndirectArgumentLayouts layouts;
    uint64_t mutableBuffers;
    bool wideSamplers;
    bool supportsIndirectCommandBuffers;
};

// A variant that has passed its stage's checks, or the message of the check that it failed.
template <class Variant>
struct BuiltVariant {
    BuiltVariant(std::unique_ptr<Variant> built) : variant(std::move(built)) {}
    BuiltVariant(const char* message) : failure(message) {}

    std::unique_ptr<Variant> variant;
    const char* failure = nullptr;
};

// What a function keeps for the driver, made by whoever needs it first. A slot that holds something else is left alone.
template <class Object>
Ref<Object> vendorObjectOf(NVXFunction& function) {
    Ref<NVXObject> installed = function.vendorPrivate();
    if (!installed) installed = function.installVendorPrivate(makeRef<Object>());
    Object* const object = dynamic_cast<Object*>(installed.get());
    return object ? Ref<Object>(object) : makeRef<Object>();
}

// One request on the road, as far as that does not depend on the types of the key and the variant. It lasts until its
// completion has run.
class StageCompilation : public std::enable_shared_from_this<StageCompilation> {
public:
    // What the road reads of a key and of a program object.
    struct Facts {
        ReflectionCache& reflections;
        IndirectArgumentLayouts layouts;
        uint64_t mutableBuffers;
        bool supportsIndirectCommandBuffers;
    };

    struct Verdict {
        NVXCompilerError error;
        CompilerMessage message;
        bool isFinal = false;  // no other kind of request would fare better
    };

    StageCompilation(const UserShaderFactory&, const StageRow&, const StageRequest&, Ref<NVXObject> program,
                     const Facts&);

    NVXPipelineOption compileOptions() const { return _compileOptions; }
    bool bypassesCache() const { return _pipeline.destinationArchive || _pipeline.lookup; }
    bool isAsynchronous() const { return _pipeline.isAsynchronous(); }

    void fetchReflection(Platform::Work done) const;

    // `entry` names the attempt in traces.
    template <class Key>
    void compileFunction(const Key& key, const StageRequest& stage, const void* entry, Compiler::ReplyHandler handler) {
        NVXCompileFunctionRequestData request = beginAttempt(stage, entry);
        if (_pipeline.lookup) return lookupFunction(functionIdentity(key, *request.oirScript), handler);
        compiler().compileProgram(key, std::move(request), _pipeline.task.get(), std::move(handler));
    }

    // Takes the statistics and the reflection of a reply, and runs the row's checks.
    Verdict receive(const ZVCDeserializedReply&, const CompileFunctionReplyMetadata&);
    StageReply stageReply(const ZVCDeserializedReply&, const CompileFunctionReplyMetadata&) const;
    // A request that may not compile must not make those that may fail.
    bool needsReattempt(const Verdict& verdict) const { return _mayNotCompile && !verdict.isFinal; }

    template <class Variant>
    StageResult<Variant> result(const VariantOutcome<Variant>& outcome, Ref<NVXData> archiverId) const {
        return {outcome.variant.get(), outcome.error, outcome.message,     _statistics,
                std::move(archiverId), _program,      &_facts.reflections, _reflectionKey};
    }

private:
    bool isAnalysis() const { return _row.form != StageRow::Form::Variant; }
    const Compiler& compiler() const;
    NVXCompileFunctionRequestData beginAttempt(const StageRequest&, const void* entry);
    NVXCompileFunctionRequestData makeRequest(const StageRequest&) const;
    void lookupFunction(const Platform::Digest& identity, const Compiler::ReplyHandler&) const;
    void signalPending(Ref<NVXData> reflection, NVXCompilerError) const;
    uint64_t recordStatistics(const ZVCDeserializedReply&, const CompileFunctionReplyMetadata&);
    Verdict judge(const ZVCDeserializedReply&, const CompileFunctionReplyMetadata&) const;

    const Ref<NVXFunction> _function;  // keeps the device alive, so it goes last
    const Ref<NVXObject> _program;
    const UserShaderFactory _factory;
    const StageRow& _row;
    const Facts _facts;
    const PipelineRequest _pipeline;
    const bool _wideSamplers;
    const bool _mayNotCompile;
    ReflectionKey _reflectionKey;
    NVXPipelineOption _compileOptions = NVXPipelineOption::None;
    uint64_t _tracedEntry = 0;
    Ref<NVXDictionary> _statistics;
};

// The row is a constant. `build` is called, where the reply arrives, with the `const StageReply&` and the key, and
// gives a `BuiltVariant<Variant>`; it also records the stage's telemetry.
template <class Variant, class Key, class Build>
void requestStageVariant(const UserShaderFactory& factory, const StageRow& row, const StageRequest& request,
                         ProgramObject<Variant, Key>& object, const Key& key, Build build,
                         std::type_identity_t<StageCompletion<Variant>> completion) {
    Program<Variant, Key>& program = object.program();
    const auto stage = std::make_shared<StageCompilation>(
        factory, row, request, &object,
        StageCompilation::Facts{program, object.argumentLayouts(), key.cs.mutableBuffers,
                                key.supportIndirectCommandBuffers});
    const auto lookup = program.getOrCreateVariantEntry(key, stage->compileOptions(), stage->bypassesCache());
    const auto& entry = lookup.entry;

    if (lookup.duty == VariantDuty::FetchReflection) {
        stage->fetchReflection([entry] { entry->finishReflectionFetch(); });
    } else if (lookup.duty == VariantDuty::Produce) {
        const auto writeEntry = [stage, entry, key, build](const ZVCDeserializedReply& reply,
                                                           const CompileFunctionReplyMetadata& metadata) {
            StageCompilation::Verdict verdict = stage->receive(reply, metadata);
            BuiltVariant<Variant> built(std::unique_ptr<Variant>{});
            if (verdict.error == NVXCompilerError::NoError) built = build(stage->stageReply(reply, metadata), key);
            if (built.failure) verdict = {NVXCompilerError::CompilationError, built.failure};
            entry->finish({std::move(built.variant), verdict.error, verdict.message, metadata.archiverId,
                           stage->needsReattempt(verdict)});
        };
        stage->compileFunction(key, request, entry.get(), writeEntry);
    }

    auto complete = [stage, &program, entry, key, completion = std::move(completion)] {
        // A candidate loses its identity as it enters the cache.
        Ref<NVXData> archiverId = entry->outcome().pipeline_archiver_id;
        completion(stage->result(program.consolidate(entry, key)->outcome(), std::move(archiverId)));
    };
    if (stage->isAsynchronous()) return entry->notify(std::move(complete));
    entry->wait();
    complete();
}

}  // namespace ZVK
