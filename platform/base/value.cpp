/*
 * Reads, compares and hashes a value that is held as a variant. The typed readers give nothing or
 * null when another type is held, except that integers and reals convert to each other. Hashing
 * goes down through arrays and dictionaries, with a digest for each nested value.
 */
#include <nuvra/value.h>

#include <cmath>

#include "base/digest.h"

namespace {

template <class T, class Variant>
T* objectIn(const Variant& value) {
    const auto* ref = std::get_if<Ref<T>>(&value);
    return ref ? ref->get() : nullptr;
}

}  // namespace

std::optional<bool> NVXValue::asBoolean() const {
    if (const auto* value = std::get_if<bool>(&_value)) return *value;
    return std::nullopt;
}

std::optional<int64_t> NVXValue::asInteger() const {
    if (const auto* value = std::get_if<int64_t>(&_value)) return *value;
    // The bound keeps the cast defined, since a real of 2^63 or more does not fit; NaN fails the
    // comparison too. The fraction is cut off, so -2.7 gives -2.
    if (const auto* value = std::get_if<double>(&_value); value && std::abs(*value) < 0x1p63) {
        return static_cast<int64_t>(*value);
    }
    return std::nullopt;
}

std::optional<double> NVXValue::asReal() const {
    if (const auto* value = std::get_if<double>(&_value)) return *value;
    // Integers beyond 2^53 may be rounded here.
    if (const auto* value = std::get_if<int64_t>(&_value)) return static_cast<double>(*value);
    return std::nullopt;
}

const std::string* NVXValue::asString() const { return std::get_if<std::string>(&_value); }
NVXData* NVXValue::asData() const { return objectIn<NVXData>(_value); }
NVXArray* NVXValue::asArray() const { return objectIn<NVXArray>(_value); }
NVXDictionary* NVXValue::asDictionary() const { return objectIn<NVXDictionary>(_value); }

bool NVXValue::operator==(const NVXValue&) const = default;

uint64_t NVXValue::hash() const {
    Platform::Sha256 digest;
    // The type goes in first, so the integer 1 and the real 1.0 feed different bytes, as do an
    // empty array and an empty dictionary.
    digest.updateValue(uint64_t{_value.index()});
    if (const auto* boolean = std::get_if<bool>(&_value)) digest.updateValue(*boolean);
    if (const auto* integer = std::get_if<int64_t>(&_value)) digest.updateValue(*integer);
    if (const auto* real = std::get_if<double>(&_value)) digest.updateValue(*real);
    if (const std::string* text = asString()) digest.update(*text);
    if (const NVXData* data = asData()) digest.update(data->bytes());
    if (const NVXArray* array = asArray()) {
        // Each item adds a hash of fixed size, which keeps items apart: "ab", "c" and "a", "bc" do
        // not feed the same bytes.
        for (const NVXValue& item : array->items) digest.updateValue(item.hash());
    }
    if (const NVXDictionary* dictionary = asDictionary()) {
        for (const auto& [key, value] : dictionary->entries) {
            digest.update(key);
            digest.updateValue(value.hash());
        }
    }

    uint64_t hash = 0;
    const Platform::Digest bytes = digest.finish();
    // Takes the digest's first eight bytes, the first one becoming the highest.
    for (size_t i = 0; i < sizeof hash; ++i) hash = hash << 8 | bytes[i];
    return hash;
}

const NVXValue& NVXDictionary::get(std::string_view key) const {
    // A missing key gives this shared value, so the returned reference is valid either way.
    static const NVXValue nil;
    const auto entry = entries.find(key);
    return entry == entries.end() ? nil : entry->second;
}

void NVXDictionary::set(std::string key, NVXValue value) { entries.insert_or_assign(std::move(key), std::move(value)); }
