/*
 * Function descriptions become replies that hold placeholder code, symbols, relocations and
 * metadata. `compileFunction` and `compileLibrary` pick a stage and gather the linked functions,
 * then `compileProgram` runs a `ProgramCompiler`, which serves for one reply. That emits the main
 * function and the linked ones, which also shows whether code outside the reply is called, then
 * adds the link buffers, and then describes bindings, stage, function and statistics. The code
 * bytes come from a generator seeded with a digest of the key and the descriptions, so equal
 * requests give equal code.
 */
#include "compiler/program.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "base/digest.h"
#include "compiler/description_format.h"

namespace Platform::CompilerCore {
namespace {

using Description = NVXFunctionDescription;
using Linkage = ObjectFile::Linkage;
using ObjectFormat::RelocationType;

constexpr size_t kEntryAlignment = 64;
constexpr size_t kInstructionBytes = 8;
constexpr uint32_t kMaxRegisters = 128;
// Limits a function to 128 MiB of instructions, at 8 bytes each, so that its size fits in a 32-bit
// offset.
constexpr uint32_t kMaxInstructions = 1 << 24;
constexpr uint64_t kTicksPerInstruction = 1000;

// The driver buffers through which code reaches what is linked later.
constexpr uint32_t kRenderLinkSlot = 59, kComputeLinkSlot = 56;

// The driver values of an emulated mesh draw that a vertex program reads.
constexpr uint8_t kDrawRecordKind = 0x76, kStateBlockKind = 0x77;

// Indexed by `Stage`, so the order must be that of the enumeration.
constexpr const char* kStageNames[] = {"vertex", "fragment", "tile", "compute", "object", "mesh", "library"};

// For a binding inside an argument buffer the index counts entries, so it is limited by the 20-bit
// slot field of a binding code, and the buffer itself must be one of the application's 31. Other
// indexes are direct slots.
void checkBindings(const std::vector<NVXShaderBinding>& bindings, uint32_t slotCount, const std::string& what) {
    constexpr uint32_t kApplicationBuffers = 31;
    for (const NVXShaderBinding& binding : bindings) {
        const bool fits = binding.argumentBuffer ? *binding.argumentBuffer < kApplicationBuffers &&
                                                       binding.index <= ZVCCodeGenerator::BindingCode::kSlotMask
                                                 : binding.index < slotCount;
        if (!fits) throw CompileError(what + " index " + std::to_string(binding.index) + " is out of range");
    }
}

// Runs for each function that is emitted, before its code is made. An error that came with the
// description takes precedence over the checks made here.
void check(const Description& function) {
    if (!function.compileError.empty()) throw CompileError(function.compileError);
    const std::string prefix = "Function " + function.name + ": ";
    if (!function.functionConstants.empty()) {
        throw CompileError(prefix + "function constant " + function.functionConstants[0] + " has no value");
    }
    if (function.registerCount > kMaxRegisters) throw CompileError(prefix + "too many registers");
    if (function.instructionCount > kMaxInstructions) throw CompileError(prefix + "too many instructions");
    // Direct buffer slots go past the application's 31 because the driver's own programs use
    // higher ones, such as 52 and 57.
    checkBindings(function.buffers, 128, prefix + "buffer");
    checkBindings(function.textures, 128, prefix + "texture");
    checkBindings(function.samplers, 16, prefix + "sampler");
    for (const auto* list : {&function.outputs.varyings, &function.fragment.inputs}) {
        for (const NVXShaderVarying& varying : *list) {
            if (varying.componentCount - 1 >= 4) throw CompileError(prefix + "a varying has one to four components");
        }
    }
}

// Registers above the key's limit are spilled.
void describeRegisters(const Description& function, const StageKey& key, ZVCCodeGenerator::ShaderInfoT& shader) {
    // A limit of 0 in the key stands for 128. With 40 registers, a limit of 32 and 16 bytes
    // spilled already, the result is 32 registers and 16 + 4 * 8 = 48 bytes.
    const uint32_t registers = std::min(function.registerCount, key.maxRegisters ? key.maxRegisters : kMaxRegisters);
    // Registers and spill bytes take the largest of the functions, but instructions add up, so
    // calling this twice for one function would count it twice.
    shader.temporaryRegisterCount = std::max(shader.temporaryRegisterCount, registers);
    shader.spillBytes = std::max(shader.spillBytes, function.spillBytes + 4 * (function.registerCount - registers));
    shader.instructionCount += function.instructionCount;
}

// A linkable function has no tables of its own: it finds its resources in the pipeline's global bindings.
ZVCCodeGenerator::BackendMetadataT linkableMetadata(const Description& function, const StageKey& key) {
    ZVCCodeGenerator::BackendMetadataT metadata;
    auto& shader = edit(metadata.shader);
    shader.linkable = true;
    describeRegisters(function, key, shader);
    const auto bit = [](uint32_t index) { return uint64_t(1) << index % 64; };
    for (const NVXShaderBinding& buffer : function.buffers) {
        shader.globalBufferMask |= bit(buffer.argumentBuffer.value_or(buffer.index));
        shader.hasBufferStores |= buffer.written;
    }
    for (const NVXShaderBinding& texture : function.textures) {
        uint64_t& mask = texture.index < 64 ? shader.globalTextureMaskLow : shader.globalTextureMaskHigh;
        // A texture in an argument buffer has no global slot, but its stores still count. Direct
        // texture 70 sets bit 6 of the high mask.
        if (!texture.argumentBuffer) mask |= bit(texture.index);
        shader.hasTextureStores |= texture.written;
    }
    for (const NVXShaderBinding& sampler : function.samplers) {
        if (!sampler.argumentBuffer) shader.globalSamplerMask |= bit(sampler.index);
    }
    for (uint32_t index : function.threadgroupBuffers) shader.globalThreadgroupBufferMask |= bit(index);

    auto& summary = edit(metadata.summary);
    summary.temporaryRegisterCount = shader.temporaryRegisterCount;
    summary.spillBytes = shader.spillBytes;
    summary.hasBufferStores = shader.hasBufferStores;
    summary.hasTextureStores = shader.hasTextureStores;
    return metadata;
}

// The linked functions enter in list order, so reordering them changes the digest, and with it the
// code bytes, request hash and function id.
Digest digestOf(const Description& main, const LinkedDescriptions& linked, const KeyData& key) {
    Sha256 digest;
    digest.update(key.serialize());
    digest.update(encode(main));
    for (const auto* list : {&linked.visible, &linked.hidden}) {
        for (const Description* function : *list) digest.update(encode(*function));
    }
    return digest.finish();
}

class ProgramCompiler {
public:
    // `main` has been moved from by the time the digest is made, so the digest reads `_main`; this
    // relies on `_main` being declared before `_digest`.
    ProgramCompiler(Stage stage, Description main, const KeyData& key, const LinkedDescriptions& linked)
        : _stage(stage), _main(std::move(main)), _key(key), _linked(linked), _digest(digestOf(_main, linked, key)) {
        std::seed_seq seed(_digest.begin(), _digest.end());
        _codeBytes.seed(seed);
    }

    // The order matters. Emission finds out whether linked code is called, `bindLinkedCode` may
    // then add buffers to `_main`, and `describeBindings` has to see them. Statistics come last
    // because they read totals that `describeFunction` completes. The reply is moved out, so this
    // can run only once.
    Reply compile() {
        emitFunctions();
        bindLinkedCode();
        describeBindings(_main, _key, _reply);
        describeStage(_stage, _main, _key, _reply);
        describeFunction();
        if (_key.wantsStatistics) describeStatistics();
        return std::move(_reply);
    }

private:
    ZVCCodeGenerator::ShaderInfoT& shader() { return edit(_reply.backend.shader); }
    ZVCCodeTranslator::FunctionInfoT& link() { return edit(_reply.link.function); }

    void emitFunctions() {
        for (const auto* list : {&_linked.visible, &_linked.hidden}) {
            // All linked names are known before the first function is emitted, so a call to one
            // that comes later in the reply is not taken for an external call.
            for (const Description* function : *list) _defined.insert(function->name);
        }
        // The driver writes its own preamble in front of the entry.
        _reply.code.resize(kEntryAlignment);
        link().entryOffset = emit(_main, "zvc.main", Linkage::Exported);
        if (_stage == Stage::Mesh) {
            // It draws what the mesh stage made, which it finds through the draw's record and the pass's state
            // block.
            const Description passthrough{.driverValues = {{kDrawRecordKind, 2}, {kStateBlockKind, 2}},
                                          .registerCount = 8};
            emit(passthrough, "zvc.main.aux.passthrough_vertex", Linkage::Exported);
            // The passthrough has its own metadata, so its registers and instructions do not enter
            // the mesh stage's totals.
            ZVCCodeGenerator::ShaderInfoT& shader = edit(_reply.auxiliaryBackend.emplace().shader);
            describeRegisters(passthrough, _key, shader);
            describeDriverValues(passthrough, _reply, shader);
        }
        for (const Description* function : _linked.visible) emitLinked(*function, Linkage::Exported);
        for (const Description* function : _linked.hidden) emitLinked(*function, Linkage::Private);
    }

    void emitLinked(const Description& function, Linkage linkage) {
        // A function in both lists is emitted once, as a visible one, since that list goes first.
        if (_reply.functionMetadata.contains(function.name)) return;
        const uint32_t offset = emit(function, function.name, linkage);
        _reply.functionMetadata.emplace(function.name, linkableMetadata(function, _key));
        // In a library each function has its own metadata and adds nothing to the totals of the
        // shader.
        if (_stage == Stage::Library) return;
        describeRegisters(function, _key, shader());
        if (linkage != Linkage::Exported) return;
        ZVCCodeTranslator::VisibleFunctionT& visible = append(link().visibleFunctions);
        visible.name = function.name;
        visible.offset = offset;
    }

    // Gives the offset of the function's entry.
    uint32_t emit(const Description& function, const std::string& symbol, Linkage linkage) {
        check(function);
        std::vector<uint8_t>& code = _reply.code;
        const uint32_t entry = uint32_t(code.size());
        _reply.symbols.push_back({symbol, Reply::kCode, entry, linkage});

        // At least one instruction, or an empty function would share its offset with the next one.
        code.resize(entry + std::max(function.instructionCount, 1u) * kInstructionBytes);
        std::generate(code.begin() + entry, code.end(), [&] { return uint8_t(_codeBytes() >> 8); });
        for (const std::string& callee : function.calls) emitCall(callee);
        for (const std::string& callee : function.imports) emitCall(callee);
        for (const std::string& constant : function.externalConstants) emitConstant(constant);
        _callsLinkedCode |= function.callsFunctionPointers;
        // With the entry at 64, five instructions and one external call end at 64 + 40 + 8 = 112,
        // and the next function starts at 128.
        code.resize((code.size() + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment);
        return entry;
    }

    void emitCall(const std::string& callee) {
        // A callee in this reply needs no relocation. One outside it gets a relocation for each
        // mention, since its name is not added to the set.
        if (_defined.contains(callee)) return;
        emitReference({.type = RelocationType::TableSlotCall, .symbol = callee});
        _callsLinkedCode = true;
    }

    void emitConstant(const std::string& name) {
        // Linked functions and constants share one set of names, and a constant that several
        // functions name gets a single 8-byte slot.
        if (!_defined.insert(name).second) return;
        _reply.symbols.push_back({name, Reply::kCommon, _reply.commonBytes, Linkage::Private});
        const uint32_t offset = uint32_t(_reply.commonBytes);
        _reply.commonBytes += sizeof(uint64_t);
        // The relocations name no symbol: they point at the common section, and the addend is the
        // constant's offset there, 0 for the first and 8 for the second.
        emitReference({.type = RelocationType::AddressLow, .section = Reply::kCommon}, offset);
        emitReference({.type = RelocationType::AddressHigh, .section = Reply::kCommon}, offset);
    }

    // One instruction, which starts with the 32-bit field that the relocation patches.
    void emitReference(ObjectFile::Relocation relocation, uint32_t addend = 0) {
        relocation.site = int32_t(_reply.code.size());
        _reply.code.resize(_reply.code.size() + kInstructionBytes);
        std::memcpy(&_reply.code[size_t(relocation.site)], &addend, sizeof addend);
        _reply.codeRelocations.push_back(std::move(relocation));
    }

    // The record also tells the driver to finalise the program only after linking.
    void bindLinkedCode() {
        // Compute programs get slot 56, vertex, fragment and tile programs slot 59, and object and
        // mesh programs both. A library gets neither.
        if (_stage == Stage::Library || !(_callsLinkedCode || _key.linksFramebufferAccess)) return;
        const bool runsAsCompute = _stage == Stage::Compute || _stage == Stage::Object || _stage == Stage::Mesh;
        if (_stage != Stage::Compute) _main.buffers.push_back({kRenderLinkSlot});
        if (runsAsCompute) _main.buffers.push_back({kComputeLinkSlot});
    }

    void describeFunction() {
        describeRegisters(_main, _key, shader());
        shader().staticThreadgroupBytes = _main.threadgroupMemoryLength;
        shader().needsFastIntegerDivide = _main.dividesIntegers;

        link().name = _main.name;
        link().type = kStageNames[size_t(_stage)];
        link().largeStack = _main.largeStack;
        link().requestHash = hexadecimal(_digest);
        std::memcpy(&link().functionId, _digest.data(), sizeof(uint32_t));
        if (_key.wantsDebugInfo) link().debugInfo = "placeholder";
        // The count covers the main function and, outside libraries, the linked ones: 5 and 3
        // instructions give 8,000 ticks.
        _reply.timing.emplace().compileTicks = shader().instructionCount * kTicksPerInstruction;
    }

    void describeStatistics() {
        ZVCStatistics::CountersT& counters = _reply.counters.emplace();
        counters.threadgroupMemory = _main.threadgroupMemoryLength;
        counters.spillCount = shader().spillBytes;
        counters.temporaryRegisterCount = shader().temporaryRegisterCount;
        counters.uniformRegisterCount = shader().sharedRegisterCount;
        counters.instructionCount = counters.aluInstructionCount = shader().instructionCount;
        // Each binding counts as one access, including the link buffers that `bindLinkedCode`
        // added.
        for (const auto& buffer : _main.buffers)
            ++(buffer.written ? counters.deviceStoreCount : counters.deviceLoadCount);
        for (const auto& texture : _main.textures) {
            ++(texture.written ? counters.textureWriteCount : counters.textureReadCount);
        }
    }

    const Stage _stage;
    Description _main;
    const StageKey _key;
    // Held by reference, so the caller's lists must outlive `compile`.
    const LinkedDescriptions& _linked;
    const Digest _digest;
    std::minstd_rand _codeBytes;
    std::set<std::string> _defined;
    bool _callsLinkedCode = false;
    Reply _reply;
};

// Fragment functions and kernels both become tile programs under a tile key. There is no stage
// when type and key do not match, which `compileFunction` turns into an error.
std::optional<Stage> stageFor(_ZVCStreamToken token, const Description& function) {
    using Token = _ZVCStreamToken;
    switch (function.type) {
        case NVXFunctionType::Vertex:
            if (token != Token::Vertex) break;
            // A tessellated vertex function can run as a mesh stage, still under a vertex key.
            return function.tessellation && function.tessellation->runsAsMeshStage ? Stage::Mesh : Stage::Vertex;
        case NVXFunctionType::Fragment:
            if (token == Token::Tile) return Stage::Tile;
            if (token == Token::Fragment) return Stage::Fragment;
            break;
        case NVXFunctionType::Kernel:
            if (token == Token::Tile) return Stage::Tile;
            if (token == Token::Compute) return Stage::Compute;
            break;
        case NVXFunctionType::Mesh:
            if (token == Token::Mesh) return Stage::Mesh;
            break;
        case NVXFunctionType::Object:
            if (token == Token::Object) return Stage::Object;
            break;
        default: break;
    }
    return std::nullopt;
}

}  // namespace

Reply compileProgram(Stage stage, Description main, const KeyData& key, const LinkedDescriptions& linked) {
    return ProgramCompiler(stage, std::move(main), key, linked).compile();
}

Reply compileFunction(const Description& function, const KeyData& key, const LinkedDescriptions& linked) {
    if (key.token() == _ZVCStreamToken::DynamicLibrary) {
        LinkedDescriptions contents = linked;
        // The function itself goes first among the visible ones, and the main program has only its
        // name.
        contents.visible.insert(contents.visible.begin(), &function);
        return compileProgram(Stage::Library, {.name = function.name}, key, contents);
    }
    const std::optional<Stage> stage = stageFor(key.token(), function);
    if (!stage) throw CompileError("Function " + function.name + " is of the wrong type for this stage");
    return compileProgram(*stage, function, key, linked);
}

Reply compileLibrary(const NVXLibraryDescription& library, const KeyData& key) {
    if (key.token() != _ZVCStreamToken::DynamicLibrary) throw CompileError("A library needs a dynamic-library key");
    LinkedDescriptions contents;
    for (const Description& function : library.functions) {
        // Functions that cannot be linked are left out without an error. The lists hold pointers,
        // so `library` has to stay alive until the reply is made.
        if (!isLinkable(function.type)) continue;
        (function.name == "zvc.global_constructor" ? contents.hidden : contents.visible).push_back(&function);
    }
    return compileProgram(Stage::Library, {.name = library.installName}, key, contents);
}

}  // namespace Platform::CompilerCore
