// What the stand-in compiler writes, as the driver's reader sees it.
#include <gmock/gmock.h>

#include "compiler/compiler_core.h"
#include "compiler/zvka_compile_reply.h"

namespace {

using namespace Platform::CompilerCore;
using testing::ElementsAre;
using Token = _ZVCStreamToken;
using Record = _ZVCRecordType;
using Type = NVXFunctionType;
using Row = std::vector<uint32_t>;
using ZVCMetadata::orEmpty;

// Holds a written reply together with its parsed form. The base is constructed before file exists,
// so parsing has to wait for the constructor body, and file then keeps the parsed bytes alive for
// as long as the object.
struct Compiled : ZVCDeserializedReply {
    explicit Compiled(const Reply& reply) : file(reply.write()) {
        // A failed parse is recorded and the test runs on, because gtest's ASSERT macros return
        // and cannot be used in a constructor.
        EXPECT_TRUE(deserialize(file->data(), file->size()));
    }
    Compiled(const NVXFunctionDescription& function, const KeyData& key, const LinkedDescriptions& linked = {})
        : Compiled(compileFunction(function, key, linked)) {}
    Compiled(const NVXFunctionDescription& function, Token token) : Compiled(function, KeyData::blank(token)) {}

    // Returns a copy, so the bytes can still be compared after a temporary Compiled is gone, as
    // the determinism test does.
    std::vector<uint8_t> code() const {
        return {section(ZVCSection::Text).bytes().begin(), section(ZVCSection::Text).bytes().end()};
    }

    // Walks the external symbols as one run of the symbol table, given by its first index and its
    // count. The names are views, so the reply has to outlive them.
    std::vector<std::string_view> externalNames() const {
        std::vector<std::string_view> names;
        for (uint32_t i = 0; i < externalSymbols().count; ++i) {
            names.push_back(symbolName(symbol(externalSymbols().first + i)));
        }
        return names;
    }

    const Ref<NVXData> file;
};

// Flattens each binding to {kind, code, index, written}, which is how the Row literals in the
// expectations are to be read.
std::vector<Row> rows(const flatbuffers::Vector<flatbuffers::Offset<ZVCCodeGenerator::Binding>>* records) {
    std::vector<Row> rows;
    for (const auto* r : orEmpty(records)) rows.push_back({r->kind(), r->code(), r->index(), r->written()});
    return rows;
}

// Reads by field number, as the hardware's own compiler would have written it.
template <class T>
T field(const void* table, unsigned id) {
    const auto* raw = static_cast<const flatbuffers::Table*>(table);
    // A FlatBuffers vtable starts with two 16-bit sizes and then has one 16-bit slot per field, so
    // field 3 is found at 4 + 2 * 3 = 10.
    const auto offset = flatbuffers::voffset_t(4 + 2 * id);
    if constexpr (std::is_pointer_v<T>) {
        // Gives null when the field is absent, which is how the stage test tells which tables were
        // written.
        return raw->GetPointer<T>(offset);
    } else {
        // An absent scalar reads as 0, the same as a stored 0, so an expected value should be
        // nonzero to prove the field is there.
        return raw->GetField<T>(offset, 0);
    }
}

TEST(StandInReplies, BindingsFollowTheDescription) {
    const Compiled reply({.name = "k",
                          .buffers = {{5}, {.index = 2, .written = true}},
                          .textures = {{.index = 9, .argumentBuffer = 7}, {.index = 3, .written = true}},
                          .samplers = {{4}},
                          .threadgroupBuffers = {6},
                          .driverValues = {{0x48, 3}},
                          .constantSamplers = {{.linear = true}},
                          .constantData = {1, 2, 3, 4, 5}},
                         Token::Compute);
    const auto& shader = reply.shaderInfo();
    // The index column advances by 2 per buffer. The third row is buffer 7, which .buffers does
    // not list: it comes from the texture that names it as its argument buffer.
    EXPECT_THAT(rows(shader.buffers()), ElementsAre(Row{0, 5, 0, 0}, Row{0, 2, 2, 1}, Row{0, 7, 4, 0}));
    // Texture 3 comes first although it is described second. The texture inside an argument buffer
    // has a packed code: bit 31, the buffer in the bits from 20 up and the texture below, so 1 <<
    // 31 | 7 << 20 | 9 = 0x80700009.
    EXPECT_THAT(rows(shader.textures()), ElementsAre(Row{6, 3, 0, 1}, Row{0, 0x80700009, 1, 0}));
    EXPECT_THAT(rows(shader.samplers()), ElementsAre(Row{0, 4, 0, 0}));
    // The driver value takes 3 words, so the threadgroup buffer's argument follows at index 3.
    EXPECT_THAT(rows(shader.driverArguments()), ElementsAre(Row{0x48, 0, 0, 0}, Row{0x2B, 6, 3, 0}));
    // The sizes follow from the rows above: three buffers of 8 bytes make 24, two textures of 24
    // bytes make 48, and 3 + 1 driver argument words make 16.
    for (auto [id, value] : {std::pair{3u, 24u}, {5, 48}, {7, 8}, {9, 16}, {11, 8}, {1, 12}}) {
        EXPECT_EQ(field<uint32_t>(&shader, id), value) << "field " << id;
    }
    std::vector<Row> loads;
    for (const auto* load : *shader.loadRanges()) loads.push_back({load->kind(), load->count(), load->destination()});
    // The loads of kinds 3, 0 and 6 lie end to end: 6 words at 0, 4 at 6 and 2 at 10. They end at
    // 12, the value expected of field 1 above.
    EXPECT_THAT(loads,
                ElementsAre(Row{1, 2, 0}, Row{2, 1, 0}, Row{7, 2, 1}, Row{3, 6, 0}, Row{0, 4, 6}, Row{6, 2, 10}));
}

TEST(StandInReplies, EachStageHasItsTablesAndNoOthers) {
    // A vertex function that runs as a mesh stage is expected to have the same link tables as a
    // real mesh function, {0, 3, 4, 9}.
    const NVXShaderTessellation inSoftware{.runsAsMeshStage = true};
    const struct {
        Token token;
        NVXFunctionDescription function;
        Row linkTables;
    } cases[] = {
        {Token::Vertex, {.type = Type::Vertex}, {0, 1, 4}},
        {Token::Vertex, {.type = Type::Vertex, .tessellation = inSoftware}, {0, 3, 4, 9}},
        {Token::Fragment, {.type = Type::Fragment}, {0, 2, 5}},
        {Token::Tile, {.type = Type::Kernel}, {0, 2, 5}},
        {Token::Compute, {.type = Type::Kernel}, {0, 3}},
        {Token::Object, {.type = Type::Object}, {0, 3, 8}},
        {Token::Mesh, {.type = Type::Mesh}, {0, 3, 4, 9}},
    };
    for (const auto& [token, function, linkTables] : cases) {
        const Compiled reply(function, token);
        Row present;
        // Ids are probed in ascending order, so present compares directly with the lists above and
        // its last element is the highest id found.
        for (unsigned id = 0; id < 12; ++id) {
            if (field<const uint8_t*>(reply.linkMetadata(), id)) present.push_back(id);
        }
        EXPECT_EQ(present, linkTables);
        EXPECT_EQ(field<uint32_t>(&reply.functionInfo(), 6), 64u);
        // The lookup gives an optional, and an empty one equals no number, so this also fails if
        // the symbol is missing.
        EXPECT_EQ(reply.findSymbol(ZVCSection::Text, "zvc.main"), 64u);
        EXPECT_FALSE(reply.section(ZVCSection::Metadata2));

        // Table 9 marks the two mesh cases. Just these carry a second set of backend metadata and
        // the passthrough vertex program.
        const bool isMesh = present.back() == 9;
        EXPECT_EQ(reply.backendMetadata(true) != nullptr, isMesh);
        EXPECT_EQ(reply.findSymbol(ZVCSection::Text, "zvc.main.aux.passthrough_vertex").has_value(), isMesh);
    }
}

TEST(StandInReplies, EveryDriverProgramParsesAndItsLoadsCoverItsTables) {
    for (int token : {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,  28,  29, 33,
                      34, 40, 41, 42, 49, 50, 54, 55, 56, 94, 95, 98, 101, 103, 104}) {
        // Adds the token to each failure message, since all the programs share the checks below.
        SCOPED_TRACE(token);
        const Compiled reply(compileDriverProgram(KeyData::blank(Token(token))));
        const auto& shader = reply.shaderInfo();
        EXPECT_LE(shader.temporaryRegisterCount(), 52u);
        EXPECT_LE(shader.sharedRegisterCount(), 256u);
        EXPECT_EQ(reply.section(ZVCSection::Text).relocationCount, 0u);

        // Load counts are in units of their kind: words for kinds 0 and 3, 24-byte textures for
        // kind 1 and 8-byte samplers for kind 2. The table sizes are in bytes and are divided to
        // match.
        uint32_t loaded[4] = {};
        for (const auto* load : orEmpty(shader.loadRanges())) loaded[load->kind()] += load->count();
        EXPECT_THAT(loaded, ElementsAre(shader.driverArgumentBytes() / 4, shader.textureTableBytes() / 24,
                                        shader.samplerTableBytes() / 8, shader.bufferTableBytes() / 4));
    }
    // A token for ordinary functions names no driver program and is refused.
    EXPECT_THROW(compileDriverProgram(KeyData::blank(Token::Compute)), CompileError);
}

TEST(StandInReplies, VertexOutputsLieWhereTheFragmentFunctionReadsThem) {
    // The fragment function is compiled first because its metadata supplies the varyings that go
    // into the vertex key.
    const Compiled fragment({.type = Type::Fragment, .fragment = {.inputs = {{"uv", 2}, {"color", 4}}}},
                            Token::Fragment);
    const auto& inputs = *fragment.linkMetadata()->fragment();
    KeyData key = KeyData::blank(Token::Vertex);
    key.setText(Record::VaryingSemantics, orEmpty(inputs.varyingSemantics()));
    key.setText(Record::VaryingTypes, orEmpty(inputs.varyingTypes()));

    NVXFunctionDescription function{.type = Type::Vertex, .outputs = {{{"unread", 1}, {"color", 4}, {"uv", 2}}}};
    // The key is serialized and parsed again, so the varying texts also have to survive its binary
    // form.
    const Compiled vertex(function, *KeyData::parse(key.serialize()));
    const auto& outputs = *vertex.linkMetadata()->vertex();
    // Both sides must put color at location 4, although each description lists another varying
    // before it.
    for (const auto* list : {outputs.outputs(), inputs.vertexOutputs()}) {
        EXPECT_EQ(orEmpty(list->Get(7)->name()), "color");
        EXPECT_EQ(list->Get(7)->location(), 4u);
    }
    // The varyings have 1 + 4 + 2 = 7 components, and 4 more are counted besides them.
    EXPECT_EQ(outputs.outputCount(), 4u + 7u);

    // Drops uv, which the key still lists as read by the fragment function, so the vertex function
    // no longer fits it.
    function.outputs.varyings.pop_back();
    EXPECT_THROW(compileFunction(function, key), CompileError);
}

TEST(StandInReplies, PassMasksFollowTheKeysTargets) {
    KeyData key = KeyData::blank(Token::Fragment);
    // One bit per target: 0 and 1 are in use, and 2 is left out although the function writes it
    // and the word below gives it a channel.
    key.record(Record::DrawBufferState)[8] = 0b011;
    key.record(Record::FragmentState)[2] = 0x01010307;  // target 0 all channels, 1 red and green, 2 red
    key.record(Record::FragmentState)[7] = 1;           // target 1 blends
    const Compiled reply({.type = Type::Fragment, .fragment = {.writtenColorAttachments = 0b111}}, key);
    // Each target has four bits: 0xF for target 0 and 0b11 << 4 for target 1 give 0x3F. Target 2
    // adds nothing, as the draw buffer bits leave it out.
    EXPECT_EQ(reply.linkMetadata()->passMasks()->outputMask(), 0x3Fu);
    // Blending reads all four channels of target 1, though just two of them are written.
    EXPECT_EQ(reply.linkMetadata()->passMasks()->inputMask(), 0xF0u);
}

TEST(StandInReplies, OnlyCallsThatLeaveTheFileNeedLinking) {
    const NVXFunctionDescription kernel{.name = "k", .calls = {"f"}}, callee{.name = "f", .type = Type::Visible};
    // The callee is passed along as a linked description, so its code lands in the same file and
    // the call needs no relocation.
    const Compiled closed(kernel, KeyData::blank(Token::Compute), {{&callee}});
    EXPECT_EQ(closed.section(ZVCSection::Text).relocationCount, 0u);
    EXPECT_THAT(rows(closed.shaderInfo().buffers()), ElementsAre());
    EXPECT_EQ(closed.functionInfo().visibleFunctions()->Get(0)->offset(), closed.findSymbol(ZVCSection::Text, "f"));

    const Compiled open(kernel, Token::Compute);
    const auto relocation = open.section(ZVCSection::Text).relocation(0);
    // Compares the top five bits of the relocation, 11 above a low bit of 1, which makes 23. The
    // bits below are shifted out.
    EXPECT_EQ(relocation.info >> 27, 11u << 1 | 1);
    EXPECT_EQ(open.symbolName(open.symbol(relocation.target())), "f");
    // The unresolved call brings in buffer 56, which the kernel does not declare and which the
    // closed build above does not have.
    EXPECT_THAT(rows(open.shaderInfo().buffers()), ElementsAre(Row{0, 56, 0, 0}));
}

TEST(StandInReplies, ALibraryExportsItsVisibleFunctionsInOneRun) {
    const Compiled reply(compileLibrary({{{.name = "a", .type = Type::Visible, .buffers = {{3}}, .imports = {"z"}},
                                          {.name = "kernel"},
                                          {.name = "b", .type = Type::Intersection}}},
                                        KeyData::blank(Token::DynamicLibrary)));
    // The kernel between a and b is not exported, nor is the import z, yet the exported symbols
    // must stay adjacent because they are described by a first index and a count.
    EXPECT_THAT(reply.externalNames(), ElementsAre("zvc.main", "a", "b"));
    EXPECT_EQ(*reply.findSymbol(ZVCSection::Text, "b") % 64, 0u);
    const auto* shader = reply.getBackendMetadataFBPtr("a@md")->shader();
    EXPECT_TRUE(field<uint8_t>(shader, 34));
    EXPECT_EQ(field<uint64_t>(shader, 49), 8u);
}

TEST(StandInReplies, AStatelessLibraryExportsTheNameOfItsKey) {
    // Each case gives four key words, the name they must produce and the {input, output} masks of
    // the target. Writing has an output mask equal to the color mask, as in color_mask(3) and 3,
    // and reading has an input mask of 15 even with color_mask(1). The last case blends while
    // writing, so it needs both.
    const struct {
        Row state;
        const char* name;
        Row masks;
    } cases[] = {
        {{3, 0, 0, 0x1A01F}, "zvc.write_framebuffer.Unorm8.0.RGBA.LIBSpilling.1.color_mask(15).v4f16.rtz(0)", {0, 15}},
        {{0x391, 0x400200, 0, 0x18806043},
         "zvc.read_framebuffer.F32.4.BGRA.gammaCorrection.vouchedNoLIBSpilling.color_mask(1).f32.gl.rtz(2)"
         ".fixed_sample_count(4)",
         {15, 0}},
        {{5, 0x10000800, 5, 0x1203A7},
         "zvc.write_framebuffer.Uint8.0.RGBA.LIBSpilling.4.blend(5).logic_op(3).color_mask(3).i16.v2i16.discard.rtz(0)"
         ".slabs",
         {15, 3}},
    };
    for (const auto& [state, name, masks] : cases) {
        KeyData key = KeyData::blank(Token::StatelessLibrary);
        // The four state words go into words 2 to 5 of the record; the rest keep their blank
        // values.
        std::ranges::copy(state, key.record(Record::StatelessLibrary).begin() + 2);
        const Compiled reply(compileDriverProgram(key));
        EXPECT_THAT(reply.externalNames(), ElementsAre("zvc.main", name));
        const auto* target = reply.linkMetadata()->stateless()->targets()->Get(0);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // argument.
        EXPECT_EQ(masks, (Row{target->inputMask(), target->outputMask()}));
        EXPECT_TRUE(reply.section(ZVCSection::ArchitectureMetadata));
    }
}

TEST(StandInReplies, CodeIsAFunctionOfDescriptionAndKey) {
    const NVXFunctionDescription function{.name = "k", .registerCount = 40};
    KeyData key = KeyData::blank(Token::Compute);
    const auto code = Compiled(function, key).code();
    EXPECT_EQ(Compiled(function, key).code(), code);
    // The name alone is enough to change the code, even with equal registers and an equal key.
    EXPECT_NE(Compiled({.name = "other", .registerCount = 40}, key).code(), code);

    key.record(Record::ComputeState)[3] = 32 << 10 | 1;  // a register limit, and statistics
    const Compiled limited(function, key);
    EXPECT_NE(limited.code(), code);
    // The function asks for 40 registers, so the limit of 32 caps the count and the 8 left over
    // show up as spilling.
    EXPECT_EQ(limited.shaderInfo().temporaryRegisterCount(), 32u);
    EXPECT_EQ(limited.counters()->spillCount(), 32u);
}

TEST(StandInReplies, RefusesFunctionsThatCannotBeCompiled) {
    // Each case breaks one thing under a blank compute key: a type that does not match the token,
    // a texture or sampler index or a register count that is too high, a function constant, or an
    // error carried by the description itself.
    const NVXFunctionDescription cases[] = {
        {.type = Type::Vertex}, {.textures = {{128}}},        {.samplers = {{16}}},
        {.registerCount = 129}, {.functionConstants = {"n"}}, {.compileError = "no"},
    };
    for (const auto& function : cases) {
        EXPECT_THROW(compileFunction(function, KeyData::blank(Token::Compute)), CompileError);
    }
}

}  // namespace
