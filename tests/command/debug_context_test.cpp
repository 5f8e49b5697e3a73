/*
 * Checks an encoder that tools obtain by looking up a factory by class name. Each test puts one on
 * a fresh command buffer through make(), then reads the buffer's current encoder to see whether it
 * is occupied or free. One test runs the capture and dump calls and commits; the other makes
 * creation fail first and then succeed.
 */
#include "command/zvka_debug_context.h"

#include "base/host_memory.h"
#include "command_fixture.h"
#include "kervo/debug_encoder_class.h"

namespace {

using namespace ZVK;

class DebugContext : public CommandFixture {
protected:
    static Ref<NVXDebugCommandEncoder> make(ZVKW9XFamilyCommandBuffer& commandBuffer) {
        const KervoDebugEncoderFactory factory = KervoFindDebugEncoderClass("ZVKW9XFamilyDebugContext");
        // Thrown because gtest's ASSERT macros cannot be used in a function that returns a value.
        if (!factory) throw std::runtime_error("the debug context is not registered");
        return factory(commandBuffer);
    }
};

TEST_F(DebugContext, ToolsMakeItOverACommandBufferAndItEncodesNothing) {
    const auto commandBuffer = newCommandBuffer();
    const Ref<NVXDebugCommandEncoder> encoder = make(*commandBuffer);
    ASSERT_TRUE(encoder);
    const auto& context = static_cast<const ZVKW9XFamilyDebugContext&>(*encoder);
    EXPECT_EQ(context.owner(), encoder.get());
    EXPECT_EQ(context.connection(), core().connection());
    EXPECT_FALSE(context.hasEnded());
    EXPECT_EQ(commandBuffer->currentCommandEncoder(), encoder.get());

    encoder->startCaptureWithSettings(nullptr, 1);
    encoder->startCapture();
    encoder->dumpBuffer(newBuffer().get(), "contents");
    encoder->dumpTexture(nullptr, "image", true);
    encoder->postFinishEvent(7);
    encoder->stopCapture();
    EXPECT_EQ(encoder->getLastStartStopCaptureResult(), 0);

    encoder->endEncoding();
    EXPECT_TRUE(context.hasEnded());
    EXPECT_EQ(commandBuffer->currentCommandEncoder(), nullptr);
    EXPECT_TRUE(commit(commandBuffer).commands.empty());
}

TEST_F(DebugContext, WithoutItsRecordThereIsNoEncoderAndTheCommandBufferIsFree) {
    const auto commandBuffer = newCommandBuffer();
    // Only the first make() meets this failure; the second shows that the same command buffer can
    // still take an encoder.
    Platform::failZeroedAllocation(1);
    EXPECT_FALSE(make(*commandBuffer));
    EXPECT_EQ(commandBuffer->currentCommandEncoder(), nullptr);
    EXPECT_TRUE(make(*commandBuffer));
}

}  // namespace
