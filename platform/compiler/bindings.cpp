/*
 * Turns a function's description into the shader's binding records, table sizes and load ranges,
 * which say what is loaded ahead and where it goes. Each step of `BindingTables` appends its
 * records and then the range that covers them. Buffers, driver arguments and constant data draw on
 * one shared register counter, so the order of the steps fixes the register layout. Constant
 * sampler states and the use of argument buffers are noted in the link information instead.
 */
#include <algorithm>

#include "compiler/program.h"

namespace Platform::CompilerCore {
namespace {

using namespace ZVCCodeGenerator;

constexpr uint32_t kTextureBytes = 24, kSamplerBytes = 8, kBufferBytes = 8;
constexpr uint32_t kMaxPreloadedConstantWords = 16;
constexpr uint8_t kThreadgroupBufferOffsetKind = 0x2B;

bool isDirect(const NVXShaderBinding& binding) { return !binding.argumentBuffer; }

class BindingTables {
public:
    BindingTables(const NVXFunctionDescription& function, ShaderInfoT& shader, ZVCCodeTranslator::FunctionInfoT& link)
        : _function(function), _shader(shader), _link(link) {}
    BindingTables(const NVXFunctionDescription& function, Reply& reply)
        : BindingTables(function, edit(reply.backend.shader), edit(reply.link.function)) {}

    void addBuffers() {
        const uint32_t directCount = addRecords(buffersWithArgumentBuffers(), _shader.buffers);
        for (auto& record : _shader.buffers) {
            // An address fills two registers, so the record at position 3 gets index 6.
            record->index *= 2;
            _shader.hasBufferStores |= record->written;
        }
        // The table counts every record, while the load below covers only the direct ones, which
        // `addRecords` has put first.
        _shader.bufferTableBytes = kBufferBytes * uint32_t(_shader.buffers.size());
        loadRegisters(LoadKind::Buffers, 2 * directCount);
    }

    void addTextures() {
        addRecords(_function.textures, _shader.textures);
        for (auto& record : _shader.textures) {
            if (record->written) record->kind = kWrittenTextureKind;
            _shader.hasTextureStores |= record->written;
        }
        _shader.textureTableBytes = kTextureBytes * uint32_t(_shader.textures.size());
        // Unlike buffers and samplers, textures in argument buffers are part of the load. Its
        // destination is 0, and no shared registers are used.
        load(LoadKind::Textures, uint32_t(_shader.textures.size()), 0);
    }

    void addSamplers(bool wide) {
        const uint32_t directCount = addRecords(_function.samplers, _shader.samplers);
        _shader.samplerTableBytes = kSamplerBytes * uint32_t(_shader.samplers.size());
        load(LoadKind::Samplers, directCount, 0);

        // Inline samplers follow the direct ones in the load. A wide one takes 24 bytes but slots
        // count in units of 8, so two wide ones get slots 0 and 3 and a load count of 48 / 4 = 12.
        addConstantSamplers(false, wide ? 3 * kSamplerBytes : kSamplerBytes);
        load(LoadKind::ConstantSamplers, _shader.constantSamplerBytes / 4, directCount);
        // Bindless samplers are added after the load range is made, which keeps them out of its
        // count. Their slots count in units of 4 bytes: after 16 bytes of inline samplers the
        // first one gets slot 4.
        addConstantSamplers(true, sizeof(uint32_t));
    }

    void addDriverArguments() {
        std::vector<NVXShaderDriverValue> values = _function.driverValues;
        // Each threadgroup buffer adds a value of one word, with the buffer's index as its code.
        for (uint32_t index : _function.threadgroupBuffers) values.push_back({kThreadgroupBufferOffsetKind, 1, index});
        uint32_t words = 0;
        for (const NVXShaderDriverValue& value : values) {
            BindingT& record = append(_shader.driverArguments);
            record.kind = value.kind;
            record.code = value.code;
            // The index is an offset in words: values of 2, 1 and 4 words start at 0, 2 and 3, and
            // make 28 bytes in all.
            record.index = words;
            words += value.wordCount;
        }
        _shader.driverArgumentBytes = 4 * words;
        loadRegisters(LoadKind::DriverArguments, words);
    }

    // A few words are loaded ahead; the code reaches the rest through their address.
    void addConstantData() {
        // Rounds up to whole words: 5 bytes make 2 words, and the resize below fills the last 3
        // bytes with zeros.
        const uint32_t words = uint32_t(_function.constantData.size() + 3) / 4;
        _shader.constantData = _function.constantData;
        _shader.constantData.resize(4 * words);
        loadRegisters(LoadKind::ConstantData, std::min(words, kMaxPreloadedConstantWords));
        // With 80 bytes, or 20 words, 16 are loaded ahead and two more registers hold the address.
        if (words > kMaxPreloadedConstantWords) loadRegisters(LoadKind::ConstantDataAddress, 2);
    }

private:
    // Buffers and samplers in an argument buffer are not loaded ahead: the code reads them through that buffer.
    std::vector<NVXShaderBinding> buffersWithArgumentBuffers() const {
        std::vector<NVXShaderBinding> buffers = _function.buffers;
        // The walk is over the description's own lists, so appending to the copy does not disturb
        // it.
        for (const auto* list : {&_function.buffers, &_function.textures, &_function.samplers}) {
            for (const NVXShaderBinding& binding : *list) {
                if (isDirect(binding)) continue;
                _link.usesArgumentBuffers = true;
                const auto isHolder = [&](const auto& other) {
                    return isDirect(other) && other.index == *binding.argumentBuffer;
                };
                // Looks in the growing copy, so an argument buffer that holds several bindings is
                // added just once, and not at all if the function already lists it as direct.
                if (std::ranges::none_of(buffers, isHolder)) buffers.push_back({*binding.argumentBuffer});
            }
        }
        return buffers;
    }

    // Direct bindings come first, in the order described. Gives their number.
    static uint32_t addRecords(std::vector<NVXShaderBinding> bindings,
                               std::vector<std::unique_ptr<BindingT>>& records) {
        // The partition must be stable to keep the described order: direct 5, held 1, direct 2
        // becomes 5, 2, 1 and gives 2.
        const auto directEnd = std::stable_partition(bindings.begin(), bindings.end(), isDirect);
        for (const NVXShaderBinding& binding : bindings) {
            BindingT& record = append(records);
            record.code =
                isDirect(binding) ? binding.index : BindingCode::inTable(*binding.argumentBuffer, binding.index).word;
            record.index = uint32_t(records.size() - 1);
            record.written = binding.written;
        }
        return uint32_t(directEnd - bindings.begin());
    }

    void addConstantSamplers(bool bindless, uint32_t bytesEach) {
        for (const NVXShaderConstantSampler& sampler : _function.constantSamplers) {
            if (sampler.bindless != bindless) continue;
            ConstantSamplerSlotT& slot = append(_shader.constantSamplerSlots);
            slot.kind = bindless ? kBindlessSamplerKind : kInlineSamplerKind;
            slot.samplerIndex = uint32_t(_link.constantSamplers.size());
            // Computed before the byte count grows, so it is the place where this sampler starts.
            slot.slot = _shader.constantSamplerBytes / (bindless ? bytesEach : kSamplerBytes);
            _shader.constantSamplerBytes += bytesEach;

            ZVCCodeTranslator::ConstantSamplerT& state = append(_link.constantSamplers);
            state.wrapS = state.wrapT = state.wrapR = sampler.addressMode;
            state.minFilter = state.magFilter = sampler.linear;
            state.normalized = true;
            state.maxAnisotropy = 1;
            // The filter takes the lowest bit and the address mode the bits above: mode 2 with
            // linear filtering gives 5. Samplers with equal settings share an identifier.
            state.identifier = uint64_t(sampler.addressMode) << 1 | sampler.linear;
        }
    }

    void load(LoadKind kind, uint32_t count, uint32_t destination) {
        if (count == 0) return;
        LoadRangeT& range = append(_shader.loadRanges);
        range.kind = uint8_t(kind);
        range.count = count;
        range.destination = destination;
    }

    // Addresses take register pairs, so each load starts at an even register.
    void loadRegisters(LoadKind kind, uint32_t count) {
        load(kind, count, _shader.sharedRegisterCount);
        // The range keeps the true count while the counter moves on by an even one: 3 registers
        // loaded reserve 4.
        _shader.sharedRegisterCount += count + count % 2;
    }

    const NVXFunctionDescription& _function;
    ShaderInfoT& _shader;
    ZVCCodeTranslator::FunctionInfoT& _link;
};

}  // namespace

void describeBindings(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    BindingTables tables(function, reply);
    tables.addTextures();
    tables.addSamplers(key.wideSamplers);
    tables.addBuffers();
    tables.addDriverArguments();
    tables.addConstantData();
}

// Writes the driver arguments into the given shader rather than the reply's own, with registers
// continuing from that shader's count.
void describeDriverValues(const NVXFunctionDescription& function, Reply& reply, ZVCCodeGenerator::ShaderInfoT& shader) {
    BindingTables(function, shader, edit(reply.link.function)).addDriverArguments();
}

}  // namespace Platform::CompilerCore
