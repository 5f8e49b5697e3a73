// The codec for the layouts with 32-bit channels.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::R32>;
template struct Compressor<PixelFormat::RG32>;
template struct Compressor<PixelFormat::RGBA32>;

}  // namespace ZVK::OrvaneCompressionGen2
