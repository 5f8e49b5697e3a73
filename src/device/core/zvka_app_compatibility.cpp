#include "device/core/zvka_app_compatibility.h"

#include <algorithm>
#include <cctype>
#include <compare>
#include <string>
#include <vector>

#include "base/settings.h"

namespace ZVK {
namespace {

constexpr std::string_view kDigits = "0123456789";

std::string_view takePrefix(std::string_view& text, size_t length) {
    const std::string_view prefix = text.substr(0, length);
    text.remove_prefix(prefix.size());
    return prefix;
}

bool startsWithDigit(std::string_view text) { return kDigits.find(text.front()) != std::string_view::npos; }

// The leading run of digits, without its leading zeros.
std::string_view takeNumber(std::string_view& text) {
    std::string_view number = takePrefix(text, text.find_first_not_of(kDigits));
    takePrefix(number, number.find_first_not_of('0'));
    return number;
}

// Numbers compare by length first, so they may be of any size.
std::strong_ordering compareNumerically(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        const bool numeric = startsWithDigit(a) && startsWithDigit(b);
        const std::string_view left = numeric ? takeNumber(a) : takePrefix(a, 1);
        const std::string_view right = numeric ? takeNumber(b) : takePrefix(b, 1);
        if (left.size() != right.size()) return left.size() <=> right.size();
        if (left != right) return left <=> right;
    }
    return a.size() <=> b.size();
}

// Every text between dots, empty ones included.
std::vector<std::string_view> componentsOf(std::string_view version) {
    std::vector<std::string_view> components{takePrefix(version, version.find('.'))};
    while (!version.empty()) {
        takePrefix(version, 1);
        components.push_back(takePrefix(version, version.find('.')));
    }
    return components;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return std::ranges::equal(text.substr(0, prefix.size()), prefix,
                              [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

bool matches(const AppBundleInfo& row, std::string_view name, std::string_view version) {
    if (!startsWithIgnoringCase(name, row.identifierPrefix)) return false;
    return !row.checkVersion ||
           (compareToVersion(row.minimumVersion, version) <= 0 && compareToVersion(row.maximumVersion, version) >= 0);
}

std::string applicationVersion() {
    const NVXDictionary::Entries& info = Platform::settings().mainBundle.info;
    const auto entry = info.find("TvBundleShortVersionString");
    return entry != info.end() && entry->second.asString() ? *entry->second.asString() : "0";
}

}  // namespace

// No application is known to need a workaround.
std::span<const AppBundleInfo> applicationCompatibilityTable() { return {}; }

void applyWorkaroundForAppList(std::span<const AppBundleInfo> rows, Workarounds& workarounds) {
    const Platform::Settings& process = Platform::settings();
    const std::string name = process.mainBundle.identifier.value_or(process.processName);
    if (name.empty()) return;

    const std::string version = applicationVersion();
    for (const AppBundleInfo& row : rows) {
        if (!matches(row, name, version)) continue;
        workarounds.flags.word |= row.workarounds.flags.word;
        workarounds.compatibilityName |= row.workarounds.compatibilityName;
        workarounds.intelDefaultName |= row.workarounds.intelDefaultName;
    }
}

int compareToVersion(std::string_view version, std::string_view other) {
    const std::vector<std::string_view> left = componentsOf(version), right = componentsOf(other);
    // The shorter version reads as "0" where it has run out.
    const auto componentAt = [](const std::vector<std::string_view>& components, size_t index) {
        return index < components.size() ? components[index] : "0";
    };
    for (size_t index = 0; index < std::max(left.size(), right.size()); ++index) {
        const std::strong_ordering order = compareNumerically(componentAt(left, index), componentAt(right, index));
        if (std::is_neq(order)) return std::is_lt(order) ? -1 : 1;
    }
    return 0;
}

}  // namespace ZVK
