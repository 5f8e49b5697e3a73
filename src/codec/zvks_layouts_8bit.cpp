// The codec for the layouts with 8-bit channels.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::R8>;
template struct Compressor<PixelFormat::RG8>;
template struct Compressor<PixelFormat::RGBA8>;

}  // namespace ZVK::OrvaneCompressionGen2
