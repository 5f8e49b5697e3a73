// Device trace events: what the driver tells a tracing tool as it works.
#pragma once

#include <cstdint>

#include "base/events.h"

namespace ZVK {

// Worth asking first only where the arguments take work to gather.
inline bool traceEventsEnabled() { return Platform::isTracing(); }

[[gnu::cold]] void emitTraceEvent(uint32_t code, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// `code` is an integer or an enumerator; each subsystem names its own.
template <class Code>
void traceEvent(Code code, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    if (traceEventsEnabled()) [[unlikely]]
        emitTraceEvent(static_cast<uint32_t>(code), a, b, c, d);
}

}  // namespace ZVK
