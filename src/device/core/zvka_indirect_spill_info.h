#pragma once

#include <array>

#include "base/lock.h"
#include "hardware/zvka_spill.h"

namespace ZVK {

// The largest spill needs of all pipelines that indirect command buffers may use: the encoder that executes one cannot
// know which it holds. Owned by the device core. Pipelines are made on any thread, hence the lock.
class IndirectSpillInfo {
public:
    enum class Stage { Vertex, Fragment, Compute };

    // Calls `body` with the stage's `SpillInfoGen2&`.
    template <class Body>
    decltype(auto) with(Stage stage, Body&& body) {
        std::lock_guard guard(_lock);
        return body(_stages[static_cast<size_t>(stage)]);
    }

private:
    Platform::UnfairLock _lock;
    std::array<SpillInfoGen2, 3> _stages;
};

}  // namespace ZVK
