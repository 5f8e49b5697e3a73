// The codec for the padded 10- and 12-bit layouts of shared surfaces.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::R10X6>;
template struct Compressor<PixelFormat::R12X4>;
template struct Compressor<PixelFormat::RG10X12>;
template struct Compressor<PixelFormat::RG12X8>;

}  // namespace ZVK::OrvaneCompressionGen2
