/*
 * Connects the sampled state to the render encoders of both generations, through two classes that
 * work alike. Initialization sets up the base encoder first, since the state borrows its context,
 * and then creates the state. From then on pipeline changes, draws and executions are forwarded to
 * the state, which decides what is bound around them. On the way out destroyImpl() publishes the
 * last programs before the base lets the context go.
 */
#include "encoders/render/zvka_sampled_render_encoder.h"

#include "command/zvka_command_buffer.h"
#include "command/zvka_encoder_factories.h"

using namespace ZVK;

// Classic

ZVKW9XFamilySampledRenderContext::~ZVKW9XFamilySampledRenderContext() {
    // Both calls belong here and not in a base destructor: once this body has ended, _sampled_impl
    // is destroyed and a virtual call no longer reaches the destroyImpl() below that publishes.
    abandonOpenCommand();
    destroyImpl();
}

bool ZVKW9XFamilySampledRenderContext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                             const NVXRenderPassDescriptor& descriptor,
                                                             SubRenderPass part, NVXProgramInfoBuffer ring) {
    if (!ZVKW9XFamilyRenderContext::initWithCommandBuffer(commandBuffer, descriptor, part)) return false;
    // The ring is always passed on, while addresses are captured only if the command buffer asks
    // for it.
    _sampled_impl = newSampledState(*context(), commandBuffer.captureProgramAddressTable(), ring);
    if (_sampled_impl) return true;
    // Without memory for its block the encoder is ended; its creator then lets go of it.
    endEncoding();
    return false;
}

// The base is not told: the pipeline is bound, as a copy, only when a draw comes. Setting A, then
// B, then drawing clones B alone.
void ZVKW9XFamilySampledRenderContext::setRenderPipelineState(NVXRenderPipelineState* pipeline) {
    if (_sampled_impl) _sampled_impl->setPipeline(pipeline);
}

// The draw arrives as a step that has not run yet. Without the sampled state it is dropped, and
// nothing is reported.
void ZVKW9XFamilySampledRenderContext::bracketDraw(const DrawStep& draw, std::string_view call) {
    if (_sampled_impl) _sampled_impl->runDraw(draw, call);
}

void ZVKW9XFamilySampledRenderContext::bracketExecution(const DrawStep& execution) {
    if (_sampled_impl) _sampled_impl->runExecution(execution);
}

void ZVKW9XFamilySampledRenderContext::runUnbracketedExecution(const DrawStep& execution) {
    if (_sampled_impl) _sampled_impl->runOwnPipelineExecution(execution);
}

// The table can still be taken after the encoding has ended, because destroyImpl() publishes from
// _sampled_impl but does not release it.
_NVXProgramAddressTable ZVKW9XFamilySampledRenderContext::endEncodingAndRetrieveProgramAddressTable() {
    endEncoding();
    return _sampled_impl ? _sampled_impl->table() : _NVXProgramAddressTable{};
}

void ZVKW9XFamilySampledRenderContext::destroyImpl() {
    // Both calls reach the render context through a reference that the state holds, so they must
    // precede the base's destroyImpl(). The test also covers an encoder whose initialization
    // failed before the state existed.
    if (_sampled_impl && heldContext()) {
        _sampled_impl->publishFastClearPrograms();
        _sampled_impl->publishDriverPrograms();
    }
    ZVKW9XFamilyRenderContext::destroyImpl();
}

// Fourth generation

ZVKW9XFamilySampledRenderContext_nvxnext::~ZVKW9XFamilySampledRenderContext_nvxnext() {
    abandonOpenCommand();
    destroyImpl();
}

bool ZVKW9XFamilySampledRenderContext_nvxnext::initWithCommandBuffer(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                                                     const NVXRenderPassDescriptor& descriptor,
                                                                     NVX4RenderEncoderOptions options) {
    if (!ZVKW9XFamilyRenderContext_nvxnext::initWithCommandBuffer(commandBuffer, descriptor, options, true))
        return false;
    // Without a ring the state writes no records, but it still clones the pipeline for each draw,
    // as the captured addresses need it.
    _sampled_impl = newSampledState(*context(), true, std::nullopt);
    if (_sampled_impl) return true;
    endEncoding();
    return false;
}

void ZVKW9XFamilySampledRenderContext_nvxnext::setRenderPipelineState(NVXRenderPipelineState* pipeline) {
    if (_sampled_impl) _sampled_impl->setPipeline(pipeline);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::bracketDraw(const DrawStep& draw, std::string_view call) {
    if (_sampled_impl) _sampled_impl->runDraw(draw, call);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::bracketExecution(const DrawStep& execution) {
    if (_sampled_impl) _sampled_impl->runExecution(execution);
}

void ZVKW9XFamilySampledRenderContext_nvxnext::runUnbracketedExecution(const DrawStep& execution) {
    if (_sampled_impl) _sampled_impl->runOwnPipelineExecution(execution);
}

// After a successful initialization the state always has a capture here, so the empty table is
// returned only when there is no state.
_NVXProgramAddressTable ZVKW9XFamilySampledRenderContext_nvxnext::endEncodingAndRetrieveProgramAddressTable() {
    endEncoding();
    return _sampled_impl ? _sampled_impl->table() : _NVXProgramAddressTable{};
}

void ZVKW9XFamilySampledRenderContext_nvxnext::destroyImpl() {
    if (_sampled_impl && context()) {
        _sampled_impl->publishFastClearPrograms();
        _sampled_impl->publishDriverPrograms();
    }
    ZVKW9XFamilyRenderContext_nvxnext::destroyImpl();
}

// Creation

namespace ZVK {

// A failed initialization yields null, and the local reference to the half-made encoder is dropped
// on return.
Ref<NVXRenderCommandEncoder> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer& commandBuffer,
                                                     const NVXRenderPassDescriptor& descriptor, SubRenderPass part,
                                                     NVXProgramInfoBuffer ring) {
    const auto encoder = makeRef<ZVKW9XFamilySampledRenderContext>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor, part, ring) ? encoder : nullptr;
}

// The type of the command buffer selects this overload; the encoder gets default options.
Ref<RenderEncoder4> newSampledRenderEncoder(ZVKW9XFamilyCommandBuffer_nvxnext& commandBuffer,
                                            const NVXRenderPassDescriptor& descriptor) {
    const auto encoder = makeRef<ZVKW9XFamilySampledRenderContext_nvxnext>();
    return encoder->initWithCommandBuffer(commandBuffer, descriptor, {}) ? encoder : nullptr;
}

}  // namespace ZVK
