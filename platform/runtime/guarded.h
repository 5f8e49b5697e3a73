#pragma once

#include <mutex>
#include <utility>

namespace Platform {

// A property that any thread may read or replace. An old value is destroyed outside the lock.
template <class T>
class Guarded {
public:
    T get() const {
        std::lock_guard guard(_lock);
        return _value;
    }

    void set(T value) {
        std::lock_guard guard(_lock);
        std::swap(_value, value);
    }

    // Gives the value that is then held.
    T setIfEmpty(const T& value) {
        std::lock_guard guard(_lock);
        if (!_value) _value = value;
        return _value;
    }

private:
    mutable std::mutex _lock;
    T _value{};
};

}  // namespace Platform
