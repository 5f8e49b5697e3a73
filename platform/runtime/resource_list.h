#pragma once

#include <vector>

#include <nuvra/object.h>

// The objects that a command buffer's commands use, kept alive until it completes. One thread at a time may use it.
// It keeps its capacity when cleared, so a reused list adds without allocating.
class NVXResourceList {
public:
    void add(NVXObject* object) {
        if (object && !contains(object)) addNew(object);
    }

    // Moves the objects of `other` into this list.
    void takeObjectsOf(NVXResourceList& other);
    void clear();

    bool contains(const NVXObject* object) const { return _slots[slotOf(object)] != nullptr; }
    size_t count() const { return _objects.size(); }

private:
    // Where the object is, or the empty slot that it would take.
    size_t slotOf(const NVXObject* object) const {
        const size_t mask = _slots.size() - 1;
        size_t index = (reinterpret_cast<uintptr_t>(object) * 0x9E3779B97F4A7C15 >> 32) & mask;
        while (_slots[index] && _slots[index] != object) index = (index + 1) & mask;
        return index;
    }

    void addNew(NVXObject*);

    std::vector<Ref<NVXObject>> _objects;
    std::vector<const NVXObject*> _slots = std::vector<const NVXObject*>(64);  // never more than half full
};

// A command buffer with unretained references has no list.
inline void NVXResourceListAddResource(NVXResourceList* list, NVXObject* object) {
    if (list) list->add(object);
}
