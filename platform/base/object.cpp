/*
 * Implements the end of an object's life and its weak references. These point to a separate cell,
 * made on first demand, which can outlive the object. The cell's lock decides between a thread
 * that turns a weak reference into a strong one and a thread that destroys the object.
 */
#include <nuvra/object.h>

#include <mutex>

class NVXObject::WeakCell {
public:
    explicit WeakCell(const NVXObject* target) : object(const_cast<NVXObject*>(target)) {}

    std::atomic<uint32_t> references{1};  // the weak references, and one for the object
    std::mutex lock;
    NVXObject* object;
};

namespace {

// The count of an object whose destructor runs: far from zero, so that a passing `Ref` does not destroy it again.
constexpr uint32_t kDying = 1u << 31;

}  // namespace

NVXObject::~NVXObject() { releaseCell(_weakCell.load(std::memory_order_acquire)); }

void NVXObject::destroy() const {
    if (WeakCell* cell = _weakCell.load(std::memory_order_acquire)) {
        // Waits for any `retainObjectOf` that is still reading the object's count; later ones find
        // null.
        std::lock_guard guard(cell->lock);
        cell->object = nullptr;
    }
    _references.store(kDying, std::memory_order_relaxed);
    delete this;
}

NVXObject::WeakCell* NVXObject::weakCell() const {
    WeakCell* cell = _weakCell.load(std::memory_order_acquire);
    if (cell) return cell;
    // A weak reference made while the destructor runs gets a cell that is empty from the start.
    const bool dying = _references.load(std::memory_order_relaxed) >= kDying;
    auto* fresh = new WeakCell(dying ? nullptr : this);
    if (_weakCell.compare_exchange_strong(cell, fresh, std::memory_order_acq_rel)) return fresh;
    // Another thread stored its cell first, and the failed exchange has put that one in `cell`.
    delete fresh;
    return cell;
}

NVXObject::WeakCell* NVXObject::retainCell(WeakCell* cell) {
    if (cell) cell->references.fetch_add(1, std::memory_order_relaxed);
    return cell;
}

void NVXObject::releaseCell(WeakCell* cell) {
    if (cell && cell->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cell;
}

NVXObject* NVXObject::retainObjectOf(WeakCell* cell) {
    if (!cell) return nullptr;
    std::lock_guard guard(cell->lock);
    if (!cell->object) return nullptr;
    std::atomic<uint32_t>& references = cell->object->_references;
    uint32_t count = references.load(std::memory_order_relaxed);
    // A count of zero is never raised: the last strong reference has gone and destruction is on
    // its way.
    while (count != 0) {
        if (references.compare_exchange_weak(count, count + 1, std::memory_order_acquire)) return cell->object;
    }
    return nullptr;
}
