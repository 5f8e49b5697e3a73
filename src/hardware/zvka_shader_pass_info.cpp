#include "hardware/zvka_shader_pass_info.h"

#include <algorithm>

#include "hardware/zvka_draw_buffer_state.h"

namespace ZVK {
namespace {

// Each merges more than the one before.
enum class Merging { None, MiddleOfFour, MiddleOfThreeOrFour, Color, All };

// A row of positions, with what is read and what is written of each.
struct Channels {
    // ORs `length` positions from `first` into one.
    void merge(uint32_t first, uint32_t length) {
        const uint64_t written = output >> first & lowBits(length);
        isLossy |= written != 0 && written != lowBits(length);
        for (uint64_t* mask : {&input, &output}) {
            const uint64_t merged = (*mask >> first & lowBits(length)) != 0;
            *mask = (*mask & lowBits(first)) | merged << first | *mask >> (first + length) << (first + 1);
        }
        count = count + 1 - length;
    }

    void apply(Merging merging) {
        if (merging == Merging::All) return merge(0, count);
        if (merging == Merging::Color) return merge(0, std::min(count, 3u));
        if (merging == Merging::MiddleOfThreeOrFour ? count >= 3 : merging == Merging::MiddleOfFour && count == 4) {
            merge(1, 2);
        }
    }

    void append(const Channels& other) {
        input |= other.input << count;
        output |= other.output << count;
        count += other.count;
        isLossy |= other.isLossy;
    }

    // Lays the positions beyond `limit` over the first ones.
    void fold(uint32_t limit) {
        Channels kept{input & lowBits(limit), output & lowBits(limit), std::min(count, limit), isLossy};
        for (uint32_t first = limit; limit != 0 && first < count; first += limit) {
            const uint64_t positions = lowBits(std::min(limit, count - first));
            kept.isLossy |= ((output >> first ^ kept.output) & positions) != 0;
            kept.input |= input >> first & positions;
            kept.output |= output >> first & positions;
        }
        *this = kept;
    }

    uint64_t input = 0, output = 0;
    uint32_t count = 0;
    bool isLossy = false;
};

Channels packChannels(const _ZVCDrawBufferState& targets, uint64_t inputMask, uint64_t outputMask, Merging merging) {
    Channels packed;
    forEachSetBit(targets.enabledBits(), [&](unsigned target) {
        const uint32_t count = ZVCDrawBuffer::kNumWrittenComponents.get(targets.encoded[target]);
        Channels channels{inputMask >> 4 * target & lowBits(count), outputMask >> 4 * target & lowBits(count), count};
        channels.apply(merging);
        packed.append(channels);
    });
    return packed;
}

}  // namespace

ShaderPassInfo zvksGetShaderPassInfo(uint32_t positionCount, const _ZVCDrawBufferState& targets, uint64_t inputMask,
                                     uint64_t outputMask) {
    using enum Merging;
    Channels packed;
    for (Merging merging : {None, MiddleOfFour, MiddleOfThreeOrFour, Color, All}) {
        packed = packChannels(targets, inputMask, outputMask, merging);
        if (packed.count <= positionCount) break;
    }
    packed.fold(positionCount);

    // Unused positions repeat the last one.
    const bool writesLast = packed.count != 0 && packed.output >> (packed.count - 1) != 0;
    const uint64_t unused = writesLast ? lowBits(positionCount) & ~lowBits(packed.count) : 0;
    return {low32(packed.output | unused), packed.isLossy || (packed.input & packed.output) != 0};
}

}  // namespace ZVK
