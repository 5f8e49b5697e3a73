// The codec for the extended-range layout.
#include "codec/zvks_macroblock_coder.h"

namespace ZVK::OrvaneCompressionGen2 {

template struct Compressor<PixelFormat::BGRA10XR>;

}  // namespace ZVK::OrvaneCompressionGen2
