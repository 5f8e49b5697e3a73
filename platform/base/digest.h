#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Platform {

using Digest = std::array<uint8_t, 32>;

// A running SHA-256.
class Sha256 {
public:
    Sha256();

    void update(const void* bytes, size_t size);
    void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }

    template <class T>
    requires std::is_trivially_copyable_v<T>
    void updateValue(const T& value) { update(&value, sizeof value); }

    // Ends the digest: nothing more may be added.
    Digest finish();

private:
    std::unique_ptr<void, void (*)(void*)> _context;
};

Digest sha256(std::span<const uint8_t> bytes);

// Two lower-case digits a byte.
std::string hexadecimal(std::span<const uint8_t> bytes);

}  // namespace Platform
