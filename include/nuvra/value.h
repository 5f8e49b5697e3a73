// The loosely typed values that the API hands out: statistics, options, settings.
#pragma once

#include <nuvra/data.h>
#include <nuvra/object.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class NVXArray;
class NVXDictionary;

// Nothing, a boolean, a number, a string, or a reference to data, an array or a dictionary.
class NVXValue {
public:
    NVXValue() = default;
    NVXValue(bool value) : _value(value) {}
    template <std::integral T>
    NVXValue(T value) : _value(static_cast<int64_t>(value)) {}
    NVXValue(double value) : _value(value) {}
    NVXValue(const char* value) : _value(std::string(value)) {}
    NVXValue(std::string value) : _value(std::move(value)) {}
    NVXValue(Ref<NVXData> value) : _value(std::move(value)) {}
    NVXValue(Ref<NVXArray> value) : _value(std::move(value)) {}
    NVXValue(Ref<NVXDictionary> value) : _value(std::move(value)) {}

    bool isNil() const { return _value.index() == 0; }

    // Each answers nothing for a value of another type. A floating-point number counts as an integer, and the reverse.
    std::optional<bool> asBoolean() const;
    std::optional<int64_t> asInteger() const;
    std::optional<double> asReal() const;
    const std::string* asString() const;
    NVXData* asData() const;
    NVXArray* asArray() const;
    NVXDictionary* asDictionary() const;

    // Data, arrays and dictionaries compare by identity.
    bool operator==(const NVXValue&) const;

    // Follows the contents, and is the same in every process.
    uint64_t hash() const;

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Ref<NVXData>, Ref<NVXArray>, Ref<NVXDictionary>>
        _value;
};

class NVXArray final : public NVXObject {
public:
    std::vector<NVXValue> items;
};

// Shared by reference: a change shows wherever the dictionary was inserted.
class NVXDictionary final : public NVXObject {
public:
    using Entries = std::map<std::string, NVXValue, std::less<>>;

    NVXDictionary() = default;
    explicit NVXDictionary(Entries initial) : entries(std::move(initial)) {}

    // Nil for an absent key.
    const NVXValue& get(std::string_view key) const;
    void set(std::string key, NVXValue value);

    Entries entries;
};
