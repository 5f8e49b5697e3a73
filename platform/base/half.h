#pragma once

#include <bit>
#include <cstdint>

namespace Platform {

// The IEEE 754 binary16 value nearest to `value`, ties to even. A NaN stays one, and is quiet.
constexpr uint16_t halfFromFloat(float value) {
    constexpr uint32_t kInfinity = 0x7C00, kQuietNaN = 0x7E00;
    const auto bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = bits >> 16 & 0x8000;
    const uint32_t fraction = bits & 0x7FFFFF;
    const int exponent = static_cast<int>(bits >> 23 & 0xFF) - 127;

    if (exponent == 128 && fraction) return static_cast<uint16_t>(sign | kQuietNaN | fraction >> 13);
    if (exponent > 15) return static_cast<uint16_t>(sign | kInfinity);
    if (exponent < -25) return static_cast<uint16_t>(sign);

    // The leading one, and a carry out of the fraction, both add to the exponent field.
    const bool subnormal = exponent < -14;
    const int dropped = subnormal ? -1 - exponent : 13;
    const uint32_t significand = fraction | 0x800000;
    const uint32_t rounded = (significand + (1u << (dropped - 1)) - 1 + (significand >> dropped & 1)) >> dropped;
    return static_cast<uint16_t>(sign | ((subnormal ? 0 : (exponent + 14) << 10) + rounded));
}

}  // namespace Platform
