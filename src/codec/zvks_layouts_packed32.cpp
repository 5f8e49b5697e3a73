// The codec for the layouts packed into 32 bits.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::RG11B10F>;
template struct Compressor<PixelFormat::RGB10A2>;
template struct Compressor<PixelFormat::RGB9E5>;

}  // namespace ZVK::OrvaneCompressionGen2
