// The one home of everything that exists once a process, in the platform and in the driver.
#pragma once

#include <atomic>
#include <typeinfo>

namespace Platform {

namespace Detail {

using StateSlot = std::atomic<void*>;
StateSlot& stateSlot(const std::type_info&);
void* fillStateSlot(StateSlot&, void* (*create)(), void (*destroy)(void*));

}  // namespace Detail

// The process's `T`, made at first use. It is not destroyed at exit, so work that is still running may use it.
template <class T>
T& state() {
    static Detail::StateSlot& slot = Detail::stateSlot(typeid(T));
    void* object = slot.load(std::memory_order_acquire);
    if (!object) [[unlikely]] {
        object = Detail::fillStateSlot(
            slot, []() -> void* { return new T(); }, [](void* old) { delete static_cast<T*>(old); });
    }
    return *static_cast<T*>(object);
}

// Lets a test start afresh: waits for queued work, then destroys every state object, newest first.
// No device may be alive.
void resetState();

}  // namespace Platform
