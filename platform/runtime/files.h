// Whole-file reading and writing for libraries and archives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Platform {

std::optional<std::vector<uint8_t>> readFile(const std::string& path);

// A reader sees the old file or the new one, never a part of either.
bool replaceFile(const std::string& path, std::span<const uint8_t> contents);

}  // namespace Platform
