#pragma once

#include <cstdarg>
#include <string>

namespace Platform {

// `printf` into a string.
[[gnu::format(printf, 1, 2)]] std::string format(const char* format, ...);
[[gnu::format(printf, 1, 0)]] std::string formatList(const char* format, va_list arguments);

}  // namespace Platform
