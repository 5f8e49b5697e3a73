/*
 * Asks the system for the process id, the calling thread's stack and the image behind an address.
 */
#include "base/process.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

namespace Platform {

uint32_t processIdentifier() { return static_cast<uint32_t>(getpid()); }

size_t captureBacktrace(std::span<void*> frames) {
    return static_cast<size_t>(backtrace(frames.data(), static_cast<int>(frames.size())));
}

std::optional<std::string> imagePathOf(const void* address) {
    Dl_info image{};
    // `dladdr` gives zero when no loaded image contains the address.
    if (!dladdr(address, &image) || !image.dli_fname) return std::nullopt;
    return image.dli_fname;
}

}  // namespace Platform
