/*
 * Formats `printf` arguments into a string as long as the result needs.
 */
#include "base/text.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace Platform {

std::string format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = formatList(format, arguments);
    va_end(arguments);
    return text;
}

std::string formatList(const char* format, va_list arguments) {
    char* text = nullptr;
    const int length = vasprintf(&text, format, arguments);
    // After a failure `text` holds nothing that may be freed, so it gets its owner only past this
    // check.
    if (length < 0) return {};
    const std::unique_ptr<char, void (*)(void*)> owner(text, std::free);
    return {text, static_cast<size_t>(length)};
}

}  // namespace Platform
