/*
 * Grows a dispatch's threadgroup toward a better size, and works out constants that replace a
 * division with a multiply and a shift. The growth loop asks for one candidate step per axis,
 * takes the one with the fewest threads, and ends when the size suits or the next step breaks a
 * limit or lowers the occupancy. Nothing is kept between calls.
 */
#include "encoders/compute/zvka_threadgroup_shape.h"

#include <algorithm>
#include <bit>

namespace ZVK {
namespace {

constexpr uint32_t kSimdWidth = 32;
constexpr uint32_t kMaxResidentThreadgroups = 96;
constexpr uint32_t kUneven = 0xFFFF, kBeyondGrid = 0xFFFE;

float occupancy(uint32_t capacity, uint32_t total) {
    if (capacity == 0 || total == 0) return 0;
    // Only whole threadgroups count: of 96 threads each, 10 fit in a capacity of 1,024, which
    // gives 960 / 1,024, about 0.94.
    return static_cast<float>(std::min(capacity / total, kMaxResidentThreadgroups) * total) /
           static_cast<float>(capacity);
}

// The first axis with the largest extent.
unsigned largestAxis(const Extent& extent) {
    return static_cast<unsigned>(std::max_element(extent.begin(), extent.end()) - extent.begin());
}

struct Candidate {
    uint32_t extent = 0;  // of its own axis
    uint32_t total = kUneven;
};

Candidate candidateFor(const Extent& shape, const Extent& grid, unsigned axis) {
    const uint32_t total = shape[0] * shape[1] * shape[2];
    const uint32_t others = total / std::max(shape[axis], 1u);
    if (total % kSimdWidth == 0) {
        // From one multiple of 32 the step goes to the next, if this axis alone can reach it. In
        // 8x8x1, x grows to 96 / 8 = 12, but z cannot grow, as 96 is no multiple of 64.
        if (others == 0 || (total + kSimdWidth) % others) return {};
        const uint32_t extent = (total + kSimdWidth) / others;
        if (extent > grid[axis]) return {extent, kBeyondGrid};
        return {extent, total + kSimdWidth};
    }
    // Adding the lowest set bit gains at least one factor of two: 6 becomes 8, 12 becomes 16, and
    // 8 becomes 16.
    const uint32_t extent = shape[axis] + (shape[axis] & (0u - shape[axis]));
    if (extent > grid[axis]) return {extent, kUneven};
    return {extent, extent * others};
}

}  // namespace

DivisionConstants divisionConstants(uint32_t divisor) {
    const auto d = static_cast<uint16_t>(divisor);
    // The multiplier is stored less one, so 0xFFFF stands for 65,536 and the shift by 16 gives n
    // back.
    if (d <= 1) return {0, 0xFFFF};
    const auto shift = static_cast<uint16_t>(std::bit_width(static_cast<uint32_t>(d - 1)) - 1);
    const uint64_t scale = uint64_t{1} << (16 + shift);
    // For 3 the shift is 1 and the multiplier 43,690: 7 / 3 is 7 * 43,691 >> 17 = 2.
    return {shift, static_cast<uint16_t>((scale + d - 1) / d - 1)};
}

Extent directTGSizeOptimization(const Extent& threadgroup, const Extent& grid, uint32_t capacity, uint32_t largest) {
    Extent shape = threadgroup;
    for (uint32_t& extent : shape) extent &= 0xFFFF;
    const unsigned gridAxis = largestAxis(grid);
    const bool isCube = shape[0] == shape[1] && shape[1] == shape[2];
    const unsigned preferred = isCube ? gridAxis : largestAxis(shape);

    // The fewest threads with which 96 threadgroups can cover the core: 11 for a capacity of
    // 1,024.
    const uint32_t enough = (capacity + kMaxResidentThreadgroups - 1) / kMaxResidentThreadgroups;
    uint32_t total = shape[0] * shape[1] * shape[2];
    if (total == 0) return shape;
    float current = occupancy(capacity, total);
    while (total < enough || total % kSimdWidth) {
        std::array<Candidate, 3> candidates;
        for (unsigned axis = 0; axis < 3; ++axis) candidates[axis] = candidateFor(shape, grid, axis);
        const auto smallest =
            std::min_element(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.total < b.total; });
        // A marker total is no size: were it taken, the extent would grow past the grid without end, since a
        // threadgroup beyond the core's capacity has no occupancy to lose. Only a limit of 0xFFFE or more lets one
        // through the limit test.
        if (smallest->total > largest || smallest->total >= kBeyondGrid) break;
        const unsigned axis = candidates[preferred].total == smallest->total ? preferred
                              : candidates[gridAxis].total == smallest->total
                                  ? gridAxis
                                  : static_cast<unsigned>(smallest - candidates.begin());
        const float next = occupancy(capacity, smallest->total);
        // An equal occupancy is accepted; a lower one ends the search with the last shape taken.
        if (current > next) break;
        shape[axis] = candidates[axis].extent;
        total = smallest->total;
        current = next;
    }
    return shape;
}

}  // namespace ZVK
