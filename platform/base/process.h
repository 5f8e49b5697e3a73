#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Platform {

uint32_t processIdentifier();

// Fills `frames` with return addresses, innermost first, and gives their number.
size_t captureBacktrace(std::span<void*> frames);

// The file of the loaded image that contains the address.
std::optional<std::string> imagePathOf(const void* address);

}  // namespace Platform
