#include "runtime/failure.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct ObserverSlot {
    std::recursive_mutex lock;  // held during a call, so that an observer that was replaced is no longer running
    std::function<void(const Platform::FailureReport&)> observer;
};

ObserverSlot& observerSlot() {
    static ObserverSlot slot;
    return slot;
}

void print(std::string_view where, unsigned line, const char* kind, std::string_view text) {
    std::fprintf(stderr, "%s:%u: %s: %s\n", std::string(where).c_str(), line, kind, std::string(text).c_str());
}

}  // namespace

void NVXReportFailure(std::string_view method, unsigned line, std::string_view message) {
    ObserverSlot& slot = observerSlot();
    std::lock_guard guard(slot.lock);
    if (slot.observer) {
        slot.observer({std::string(method), line, std::string(message)});
    } else {
        print(method, line, "API misuse", message);
    }
}

void NVXReleaseAssertionFailure(std::string_view function, unsigned line, std::string_view condition) {
    print(function, line, "assertion failed", condition);
    std::abort();
}

void Platform::setFailureObserver(std::function<void(const FailureReport&)> observer) {
    ObserverSlot& slot = observerSlot();
    std::lock_guard guard(slot.lock);
    slot.observer = std::move(observer);
}
