// The compile-options word that every stage key and the library key carry.
#pragma once

#include <nuvra/pipeline_options.h>

#include "compiler/zvka_program_key.h"
#include "device/core/zvka_creation_flags.h"

class NVXDictionary;

namespace ZVK {

namespace W9X {
class Device;
}

// The bits that are not named stay zero on this family.
struct _ZVCCommonContextStateZVP {
    static constexpr BitField<0> kGenCompilerStatistics{};
    static constexpr BitField<2> kDisableTextureRWBoundsCheck{};
    static constexpr BitField<3> kDebugInstrumentationEnabled{};
    static constexpr BitField<4, 3> kBufferBoundsCheckMode{};
    static constexpr BitField<8> kForceSoftwareEmulatedRaytracing{};
    static constexpr BitField<9> kMayLinkBinaryFunctions{};
    static constexpr BitField<10, 16> kMaxTempRegisters{};
    static constexpr BitField<26> kDebugInfoEnabled{};
    static constexpr BitField<27> kEnableStackShadow{};
    static constexpr BitField<30> kDisableSoftFaultOptimization{};
};

// All that keys take from the device, as it is at one moment.
struct DeviceKeyState {
    static DeviceKeyState of(W9X::Device&);

    CreationFlags flags;
    ShaderBufferBounds bufferBounds;
    bool shaderDebugInfoCaching = false;
};

struct CompileOptionSources {
    const DeviceKeyState* device = nullptr;  // null for an analysis, which is the same on every device
    const NVXDictionary* driverCompilerOptions = nullptr;
    NVXPipelineOption pipelineOptions = NVXPipelineOption::None;
    bool mayLinkBinaryFunctions = false;
    bool allowsBoundsChecks = false;
};

uint32_t compileOptionsWord(const CompileOptionSources&);

// False for an absent dictionary or entry.
bool isCompilerOptionOn(const NVXDictionary* driverCompilerOptions, std::string_view name);

// The key of code that is compiled apart and linked later: a dynamic library, or one visible function.
struct DynamicLibraryKey : ProgramKey<_ZVCStreamToken::DynamicLibrary> {
    explicit DynamicLibraryKey(const DeviceKeyState& device, const NVXDictionary* driverCompilerOptions = nullptr)
        : options(compileOptionsWord(
              {.device = &device, .driverCompilerOptions = driverCompilerOptions, .mayLinkBinaryFunctions = true})) {}

    void addToSerializeStream(KeyStream& stream) const { stream.addRecord(_ZVCRecordType::DynamicLibrary, options); }

    uint64_t options;  // the compile-options word, then a zero word
};

}  // namespace ZVK
