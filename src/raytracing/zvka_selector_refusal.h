// What an acceleration-structure encoder does with an operation that it does not take.
#pragma once

#include <string>

#include <nuvra/error.h>

namespace ZVK {

// Raises the runtime's unrecognised-selector exception, naming the encoder's class and the operation.
[[noreturn]] inline void doesNotRecognizeSelector(const char* encoderClass, const char* selector) {
    throw NVXException("NVXInvalidArgumentException",
                       std::string("-[") + encoderClass + " " + selector + "]: unrecognized selector sent to instance");
}

}  // namespace ZVK
