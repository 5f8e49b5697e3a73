// The encoding of the runtime's files. A type takes part by having a `fields(stream, value)` that names its members.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace Platform {

template <class T>
concept StreamScalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

class ByteWriter {
public:
    template <class... T>
    void operator()(const T&... values) {
        (write(values), ...);
    }

    std::vector<uint8_t> bytes;

private:
    template <class T>
    void write(const T& value) {
        if constexpr (StreamScalar<T>) {
            const auto* start = reinterpret_cast<const uint8_t*>(&value);
            bytes.insert(bytes.end(), start, start + sizeof value);
        } else if constexpr (requires { value.size(); }) {
            write(uint32_t(value.size()));
            for (const auto& element : value) write(element);
        } else if constexpr (requires { value.has_value(); }) {
            write(value.has_value());
            if (value) write(*value);
        } else {
            fields(*this, const_cast<T&>(value));  // one function serves reading and writing
        }
    }
};

// Reads nothing outside its bytes. After a failure it reads zeros.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : _rest(bytes) {}

    template <class... T>
    void operator()(T&... values) {
        (read(values), ...);
    }

    // Whether everything so far was there, and nothing is left.
    bool isComplete() const { return !_failed && _rest.empty(); }

private:
    template <class T>
    void read(T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            value = take<uint8_t>() != 0;
        } else if constexpr (StreamScalar<T>) {
            value = take<T>();
        } else if constexpr (requires { value.clear(); }) {
            value.clear();
            for (uint32_t left = take<uint32_t>(); left != 0 && !_failed; --left) {
                value.push_back({});
                read(value.back());
            }
        } else if constexpr (requires { value.size(); }) {
            _failed |= take<uint32_t>() != value.size();
            for (auto& element : value) read(element);
        } else if constexpr (requires { value.has_value(); }) {
            if (take<uint8_t>()) read(value.emplace());
        } else {
            fields(*this, value);
        }
    }

    template <class T>
    T take() {
        T value{};
        _failed |= _rest.size() < sizeof value;
        if (_failed) return value;
        std::memcpy(&value, _rest.data(), sizeof value);
        _rest = _rest.subspan(sizeof value);
        return value;
    }

    std::span<const uint8_t> _rest;
    bool _failed = false;
};

// A file is its kind, its contents and a digest of both, so that damage anywhere is noticed.
std::vector<uint8_t> seal(std::string_view kind, std::span<const uint8_t> contents);
std::optional<std::span<const uint8_t>> unseal(std::string_view kind, std::span<const uint8_t> file);

template <class T>
std::vector<uint8_t> encode(const T& value) {
    ByteWriter writer;
    writer(value);
    return std::move(writer.bytes);
}

template <class T>
std::optional<T> decode(std::span<const uint8_t> bytes) {
    T value{};
    ByteReader reader(bytes);
    reader(value);
    return reader.isComplete() ? std::optional(std::move(value)) : std::nullopt;
}

template <class T>
std::optional<T> decodeFile(std::string_view kind, std::span<const uint8_t> file) {
    const auto contents = unseal(kind, file);
    return contents ? decode<T>(*contents) : std::nullopt;
}

}  // namespace Platform
