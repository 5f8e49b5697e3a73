// For tests that drive a blit dispatch context themselves: the context on a command buffer of the test's own, with
// the common state that an encoder would give it.
#pragma once

#include <cstdint>
#include <optional>

#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_state_loader.h"
#include "encoders/common/zvka_context_common.h"
#include "tests/command/command_fixture.h"

// The pools of the blit encoders on the command buffer's GPU, held before the common state that borrows them.
struct BlitTestConfigs {
    explicit BlitTestConfigs(ZVKW9XFamilyCommandBuffer& owner)
        : configs(BlitUSCStateLoader::dataBufferConfigs(owner.impl().device.gpu())) {}
    const DataBufferConfigs configs;
};

// The trace identifier stands for the encoder's.
struct BlitTestContext : private BlitTestConfigs, ContextCommon {
    explicit BlitTestContext(ZVKW9XFamilyCommandBuffer& owner, uint64_t traceID)
        : BlitTestConfigs(owner), ContextCommon({owner, owner.impl(), configs, nullptr, traceID}) {}
};

// `Fixture` keeps the command buffer in `commandBuffer`; `Blits` is the dispatch context or one of its back ends.
template <class Fixture, class Blits = BlitDispatchContext>
class BlitContextFixture : public Fixture {
protected:
    static constexpr uint64_t kTraceID = 0x77;

    // On a new command buffer, in place of any before.
    Blits& beginBlits(const BlitDispatchContext::Owner& owner = {}, uint64_t traceID = kTraceID) {
        blits.reset();
        context.reset();
        this->commandBuffer = this->newCommandBuffer();
        context.emplace(*this->commandBuffer, traceID);
        blits.emplace(*context, owner);
        return *blits;
    }
    // Ends the context's work, then commits the command buffer. The device fixture reports what is wrong with the
    // submission when the test ends, unless the test takes the problems that it provokes.
    Testing::Submission commitAll() {
        blits->commit();
        blits.reset();
        context.reset();
        return this->commit(this->commandBuffer);
    }

    std::optional<BlitTestContext> context;
    std::optional<Blits> blits;
};

// A command fixture that keeps the command buffer that the blits go on.
class BlitCommandFixture : public CommandFixture {
protected:
    Ref<ZVKW9XFamilyCommandBuffer> commandBuffer;
};
