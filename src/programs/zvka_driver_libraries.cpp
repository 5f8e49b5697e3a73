/*
 * Provides the driver's own dynamic libraries in two ways. The fragment-sync library is assembled
 * here word by word and needs no compiler. The libraries for render-target access are compiled on
 * demand and kept in a map under a lock, with the component masks read from the compiler's reply.
 */
#include "programs/zvka_driver_libraries.h"

#include <mutex>

#include "compiler/metadata.h"
#include "compiler/zvka_driver_program_cache.h"
#include "kervo/device.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

// Four tables of routines, each routine one instruction and a return.
std::vector<uint8_t> fragmentSyncCode() {
    constexpr uint32_t kInstructions[] = {0x00C00048, 0x00000048, 0x00000058, 0x00000058};
    constexpr BitField<8, 10> kOperand{};
    constexpr uint16_t kReturn = 0x0204;

    std::vector<uint8_t> code;
    const auto append = [&](auto word) { code.insert(code.end(), bytesOf(word).begin(), bytesOf(word).end()); };
    for (const uint32_t instruction : kInstructions) {
        // The bound is inclusive, so each table has 1024 routines. A routine takes 4 + 2 = 6
        // bytes, which puts operand 5 of the second table at byte (1024 + 5) * 6 = 6174. Callers
        // that compute such positions depend on this size and order.
        for (uint32_t operand = 0; operand <= kOperand.kMax; ++operand) {
            // The type given to append sets how many bytes are stored, so the cast keeps each
            // instruction at four.
            append(uint32_t{instruction | kOperand(operand)});
            append(kReturn);
        }
    }
    append(kReturn);
    append(uint32_t{0});
    return code;
}

// The compiler sees the second word, but it does not tell libraries apart.
_ZVCStatelessPSODynamicLibraryStateZVP identityOf(const StatelessPSODynamicLibraryKey& key) {
    _ZVCStatelessPSODynamicLibraryStateZVP state = key.state;
    // Cleared in the copy only; compile still receives the full key.
    state.words[1] = 0;
    return state;
}

const ZVCCodeTranslator::TargetAccess* targetAccessOf(const ZVCDeserializedReply& reply) {
    // With no target found, the library keeps its default masks, which cover all components.
    if (!reply.architectureMetadata()) return nullptr;
    const auto& targets = orEmpty(orEmpty(orEmpty(reply.linkMetadata()).stateless()).targets());
    return targets.size() != 0 ? targets[0] : nullptr;
}

}  // namespace

DynamicLibraryUse createFragmentSyncLibrary(W9X::Device& device) {
    const RenderTargetMode mode = device.settings().renderTargetPreset.mode;
    if (mode != RenderTargetMode::Translator && mode != RenderTargetMode::OverlapTranslator) return {};
    auto library = std::make_shared<DynamicLibrary>();
    library->initializeWithDriverCode(device, fragmentSyncCode(), "driver-fragment-sync");
    return DynamicLibraryUse(std::move(library));
}

StatelessPSODynamicLibrary StatelessLibraryCache::findOrCreate(const StatelessPSODynamicLibraryKey& key) {
    const State identity = identityOf(key);
    std::unique_lock guard(_lock);
    if (const auto found = _libraries.find(identity); found != _libraries.end()) return found->second;

    // Compiling happens outside the lock so that other lookups can go on meanwhile.
    guard.unlock();
    const StatelessPSODynamicLibrary compiled = compile(key);
    guard.lock();
    // The caller gets a copy, made while the lock is still held, because another thread may
    // overwrite this entry later.
    return _libraries[identity] = compiled;
}

StatelessPSODynamicLibrary StatelessLibraryCache::compile(const StatelessPSODynamicLibraryKey& key) const {
    StatelessPSODynamicLibrary result{makeRef<ZVKW9XFamilyDynamicLibrary>()};
    const auto handleReply = [&](const auto& reply, NVXCompilerError error, const CompilerMessage& message) {
        if (error != NVXCompilerError::NoError) stopWithCompilerMessage(message);
        result.library->initWithCompilerReply(reply, "driver-install-name", &_device.object());
        if (const auto* access = targetAccessOf(reply)) {
            result.inputMask = access->inputMask();
            result.outputMask = access->outputMask();
        }
    };
    // The handler fills the local result by reference, so it has to run before compileProgram
    // returns.
    _device.compiler().compileProgram(key, NVXBinaryArchives{}, handleReply);
    return result;
}

}  // namespace ZVK
