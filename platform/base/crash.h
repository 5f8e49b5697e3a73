#pragma once

#include <string_view>

namespace Platform {

// Prints the message on standard error and aborts.
[[noreturn]] void crash(std::string_view message);

}  // namespace Platform
