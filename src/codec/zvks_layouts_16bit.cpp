// The codec for the layouts with 16-bit channels.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::R16>;
template struct Compressor<PixelFormat::RG16>;
template struct Compressor<PixelFormat::RGBA16>;

}  // namespace ZVK::OrvaneCompressionGen2
