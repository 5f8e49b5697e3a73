/*
 * Builds signpost events for performance tools and keeps the switch that turns them on. A system
 * notification arrives on a serial queue, sets the switch and then calls the registered callbacks;
 * adding and removing them goes through the same queue, so the list needs no lock. Emitters turn
 * their fields into one format string and a list of values, and hand both to the platform recorder
 * under a shared identifier.
 */
#include "device/core/zvka_signpost.h"

#include <algorithm>
#include <vector>

#include "base/events.h"
#include "base/sources.h"
#include "base/state.h"
#include "support/zvks_bits.h"

namespace ZVK {
namespace {

constexpr uint64_t kExclusiveSignpostID = 0xEEEEB0B5B2B2EEEE;

// Indexed by the value of SignpostLog, so the order must match the enumerators.
constexpr const char* kLogCategories[] = {
    "ShaderTimeline",       "ResourceBinds",    "ResourceAllocation", "UMACalculation",
    "CommandQueueLifetime", "BlitUsageLogging", "NuvraResourceInfo",
};

// Keeps the switch in step with the system notification, and tells the callbacks.
class SignpostEnablement {
public:
    SignpostEnablement()
        : _notification(kSignpostEnablementNotification, _queue, [this](uint64_t state) { switchTo(state != 0); }) {}

    ~SignpostEnablement() { signpost_logging_enabled = false; }

    void readSwitch() {
        // Reads on the queue, so that it cannot interleave with a notification; the callbacks are
        // not told.
        _queue.sync([] { signpost_logging_enabled = Platform::notificationState(kSignpostEnablementNotification); });
    }

    void add(const SignpostEnablementCallback* callback) {
        _queue.sync([&] { _callbacks.push_back(callback); });
    }

    void remove(const SignpostEnablementCallback* callback) {
        _queue.sync([&] {
            if (const auto found = std::ranges::find(_callbacks, callback); found != _callbacks.end()) {
                _callbacks.erase(found);
            }
        });
    }

private:
    // A callback can drop the last reference to a device, whose teardown deregisters callbacks, that one included.
    void switchTo(bool enabled) {
        signpost_logging_enabled = enabled;
        // The loop runs over a snapshot, since a callback may change the list; the check below
        // skips those removed meanwhile.
        for (const SignpostEnablementCallback* callback : std::vector(_callbacks)) {
            if (!std::ranges::count(_callbacks, callback)) continue;
            // The copy keeps the function alive if the callback's owner is destroyed while it
            // runs.
            const SignpostEnablementCallback copy = *callback;
            copy(enabled);
        }
    }

    const Platform::SerialQueue _queue{"com.orvane.zvk.signposts.notifications"};
    std::vector<const SignpostEnablementCallback*> _callbacks;  // used only on the queue
    // Declared last, so it is built after the queue and the list that its handler uses, and
    // destroyed before them.
    Platform::NotificationSource _notification;
};

SignpostEnablement& enablement() { return Platform::state<SignpostEnablement>(); }

void emit(SignpostLog log, const char* name, std::string format, std::vector<std::string> values) {
    Platform::record(Platform::Signpost{
        .subsystem = kSignpostSubsystem,
        .category = kLogCategories[toUnderlying(log)],
        .identifier = kExclusiveSignpostID,
        .name = name,
        .format = std::move(format),
        .values = std::move(values),
    });
}

}  // namespace

// A tool hears every category or none.
bool isSignpostLogEnabled(SignpostLog) { return Platform::isRecordingEvents(); }

void emitSignpost(SignpostLog log, const char* name, SignpostStyle style, std::initializer_list<SignpostField> fields) {
    const std::string separator = " " + std::string(style.tabs, '\t') + "  ";
    const char* const attribute =
        style.isPublic ? "=%{public,signpost.description:attribute}" : "=%{signpost.description:attribute}";

    std::string format;
    std::vector<std::string> values;
    for (const SignpostField& field : fields) {
        if (!values.empty()) format += separator;
        // With no tabs, a text field A and a uint64_t field B give A=%{...}s, three spaces and
        // B=%{...}llu.
        format.append(field.name).append(attribute).append(field.conversion);
        values.push_back(field.isText() ? std::string(field.text) : std::to_string(field.number));
    }
    if (style.trailingSpace) format += ' ';
    emit(log, name, std::move(format), std::move(values));
}

// The message becomes the format itself, so it must hold no conversions, as there are no values to
// fill them.
void emitSignpost(SignpostLog log, const char* name, const char* message) { emit(log, name, message, {}); }

void zvkaSignpostInitialize() { enablement().readSwitch(); }

void zvkaSignpostRegisterForEnablement(const SignpostEnablementCallback& callback) { enablement().add(&callback); }

void zvkaSignpostDeregisterForEnablement(const SignpostEnablementCallback& callback) { enablement().remove(&callback); }

}  // namespace ZVK
