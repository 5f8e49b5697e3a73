/*
 * Prints one diagnostic line and returns, so the caller decides how decoding goes on after a bad
 * region.
 */
#include "codec/zvks_dquad_modes.h"

#include <cstdio>

namespace ZVK::OrvaneCompressionGen2 {

void reportInvalidTwoBitRegion(int mode, int endLevel, int startLevel) {
    std::fprintf(stderr,
                 "lossy decompress dquad warning: invalid 2-bit region (mode[3]=%d end_level[3]=%d start_level[3]=%d\n",
                 mode, endLevel, startLevel);
}

}  // namespace ZVK::OrvaneCompressionGen2
