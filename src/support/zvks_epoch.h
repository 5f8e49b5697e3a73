#pragma once

#include <atomic>
#include <cstdint>

namespace ZVK {

// A change counter that readers compare, without a lock, with the value they last saw. Once it has moved it is never
// 0 again, so a reader that starts from 0 cannot miss a change.
class Epoch {
public:
    explicit Epoch(uint32_t value = 0) : _value(value) {}

    uint32_t value() const { return _value.load(std::memory_order_acquire); }

    void advance() {
        uint32_t old = _value.load(std::memory_order_relaxed);
        while (!_value.compare_exchange_weak(old, old == UINT32_MAX ? 1 : old + 1, std::memory_order_acq_rel)) {
        }
    }

private:
    std::atomic<uint32_t> _value;
};

}  // namespace ZVK
