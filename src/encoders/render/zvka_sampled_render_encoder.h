// The render encoders of profilers, in both generations.
#pragma once

#include <memory>

#include "encoders/render/zvka_render_encoder.h"
#include "encoders/render/zvka_render_encoder4.h"
#include "encoders/render/zvka_sampled_render_context.h"

// Classic: each draw also writes the records of its programs into the caller's ring.
class ZVKW9XFamilySampledRenderContext final : public ZVK::ZVKW9XFamilyRenderContext,
                                               public NVXProgramAddressTableSource {
public:
    // Called at construction, ahead of initWithCommandBuffer(), so that bracketing is on before
    // anything can be encoded.
    ZVKW9XFamilySampledRenderContext() { bracketEachDraw(); }
    ~ZVKW9XFamilySampledRenderContext() override;

    // Must return true before the encoder is used: after a failure _sampled_impl is null, and
    // draws are dropped silently.
    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer&, const NVXRenderPassDescriptor&, ZVK::SubRenderPass,
                               NVXProgramInfoBuffer);

    // Null is accepted; the next draw is then reported and not encoded.
    void setRenderPipelineState(NVXRenderPipelineState*) override;
    _NVXProgramAddressTable endEncodingAndRetrieveProgramAddressTable() override;
    void destroyImpl() override;

private:
    void bracketDraw(const ZVK::DrawStep&, std::string_view call) override;
    // For indirect commands that inherit the pipeline state and so need a copy bound;
    // runUnbracketedExecution() serves those that run none of its programs.
    void bracketExecution(const ZVK::DrawStep&) override;
    void runUnbracketedExecution(const ZVK::DrawStep&) override;

    // Borrows the context that the base owns. As a member of the derived class it is destroyed
    // before the base.
    ZVK::SampledStatePtr _sampled_impl;
};

// Fourth generation: it writes no records, and always captures program addresses.
class ZVKW9XFamilySampledRenderContext_nvxnext final : public ZVKW9XFamilyRenderContext_nvxnext,
                                                       public NVXProgramAddressTableSource {
public:
    ZVKW9XFamilySampledRenderContext_nvxnext() { bracketEachDraw(); }
    ~ZVKW9XFamilySampledRenderContext_nvxnext() override;

    bool initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext&, const NVXRenderPassDescriptor&,
                               NVX4RenderEncoderOptions);

    void setRenderPipelineState(NVXRenderPipelineState*) override;
    // Ends the encoding itself, so the caller need not do so first.
    _NVXProgramAddressTable endEncodingAndRetrieveProgramAddressTable() override;
    void destroyImpl() override;

private:
    void bracketDraw(const ZVK::DrawStep&, std::string_view call) override;
    void bracketExecution(const ZVK::DrawStep&) override;
    void runUnbracketedExecution(const ZVK::DrawStep&) override;

    // Null until initialization succeeds, which is why each forwarding method tests it.
    ZVK::SampledStatePtr _sampled_impl;
};
