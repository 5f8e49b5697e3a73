// Reference-counted objects: `Ref` owns, `Weak` upgrades atomically, a raw pointer borrows.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

template <class T>
class Ref;
template <class T>
class Weak;

// The root of every counted object. Objects are made with `makeRef`, and go when their last `Ref` does.
class NVXObject {
public:
    NVXObject(const NVXObject&) = delete;
    NVXObject& operator=(const NVXObject&) = delete;

protected:
    NVXObject() = default;
    virtual ~NVXObject();

private:
    template <class T>
    friend class Ref;
    template <class T>
    friend class Weak;

    // What weak references to one object share. It outlives the object.
    class WeakCell;
    static WeakCell* retainCell(WeakCell*);
    static void releaseCell(WeakCell*);
    static NVXObject* retainObjectOf(WeakCell*);
    WeakCell* weakCell() const;

    void retain() const { _references.fetch_add(1, std::memory_order_relaxed); }
    void release() const {
        if (_references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }
    void destroy() const;

    mutable std::atomic<uint32_t> _references{1};
    mutable std::atomic<WeakCell*> _weakCell{nullptr};
};

// An owning reference; null is nil. It may be declared, moved and destroyed where `T` is incomplete.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(T* object) : _object(object), _counted(object) { retain(); }
    Ref(const Ref& other) : _object(other._object), _counted(other._counted) { retain(); }
    Ref(Ref&& other) noexcept { swap(other); }

    template <class U>
    requires std::convertible_to<U*, T*> Ref(Ref<U> other)
        : _object(std::exchange(other._object, nullptr)), _counted(std::exchange(other._counted, nullptr)) {}

    ~Ref() {
        if (_counted) _counted->release();
    }

    Ref& operator=(Ref other) noexcept {
        swap(other);
        return *this;
    }

    // Takes over a reference that the caller already holds.
    static Ref adopt(T* object) {
        Ref ref;
        ref._object = object;
        ref._counted = object;
        return ref;
    }

    T* get() const { return _object; }
    T* operator->() const { return _object; }
    T& operator*() const { return *_object; }
    explicit operator bool() const { return _object != nullptr; }
    bool operator==(const Ref& other) const { return _object == other._object; }
    bool operator==(const T* other) const { return _object == other; }

    void reset() { Ref().swap(*this); }
    void swap(Ref& other) noexcept {
        std::swap(_object, other._object);
        std::swap(_counted, other._counted);
    }

private:
    template <class U>
    friend class Ref;

    void retain() const {
        if (_counted) _counted->retain();
    }

    T* _object = nullptr;
    const NVXObject* _counted = nullptr;  // the same object, so that counting needs no definition of `T`
};

template <class T, class... Arguments>
Ref<T> makeRef(Arguments&&... arguments) {
    return Ref<T>::adopt(new T(std::forward<Arguments>(arguments)...));
}

// For an object known to be a `To`.
template <class To, class From>
Ref<To> staticRefCast(const Ref<From>& ref) {
    return static_cast<To*>(ref.get());
}

// A reference that does not keep its object alive.
template <class T>
class Weak {
public:
    Weak() = default;
    Weak(T* object) : _cell(object ? NVXObject::retainCell(object->weakCell()) : nullptr) {}
    Weak(const Ref<T>& object) : Weak(object.get()) {}
    Weak(const Weak& other) : _cell(NVXObject::retainCell(other._cell)) {}
    Weak(Weak&& other) noexcept : _cell(std::exchange(other._cell, nullptr)) {}
    ~Weak() { NVXObject::releaseCell(_cell); }

    Weak& operator=(Weak other) noexcept {
        std::swap(_cell, other._cell);
        return *this;
    }

    // Null from the moment the object's last `Ref` goes, so also while its destructor runs.
    Ref<T> lock() const { return Ref<T>::adopt(static_cast<T*>(NVXObject::retainObjectOf(_cell))); }
    void reset() { *this = Weak(); }

private:
    NVXObject::WeakCell* _cell = nullptr;
};
