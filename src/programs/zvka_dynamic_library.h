// Separately compiled GPU code that pipelines link against.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/lock.h"
#include "device/core/zvka_heap.h"
#include "programs/zvka_link_info.h"
#include "programs/zvka_object_copy.h"
#include "runtime/dynamic_library.h"

namespace ZVK {

// Shared by the API object and by the pipelines that link it; it must not outlive the device core. Its code heap, the
// one copy in GPU memory, exists while it has a `DynamicLibraryUse`.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // The copy is not placed.
    DynamicLibrary(const DynamicLibrary&);

    // Without data the library stays empty, which is no failure.
    bool initialize(W9X::Device&, const NVXData*, std::string_view name);
    void initialize(W9X::Device&, const ZVCDeserializedReply&, std::string_view name);
    // For code that the driver has assembled itself. It has no symbols.
    void initializeWithDriverCode(W9X::Device&, std::vector<uint8_t> text, std::string_view name);

    uint64_t binaryUniqueId() const { return _identity.binaryUniqueId; }
    // The compiler's identifier, by which a clone finds its copy of a library.
    uint32_t functionId() const { return _identity.functionId; }
    const DynamicLoader::LinkInfo& linkInfo() const { return _linkInfo; }
    const KeptObjectCopy& keptObject() const { return _keptObject; }

    // The rest is for those who hold a use.
    DynamicLoader::ModuleInfo moduleInfo() const { return {&_linkInfo, placedSections()}; }
    uint64_t textAddress() const { return _placed[kText].gpuAddress(); }
    // `LinkInfo::kNoSuchSymbol` for a function that the library does not export.
    uint64_t addressOfFunction(std::string_view name) const { return _linkInfo.addressForSymbol(name, textAddress()); }

    // Calls `visit` with each section's `KervoNuvraBareResource&`.
    template <class Visit>
    void enumResources(Visit&& visit) const {
        for (const Heap::Allocation& section : _placed) {
            if (section) visit(*section.resource());
        }
    }

private:
    friend class DynamicLibraryUse;

    enum Section { kText, kConstantText, kStrings, kData, kZeroFill };

    struct Identity {
        uint64_t binaryUniqueId = 0;
        uint32_t functionId = 0;
        std::string type, name, requestHash;
    };

    void initializeDebugInfo(const ZVCDeserializedReply&, std::string_view name, bool keepObject);
    void initializeCodeHeap(const ZVCDeserializedReply&, W9X::HeapSet&);

    void allocateCodeHeap();
    void deallocateCodeHeap();
    void place();
    DynamicLoader::PlacedSections placedSections() const;
    void emitPlacementSignpost() const;

    Identity _identity;
    KeptObjectCopy _keptObject;
    DynamicLoader::LinkInfo _linkInfo;
    W9X::HeapSet* _heaps = nullptr;
    std::array<std::vector<uint8_t>, kZeroFill> _unrelocated;
    uint64_t _zeroFillSize = 0;

    mutable Platform::UnfairLock _codeHeapLock;
    int32_t _useCount = 0;
    std::array<Heap::Allocation, kZeroFill + 1> _placed;
};

// Keeps a library alive and placed. A copy is one more use.
class DynamicLibraryUse {
public:
    DynamicLibraryUse() = default;
    explicit DynamicLibraryUse(std::shared_ptr<DynamicLibrary> library) : _library(std::move(library)) {
        if (_library) _library->allocateCodeHeap();
    }
    DynamicLibraryUse(const DynamicLibraryUse& other) : DynamicLibraryUse(other._library) {}
    DynamicLibraryUse(DynamicLibraryUse&&) noexcept = default;
    DynamicLibraryUse& operator=(DynamicLibraryUse other) noexcept {
        std::swap(_library, other._library);
        return *this;
    }
    ~DynamicLibraryUse() {
        if (_library) _library->deallocateCodeHeap();
    }

    explicit operator bool() const { return _library != nullptr; }
    const DynamicLibrary* operator->() const { return _library.get(); }
    bool operator==(const DynamicLibraryUse&) const = default;

    // A copy of the library at addresses of its own, with the values that the application has given this one.
    DynamicLibraryUse privateCopy() const;

private:
    std::shared_ptr<DynamicLibrary> _library;
};

// Writes the application's values into a placed module, which every pipeline that links it shares.
void applySPIRelocations(const DynamicLoader::ModuleInfo&, std::span<const NVXRelocation>);

namespace W9X {
using ZVK::DynamicLibrary;
}

}  // namespace ZVK

// No initialiser but the base class's says why it failed.
class ZVKW9XFamilyDynamicLibrary final : public _NVXDynamicLibrary {
public:
    bool initWithLibrary(const NVXLibrary&, Ref<NVXData> binaryData, NVXDevice*, Ref<NVXError>* error);
    bool initWithURL(const std::string& path, NVXDevice*, uint64_t options, Ref<NVXError>* error);
    // For a function that was compiled apart.
    bool initWithBinaryData(const NVXData*, std::string_view name, NVXDevice*);
    // For a library that the device owns: it does not keep the device alive.
    void initWithCompilerReply(const ZVCDeserializedReply&, std::string_view name, NVXDevice*);

    static const std::shared_ptr<ZVK::DynamicLibrary>& implOf(const NVXDynamicLibrary& library) {
        return static_cast<const ZVKW9XFamilyDynamicLibrary&>(library)._impl;
    }
    // Null unless the function has been compiled apart.
    static Ref<ZVKW9XFamilyDynamicLibrary> ofBinaryFunction(const NVXFunction&);

    uint64_t binaryUniqueId() const override { return _impl->binaryUniqueId(); }

private:
    bool loadAndPublish();

    const std::shared_ptr<ZVK::DynamicLibrary> _impl = std::make_shared<ZVK::DynamicLibrary>();
};
