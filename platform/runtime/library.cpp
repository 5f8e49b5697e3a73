/*
 * Makes libraries from function descriptions, and functions from libraries: by name, specialized
 * with constant values, or stitched from other functions. Creation from a file, from data and from
 * stitching graphs ends in newLibraryWithDescription, which insists on unique names, so a lookup
 * by name has one match at most. Specializing and stitching finish the description before the
 * archives are consulted, because the archive key is the hash of that description.
 */
#include "runtime/library.h"

#include <nuvra/binary_archive.h>

#include <filesystem>
#include <set>

#include "base/digest.h"
#include "base/queue.h"
#include "compiler/description_format.h"
#include "runtime/device_object.h"
#include "runtime/files.h"
#include "runtime/function_store.h"
#include "runtime/guarded.h"

using namespace Platform;

namespace {

using Description = NVXFunctionDescription;

constexpr std::string_view kFileKind = "NVXLIBR1";

// Its members go before its hold on the device does, since the driver's objects return memory to the device's heaps.
class Function final : public NVXDeviceObject<NVXFunction> {
public:
    Function(NVXDevice* device, Description description)
        : _description(std::move(description)), _hash(sha256(encode(_description))) {
        setDevice(device);
    }

    const Description& description() const override { return _description; }
    const NVXUINT256_t& bitCodeHash() const override { return _hash; }

    std::vector<NVXRelocation> relocations() const override { return _relocations.get(); }
    void setRelocations(std::vector<NVXRelocation> relocations) override { _relocations.set(std::move(relocations)); }
    Ref<NVXDebugInstrumentationData> debugInstrumentationData() const override { return _debugData.get(); }
    void setDebugInstrumentationData(Ref<NVXDebugInstrumentationData> data) override { _debugData.set(data); }
    Ref<NVXObject> vendorPrivate() const override { return _vendorPrivate.get(); }
    void setVendorPrivate(Ref<NVXObject> object) override { _vendorPrivate.set(std::move(object)); }
    // The first object installed stays. A caller that comes second gets the earlier one back and
    // should go on with that.
    Ref<NVXObject> installVendorPrivate(Ref<NVXObject> object) override { return _vendorPrivate.setIfEmpty(object); }
    Ref<NVXData> precompiledOutput() const override { return _precompiledOutput.get(); }
    void setPrecompiledOutput(Ref<NVXData> data) override { _precompiledOutput.set(std::move(data)); }

private:
    const Description _description;
    // Has to be declared after _description: the constructor hashes that member, as its parameter
    // has been moved from by then.
    const NVXUINT256_t _hash;
    Guarded<std::vector<NVXRelocation>> _relocations;
    Guarded<Ref<NVXDebugInstrumentationData>> _debugData;
    Guarded<Ref<NVXObject>> _vendorPrivate;
    Guarded<Ref<NVXData>> _precompiledOutput;
};

// A specialized or stitched function is made anew each time; an archive only remembers that it was made.
bool consultArchives(const Description& function, const NVXBinaryArchives& archives, bool failOnMiss,
                     NVXBinaryArchive* destination, Ref<NVXError>* error) {
    FunctionStore::Key key{sha256(encode(function)), function.type};
    // No pipeline state is involved, so the id is a constant fill. Lookup and store must use the
    // same fill, or earlier records would not be found.
    key.functionId.fill(0xFF);
    // The archives are searched only if a miss has to fail the request. The search precedes the
    // store, so a destination that is also among the archives cannot satisfy the request that is
    // just being recorded, and a miss leaves it unchanged.
    if (failOnMiss && !findInArchives(archives, key)) {
        libraryError(error, NVXLibraryError::FunctionNotFound, "Function " + function.name + " is in no archive");
        return false;
    }
    // The entry is empty because the presence of the key is the whole record.
    if (destination) destination->functionStore().store(key, {});
    return true;
}

// The values become constant data, so they change the function's hash and code.
bool specialize(Description& function, const NVXFunctionDescriptor& descriptor, Ref<NVXError>* error) {
    // Takes the list out of the function, so a specialized function has no constants left to fill.
    // On failure the function is left half changed: with constants a and b and a value only for a,
    // the value of a is already appended when b fails. The caller therefore passes a copy.
    for (const std::string& name : std::exchange(function.functionConstants, {})) {
        const auto value = descriptor.constantValues.find(name);
        if (value == descriptor.constantValues.end()) {
            libraryError(error, NVXLibraryError::CompileFailure, "Function constant " + name + " has no value");
            return false;
        }
        // Values are appended in the order the function lists its constants, without their names.
        // Values for names that the function does not list are ignored.
        std::ranges::copy(encode(value->second), std::back_inserter(function.constantData));
    }
    if (!descriptor.specializedName.empty()) function.name = descriptor.specializedName;
    return true;
}

class Library final : public NVXDeviceObject<NVXLibrary> {
public:
    // Checks nothing itself; newLibraryWithDescription has already checked the names.
    Library(NVXDevice* device, NVXLibraryDescription description) : _description(std::move(description)) {
        setDevice(device);
    }

    const NVXLibraryDescription& description() const override { return _description; }

    std::vector<std::string> functionNames() const override {
        std::vector<std::string> names;
        for (const Description& function : _description.functions) names.push_back(function.name);
        return names;
    }

    Ref<NVXFunction> newFunctionWithName(std::string_view name) override {
        const Description* function = find(name);
        // Each call makes a new function. Its description is unchanged, so any function constants
        // are still listed as unfilled.
        return function ? makeRef<Function>(device(), *function) : nullptr;
    }

    Ref<NVXFunction> newFunctionWithDescriptor(const NVXFunctionDescriptor& descriptor, NVXBinaryArchive* destination,
                                               Ref<NVXError>* error) override {
        const Description* original = find(descriptor.name);
        if (!original) {
            return libraryError(error, NVXLibraryError::FunctionNotFound,
                                "The library has no function " + descriptor.name);
        }
        // A copy, since the library's own description is shared by all requests and must stay as
        // it is.
        Description specialized = *original;
        const bool failOnMiss = descriptor.options & NVXFunctionDescriptor::kFailOnBinaryArchiveMiss;
        if (!specialize(specialized, descriptor, error)) return nullptr;
        if (!consultArchives(specialized, descriptor.binaryArchives, failOnMiss, destination, error)) return nullptr;

        const Ref<NVXFunction> function = makeRef<Function>(device(), std::move(specialized));
        if (!(descriptor.options & NVXFunctionDescriptor::kCompileToBinary)) return function;
        // Failure is collected locally because the caller may pass no error pointer, yet the
        // result depends on it. The second compilation is skipped if the one for the destination
        // failed, and the caller's error is written only on failure.
        Ref<NVXError> failure;
        if (destination) device()->compileVisibleFunction(*function, descriptor, destination, &failure);
        if (!failure) device()->compileVisibleFunction(*function, descriptor, &failure);
        if (failure && error) *error = failure;
        return failure ? nullptr : function;
    }

private:
    // The pointer leads into _description, which is const, so it stays valid as long as the
    // library does.
    const Description* find(std::string_view name) const {
        const auto found = std::ranges::find(_description.functions, name, &Description::name);
        return found == _description.functions.end() ? nullptr : &*found;
    }

    const NVXLibraryDescription _description;
};

// The node is compiled into the stitched function, which so needs all that the node needs.
void absorb(Description& stitched, const NVXFunction& node) {
    const Description& source = node.description();
    const auto append = [&](auto... lists) {
        (std::ranges::copy(source.*lists, std::back_inserter(stitched.*lists)), ...);
    };
    // Lists are joined end to end and duplicates are kept. A node's compile error is carried over
    // too, so the stitched function does not hide it.
    append(&Description::buffers, &Description::textures, &Description::samplers, &Description::threadgroupBuffers,
           &Description::calls, &Description::imports, &Description::externalConstants, &Description::functionConstants,
           &Description::compileError);
    // Ties the stitched function's hash to everything in the node's description, including parts
    // that are not copied here, such as the node's own constant data.
    std::ranges::copy(node.bitCodeHash(), std::back_inserter(stitched.constantData));
    // Registers and spill space take the largest need, while instructions add up: nodes with 8 and
    // 12 registers and 100 and 50 instructions give 12 registers and 150 instructions.
    stitched.registerCount = std::max(stitched.registerCount, source.registerCount);
    stitched.spillBytes = std::max(stitched.spillBytes, source.spillBytes);
    stitched.instructionCount += source.instructionCount;
    stitched.callsFunctionPointers |= source.callsFunctionPointers;
}

// Absorbs the nodes in the order the graph names them, so that order affects the hash. A name that
// appears twice is absorbed twice.
std::optional<Description> stitch(const NVXFunctionStitchingGraph& graph, const NVXFunctions& functions,
                                  Ref<NVXError>* error) {
    Description stitched{.name = graph.functionName, .type = NVXFunctionType::Visible};
    for (const std::string& name : graph.nodes) {
        const auto node = std::ranges::find_if(functions, [&](const Ref<NVXFunction>& function) {
            // Null entries and functions of another type are passed over, even if the name
            // matches; the first visible match is used.
            return function && function->name() == name && function->functionType() == NVXFunctionType::Visible;
        });
        if (node == functions.end()) {
            libraryError(error, NVXLibraryError::FunctionNotFound, "No visible function " + name + " to stitch");
            return std::nullopt;
        }
        absorb(stitched, **node);
    }
    return stitched;
}

}  // namespace

// The null result lets a caller that returns a reference report an error and return in one
// statement. Callers with other return types ignore it.
std::nullptr_t Platform::libraryError(Ref<NVXError>* error, NVXLibraryError code, std::string message) {
    NVXSetError(error, NVXLibraryErrorDomain, int64_t(code), std::move(message));
    return nullptr;
}

// Written with the same file kind that newLibraryWithData expects.
std::vector<uint8_t> NVXLibraryDescription::serialize() const { return seal(kFileKind, encode(*this)); }

Ref<NVXLibrary> NVXDevice::newLibraryWithDescription(const NVXLibraryDescription& description, Ref<NVXError>* error) {
    // The views point into the description's own strings, which outlive the set.
    std::set<std::string_view> names;
    for (const Description& function : description.functions) {
        // The insertion yields false for a name already seen, so {"a", "b", "a"} fails at its
        // third function. A description without functions is accepted.
        if (!function.name.empty() && names.insert(function.name).second) continue;
        return libraryError(error, NVXLibraryError::CompileFailure,
                            "Each function needs a name of its own: \"" + function.name + "\"");
    }
    return makeRef<Library>(this, description);
}

Ref<NVXLibrary> NVXDevice::newLibraryWithData(const NVXData& data, Ref<NVXError>* error) {
    const auto description = decodeFile<NVXLibraryDescription>(kFileKind, data.bytes());
    if (!description) return libraryError(error, NVXLibraryError::InvalidFile, "The data is damaged, or is no library");
    // Decoded data goes through the name check too, so an intact file with repeated names still
    // fails, with CompileFailure rather than InvalidFile.
    return newLibraryWithDescription(*description, error);
}

// These two call the base form by name, so that a device that counts its requests sees only the one that was made.
Ref<NVXLibrary> NVXDevice::newLibraryWithFile(const std::string& path, Ref<NVXError>* error) {
    auto file = readFile(path);
    if (!file) return libraryError(error, NVXLibraryError::FileNotFound, "Cannot read the library " + path);
    return NVXDevice::newLibraryWithData(*makeRef<NVXData>(std::move(*file)), error);
}

Ref<NVXLibrary> NVXDevice::newDefaultLibrary() {
    std::error_code ignored;
    // Linux's link to the running executable, beside which the default library is expected. With
    // no error to fill in, the caller learns of failure only from a null result.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ignored);
    return NVXDevice::newLibraryWithFile(program.parent_path() / "default.nuvralib", nullptr);
}

Ref<NVXLibrary> NVXDevice::newLibraryWithSource(std::string_view, const NVXDictionary*, Ref<NVXError>* error) {
    return libraryError(error, NVXLibraryError::Unsupported, "There is no shading language: describe the functions");
}

void NVXDevice::newLibraryWithSource(std::string_view source, const NVXDictionary* options, NVXLibraryHandler handler) {
    Ref<NVXError> error;
    const Ref<NVXLibrary> library = NVXDevice::newLibraryWithSource(source, options, &error);
    // The library request has already been answered on the calling thread, and only the handler is
    // deferred. The capture is by copy because the locals are gone when it runs.
    dispatchAsync([=] { handler(library, error); });
}

// One graph that fails makes the whole call return null. Graphs before it may already be recorded
// in the destination, and those records stay.
Ref<NVXLibrary> NVXDevice::newLibraryWithStitchedDescriptor(const NVXStitchedLibraryDescriptor& descriptor,
                                                            NVXBinaryArchive* destination, Ref<NVXError>* error) {
    const bool failOnMiss = descriptor.options & NVXStitchedLibraryDescriptor::kFailOnBinaryArchiveMiss;
    NVXLibraryDescription library;
    for (const NVXFunctionStitchingGraph& graph : descriptor.functionGraphs) {
        std::optional<Description> function = stitch(graph, descriptor.functions, error);
        if (!function) return nullptr;
        if (!consultArchives(*function, descriptor.binaryArchives, failOnMiss, destination, error)) return nullptr;
        library.functions.push_back(std::move(*function));
    }
    // The graphs' function names are checked here, so two graphs with the same name are rejected
    // only after all have been stitched.
    return newLibraryWithDescription(library, error);
}
