/*
 * Keeps the objects behind `state`, each in an atomic slot found by its type. First use creates
 * the object under the registry's lock and records how to destroy it; a reset works back through
 * those records and empties the slots, so that the next use creates anew.
 */
#include "base/state.h"

#include <map>
#include <mutex>
#include <optional>
#include <typeindex>
#include <vector>

#include "base/queue.h"

namespace Platform {
namespace {

struct Occupant {
    Detail::StateSlot* slot;
    void (*destroy)(void*);
};

struct Registry {
    std::recursive_mutex lock;  // one state object's constructor may ask for another
    std::map<std::type_index, Detail::StateSlot> slots;
    std::vector<Occupant> occupants;
};

Registry& registry() {
    static Registry& immortal = *new Registry;
    return immortal;
}

std::optional<Occupant> takeNewestOccupant() {
    std::lock_guard guard(registry().lock);
    std::vector<Occupant>& occupants = registry().occupants;
    if (occupants.empty()) return std::nullopt;
    const Occupant newest = occupants.back();
    occupants.pop_back();
    return newest;
}

}  // namespace

Detail::StateSlot& Detail::stateSlot(const std::type_info& type) {
    static std::mutex lock;  // not the registry's, which is held while constructors run
    std::lock_guard guard(lock);
    // Map nodes do not move, so the references that `state` caches stay valid as types are added.
    return registry().slots[type];
}

void* Detail::fillStateSlot(StateSlot& slot, void* (*create)(), void (*destroy)(void*)) {
    std::lock_guard guard(registry().lock);
    // Another thread may have filled the slot while this one waited for the lock.
    if (void* object = slot.load(std::memory_order_acquire)) return object;
    void* object = create();
    // Recorded after `create`, so an object that the constructor asked for comes earlier in the
    // list and is destroyed later.
    registry().occupants.push_back({&slot, destroy});
    slot.store(object, std::memory_order_release);
    return object;
}

void resetState() {
    waitForGlobalQueue();
    while (const std::optional<Occupant> occupant = takeNewestOccupant()) {
        occupant->destroy(occupant->slot->load(std::memory_order_acquire));
        occupant->slot->store(nullptr, std::memory_order_release);
    }
}

}  // namespace Platform
