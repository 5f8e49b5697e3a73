// The methods that the render encoders of both generations forward to their context alike.
#pragma once

#include <nuvra/render_pass.h>
#include <nuvra/render_state.h>
#include <nuvra/types.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>

class NVXBuffer;
class NVXDepthStencilState;
class NVXIndirectCommandBuffer;
class NVXLogicalToPhysicalColorAttachmentMap;
struct NVXVertexAmplificationViewMapping;
class NVXRenderPipelineState;

namespace ZVK {

class RenderContext;
// Empties the batch range of the call before, so that a draw call that encodes nothing answers none. Defined with the
// context, which every file that encodes draws includes.
inline void startDrawCall(RenderContext&);

// A draw's records carry its counts, starts and bases as 32-bit words. A draw with a value past them cannot be drawn as
// asked, so it draws nothing rather than what the low bits name.
constexpr bool fitsDrawWords(std::same_as<uint64_t> auto... values) { return ((values >> 32) | ...) == 0; }
constexpr bool fitsDrawWords(int64_t baseVertex) { return baseVertex == static_cast<int32_t>(baseVertex); }

// One draw handed to a bracket around it, by reference: nothing is allocated.
class DrawStep {
public:
    template <class Draw>
    explicit DrawStep(Draw& draw) : _draw(&draw), _run([](void* d) { (*static_cast<Draw*>(d))(); }) {}
    void operator()() const { _run(_draw); }

private:
    void* _draw;
    void (*_run)(void*);
};

// `Base` is the encoder's API class and `Encoder` the encoder itself, whose `context()` is null once it has ended:
// then these do nothing. Instantiated for the two encoders only.
template <class Base, class Encoder>
class RenderEncoderFront : public Base {
public:
    void setRenderPipelineState(NVXRenderPipelineState*) override;

    void setViewports(std::span<const NVXViewport>) override;
    void setScissorRects(std::span<const NVXScissorRect>) override;
    void setFrontFacingWinding(NVXWinding) override;
    void setCullMode(NVXCullMode) override;
    void setDepthClipMode(NVXDepthClipMode) override;
    void setDepthBias(float depthBias, float slopeScale, float clamp) override;
    void setTriangleFillMode(NVXTriangleFillMode) override;
    void setLineWidth(float) override;
    void setBlendColor(float red, float green, float blue, float alpha) override;
    void setDepthStencilState(NVXDepthStencilState*) override;
    void setStencilReferenceValues(uint32_t front, uint32_t back) override;
    void setVisibilityResultMode(NVXVisibilityResultMode, uint64_t offset) override;
    void setVertexAmplificationMode(uint64_t mode, uint64_t value) override;
    void setVertexAmplificationCount(uint64_t count, const NVXVertexAmplificationViewMapping*) override;
    void setColorAttachmentMap(NVXLogicalToPhysicalColorAttachmentMap*) override;

    // Stores that the pass descriptor left open.
    void setColorStoreAction(NVXStoreAction, uint64_t colorAttachmentIndex) override;
    void setDepthStoreAction(NVXStoreAction) override;
    void setStencilStoreAction(NVXStoreAction) override;
    bool isMemorylessRender() const override;

    // Tile dispatches run the bound tile pipeline over the tiles of the pass.
    uint64_t tileWidth() const override;
    uint64_t tileHeight() const override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile) override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&) override;
    void dispatchThreadsPerTile(NVXSize threadsPerTile, const NVXRegion&, uint64_t renderTargetArrayIndex) override;
    void setThreadgroupMemoryLength(uint64_t length, uint64_t offset, uint64_t index) override;

    // Without a mesh pipeline bound since the encoder began, these draw nothing.
    void drawMeshThreadgroups(NVXSize threadgroups, NVXSize objectThreadgroup, NVXSize meshThreadgroup) override;
    void drawMeshThreads(NVXSize threads, NVXSize objectThreadgroup, NVXSize meshThreadgroup) override;

    void filterCounterRangeWithFirstBatch(uint32_t firstBatch, uint32_t lastBatch, uint32_t filterIndex) override;
    bool commandBatchIdRangeMin(uint32_t* minimum, uint32_t* maximum) override;
    void insertSplit() override;

protected:
    // Every draw and tile dispatch goes through here with the encoder's context; nothing once the encoder has ended.
    // Each call has a batch range of its own, unless `kTakesRange` is false: the conditional tile dispatches leave the
    // range of the call before them as it was, as a bracket does. `call` names the application's call to a bracket.
    template <bool kTakesRange = true, class Draw>
    void encodeDraw(Draw&& draw, std::string_view call = __builtin_FUNCTION()) {
        RenderContext* const context = render();
        if (!context) return;
        // Without a bracket the draw is called straight, so that its arguments stay in registers.
        if (!_bracketsDraws) [[likely]] {
            if constexpr (kTakesRange) startDrawCall(*context);
            return draw(*context);
        }
        encodeBracketedDraw(*context, draw, call);
    }
    template <class Draw>
    [[gnu::noinline]] void encodeBracketedDraw(RenderContext& context, Draw& draw, std::string_view call) {
        auto step = [&] { draw(context); };
        bracketDraw(DrawStep(step), call);
    }
    // A call that finds nothing to encode, such as an execution without its buffer, answers no batch range either.
    // Nothing runs in a bracket for it, so a bracketing encoder empties the range too.
    void encodeNothing() {
        if (RenderContext* const context = render()) startDrawCall(*context);
    }
    // An execution that runs indirect commands which inherit the pipeline state draws with the bound pipeline, which a
    // profiler's encoder binds for it as for a draw. One that runs nothing binds nothing.
    template <class Execute>
    void encodeExecution(bool drawsWithPipeline, Execute&& execute) {
        RenderContext* const context = render();
        if (!context) return;
        if (!_bracketsDraws) [[likely]]
            return execute(*context);
        auto step = [&] { execute(*context); };
        if (!drawsWithPipeline) return runUnbracketedExecution(DrawStep(step));
        bracketExecution(DrawStep(step));
    }
    // Executions of indirect commands: of the range given, or of the range that the record at `rangeAddress` holds,
    // which `rangeHolder` is, where the encoder knows it. Without a command buffer they encode nothing.
    void executeRange(NVXIndirectCommandBuffer*, NVXRange);
    void executeRangeAt(NVXIndirectCommandBuffer*, NVXBuffer* rangeHolder, uint64_t rangeAddress);
    // A profiler's encoder runs each draw inside a bracket of its own, from its construction on.
    virtual void bracketDraw(const DrawStep& draw, std::string_view) { draw(); }
    virtual void bracketExecution(const DrawStep& execution) { execution(); }
    // One whose commands bring their own pipelines runs outside a bracket, with the application's pipeline bound as
    // on an encoder that brackets nothing: a command begun for it lists what that pipeline reads.
    virtual void runUnbracketedExecution(const DrawStep& execution) { execution(); }
    void bracketEachDraw() { _bracketsDraws = true; }

private:
    RenderContext* render() const { return static_cast<const Encoder*>(this)->context(); }

    bool _bracketsDraws = false;
};

}  // namespace ZVK
