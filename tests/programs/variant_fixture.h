// Hand-made replies, and the least stage class that the variant base allows.
#pragma once

#include "programs/zvka_program_variant.h"
#include "tests/programs/link_fixture.h"

namespace Testing {

using ZVCCodeGenerator::LoadKind;

// Bit 31 marks a table entry, the table number starts at bit 20 and the entry fills the bits
// below: table 2, entry 5 is 0x80200005. An entry of 2^20 or more would run into the table number.
constexpr uint32_t inTable(uint32_t table, uint32_t entry) { return 0x80000000 | table << 20 | entry; }

// Each binding takes the next position of its table.
struct FunctionSource : ModuleSource {
    ZVCCodeGenerator::ShaderInfoT& shader() { return edit(backend.shader); }

    ZVCCodeGenerator::BindingT& texture(uint32_t code, bool written = false) {
        auto& record = bind(shader().textures, shader().textureTableBytes, 24, code);
        record.written = written;
        record.kind = written ? 6 : 0;
        return record;
    }
    ZVCCodeGenerator::BindingT& sampler(uint32_t code) {
        return bind(shader().samplers, shader().samplerTableBytes, 8, code);
    }
    ZVCCodeGenerator::BindingT& buffer(uint32_t code) {
        auto& record = bind(shader().buffers, shader().bufferTableBytes, 8, code);
        // Buffer positions count registers, and each 8-byte value takes two: the third buffer has
        // index 4.
        record.index *= 2;
        return record;
    }
    ZVCCodeGenerator::BindingT& driverArgument(uint8_t kind, uint32_t code = 0) {
        auto& record = bind(shader().driverArguments, shader().driverArgumentBytes, 4, code);
        record.kind = kind;
        return record;
    }

    // The record stores the selector before the count, unlike the parameters. Start is a position
    // for textures and samplers, but a register for buffers.
    void load(LoadKind kind, uint32_t destination, uint32_t count, uint32_t start = 0, uint32_t selector = 0) {
        append(shader().loadRanges) = {{}, uint8_t(kind), selector, count, destination, start};
    }

private:
    static ZVCCodeGenerator::BindingT& bind(auto& records, uint32_t& tableBytes, uint32_t bytesEach, uint32_t code) {
        auto& record = append(records);
        record.code = code;
        // Taken before the table grows: a third texture gets 48 / 24 = 2, and the table then has
        // 72 bytes. Raising the size by hand beforehand leaves a gap.
        record.index = tableBytes / bytesEach;
        tableBytes += bytesEach;
        return record;
    }
};

struct ParsedReply : ZVCDeserializedReply {
    // The bytes are a member and so are made after the base class; that is why parsing waits for
    // the body.
    explicit ParsedReply(const Reply& source) : object(source.write()) {
        EXPECT_TRUE(deserialize(object->data(), object->size()));
    }

    Ref<NVXData> object;
};

// Its driver argument `i` is driver word `i + 100`.
class PlainVariant final : public ZVK::ProgramVariant {
public:
    // The base is built first, since the state needs its code(). The state is attached before
    // finalize(), which is put off when the state awaits linking.
    PlainVariant(const ZVK::ArgumentTableLayout& layout, const ZVK::VariantSource& source)
        : ProgramVariant(layout, source), state(layout, source, code()) {
        attach(state, source.reply);
        if (!state.awaitsLinking()) finalize();
    }
    // code() is that of the new variant, so the cloned state refers to the copy's code and not to
    // the source's.
    PlainVariant(const PlainVariant& source) : ProgramVariant(source), state(source.state, code()) {
        cloneProgramInfo(state);
    }

    ZVK::ProgramVariantESLState state;

private:
    void finalizeStage(const ZVK::ProgramBindingRemap& remap, const ZVK::ProgramBindingsAndDMAList& bindings) override {
        state.finalizeProgram();
        state.masks.merge(remap);
        // The plan's words must be set before finalizeDriverArguments() below.
        for (uint32_t i = 0; i < _plan.driverArgumentWords; ++i) _plan.driverArguments.set(i, i + 100);
        finalizeDriverArguments(remap, bindings);
    }
    void updateStage(const ZVK::DynamicLoader::RuntimeState& runtime) override {
        mergeGlobalBindings(runtime.global_binding_table_layout);
        state.updateWithRuntimeState(runtime);
    }
};

class VariantFixture : public LinkFixture {
protected:
    struct Options {
        const ZVK::ArgumentTableLayout* layout = &ZVK::W9X::UserVertexArgumentTableLayout;
        bool wideSamplers = false;
        bool indirect = false;
        ZVK::ReplyFunction function = ZVK::ReplyFunction::Main;
        ZVK::IndirectArgumentLayouts layouts{};
        // Does nothing by default, so build() can call it without a check.
        std::function<void(ZVK::ProgramBindingRemap&)> editRemap = [](auto&) {};
    };

    // A separate overload, because a default argument inside this class cannot use the member
    // initialisers of the nested Options.
    std::unique_ptr<PlainVariant> build(const Reply& source) { return build(source, Options()); }
    // The remap's program type follows from the layout, so a test picks its stage by the layout
    // alone. Edits come after the remap is worked out and before the variant reads it. Reply and
    // remap end with this call, so the returned variant must not be asked for anything that still
    // needs them.
    std::unique_ptr<PlainVariant> build(const Reply& source, const Options& options) {
        const ParsedReply reply(source);
        ZVK::ProgramBindingRemap remap(reply, {.type = programTypeOf(options.layout->variantType),
                                               .wideSamplers = options.wideSamplers,
                                               .layouts = options.layouts,
                                               .function = options.function});
        options.editRemap(remap);
        return std::make_unique<PlainVariant>(
            *options.layout, ZVK::VariantSource{core(), reply, remap, "label", {}, options.indirect, options.function});
    }
};

template <unsigned Bits>
std::vector<uint32_t> slotsOf(const ZVK::ArgumentMask<Bits>& mask) {
    std::vector<uint32_t> slots;
    mask.forEach([&](uint32_t slot) { slots.push_back(slot); });
    return slots;
}

// The finalised entries, with their segments.
inline std::vector<uint32_t> codesOf(const ZVK::SegmentedArgumentGatherer& gatherer) {
    std::vector<uint32_t> codes;
    for (const auto& segment : gatherer.segments()) {
        // The segment type goes into the top three bits, so values must stay below 2^29: type 2
        // with value 5 gives 0x40000005.
        for (uint32_t value : segment.values) codes.push_back(segment.type << 29 | value);
    }
    return codes;
}

}  // namespace Testing
