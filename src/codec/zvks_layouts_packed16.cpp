// The codec for the layouts packed into 16 bits.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::B5G6R5>;
template struct Compressor<PixelFormat::ABGR4>;
template struct Compressor<PixelFormat::BGR5A1>;
template struct Compressor<PixelFormat::A1BGR5>;

}  // namespace ZVK::OrvaneCompressionGen2
