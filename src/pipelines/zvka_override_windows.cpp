#include "pipelines/zvka_override_windows.h"

#include <cstdlib>
#include <limits>

#include "base/settings.h"

namespace ZVK {
namespace {

// A negative number wraps, and what is no number reads as 0.
uint64_t readBound(const char* variable, uint64_t unset) {
    const auto text = Platform::environmentVariable(variable);
    return text ? static_cast<uint64_t>(std::strtoll(text->c_str(), nullptr, 10)) : unset;
}

}  // namespace

OverrideWindows::Window::Window(const char* minVariable, const char* maxVariable)
    : min(readBound(minVariable, 0)), max(readBound(maxVariable, std::numeric_limits<uint64_t>::max())) {}

OverrideWindows& OverrideWindows::shared() {
    static OverrideWindows windows;
    return windows;
}

FragmentOverrides OverrideWindows::takeRequest(const DeviceSettings& settings) {
    const uint64_t request = _requestID.fetch_add(1, std::memory_order_relaxed);
    FragmentOverrides overrides;
    if (_stateless.contains(request)) overrides.stateless = settings.statelessPipelineMode;
    if (_lateBound.contains(request))
        overrides.lateBound = _LateBoundRenderTargetOverride{settings.renderTargetPreset.enabled};
    if (_pridStrategy.contains(request)) overrides.pridStrategy = settings.renderTargetPreset.mode;
    return overrides;
}

}  // namespace ZVK
