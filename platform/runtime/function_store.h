#pragma once

#include <nuvra/library.h>

#include <map>
#include <mutex>
#include <optional>

namespace Platform {

// Compiled functions, as binary archives and pipeline caches keep them. Any thread may call it.
class FunctionStore {
public:
    struct Key {
        NVXUINT256_t functionHash{};
        NVXFunctionType type{};
        NVXUINT256_t functionId{};  // stands for the pipeline state, and does not name the function

        auto operator<=>(const Key&) const = default;
    };

    struct Entry {
        Ref<NVXData> binary;
        Ref<NVXData> reflection;
    };

    std::optional<Entry> find(const Key&) const;
    void store(const Key&, Entry);

    // Loading replaces the contents, and leaves them alone when it fails. Saving replaces the file atomically.
    bool load(const std::string& path, Ref<NVXError>* error);
    bool save(const std::string& path, Ref<NVXError>* error) const;

private:
    mutable std::mutex _lock;
    std::map<Key, Entry> _entries;
};

// From the first archive that holds it.
std::optional<FunctionStore::Entry> findInArchives(const NVXBinaryArchives&, const FunctionStore::Key&);

}  // namespace Platform
