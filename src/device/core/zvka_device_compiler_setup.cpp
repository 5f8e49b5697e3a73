// The last step of a device's start-up: its compiler, and the first programs that it compiles.
#include <algorithm>

#include "base/events.h"
#include "compiler/zvka_compiler.h"
#include "device/core/zvka_compiler_target.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_driver_bundle.h"
#include "device/core/zvka_utility_programs.h"
#include "device/core/zvks_driver_connection.h"
#include "kervo/device.h"
#include "pipelines/zvka_shader_factory.h"
#include "runtime/pipeline_cache.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK::W9X {
namespace {

using ProgramCode = std::vector<uint8_t>;

constexpr size_t kProgramAlignment = 64;

// The chip's precompiled driver programs. Null, with a report, when they cannot be had.
Ref<NVXPipelineCache> openDriverShaders(const NVXTargetDeviceArch& target) {
    const DriverBundle* bundle = getBundle();
    const char* extension = target.variantName;
    const auto path = bundle && extension ? bundle->pathForResource("ds", extension) : std::nullopt;
    if (!path) {
        reportFailure({kDeviceSourceFile, __LINE__, "setupCompiler"},
                      "FATAL: driver shader binary file not found in %s for extension %s!!!\n\n",
                      bundle ? bundle->path.c_str() : "", extension ? extension : "");
        return nullptr;
    }
    auto cache = makeRef<NVXPipelineCache>();
    if (cache->initWithFilePath(*path, /*readOnly=*/true, &target)) return cache;
    reportFailure({kDeviceSourceFile, __LINE__, "setupCompiler"}, "unable to load precompiled driver shaders");
    return nullptr;
}

void logCompileFailure(_ZVCStreamToken token, NVXCompilerError error, const std::string& message) {
    const std::string text = "ZVK: " + describeCompileFailure(message, uint32_t(error), rawKeyData(token)->bytes());
    Platform::log(Platform::LogLevel::Error, text);
    Platform::log(Platform::LogLevel::Info, text);
}

// Pads the code so that another program may follow it.
bool compileUtilityProgram(const Compiler& compiler, _ZVCStreamToken token, const char* name, ProgramCode& code) {
    bool isCompiled = false;
    compiler.compileRawProgram(token, [&](const auto& reply, NVXCompilerError error, const CompilerMessage& message) {
        if (error != NVXCompilerError::NoError) return logCompileFailure(token, error, *message);
        const std::span<const uint8_t> text = reply.section(ZVCSection::Text).bytes();
        code.assign(text.begin(), text.end());
        code.resize(alignUp(text.size(), kProgramAlignment));
        isCompiled = true;
    });
    if (!isCompiled) {
        reportFailure({kDeviceSourceFile, __LINE__, "createUtilityProgramIfNeeded_block_invoke"},
                      "Failed to compile %s Program", name);
    }
    return isCompiled;
}

UtilityPrograms placeUtilityPrograms(Heap& heap, const ProgramCode& utility, const ProgramCode& restore,
                                     const ProgramCode& save) {
    UtilityPrograms programs{.block = heap.allocateImpl(utility.size() + restore.size() + save.size())};
    uint64_t offset = 0;
    const auto place = [&](const ProgramCode& code) {
        std::ranges::copy(code, programs.block.cpuAddress() + offset);
        return programs.block.gpuAddress() + std::exchange(offset, offset + code.size());
    };
    programs.utilityAddress = place(utility);
    programs.contextRestoreAddress = place(restore);
    programs.contextSaveAddress = place(save);
    return programs;
}

}  // namespace

bool Device::setupCompiler(int32_t targetCode) {
    _compilerTarget = std::make_unique<CompilerTarget>(targetCode);
    Ref<NVXPipelineCache> driverShaders = openDriverShaders(_compilerTarget->device);
    if (!driverShaders) return false;

    _compiler = std::make_unique<Compiler>();
    if (_compiler->initialize(_object, targetCode, std::move(driverShaders), _telemetry)) {
        _commonShaderFactory =
            std::make_shared<UserCommonShaderFactory>(*this, Compiler::shouldUseOIRNTInterfaces(false), _traceID);
        _tileShaderFactory =
            std::make_shared<UserTileShaderFactory>(*this, Compiler::shouldUseOIRNTInterfaces(false), _traceID);
        if (createUtilityProgramIfNeeded()) return true;
    }
    _tileShaderFactory.reset();
    _commonShaderFactory.reset();
    _compiler.reset();
    reportFailure({kDeviceSourceFile, __LINE__, __func__}, "Compiler setup failed.");
    return false;
}

bool Device::createUtilityProgramIfNeeded() {
    ProgramCode utility, save, restore;
    if (!compileUtilityProgram(*_compiler, _ZVCStreamToken::Utility, "Utility", utility) ||
        !compileUtilityProgram(*_compiler, _ZVCStreamToken::ContextSave, "Context Save", save) ||
        !compileUtilityProgram(*_compiler, _ZVCStreamToken::ContextRestore, "Context Restore", restore)) {
        reportFailure({kDeviceSourceFile, __LINE__, __func__}, "Failed to create utility programs");
        return false;
    }
    _utilityPrograms = std::make_unique<UtilityPrograms>(placeUtilityPrograms(_heaps->code, utility, restore, save));
    return true;
}

}  // namespace ZVK::W9X
