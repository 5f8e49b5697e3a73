#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class ZVCDeserializedReply;

// Where the visible functions that are compiled into a program lie, by name. Each program variant owns one.
class VisibleFunctionsMap {
public:
    static constexpr uint64_t kNotFound = ~uint64_t{0};

    // Adds the reply's visible functions at `base` plus their offsets. Of two with one name the later stays.
    void populate(const ZVCDeserializedReply&, uint64_t base);

    // `kNotFound` for a null or unknown name.
    uint64_t getVisibleFunctionOffset(const char* name) const;

private:
    std::unordered_map<std::string, uint64_t> _addresses;
};
