// Which parts of tile memory a fragment-like program touches, and the kind of pass that this makes it.
#pragma once

#include <cstdint>

#include "hardware/zvka_draw_buffer_state.h"
#include "hardware/zvka_fragment_shader_words.h"

class ZVCDeserializedReply;
namespace ZVCCodeGenerator {
struct FragmentShaderInfo;
}
namespace ZVCCodeTranslatorW4 {
struct ExplicitLIBInfo;
}

namespace ZVK {

inline constexpr uint32_t kShaderPassBits = FragmentISPState::kTagSortFlushData.kWidth;
// The low ones of those, when the program declares its own image-block layout.
inline constexpr uint32_t kExplicitLayoutPassBits = 8;

struct FragmentPassInfo {
    uint32_t bits = 0;
    PassType type = PassType::Opaque;
};

// One bit for each render target that the program writes; targets beyond the budget share the last. Sets `overlaps`
// when the program reads a target that it writes, or writes only a part of one.
uint32_t getShaderPassInfoExplicitLIB(uint32_t bitBudget, const ZVCCodeTranslatorW4::ExplicitLIBInfo&,
                                      const ZVCCodeGenerator::FragmentShaderInfo&, bool& overlaps);

// The render targets' bits lie above `explicitBits` low ones. No bit is set while a target's format is unknown.
FragmentPassInfo deriveShaderPassInfo(const _ZVCDrawBufferState&, const ZVCDeserializedReply&, uint32_t explicitBits);

// The same, but an opaque pass without bits for a reply that lacks its fragment information or its pass masks.
FragmentPassInfo getShaderPassInfo(const _ZVCDrawBufferState&, const ZVCDeserializedReply&, uint32_t explicitBits);

// `kExplicitLayoutPassBits` or 0.
uint32_t explicitPassBitsOf(const ZVCDeserializedReply&);

}  // namespace ZVK
