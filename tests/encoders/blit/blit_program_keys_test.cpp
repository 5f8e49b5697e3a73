/*
 * Pins down how blit program keys are put together: the class given to each configuration index,
 * the imageblock size merged into a fragment key's state word, and the word stream of a compute
 * key.
 */
#include "encoders/blit/zvka_blit_program_keys.h"
#include "encoders/common/zvka_framebuffer.h"

#include "tests/compiler/key_test_support.h"

namespace {

using namespace ZVK;
using State = _ZVCDrawBufferStateInternal;

TEST(BlitProgramKeys, DeviceClassesByConfiguration) {
    // Of these ten indices only 4 to 7 have a class other than 0, and 6 and 7 share class 6.
    const uint32_t expected[] = {0, 0, 0, 0, 4, 5, 6, 6, 0, 0};
    for (uint32_t index = 0; index < std::size(expected); ++index)
        EXPECT_EQ(renderTargetConfigurationClass(index), expected[index]);
}

TEST(BlitProgramKeys, AFragmentKeyCarriesTheImageblockBytesInItsStateWord) {
    const std::pair<NVXPixelFormat, uint32_t> targets[] = {
        {NVXPixelFormat::RGBA8Unorm, 1}, {NVXPixelFormat::RGBA32Float, 4}, {NVXPixelFormat::R8Uint, 2}};
    for (const auto& [format, samples] : targets) {
        const FramebufferCompilerConfig config = blitTargetConfig(format, samples);
        ASSERT_NE(config.imageblockBytes, 0u);
        const BlitFragmentProgramKey key = blitFragmentKey(config, 0x10, 6);
        EXPECT_EQ(key.deviceClass, 6u);
        EXPECT_EQ(key.ds.encoded, config.drawBufferState.encoded);
        EXPECT_EQ(State::kOutputPartitionSize.get(key.ds.state), config.imageblockBytes & 0x1FF);
        // Outside the partition size field the state must equal the configuration's, so merging
        // the size disturbs no neighbouring bits.
        EXPECT_EQ(key.ds.state & ~State::kOutputPartitionSize.kMask,
                  config.drawBufferState.state & ~State::kOutputPartitionSize.kMask);
        EXPECT_EQ(key.ds.sampleCount(), samples);

        // The device class is not part of what the compiler gets.
        BlitFragmentProgramKey other = key;
        other.deviceClass = 0;
        EXPECT_EQ(streamOf(key), streamOf(other));
        // Equality leaves the class out too, so keys that differ only there count as the same key.
        EXPECT_TRUE(key == other);
    }
}

TEST(BlitProgramKeys, ComputeKeysOfBuffersHaveNoLayout) {
    // The second argument, 0x105, comes out as word 14; without a configuration, words 2 to 12
    // stay zero.
    const Words expected{0x110, 0xD42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF48, 0x105, 0x60};
    EXPECT_EQ(streamOf(blitComputeKey(nullptr, 0x105)), expected);
    const FramebufferCompilerConfig config = blitTargetConfig(NVXPixelFormat::RG16Float, 1);
    EXPECT_EQ(blitComputeKey(&config, 0x1000000).ds, config.drawBufferState);
}

}  // namespace
