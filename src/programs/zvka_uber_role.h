#pragma once

#include <atomic>

namespace ZVK {

// What the lookup of a pass's two load variants, or of its two store variants, needs to know of each.
template <class Variant>
class UberRole {
public:
    // An uber variant serves many keys, and lasts only while a use of it is counted.
    bool isUber() const { return _isUber; }

    // The variant that serves together with this one when a pass is split, once a pass has needed it.
    const Variant* companion() const { return _companion.load(std::memory_order_acquire); }
    void setCompanion(const Variant& companion) const { _companion.store(&companion, std::memory_order_release); }

protected:
    explicit UberRole(bool isUber) : _isUber(isUber) {}

private:
    const bool _isUber;
    mutable std::atomic<const Variant*> _companion{nullptr};
};

}  // namespace ZVK
