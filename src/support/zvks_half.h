// IEEE half-precision values as the GPU stores them, converted the same way on every processor.
#pragma once

#include <bit>
#include <cstdint>

namespace ZVK {

// Exact. A NaN keeps its payload and becomes quiet.
constexpr float floatFromHalf(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half >> 15) << 31;
    uint32_t exponent = half >> 10 & 0x1F;
    uint32_t mantissa = half & 0x3FF;
    if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000 | (mantissa ? 0x400000 | mantissa << 13 : 0));
    if (exponent == 0) {
        if (mantissa == 0) return std::bit_cast<float>(sign);
        exponent = 1;
        while (!(mantissa & 0x400)) {
            mantissa <<= 1;
            --exponent;
        }
        mantissa &= 0x3FF;
    }
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

// Rounds to nearest, ties to even; too large a value becomes infinity, and a NaN stays a quiet NaN.
constexpr uint16_t halfFromFloat(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const auto sign = static_cast<uint16_t>(bits >> 16 & 0x8000);
    const uint32_t exponent = bits >> 23 & 0xFF;
    const uint32_t mantissa = bits & 0x7FFFFF;
    if (exponent == 0xFF) return static_cast<uint16_t>(sign | 0x7C00 | (mantissa ? 0x200 | mantissa >> 13 : 0));
    // Below half the smallest subnormal, or zero.
    if (exponent < 102) return sign;
    // The significand with its hidden bit, and how far it moves right to become the half's.
    const uint32_t significand = mantissa | 0x800000;
    const int halfExponent = static_cast<int>(exponent) - 112;
    const uint32_t shift = halfExponent > 0 ? 13 : static_cast<uint32_t>(14 - halfExponent);
    uint32_t result = significand >> shift;
    const uint32_t rest = significand & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (result & 1))) ++result;
    // A normal result still holds its hidden bit, which adds one to the exponent field; a rounding carry adds one more.
    if (halfExponent > 0) result += static_cast<uint32_t>(halfExponent - 1) << 10;
    if (result >= 0x7C00) return static_cast<uint16_t>(sign | 0x7C00);
    return static_cast<uint16_t>(sign | result);
}

}  // namespace ZVK
