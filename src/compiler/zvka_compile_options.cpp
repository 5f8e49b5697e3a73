#include "compiler/zvka_compile_options.h"

#include <nuvra/value.h>

#include "device/core/zvka_device.h"

namespace ZVK {
namespace {

using Word = _ZVCCommonContextStateZVP;

int64_t compilerOption(const NVXDictionary* options, std::string_view name) {
    if (!options) return 0;
    const NVXValue& value = options->get(name);
    return value.asInteger().value_or(value.asBoolean().value_or(false));
}

uint32_t descriptorBits(const NVXDictionary* options) {
    return Word::kDisableTextureRWBoundsCheck(isCompilerOptionOn(options, "disableTextureRWBoundsCheck")) |
           Word::kMaxTempRegisters(compilerOption(options, "maxNumRegisters")) |
           Word::kEnableStackShadow(isCompilerOptionOn(options, "zvk_enable_stack_shadow"));
}

uint32_t pipelineOptionBits(NVXPipelineOption options) {
    return Word::kGenCompilerStatistics(hasAny(options, NVXPipelineOption::PerformanceStatistics)) |
           Word::kDebugInstrumentationEnabled(hasAny(options, NVXPipelineOption::ShaderValidation));
}

uint32_t boundsCheckMode(ShaderBufferBounds bounds) {
    if (!bounds.isChecking()) return 0;
    return ShaderBufferBounds::kSecondMode.get(bounds.settings) ? 2 : 1;
}

uint32_t deviceBits(const DeviceKeyState& device, bool allowsBoundsChecks) {
    return Word::kBufferBoundsCheckMode(allowsBoundsChecks ? boundsCheckMode(device.bufferBounds) : 0) |
           Word::kForceSoftwareEmulatedRaytracing(true) | Word::kDebugInfoEnabled(device.shaderDebugInfoCaching) |
           Word::kDisableSoftFaultOptimization(!device.flags.has(CreationFlag::NoOutOfBoundsFault));
}

}  // namespace

DeviceKeyState DeviceKeyState::of(Device& device) {
    return {device.creationFlags(), device.shaderBufferBounds(), device.switches().shaderDebugInfoCaching};
}

bool isCompilerOptionOn(const NVXDictionary* driverCompilerOptions, std::string_view name) {
    return compilerOption(driverCompilerOptions, name) != 0;
}

uint32_t compileOptionsWord(const CompileOptionSources& sources) {
    return descriptorBits(sources.driverCompilerOptions) | pipelineOptionBits(sources.pipelineOptions) |
           Word::kMayLinkBinaryFunctions(sources.mayLinkBinaryFunctions) |
           (sources.device ? deviceBits(*sources.device, sources.allowsBoundsChecks) : 0);
}

}  // namespace ZVK
