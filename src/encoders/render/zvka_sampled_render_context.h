// What a sampled render encoder of either generation keeps beside its context: every draw runs a private copy of
// the current pipeline's programs, whose addresses are reported to the profiler.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "device/core/zvka_pooled_allocator.h"
#include "encoders/common/zvka_program_sampling.h"
#include "encoders/render/zvka_render_encoder_front.h"

class NVXRenderPipelineState;
class ZVKW9XFamilyRenderPipeline;

namespace ZVK {

class RenderContext;

// Part of a sampled encoder. It borrows the encoder's context, and keeps the current pipeline and every copy alive.
class SampledRenderContext {
public:
    // Only the classic generation has a ring.
    SampledRenderContext(RenderContext&, bool capturesProgramAddresses, std::optional<NVXProgramInfoBuffer> ring);

    // Draws bind it, in a copy of their own.
    void setPipeline(NVXRenderPipelineState* pipeline) { _current = pipeline; }

    // Around each draw, which the encoder's own draw encodes in between. A draw leaves the command's range of draw
    // tokens alone; an execution of indirect commands is the render encoder's, and sets it as there.
    class Invocation {
    public:
        enum class TokenWindow : bool { Kept, Set };
        Invocation(SampledRenderContext&, TokenWindow);
        Invocation(const Invocation&) = delete;
        ~Invocation();
        explicit operator bool() const { return _isBound; }

    private:
        SampledRenderContext& _state;
        std::optional<ProgramAddressCapture::Scope> _scope;
        uint32_t _tokenWindowStart, _tokenWindowEnd;
        TokenWindow _tokenWindow;
        bool _isBound;
    };
    // Runs a draw or tile dispatch inside an invocation; without a pipeline to copy it is reported, under `call`, and
    // not encoded.
    void runDraw(const DrawStep& draw, std::string_view call);
    // An execution of indirect commands that inherit the pipeline state, which they find bound as a draw does; without
    // a pipeline it is reported and not encoded.
    void runExecution(const DrawStep& execution);
    // An execution that runs none of the pipeline's programs: the context holds the application's pipeline, not the
    // copy that the last draw bound, as an encoder that copies nothing would.
    void runOwnPipelineExecution(const DrawStep& execution);

    // Before the context goes: the programs of the fast clears that the pass was turned into, and the driver programs
    // that its loader recorded.
    void publishFastClearPrograms();
    void publishDriverPrograms();
    // Empty without capture. A sub-encoder's table is handed out before the parallel encoder ends the pass, whose
    // programs it receives too: it shares what is recorded until the context goes.
    _NVXProgramAddressTable table() const { return _capture ? _capture->share() : _NVXProgramAddressTable{}; }

private:
    void bindPrivateCopy();
    void recordPassPrograms();
    void appendInvocationPrograms();
    void capture(std::string_view label, const BufferView& code, uint64_t uniqueIdentifier, uint32_t functionID);

    RenderContext& _render;
    std::optional<ProgramAddressCapture> _capture;
    std::optional<ProgramInfoRing> _ring;
    uint32_t _invocation = 0;
    Ref<NVXRenderPipelineState> _current;
    std::vector<Ref<ZVKW9XFamilyRenderPipeline>> _copies;
};

using SampledStatePtr = OwnBlockPtr<SampledRenderContext>;

// The block lives in zero-filled memory of its own; null when there is none, and the encoder cannot be sampled.
SampledStatePtr newSampledState(RenderContext&, bool capturesProgramAddresses,
                                std::optional<NVXProgramInfoBuffer> ring);

}  // namespace ZVK
