/*
 * Keeps compiled functions in a map behind a lock, and converts that map to an archive file and
 * back. Loading and saving go through a flat list of StoredFunction, with the file work done
 * outside the lock so that lookups do not wait for the disk. A search over several archives asks
 * each store in turn.
 */
#include "runtime/function_store.h"

#include <nuvra/binary_archive.h>

#include "compiler/byte_stream.h"
#include "runtime/files.h"

namespace Platform {
namespace {

constexpr std::string_view kFileKind = "NVXARCH1";

struct StoredFunction {
    FunctionStore::Key key;
    std::vector<uint8_t> binary, reflection;
};

// The order of these members is the layout of a record in the file.
void fields(auto& stream, StoredFunction& v) {
    stream(v.key.functionHash, v.key.type, v.key.functionId, v.binary, v.reflection);
}

std::vector<uint8_t> copyOf(const Ref<NVXData>& data) {
    return data ? std::vector(data->bytes().begin(), data->bytes().end()) : std::vector<uint8_t>();
}

// The counterpart of copyOf, which writes null as no bytes. Null and empty data are therefore the
// same in a file, and both come back as null.
Ref<NVXData> dataOf(std::vector<uint8_t> bytes) { return bytes.empty() ? nullptr : makeRef<NVXData>(std::move(bytes)); }

bool fail(Ref<NVXError>* error, NVXBinaryArchiveError code, std::string message) {
    NVXSetError(error, NVXBinaryArchiveDomain, int64_t(code), std::move(message));
    return false;
}

}  // namespace

std::optional<FunctionStore::Entry> FunctionStore::find(const Key& key) const {
    std::lock_guard guard(_lock);
    const auto found = _entries.find(key);
    // Returns a copy, so the caller can use the entry after the lock is released. An entry with
    // neither binary nor reflection still counts as found.
    return found == _entries.end() ? std::nullopt : std::optional(found->second);
}

void FunctionStore::store(const Key& key, Entry entry) {
    std::lock_guard guard(_lock);
    // Replaces an earlier entry with the same key.
    _entries[key] = std::move(entry);
}

bool FunctionStore::load(const std::string& path, Ref<NVXError>* error) {
    const auto file = readFile(path);
    if (!file) return fail(error, NVXBinaryArchiveError::InvalidFile, "Cannot read the archive " + path);
    auto functions = decodeFile<std::vector<StoredFunction>>(kFileKind, *file);
    if (!functions) return fail(error, NVXBinaryArchiveError::InvalidFile, path + " is damaged, or is no archive");

    // Reached only when the whole file has been decoded, so a failed load has not touched the
    // entries.
    std::lock_guard guard(_lock);
    _entries.clear();
    for (StoredFunction& function : *functions) {
        // If the file repeats a key, the last record wins.
        _entries[function.key] = {dataOf(std::move(function.binary)), dataOf(std::move(function.reflection))};
    }
    return true;
}

bool FunctionStore::save(const std::string& path, Ref<NVXError>* error) const {
    std::vector<StoredFunction> functions;
    {
        // Held just while the entries are copied. The map is walked in key order, so the order of
        // the records does not depend on when they were stored.
        std::lock_guard guard(_lock);
        for (const auto& [key, entry] : _entries) {
            functions.push_back({key, copyOf(entry.binary), copyOf(entry.reflection)});
        }
    }
    return replaceFile(path, seal(kFileKind, encode(functions))) ||
           fail(error, NVXBinaryArchiveError::InternalError, "Cannot write the archive " + path);
}

std::optional<FunctionStore::Entry> findInArchives(const NVXBinaryArchives& archives, const FunctionStore::Key& key) {
    for (const Ref<NVXBinaryArchive>& archive : archives) {
        // Null archives are passed over.
        if (auto entry = archive ? archive->functionStore().find(key) : std::nullopt) return entry;
    }
    return std::nullopt;
}

}  // namespace Platform
