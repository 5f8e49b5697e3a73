/*
 * Holds bytes that are fixed at construction and lends them out as views, which stay valid only
 * while the object lives.
 */
#pragma once

#include <nuvra/object.h>

#include <span>
#include <vector>

// An immutable run of bytes, aligned for any scalar.
class NVXData final : public NVXObject {
public:
    explicit NVXData(std::vector<uint8_t> bytes) : _bytes(std::move(bytes)) {}
    // Copies the range, so the caller may free its memory afterwards.
    NVXData(const void* bytes, size_t size)
        : _bytes(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size) {}

    std::span<const uint8_t> bytes() const { return _bytes; }
    const uint8_t* data() const { return _bytes.data(); }
    size_t size() const { return _bytes.size(); }

private:
    const std::vector<uint8_t> _bytes;
};
