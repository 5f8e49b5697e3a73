/*
 * Records a trace event under the driver's class, kept out of line from the inline tracing check.
 */
#include "device/core/zvka_trace_event.h"

namespace ZVK {

void emitTraceEvent(uint32_t code, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    constexpr uint32_t kDriverEventClass = 128;
    Platform::record(Platform::TraceEvent{kDriverEventClass, code, {a, b, c, d}});
}

}  // namespace ZVK
