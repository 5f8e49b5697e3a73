// Signposts for performance tools, and the callbacks that replay the past when a tool attaches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ZVK {

constexpr const char* kSignpostSubsystem = "com.orvane.zvk.signposts";
// The system notification whose state turns signposts on.
constexpr const char* kSignpostEnablementNotification = "com.orvane.zvk.signposts.enablement";

enum class SignpostLog : uint8_t {
    ShaderTimeline,
    ResourceBinds,
    ResourceAllocation,
    UMACalculation,
    CommandQueueLifetime,
    BlitUsageLogging,
    NuvraResourceInfo,
};

// Follows the notification's state. It lies outside the process-wide signpost state so that testing it is one load.
inline constinit std::atomic<bool> signpost_logging_enabled{false};

// Whether a tool listens to `log`, whatever the switch says.
bool isSignpostLogEnabled(SignpostLog log);

// Emitters ask this before they gather their fields.
inline bool signpostsEnabled(SignpostLog log) {
    return signpost_logging_enabled.load(std::memory_order_relaxed) && isSignpostLogEnabled(log);
}

// One "Name=value" of a signpost. The value's type chooses the conversion in the format.
struct SignpostField {
    struct Size {
        uint64_t bytes;
    };

    SignpostField(const char* name, std::string_view value) : name(name), conversion("s"), text(value) {}
    SignpostField(const char* name, uint32_t value) : name(name), conversion("u"), number(value) {}
    SignpostField(const char* name, uint64_t value) : name(name), conversion("llu"), number(value) {}
    SignpostField(const char* name, Size value) : name(name), conversion("zu"), number(value.bytes) {}

    bool isText() const { return conversion == "s"; }

    const char* name;
    std::string_view conversion;
    std::string_view text;
    uint64_t number = 0;
};

// Tools match formats to the character, and each signpost has its own spacing.
struct SignpostStyle {
    unsigned tabs;  // between fields: one space, this many tabs, two spaces
    bool trailingSpace = false;
    bool isPublic = true;
};

// Both emit an event with the exclusive identifier.
void emitSignpost(SignpostLog log, const char* name, SignpostStyle style, std::initializer_list<SignpostField> fields);
void emitSignpost(SignpostLog log, const char* name, const char* message);

// Told the new state of the switch, on the enablement queue. A callback is known by its address, so it stays where it
// is while it is registered. None starts after its deregistration has returned.
using SignpostEnablementCallback = std::function<void(bool enabled)>;

void zvkaSignpostInitialize();
void zvkaSignpostRegisterForEnablement(const SignpostEnablementCallback& callback);
void zvkaSignpostDeregisterForEnablement(const SignpostEnablementCallback& callback);

}  // namespace ZVK
