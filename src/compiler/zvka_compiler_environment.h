#pragma once

#include <string>

namespace ZVK {

// The compiler's variables that are set in the environment: a line with the name, then one with the value.
std::string compilerStatusDump();

}  // namespace ZVK
