// The threadgroup shapes that the driver chooses in place of an application's.
#pragma once

#include "hardware/zvka_compute_dispatch.h"
#include "programs/zvka_driver_argument_tables.h"

namespace ZVK {

// So that n / d is (n * (multiplier + 1)) >> (16 + shift) for every n and d up to 1,024.
DivisionConstants divisionConstants(uint32_t divisor);

// The constants of the divisor asked for last, which most dispatches ask for again.
class LastDivision {
public:
    DivisionConstants operator()(uint32_t divisor) {
        if (divisor != _divisor) [[unlikely]] {
            _divisor = divisor;
            _constants = divisionConstants(divisor);
        }
        return _constants;
    }

private:
    uint32_t _divisor = 1;
    DivisionConstants _constants = divisionConstants(1);
};

// Grows a direct dispatch's threadgroup, one step at a time, until it fills the cores well and has a multiple of 32
// threads, without passing `largest` or the grid; a step that lowers the occupancy is not taken. `capacity` is how
// many threads of the kernel a core holds.
Extent directTGSizeOptimization(const Extent& threadgroup, const Extent& grid, uint32_t capacity, uint32_t largest);

}  // namespace ZVK
