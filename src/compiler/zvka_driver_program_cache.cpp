/*
 * Reports the compile events and failures of the driver's own programs. The failure policy decides
 * whether control comes back to the cache, which then finishes the entry without a variant.
 */
#include "compiler/zvka_driver_program_cache.h"

#include "device/core/zvka_trace_event.h"
#include "runtime/failure.h"
#include "support/zvks_failure.h"

namespace ZVK {

void DriverCompileEvents::traceStart(const Device& device, const void* entry, CompileTiming timing) const {
    // An event number of zero means that the cache has no such event.
    if (started == 0) return;
    traceEvent(started, device.traceID(), reinterpret_cast<uintptr_t>(entry), timing == CompileTiming::Asynchronous);
}

void DriverCompileEvents::traceVariantMade(const Device& device, const void* entry,
                                           const ZVCDeserializedReply& reply) const {
    if (variantMade == 0) return;
    traceEvent(variantMade, device.traceID(), reinterpret_cast<uintptr_t>(entry), reply.section(ZVCSection::Text).size);
}

void reportDriverCompileFailure(DriverCompileFailure response, const NVXData& keyData, NVXCompilerError error,
                                const CompilerMessage& message) {
    if (response == DriverCompileFailure::IsReturned) return;
    // Does not return, so the longer text is built only for the other policies.
    if (response == DriverCompileFailure::EndsProcessWithMessage) stopWithCompilerMessage(message);
    const std::string text = describeCompileFailure(message.value_or(""), toUnderlying(error), keyData.bytes());
    // Goes back to the caller, which still has to finish the entry for the threads that wait on
    // it.
    if (response == DriverCompileFailure::IsLogged) return Platform::log(Platform::LogLevel::Fault, "ZVK: " + text);
    // The crash report may never be read; the log keeps the key of the program that was missing.
    Platform::log(Platform::LogLevel::Fault, text);
    fatalStop(text);
}

void stopWithCompilerMessage(const CompilerMessage& message) {
    const std::string text = message.value_or("");
    Platform::log(Platform::LogLevel::Fault, text);
    fatalStop(text);
}

// Reached when a finished entry has no variant, such as after another lookup of the same key
// failed under IsLogged.
void stopForMissingDriverVariant() {
    NVXReleaseAssertionFailure("findOrCreateDriverProgramVariant", 2835, "returnVariant != nullptr");
}

}  // namespace ZVK
