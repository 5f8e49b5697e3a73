#pragma once

#include <nuvra/library.h>

#include "runtime/device_object.h"
#include "runtime/guarded.h"

// The base of the driver's dynamic libraries. One that is given neither initialiser has no device, name or symbols,
// and the loader never finds it.
class _NVXDynamicLibrary : public NVXDeviceObject<NVXDynamicLibrary> {
public:
    // What a dynamic library's file holds.
    struct Contents {
        std::string installName;
        std::vector<std::string> exports, imports;
        std::vector<uint8_t> binary;
    };

    bool initWithLibrary(const NVXLibrary&, Ref<NVXData> binaryData, NVXDevice*, Ref<NVXError>* error);
    bool initWithURL(const std::string& path, NVXDevice*, uint64_t options, Ref<NVXError>* error);

    const std::string& installName() const override { return _installName; }
    const NVXUINT256_t& libraryUUID() const override { return _uuid; }
    const std::vector<std::string>& exportedSymbols() const override { return _exports; }
    const std::vector<std::string>& importedSymbols() const override { return _imports; }
    Ref<NVXData> binaryData() const override { return _binary; }
    bool serializeToURL(const std::string& path, Ref<NVXError>* error) const override;

    std::vector<NVXRelocation> relocations() const override { return _relocations.get(); }
    void setRelocations(std::vector<NVXRelocation> relocations) override { _relocations.set(std::move(relocations)); }
    Ref<NVXDebugInstrumentationData> debugInstrumentationData() const override { return _debugData.get(); }
    void setDebugInstrumentationData(Ref<NVXDebugInstrumentationData> data) { _debugData.set(std::move(data)); }

    // From now on the device's loader finds the library. To be called when the subclass's initialiser has succeeded,
    // since other threads may then use it.
    void publish();

private:
    void adopt(Contents, NVXDevice*);

    std::string _installName;
    std::vector<std::string> _exports, _imports;
    Ref<NVXData> _binary;
    NVXUINT256_t _uuid{};
    Platform::Guarded<std::vector<NVXRelocation>> _relocations;
    Platform::Guarded<Ref<NVXDebugInstrumentationData>> _debugData;
};
