/*
 * Answers questions about preferences, feature flags, boot arguments and environment variables
 * from the single `Settings` object that `state` keeps. A preference is first looked up and then
 * converted, and the boolean reading falls back on the integer one. Only the two environment
 * functions take a lock, so the other lookups rely on nobody changing the settings meanwhile.
 */
#include "base/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/state.h"

namespace Platform {
namespace {

std::mutex environmentLock;

const NVXValue* findPreference(std::string_view key) {
    const auto entry = settings().preferences.find(key);
    return entry == settings().preferences.end() ? nullptr : &entry->second;
}

std::optional<int64_t> parseInteger(const std::string& text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text has to be a number: "12" gives 12, while "12x", " 12", "+12", an empty text
    // and a value beyond 64 bits give nothing.
    return error == std::errc() && stop == end ? std::optional(value) : std::nullopt;
}

}  // namespace

// The bundle's path is the program's name alone: a folder's name on the host must not switch anything on.
Settings::Settings() : processName(program_invocation_short_name), mainBundle{.path = processName} {}

Settings& settings() { return state<Settings>(); }

std::optional<int64_t> integerPreference(std::string_view key) {
    const NVXValue* value = findPreference(key);
    if (!value) return std::nullopt;
    if (const std::string* text = value->asString()) return parseInteger(*text);
    // Booleans are asked for separately because `asInteger` accepts only numbers; true becomes 1
    // here.
    if (const std::optional<bool> boolean = value->asBoolean()) return *boolean;
    return value->asInteger();
}

std::optional<bool> booleanPreference(std::string_view key) {
    const NVXValue* value = findPreference(key);
    if (const std::string* text = value ? value->asString() : nullptr) {
        if (*text == "true" || *text == "YES") return true;
        if (*text == "false" || *text == "NO") return false;
    }
    // Other texts and types go through the integer reading: "1" is true, "yes" is nothing, and a
    // real 0.5 is cut to 0 and so is false.
    const std::optional<int64_t> number = integerPreference(key);
    return number ? std::optional(*number != 0) : std::nullopt;
}

bool isFeatureEnabled(const std::string& domain, const std::string& flag) {
    return settings().featureFlags.contains(domain + "/" + flag);
}

std::optional<int64_t> bootArgument(const std::string& name) {
    const auto entry = settings().bootArguments.find(name);
    return entry == settings().bootArguments.end() ? std::nullopt : std::optional(entry->second);
}

std::optional<std::string> environmentVariable(const std::string& name) {
    auto& environment = settings().environment;
    std::lock_guard guard(environmentLock);
    // An entry without a value marks a variable as unset in this process, so it hides the host's
    // variable instead of falling through to `getenv`.
    if (const auto entry = environment.find(name); entry != environment.end()) return entry->second;
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setEnvironmentVariable(const std::string& name, std::optional<std::string> value) {
    auto& environment = settings().environment;
    std::lock_guard guard(environmentLock);
    environment[name] = std::move(value);
}

}  // namespace Platform
