// The codec for the layouts whose channels are the top bits of 16-bit containers.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::R10X6>;
template struct Compressor<PixelFormat::R12X4>;
template struct Compressor<PixelFormat::RG10X12>;
template struct Compressor<PixelFormat::RG12X8>;
template struct Compressor<PixelFormat::BGRA10XR>;

}  // namespace ZVK::OrvaneCompressionGen2
