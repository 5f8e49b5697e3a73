/*
 * Keeps separately compiled GPU code as unrelocated bytes in CPU memory and, while anyone uses it,
 * as one placed copy in the GPU heaps. Initialising fills the identity, the sections and the link
 * information. The first `DynamicLibraryUse` then places the sections and applies the internal
 * relocations, and the last one to go frees the memory; a lock guards the count and the placement.
 * The API class at the end fills a shared `DynamicLibrary` from a library, a file or a compiler's
 * reply.
 */
#include "programs/zvka_dynamic_library.h"

#include <nuvra/buffer.h>

#include <algorithm>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_signpost.h"

namespace ZVK {

// The members copied ahead of the lock are set at initialisation and left alone by `place`. The
// use count, the lock and the allocations start afresh, so the copy can be placed at other
// addresses from the same unrelocated bytes.
DynamicLibrary::DynamicLibrary(const DynamicLibrary& source)
    : _identity(source._identity),
      _heaps(source._heaps),
      _unrelocated(source._unrelocated),
      _zeroFillSize(source._zeroFillSize) {
    std::lock_guard guard(source._codeHeapLock);  // placing changes both
    _keptObject = source._keptObject;
    _linkInfo = source._linkInfo;
}

bool DynamicLibrary::initialize(W9X::Device& device, const NVXData* data, std::string_view name) {
    if (!data) return true;
    ZVCDeserializedReply reply;
    // Data that cannot be read is refused before any member has changed.
    if (!reply.deserialize(data->data(), data->size())) return false;
    initialize(device, reply, name);
    return true;
}

void DynamicLibrary::initialize(W9X::Device& device, const ZVCDeserializedReply& reply, std::string_view name) {
    _identity.binaryUniqueId = device.nextUniqueIdentifier();
    initializeDebugInfo(reply, name, device.switches().shaderDebugInfoCaching);
    initializeCodeHeap(reply, device.heaps());
    _linkInfo.initialize(reply, device, name, DynamicLoader::ModuleKind::Library);
}

void DynamicLibrary::initializeWithDriverCode(W9X::Device& device, std::vector<uint8_t> text, std::string_view name) {
    // Libraries made here all share this function id; the unique id is what tells them apart.
    constexpr uint32_t kDriverFunctionId = 0x0BADF00D;
    _identity = {device.nextUniqueIdentifier(), kDriverFunctionId, "driver", std::string(name)};
    _heaps = &device.heaps();
    _unrelocated[kText] = std::move(text);
}

void DynamicLibrary::initializeDebugInfo(const ZVCDeserializedReply& reply, std::string_view name, bool keepObject) {
    const auto& table = reply.functionInfo();
    _identity.functionId = table.functionId();
    _identity.type = ZVCMetadata::orEmpty(table.type());
    _identity.name = name;
    _identity.requestHash = ZVCMetadata::orEmpty(table.requestHash());
    if (keepObject) _keptObject = KeptObjectCopy(reply);
}

void DynamicLibrary::initializeCodeHeap(const ZVCDeserializedReply& reply, W9X::HeapSet& heaps) {
    // In the order of the `Section` enumeration, because one index selects both the source and its
    // place in `_unrelocated`. The zero-filled section is absent: it has a size but no bytes to
    // keep.
    constexpr ZVCSection kSources[] = {ZVCSection::Text, ZVCSection::TextConst, ZVCSection::TextCString,
                                       ZVCSection::Data};
    _heaps = &heaps;
    for (size_t i = 0; i < _unrelocated.size(); ++i) {
        const auto bytes = reply.section(kSources[i]).bytes();
        _unrelocated[i].assign(bytes.begin(), bytes.end());
    }
    _zeroFillSize = reply.section(ZVCSection::DataCommon).size;
}

void DynamicLibrary::allocateCodeHeap() {
    std::lock_guard guard(_codeHeapLock);
    // Placing under the lock makes a second user wait until the addresses are there.
    if (_useCount++ == 0) place();
}

void DynamicLibrary::deallocateCodeHeap() {
    std::lock_guard guard(_codeHeapLock);
    // Values that an application has written into the placed sections go with them, since the next
    // first use starts again from the unrelocated bytes.
    if (--_useCount == 0) _placed = {};
}

// Any pipeline may link the library, so it lies where indirect command buffers reach it too.
void DynamicLibrary::place() {
    for (size_t i = 0; i < _unrelocated.size(); ++i) {
        // An empty section keeps a null allocation, which `enumResources` passes over.
        if (_unrelocated[i].empty()) continue;
        _placed[i] = (i == kText ? _heaps->indirectCode : _heaps->indirectGeneric).allocateCopyOf(_unrelocated[i]);
    }
    if (_zeroFillSize != 0) _placed[kZeroFill] = _heaps->indirectGeneric.allocateZeroed(_zeroFillSize);

    // Relocations may refer to any section, so all are allocated by now, the zero-filled one
    // included. The kept object takes its text afterwards and so receives the relocated bytes.
    _linkInfo.applyInternalRelocations(placedSections());
    _keptObject.updateText(_placed[kText].bytes());
    emitPlacementSignpost();
}

DynamicLoader::PlacedSections DynamicLibrary::placedSections() const {
    return {_placed[kText].view(), _placed[kConstantText].view(), _placed[kStrings].view(), _placed[kData].view(),
            _placed[kZeroFill].view()};
}

void DynamicLibrary::emitPlacementSignpost() const {
    if (!signpostsEnabled(SignpostLog::ShaderTimeline)) return;
    emitSignpost(SignpostLog::ShaderTimeline, "FunctionCompiled", {.tabs = 7, .isPublic = false},
                 {{"Name", _identity.name},
                  {"Type", _identity.type},
                  {"ID", _identity.functionId},
                  {"UniqueID", uint32_t(_identity.binaryUniqueId)},
                  {"RequestHash", _identity.requestHash},
                  {"Addr", textAddress()},
                  {"Size", SignpostField::Size{_placed[kText].size()}}});
}

DynamicLibraryUse DynamicLibraryUse::privateCopy() const {
    // The use must hold a library. Constructing the new use places the copy, so the memory written
    // below already exists.
    DynamicLibraryUse copy(std::make_shared<DynamicLibrary>(*_library));
    // Text and data are left out: the copy's own have been relocated to its own addresses, and the
    // original's bytes could lead back to the original.
    for (const auto section : {DynamicLibrary::kConstantText, DynamicLibrary::kZeroFill}) {
        std::ranges::copy(_library->_placed[section].bytes(), copy->_placed[section].cpuAddress());
    }
    return copy;
}

void applySPIRelocations(const DynamicLoader::ModuleInfo& module, std::span<const NVXRelocation> relocations) {
    for (const NVXRelocation& relocation : relocations) {
        if (const auto* address = std::get_if<NVXBufferRelocation>(&relocation)) {
            // Without a buffer the offset alone is the value: null with offset 64 writes 64.
            const uint64_t base = address->buffer ? address->buffer->gpuAddress() : 0;
            module.linkInfo->applySPIRelocation(address->symbolName, base + address->offset, module.sections);
        } else if (const auto& constant = std::get<NVXConstantRelocation>(relocation); constant.data) {
            module.linkInfo->applySPIConstantRelocation(constant.symbolName, constant.data->bytes(), module.sections);
        }
    }
}

}  // namespace ZVK

bool ZVKW9XFamilyDynamicLibrary::initWithLibrary(const NVXLibrary& library, Ref<NVXData> binaryData, NVXDevice* device,
                                                 Ref<NVXError>* error) {
    // `loadAndPublish` reads the device, the names and the binary data from the base class, so
    // that has to succeed first.
    return _NVXDynamicLibrary::initWithLibrary(library, std::move(binaryData), device, error) && loadAndPublish();
}

bool ZVKW9XFamilyDynamicLibrary::initWithURL(const std::string& path, NVXDevice* device, uint64_t options,
                                             Ref<NVXError>* error) {
    return _NVXDynamicLibrary::initWithURL(path, device, options, error) && loadAndPublish();
}

bool ZVKW9XFamilyDynamicLibrary::initWithBinaryData(const NVXData* data, std::string_view name, NVXDevice* device) {
    setDevice(device);
    return _impl->initialize(ZVK::Device::of(*device), data, name);
}

void ZVKW9XFamilyDynamicLibrary::initWithCompilerReply(const ZVCDeserializedReply& reply, std::string_view name,
                                                       NVXDevice* device) {
    _impl->initialize(ZVK::Device::of(*device), reply, name);
}

bool ZVKW9XFamilyDynamicLibrary::loadAndPublish() {
    // The install name goes first; the label stands in when it is empty.
    const std::string name = installName().empty() ? label() : installName();
    if (!_impl->initialize(ZVK::Device::of(*device()), binaryData().get(), name)) return false;
    // Comes last, so that a library whose data could not be read is not published.
    publish();
    return true;
}

Ref<ZVKW9XFamilyDynamicLibrary> ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(const NVXFunction& function) {
    // The cast gives null both for a function without a private object and for one whose object is
    // of another class.
    return dynamic_cast<ZVKW9XFamilyDynamicLibrary*>(function.vendorPrivate().get());
}
