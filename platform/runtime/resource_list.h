#pragma once

#include <unordered_map>

#include <nuvra/object.h>

// The objects that a command buffer's commands use, kept alive until it completes. One thread at a time may use it.
class NVXResourceList {
public:
    void add(NVXObject* object) {
        if (object == _lastAdded || !object) return;
        _objects.try_emplace(object, object);
        _lastAdded = object;
    }

    // Moves the objects of `other` into this list.
    void takeObjectsOf(NVXResourceList& other) {
        _objects.merge(other._objects);
        other.clear();
    }

    void clear() {
        _lastAdded = nullptr;
        _objects.clear();
    }

    bool contains(const NVXObject* object) const { return _objects.contains(object); }
    size_t count() const { return _objects.size(); }

private:
    std::unordered_map<const NVXObject*, Ref<NVXObject>> _objects;
    const NVXObject* _lastAdded = nullptr;  // encoders often bind one object many times in a row
};

// A command buffer with unretained references has no list.
inline void NVXResourceListAddResource(NVXResourceList* list, NVXObject* object) {
    if (list) list->add(object);
}
