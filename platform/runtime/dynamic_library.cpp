/*
 * Builds dynamic libraries from a compiled library or from a file, saves them, and picks the ones
 * a function needs for its imports. Both initialisers gather a Contents and pass it to adopt,
 * which fills the object's fields. After publish, the library sits in a shared, locked list of
 * weak references. The loader searches that list after the libraries its caller hands in. The UUID
 * is the hash of the same encoding that is written to a file.
 */
#include "runtime/dynamic_library.h"

#include <filesystem>

#include "base/digest.h"
#include "base/state.h"
#include "compiler/byte_stream.h"
#include "runtime/files.h"
#include "runtime/library.h"

namespace Platform {

// The order of these members is both the layout of the file and the input to the UUID, so changing
// it alters both.
void fields(auto& stream, _NVXDynamicLibrary::Contents& v) { stream(v.installName, v.exports, v.imports, v.binary); }

}  // namespace Platform

using namespace Platform;

namespace {

constexpr std::string_view kFileKind = "NVXDYLB1";

bool contains(const auto& list, const auto& value) { return std::ranges::find(list, value) != list.end(); }

bool fail(Ref<NVXError>* error, NVXLibraryError code, std::string message) {
    libraryError(error, code, std::move(message));
    return false;
}

// The published libraries of every device, oldest first.
class KnownLibraries {
public:
    void add(NVXDynamicLibrary* library) {
        std::lock_guard guard(_lock);
        _entries.push_back({library->device(), library});
    }

    NVXDynamicLibraries of(const NVXDevice* device) {
        NVXDynamicLibraries alive;
        std::lock_guard guard(_lock);
        // One pass collects the device's living libraries and drops its dead entries. Entries of
        // other devices are kept without a look at whether they still live, and their device
        // pointer is compared but never followed.
        std::erase_if(_entries, [&](const Entry& entry) {
            if (entry.device != device) return false;
            Ref<NVXDynamicLibrary> library = entry.library.lock();
            if (!library) return true;
            alive.push_back(std::move(library));
            return false;
        });
        return alive;
    }

private:
    struct Entry {
        const NVXDevice* device;
        Weak<NVXDynamicLibrary> library;
    };

    std::mutex _lock;
    std::vector<Entry> _entries;
};

}  // namespace

bool _NVXDynamicLibrary::initWithLibrary(const NVXLibrary& library, Ref<NVXData> binaryData, NVXDevice* device,
                                         Ref<NVXError>* error) {
    if (!binaryData) return fail(error, NVXLibraryError::Internal, "The dynamic library has no compiled code");
    Contents contents{.installName = library.description().installName,
                      .binary = {binaryData->bytes().begin(), binaryData->bytes().end()}};
    for (const NVXFunctionDescription& function : library.description().functions) {
        // A function that cannot be linked contributes neither its name nor its imports.
        if (!isLinkable(function.type)) continue;
        contents.exports.push_back(function.name);
        contents.imports.insert(contents.imports.end(), function.imports.begin(), function.imports.end());
    }
    // Runs after the loop because a function may import one that comes later in the list. If f
    // imports g and h, and g is exported here too, only h remains an import.
    std::erase_if(contents.imports, [&](const std::string& name) { return contains(contents.exports, name); });
    setLabel(library.label());
    adopt(std::move(contents), device);
    return true;
}

// The file holds no label, so unlike initWithLibrary this sets none.
bool _NVXDynamicLibrary::initWithURL(const std::string& path, NVXDevice* device, uint64_t, Ref<NVXError>* error) {
    const auto file = readFile(path);
    if (!file) return fail(error, NVXLibraryError::FileNotFound, "Cannot read the dynamic library " + path);
    auto contents = decodeFile<Contents>(kFileKind, *file);
    if (!contents) return fail(error, NVXLibraryError::InvalidFile, path + " is damaged, or is no dynamic library");
    adopt(std::move(*contents), device);
    return true;
}

void _NVXDynamicLibrary::adopt(Contents contents, NVXDevice* device) {
    setDevice(device);
    // Must come before the moves below, which empty the contents. The label is not part of the
    // hash, so libraries that differ only in their label share a UUID.
    _uuid = sha256(encode(contents));
    _installName = std::move(contents.installName);
    _exports = std::move(contents.exports);
    _imports = std::move(contents.imports);
    _binary = makeRef<NVXData>(std::move(contents.binary));
}

// The list holds a weak reference, so publishing does not keep the library alive.
void _NVXDynamicLibrary::publish() { state<KnownLibraries>().add(this); }

bool _NVXDynamicLibrary::serializeToURL(const std::string& path, Ref<NVXError>* error) const {
    // There is no binary until adopt has run.
    if (!_binary) return fail(error, NVXLibraryError::Unsupported, "This dynamic library cannot be saved");
    const Contents contents{_installName, _exports, _imports, {_binary->bytes().begin(), _binary->bytes().end()}};
    return replaceFile(path, seal(kFileKind, encode(contents))) ||
           fail(error, NVXLibraryError::Internal, "Cannot write the dynamic library " + path);
}

NVXDynamicLibraries NVXDevice::loadDynamicLibrariesForFunction(const NVXFunction& function,
                                                               const NVXDynamicLibraries& insertLibraries,
                                                               Ref<NVXError>* error) {
    // The list of symbols still to resolve, which grows as libraries are loaded. If the function
    // imports a, and library A exports a and imports b, the list becomes {a, b} and the exporter
    // of b is loaded after A.
    std::vector<std::string> wanted = function.description().imports;
    if (wanted.empty()) return {};
    NVXDynamicLibraries candidates = insertLibraries, loaded;
    // The first exporter found wins, so the caller's libraries go ahead of the published ones.
    std::ranges::move(state<KnownLibraries>().of(this), std::back_inserter(candidates));

    // Each library that is loaded adds its own imports to the list.
    for (size_t i = 0; i < wanted.size(); ++i) {
        const auto exporter = std::ranges::find_if(candidates, [&](const Ref<NVXDynamicLibrary>& library) {
            return library && contains(library->exportedSymbols(), wanted[i]);
        });
        // A missing symbol does not end the search, and the libraries that were found are still
        // returned. An empty result may also mean that nothing was imported, so failure shows only
        // in the error.
        if (exporter == candidates.end()) {
            libraryError(error, NVXLibraryError::DependencyLoadFailure, "No dynamic library exports " + wanted[i]);
        } else if (!contains(loaded, *exporter)) {
            loaded.push_back(*exporter);
            // This may reallocate the list, which is why the loop counts by index. Libraries that
            // import from each other do not loop forever, since one that is already loaded adds
            // nothing.
            std::ranges::copy((*exporter)->importedSymbols(), std::back_inserter(wanted));
        }
    }
    return loaded;
}

bool NVXDevice::validateDynamicLibrary(const NVXLibrary* library, Ref<NVXError>* error) const {
    if (!library) return fail(error, NVXLibraryError::Unsupported, "The library is nil");
    if (library->device() != this) return fail(error, NVXLibraryError::Unsupported, "The library is another device's");
    // A library without functions fails here as well.
    return std::ranges::any_of(library->description().functions, isLinkable, &NVXFunctionDescription::type) ||
           fail(error, NVXLibraryError::Unsupported, "The library has no function to export");
}

bool NVXDevice::validateDynamicLibraryURL(const std::string& path, Ref<NVXError>* error) const {
    // Selects the overload that does not throw; a path that cannot be examined counts as no file.
    // The contents are not looked at until initWithURL reads them.
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored) ||
           fail(error, NVXLibraryError::FileNotFound, "There is no file \"" + path + "\"");
}

bool NVXDevice::validateDynamicLibraryDescriptor(const NVXDynamicLibraryDescriptor& descriptor,
                                                 Ref<NVXError>* error) const {
    // When the descriptor has both a library and a URL, the library is checked and the URL is
    // ignored.
    return descriptor.library ? validateDynamicLibrary(descriptor.library.get(), error)
                              : validateDynamicLibraryURL(descriptor.url, error);
}
