// What a profiler needs to turn a sampled program counter into a place in a program.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nuvra/data.h>
#include <nuvra/types.h>

// The code of one program.
struct _NVXPipelineStateBinary {
    Ref<NVXData> binary;
    uint64_t uniqueIdentifier = 0;
    uint32_t debugIdentifier = 0;
};

// Where that code lies in GPU memory.
struct _NVXProgramAddressTableMappedBinary {
    NVXGPUAddress mappedAddress = 0;
    uint64_t mappedSize = 0;
    uint64_t binaryUniqueId = 0;
    std::string type;
};

using NVXMappedBinaries = std::vector<_NVXProgramAddressTableMappedBinary>;
using NVXBinariesByLabel = std::map<std::string, std::vector<_NVXPipelineStateBinary>>;

// One collection of a table, which every copy of the table shares: a table handed out before its encoder's pass has
// ended receives what that end runs. Read it once the pass has ended.
template <typename Items>
class NVXSharedCollection {
public:
    NVXSharedCollection() : _items(std::make_shared<Items>()) {}
    NVXSharedCollection(const NVXSharedCollection&) = default;
    NVXSharedCollection& operator=(const NVXSharedCollection&) = default;
    // A collection moved from is left empty and usable, as a container moved from is, and shares nothing any more.
    NVXSharedCollection(NVXSharedCollection&& other) : _items(std::exchange(other._items, std::make_shared<Items>())) {}
    NVXSharedCollection& operator=(NVXSharedCollection&& other) {
        if (this != &other) _items = std::exchange(other._items, std::make_shared<Items>());
        return *this;
    }
    ~NVXSharedCollection() = default;

    Items& get() { return *_items; }
    const Items& get() const { return *_items; }
    operator Items&() { return *_items; }
    operator const Items&() const { return *_items; }

    auto begin() { return _items->begin(); }
    auto end() { return _items->end(); }
    auto begin() const { return std::as_const(*_items).begin(); }
    auto end() const { return std::as_const(*_items).end(); }
    bool empty() const { return _items->empty(); }
    size_t size() const { return _items->size(); }
    template <typename Key>
    decltype(auto) operator[](Key&& key) {
        return (*_items)[std::forward<Key>(key)];
    }
    template <typename Key>
    decltype(auto) operator[](Key&& key) const {
        return std::as_const(*_items)[std::forward<Key>(key)];
    }
    template <typename Key>
    decltype(auto) at(const Key& key) const {
        return std::as_const(*_items).at(key);
    }
    template <typename Key>
    auto find(const Key& key) const {
        return std::as_const(*_items).find(key);
    }
    template <typename Key>
    size_t count(const Key& key) const {
        return _items->count(key);
    }

private:
    std::shared_ptr<Items> _items;
};

// The programs that one sampled encoder ran.
struct _NVXProgramAddressTable {
    NVXSharedCollection<NVXMappedBinaries> encoderMappings;                     // for the pass as a whole
    NVXSharedCollection<std::vector<NVXMappedBinaries>> perInvocationMappings;  // for each draw or dispatch
    NVXSharedCollection<NVXBinariesByLabel> internalMappings;                   // the code of the driver's own programs
};
