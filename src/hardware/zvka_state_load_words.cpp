/*
 * Packs what a shader needs at its start into the bit fields of LdShdr: image block and local
 * memory, code size class, entry address and spill class. Each image block setter derives its
 * codes and a byte count from one shape, then adds those bytes to the other local memory. They
 * work on a SpecLM, which reaches the instruction only through setLocalMemory.
 */
#include "hardware/zvka_state_load_words.h"

#include <algorithm>

#include "hardware/zvka_spill.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint8_t kTooLarge = 255;
constexpr uint32_t kMaxImageBlockAreaLog2 = 10;

// By the base-2 logarithms of height, then width. The rows stop at 1,024 pixels.
constexpr uint8_t kDimensionCodes[kMaxImageBlockAreaLog2 + 1][kMaxImageBlockAreaLog2 + 1] = {
    {36, 36, 39, 35, 6, 15, 29, 20, 28, 13, 7},
    {36, 38, 34, 2, 14, 31, 21, 52, 12, 5},
    {37, 33, 3, 10, 30, 23, 53, 60, 4},
    {32, 1, 11, 26, 22, 55, 61, 44},
    {0, 9, 27, 18, 54, 63, 45},
    {8, 25, 19, 50, 62, 47},
    {24, 17, 51, 58, 46},
    {16, 49, 59, 42},
    {48, 57, 43},
    {56, 41},
    {40},
};

// The area limit also keeps lookups off the zero-filled ends of the shorter rows, where 0 would
// pass for the code of a block 1 wide and 16 high. 32 by 32 gives 47; 64 by 32 gives kTooLarge.
uint32_t dimensionCode(unsigned widthLog2, unsigned heightLog2) {
    return widthLog2 + heightLog2 <= kMaxImageBlockAreaLog2 ? kDimensionCodes[heightLog2][widthLog2] : kTooLarge;
}

// The three smallest blocks share a dimension code, and the sample code tells them apart.
uint32_t sampleCode(unsigned widthLog2, unsigned heightLog2, uint32_t sampleCount) {
    // 1 by 1 gives 1, 2 wide gives 2 and 2 high gives 3, which leaves 0 for no block under the
    // same code 36. For larger blocks, 4 samples give 2.
    return widthLog2 + heightLog2 <= 1 ? 1 + widthLog2 + 2 * heightLog2 : ceilLog2(sampleCount);
}

uint32_t occupiedBytes(uint32_t wordsPerSample, uint32_t sampleCount, uint32_t width, uint32_t height) {
    const bool isEmpty = 4 * wordsPerSample * std::max(sampleCount, 1u) * width * height == 0;
    return isEmpty ? 0 : SpecLM::imageBlockBytes(4 * wordsPerSample, sampleCount, width, height);
}

}  // namespace

uint32_t SpecLM::imageBlockBytes(uint32_t bytesPerSample, uint32_t sampleCount, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    // With 12 bytes per sample, 4 samples and 20 by 16 pixels, this takes 16 * 4 * (32 * 16) =
    // 32,768 bytes. A single pixel is charged as 16.
    const uint32_t pixels = low32(uint64_t{1} << ceilLog2(width)) * low32(uint64_t{1} << ceilLog2(height));
    return alignUp(bytesPerSample, 8) * std::max(sampleCount, 1u) * alignUp(pixels, 16);
}

void SpecLM::setLocalMemorySize(uint32_t bytes) {
    kLocalMemorySize.set(word, (bytes + 255) / 256);
    // Taken from the byte count, not the size field, so 64 KiB still differs from no memory.
    kUsesLocalMemory.set(word, bytes != 0);
}

void SpecLM::setComputeImageBlockData(uint32_t wordsPerSample, uint32_t sampleCount, uint32_t width, uint32_t height,
                                      uint32_t threadgroupBytes) {
    const uint32_t blockBytes = occupiedBytes(wordsPerSample, sampleCount, width, height);
    if (blockBytes) {
        const unsigned widthLog2 = ceilLog2(width), heightLog2 = ceilLog2(height);
        kImageBlockDimensions.set(word, dimensionCode(widthLog2, heightLog2));
        kImageBlockSamples.set(word, sampleCode(widthLog2, heightLog2, sampleCount));
        kImageBlockSampleSize.set(word, (wordsPerSample + 1) / 2);
    } else {
        // All three fields are reset, so nothing of an earlier block stays in the word.
        kImageBlockDimensions.set(word, kNoImageBlock);
        kImageBlockSamples.set(word, 0);
        kImageBlockSampleSize.set(word, 0);
    }
    setLocalMemorySize(threadgroupBytes + blockBytes);
}

void SpecLM::setFragmentImageBlockData(uint32_t wordsPerSample, uint32_t sampleCount, uint32_t startOffset,
                                       uint32_t width, uint32_t height) {
    const uint32_t blockBytes = occupiedBytes(wordsPerSample, sampleCount, width, height);
    const unsigned widthLog2 = ceilLog2(width), heightLog2 = ceilLog2(height);

    if (blockBytes) kImageBlockDimensions.set(word, dimensionCode(widthLog2, heightLog2));
    // Without a block there is no shape to tell apart, so the field holds the plain logarithm,
    // even for one pixel.
    kImageBlockSamples.set(word, blockBytes ? sampleCode(widthLog2, heightLog2, sampleCount) : ceilLog2(sampleCount));
    kImageBlockSampleSize.set(word, (wordsPerSample + 1) / 2);
    setLocalMemorySize(startOffset + blockBytes);
}

void LdShdr::setThreadgroupMemory(uint32_t bytes) {
    SpecLM memory = localMemory();
    memory.setLocalMemorySize(bytes);
    setLocalMemory(memory);
}

// Clamped before it is stored because the field has two bits: 100 bytes give class 1, and 192 or
// more give 3.
void LdShdr::setCodeSize(uint64_t bytes) { kCodeSizeClass.set(halfwords[kCode], std::min<uint64_t>(bytes / 64, 3)); }

void LdShdr::setEntry(uint64_t address) {
    // The field starts at bit 6, so the bits keep their places: 0x12345680 is stored as 0x5680 and
    // 0x1234.
    kEntryLowBits.set(halfwords[kEntryLow], address >> 6);
    halfwords[kEntryHigh] = static_cast<uint16_t>(address >> 16);
}

void LdShdr::setSpill(uint32_t bytesPerThread) {
    constexpr uint32_t kThreadsPerGroup = 32;
    // The class covers the whole group: 100 bytes per thread count as 3,200.
    kSpillClass.set(halfwords[kSpill], SpillInfoGen2::sizeClass(bytesPerThread * kThreadsPerGroup));
    kSpillValid.set(halfwords[kSpill], true);
}

}  // namespace ZVK
