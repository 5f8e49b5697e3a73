/*
 * Writes one line to standard error and aborts, so destructors and exit handlers do not run.
 */
#include "base/crash.h"

#include <cstdio>
#include <cstdlib>

namespace Platform {

void crash(std::string_view message) {
    std::fprintf(stderr, "Nuvra crashed: %.*s\n", static_cast<int>(message.size()),
                 message.empty() ? "" : message.data());
    std::abort();
}

}  // namespace Platform
