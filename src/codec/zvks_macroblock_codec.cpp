#include "codec/zvks_macroblock_codec.h"

namespace ZVK::OrvaneCompressionGen2 {

const MacroblockCodec* findMacroblockCodec(PixelFormat, unsigned, bool, SubblockOrder, ZVKTextureFootprint) {
    return nullptr;
}

}  // namespace ZVK::OrvaneCompressionGen2
