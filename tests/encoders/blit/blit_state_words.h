// The state words through which blit programs reach a texture, found in the memory of a submitted command.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "kernel/allocation.h"
#include "resources/zvka_texture_core.h"
#include "testing/submission.h"

namespace Testing {

// One level of a texture as state words name it: the start of the chain of levels that holds the slice, and the level.
struct BlitStateWords {
    uint64_t chainAddress;
    uint32_t level;
};

struct BlitStateWordCounts {
    size_t imageStates = 0;    // image-read words: both level fields name the level
    size_t pixelBackEnds = 0;  // pixel back-end words: the level field names it
    bool operator==(const BlitStateWordCounts&) const = default;
};

// How often the memory that `command` lists holds state words for `words`, at any 8-byte boundary. The device's
// descriptor tables are left out: the views that blits make keep their own words there, which name the same chain.
inline BlitStateWordCounts countBlitStateWords(const Submission& submission, const Command& command,
                                               const ZVK::Texture& texture, BlitStateWords words) {
    constexpr uint64_t kAddressMask = (uint64_t{1} << 36) - 1;
    const uint64_t address = words.chainAddress >> 4;
    std::array<ZVK::ChunkInfo, 3> tables;
    texture.device->statePools().imageStates.addToResourceList(tables, nullptr);
    const auto holdsTables = [&](const HxAllocation& allocation) {
        for (const ZVK::ChunkInfo& table : tables) {
            if (table.gpuAddress >= allocation.gpuAddress() &&
                table.gpuAddress < allocation.gpuAddress() + allocation.size()) {
                return true;
            }
        }
        return false;
    };
    BlitStateWordCounts counts;
    for (const HxListedResource& listed : command.resources) {
        if (holdsTables(*listed.allocation)) continue;
        const Record memory = submission.read(listed.allocation->gpuAddress(), listed.allocation->size());
        for (size_t at = 0; at + 16 <= memory.bytes.size(); at += 8) {
            const uint64_t shape = memory.at<uint64_t>(at), second = memory.at<uint64_t>(at + 8);
            // Image read: the level range in bits 56-63 of the first word, the address in bits 2-37 of the second.
            if ((shape >> 56 & 15) == words.level && shape >> 60 == words.level &&
                (second >> 2 & kAddressMask) == address) {
                ++counts.imageStates;
            }
            // Pixel back end: the address in bits 0-35 of its second word, the level in bits 36-39.
            if ((second & kAddressMask) == address && (second >> 36 & 15) == words.level) ++counts.pixelBackEnds;
        }
    }
    return counts;
}

// A blit that reads or writes level `level` of an array slice or a depth plane of `texture` hands its programs the
// address of level 0 of the chain that holds it, and lets the level fields choose the level, as the texture's own
// words do. The level's own address would count its offset twice. Which words a program takes, image-read or pixel
// back-end, is its binding's choice: either counts.
inline void expectBlitStateWordsAddressTheChain(const Submission& submission, const ZVK::Texture& texture,
                                                uint32_t slice, uint32_t level, uint32_t depthPlane) {
    const BlitStateWords right{texture.getGPUVirtualAddress(slice, 0, depthPlane), level};
    const BlitStateWords wrong{texture.getGPUVirtualAddress(slice, level, depthPlane), level};
    BlitStateWordCounts found, doubled;
    for (const Command& command : submission.commands) {
        const BlitStateWordCounts one = countBlitStateWords(submission, command, texture, right);
        const BlitStateWordCounts other = countBlitStateWords(submission, command, texture, wrong);
        found.imageStates += one.imageStates;
        found.pixelBackEnds += one.pixelBackEnds;
        doubled.imageStates += other.imageStates;
        doubled.pixelBackEnds += other.pixelBackEnds;
    }
    EXPECT_GE(found.imageStates + found.pixelBackEnds, 1u);
    EXPECT_EQ(doubled, BlitStateWordCounts{});
}

}  // namespace Testing
