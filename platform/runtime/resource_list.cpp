/*
 * Pairs the list of references with a hash table of slots that finds duplicates.
 */
#include "runtime/resource_list.h"

#include <algorithm>

void NVXResourceList::addNew(NVXObject* object) {
    _objects.emplace_back(object);
    _slots[slotOf(object)] = object;
    // The 33rd object doubles 64 slots to 128; all are placed again because the mask changed.
    if (_objects.size() * 2 <= _slots.size()) return;
    _slots.assign(_slots.size() * 2, nullptr);
    for (const Ref<NVXObject>& listed : _objects) _slots[slotOf(listed.get())] = listed.get();
}

void NVXResourceList::takeObjectsOf(NVXResourceList& other) {
    for (const Ref<NVXObject>& object : other._objects) add(object.get());
    other.clear();
}

void NVXResourceList::clear() {
    if (_objects.empty()) return;
    std::ranges::fill(_slots, nullptr);
    _objects.clear();
}
