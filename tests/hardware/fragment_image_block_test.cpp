#include <gtest/gtest.h>

#include "hardware/zvka_state_load_words.h"

namespace ZVK {
namespace {

struct ImageBlockCase {
    uint32_t wordsPerSample, sampleCount, startOffset, width, height;
    uint32_t word;
};

TEST(FragmentImageBlock, LaysTheBlockOutAfterItsStart) {
    const ImageBlockCase cases[] = {
        {1, 1, 0, 32, 32, 0x2010BD4D},  // 8 KiB, shape 47
        {2, 4, 0, 16, 16, 0x2012D94D},  // 4 samples
        {1, 1, 0, 1, 1, 0x0111914D},    // the smallest tile takes a sample code of its own
        {1, 2, 100, 2, 1, 0x0212914D},  // ends at 356, rounded to 512
        {4, 1, 0, 0, 32, 0x0020904D},   // nothing allocated: the shape stays, the start is the end
        {1, 0, 0, 1, 1, 0x0111914D},    // no samples count as one
        {1, 8, 0, 32, 32, 0x0013BD4D},  // 64 KiB: the end loses its bits above 15
        {1, 1, 65280, 32, 32, 0x1F10BD4D}, {3, 1, 0, 24, 20, 0x4020BD4D},  // 32 x 32 once widened to powers of two
    };
    for (const auto& c : cases) {
        SpecLM memory;
        ASSERT_EQ(memory.word, 0x904Du);
        memory.setFragmentImageBlockData(c.wordsPerSample, c.sampleCount, c.startOffset, c.width, c.height);
        EXPECT_EQ(memory.word, c.word) << std::hex << c.wordsPerSample << " " << c.sampleCount << " " << c.startOffset
                                       << " " << c.width << "x" << c.height;
    }
}

TEST(FragmentImageBlock, AnEmptyBlockKeepsTheShapeAlreadySet) {
    SpecLM memory;
    memory.setFragmentImageBlockData(1, 1, 0, 32, 32);
    memory.setFragmentImageBlockData(0, 4, 0, 32, 32);
    // Shape 47 stays; two samples' code, one word's size and no memory.
    EXPECT_EQ(memory.word, 0x0002BC4Du);
}

}  // namespace
}  // namespace ZVK
