#include "pipelines/zvka_linked_stage.h"

#include "compiler/compiler_core.h"
#include "programs/zvka_program_variant.h"
#include "tests/programs/link_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using testing::ElementsAre;
using Type = NVXFunctionType;

// A variant with nothing that is particular to a stage.
class PlainVariant final : public ProgramVariant {
public:
    explicit PlainVariant(const VariantSource& source)
        : ProgramVariant(W9X::UserComputeArgumentTableLayout, source), _state(layout(), source, code()) {
        attach(_state, source.reply);
    }
    PlainVariant(const PlainVariant& source) : ProgramVariant(source), _state(source._state, code()) {
        cloneProgramInfo(_state);
    }

private:
    ProgramVariantESLState _state;
};

class LinkedStageTest : public LinkFixture {
protected:
    Ref<NVXFunction> function(NVXFunctionDescription description, uint64_t options = 0) {
        const std::string name = description.name;
        return device()
            .newLibraryWithDescription({{std::move(description)}})
            ->newFunctionWithDescriptor({.name = name, .options = options}, nullptr);
    }
    Ref<NVXFunction> binaryFunction(NVXFunctionDescription description) {
        description.type = Type::Visible;
        return function(std::move(description), NVXFunctionDescriptor::kCompileToBinary);
    }
    Ref<NVXDynamicLibrary> library(NVXFunctionDescription exported) {
        exported.type = Type::Visible;
        const std::string name = "lib" + exported.name;
        return device().newDynamicLibrary(device().newLibraryWithDescription({{exported}, name}).get(), nullptr);
    }

    // Compiles the kernel with the functions of `linked`.
    void compile(const NVXFunctionDescription& kernel) {
        Platform::CompilerCore::LinkedDescriptions descriptions;
        for (const auto& visible : linked.functions) descriptions.visible.push_back(&visible->description());
        use(compileFunction(kernel, Platform::CompilerCore::KeyData::blank(_ZVCStreamToken::Compute), descriptions));
    }
    void use(const Reply& source) {
        const Ref<NVXData> object = source.write();
        ZVCDeserializedReply reply;
        ASSERT_TRUE(reply.deserialize(object->data(), object->size()));
        variant.emplace(VariantSource{core(), reply, ProgramBindingRemap(reply)});
    }

    bool link(const NVXDynamicLibraries& libraries = {}, StageLinkOptions options = {}) {
        const bool succeeded = stage.link(*variant, {linked, libraries, relocations}, options, &error);
        stage.constructVisibleFunctionHandles(*variant, linked);
        return succeeded;
    }

    // Where a module's first call goes.
    static uint32_t calleeOf(const LinkedStage& in, const DynamicLoader::ModuleInfo& caller) {
        const int32_t site = caller.linkInfo->internal_relocations.at(0).offset;
        return slotAt<uint32_t>(in.loader_runtime_state,
                                loadUnaligned<uint32_t>(caller.sections.text.cpuAddress + site));
    }
    static const DynamicLibrary& coreOf(const Ref<NVXDynamicLibrary>& library) {
        return *ZVKW9XFamilyDynamicLibrary::implOf(*library);
    }
    static const DynamicLibrary& coreOf(const Ref<NVXFunction>& function) {
        return *ZVKW9XFamilyDynamicLibrary::implOf(*ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function));
    }
    static uint64_t valueOf(const NVXFunctionHandle* handle) {
        return handle ? ZVKW9XFamilyFunctionHandle::implOf(*handle).value : 0;
    }

    NVXLinkedFunctions linked;
    std::vector<NVXRelocation> relocations;
    std::optional<PlainVariant> variant;
    LinkedStage stage;
    std::string error;
};

TEST_F(LinkedStageTest, LinkingAddsCallLevelsToTheSeededFigures) {
    compile({.name = "k", .registerCount = 20, .spillBytes = 16, .imports = {"f"}});
    const auto& state = stage.loader_runtime_state;
    stage.seed(*variant, 4);
    EXPECT_EQ(std::pair(state.max_temporary_register_count, state.stackBytes()), std::pair(20u, 16u));

    ASSERT_TRUE(link({library({.name = "f", .registerCount = 40, .spillBytes = 32})}));
    EXPECT_EQ(std::pair(state.max_temporary_register_count, state.stackBytes()), std::pair(40u, 16u + 4 * 32));
}

TEST_F(LinkedStageTest, AKernelCallsThroughTwoLibraries) {
    compile({.name = "alone"});
    EXPECT_FALSE(LinkedStage::needsLinking(*variant, {linked}));

    const auto outer = library({.name = "f", .imports = {"g"}}), inner = library({.name = "g", .registerCount = 56});
    const auto unused = library({.name = "h"});
    compile({.name = "k", .imports = {"f"}, .externalConstants = {"c"}});
    relocations = {NVXConstantRelocation{"c", makeRef<NVXData>("x", 1)}};
    EXPECT_TRUE(LinkedStage::needsLinking(*variant, {linked}));

    EXPECT_FALSE(link({outer}));
    EXPECT_EQ(error, "Undefined symbols:\n  g, referenced from: libf\n");
    stage = {};
    EXPECT_EQ(coreOf(outer).textAddress(), 0u);

    DynamicLoader::DynamicLibraryFilter filter;
    ASSERT_TRUE(link({outer, unused, inner}, {.filter = &filter}));
    EXPECT_EQ(calleeOf(stage, variant->moduleInfo()), uint32_t(coreOf(outer).addressOfFunction("f")));
    EXPECT_EQ(calleeOf(stage, coreOf(outer).moduleInfo()), uint32_t(coreOf(inner).addressOfFunction("g")));
    EXPECT_EQ(variant->placement().common.bytes()[0], 'x');
    EXPECT_EQ(stage.loader_runtime_state.max_tptg_from_dylibs, 896u);
    EXPECT_THAT(filter.newFilteredLinkedDynamicLibraries({inner, unused, outer}), ElementsAre(inner, outer));
}

TEST_F(LinkedStageTest, OnlyFunctionsThatAreFoundGetHandles) {
    const auto visible = function({.name = "v", .type = Type::Visible});
    const auto hit = function({.name = "hit", .type = Type::Intersection});
    const auto binary = binaryFunction({.name = "b", .externalConstants = {"c"}});
    const auto absent = function({.name = "absent", .type = Type::Visible});
    binary->setRelocations({NVXConstantRelocation{"c", makeRef<NVXData>("y", 1)}});
    linked.functions = {visible, hit};
    compile({.name = "k"});
    linked.functions.push_back(absent);
    linked.binaryFunctions = {absent, binary};
    ASSERT_TRUE(link());

    const FunctionHandleMap& handles = stage.function_handle_map;
    EXPECT_EQ(valueOf(handles.functionHandleWithName("v")),
              variant->linkInfo().addressForSymbol("v", variant->code().gpuAddress));
    EXPECT_EQ(valueOf(handles.functionHandleWithName("hit")),
              variant->linkInfo().addressForSymbol("hit", variant->code().gpuAddress));
    EXPECT_EQ(handles.functionHandleWithName("hit")->functionType(), Type::Intersection);
    EXPECT_EQ(valueOf(handles.functionHandleWithFunction(binary.get())), coreOf(binary).addressOfFunction("b"));
    EXPECT_EQ(coreOf(binary).moduleInfo().sections.commonData.cpuAddress[0], 'y');
    EXPECT_FALSE(handles.functionHandleWithName("b"));
    EXPECT_FALSE(handles.functionHandleWithName("absent"));
}

TEST_F(LinkedStageTest, ADerivedStageAddsFunctionsAndReturnsEveryUse) {
    const auto base = library({.name = "f"});
    const auto own = function({.name = "own", .type = Type::Visible});
    const auto added = binaryFunction({.name = "added", .imports = {"f"}});
    linked.functions = {own};
    compile({.name = "k", .imports = {"f"}});
    ASSERT_TRUE(link({base}));
    {
        LinkedStage derived;
        derived.deriveFrom(stage);
        EXPECT_FALSE(derived.mergeAndInsertAdditionalBinaryLinkedFunctions(device(), NVXFunctions{added, own}));
        EXPECT_EQ(coreOf(added).textAddress(), 0u);
        ASSERT_TRUE(derived.mergeAndInsertAdditionalBinaryLinkedFunctions(device(), NVXFunctions{added}));
        ASSERT_TRUE(derived.incrementalLoad(*variant, stage, {}, &error)) << error;

        stage = {};
        const auto target = uint32_t(coreOf(base).addressOfFunction("f"));
        EXPECT_EQ(calleeOf(derived, variant->moduleInfo()), target);
        EXPECT_EQ(calleeOf(derived, coreOf(added).moduleInfo()), target);
        const FunctionHandleMap& handles = derived.function_handle_map;
        EXPECT_EQ(valueOf(handles.functionHandleWithFunction(added.get())), coreOf(added).addressOfFunction("added"));
        EXPECT_TRUE(handles.functionHandleWithFunction(own.get()));
        EXPECT_FALSE(handles.functionHandleWithName("own"));
    }
    EXPECT_EQ(coreOf(base).textAddress(), 0u);
    EXPECT_EQ(coreOf(added).textAddress(), 0u);
}

TEST_F(LinkedStageTest, ACloneCallsItsOwnCopiesAndChangesNothingOfItsSource) {
    const auto own = function({.name = "own", .type = Type::Visible}), binary = binaryFunction({.name = "b"});
    // Not visible, so its handle is of the intersection kind. Only an intersection function's handle holds an address
    // that moves, and only while ray tracing is emulated.
    const auto kernel = function({.name = "kernel", .type = Type::Kernel}, NVXFunctionDescriptor::kCompileToBinary);
    const auto hit = function({.name = "hit", .type = Type::Intersection}, NVXFunctionDescriptor::kCompileToBinary);
    linked = {.functions = {own}, .binaryFunctions = {binaryFunction({.name = "other"}), binary, kernel, hit}};
    ModuleSource source;
    source.call("b");
    const int32_t direct = source.refer(RelocationType::AddressLow, "b");
    source.dataRelocations = {{.site = 0, .symbol = "b"}};
    auto& constants = append(edit(source.backend.shader).loadRanges);
    constants.kind = uint8_t(ZVCCodeGenerator::LoadKind::ConstantData);
    constants.count = 2;
    source.backend.shader->constantData.resize(8);
    auto& listed = append(source.table().visibleFunctions);
    listed.name = "own";
    listed.offset = 0x40;
    use(source);
    ASSERT_TRUE(link());

    PlainVariant copy = *variant;
    LinkedStage clone;
    clone.linkCopyOf(copy, stage);
    const CloneHandleMap handles = clone.cloneHandles(copy, stage, *variant);

    const uint64_t original = coreOf(binary).addressOfFunction("b");
    const uint64_t moved = clone.dylib_resources.at(1)->addressOfFunction("b");
    EXPECT_NE(moved, original);
    EXPECT_EQ(calleeOf(clone, copy.moduleInfo()), uint32_t(moved));
    EXPECT_EQ(loadUnaligned<uint32_t>(copy.code().cpuAddress + direct), uint32_t(moved));
    EXPECT_EQ(valueOf(handles.at(original).get()), moved);
    const NVXFunctionHandle* kernelHandle = stage.function_handle_map.functionHandleWithFunction(kernel.get());
    ASSERT_TRUE(kernelHandle);
    EXPECT_EQ(kernelHandle->functionType(), Type::Intersection);
    ASSERT_EQ(valueOf(kernelHandle), coreOf(kernel).addressOfFunction("kernel"));
    EXPECT_FALSE(handles.contains(valueOf(kernelHandle)));
    const NVXFunctionHandle* hitHandle = stage.function_handle_map.functionHandleWithFunction(hit.get());
    ASSERT_TRUE(hitHandle);
    EXPECT_EQ(valueOf(handles.at(valueOf(hitHandle)).get()), clone.dylib_resources.at(3)->addressOfFunction("hit"));
    EXPECT_EQ(valueOf(handles.at(variant->code().gpuAddress + 0x40).get()), copy.code().gpuAddress + 0x40);
    EXPECT_EQ(clone.loader_runtime_state.got->heap(), &core().heaps().indirectGeneric);
    EXPECT_EQ(calleeOf(stage, variant->moduleInfo()), uint32_t(original));
    EXPECT_EQ(loadUnaligned<uint32_t>(variant->code().cpuAddress + direct), uint32_t(original));
    EXPECT_EQ(loadUnaligned<uint64_t>(variant->moduleInfo().sections.data.cpuAddress), original);
}

}  // namespace
}  // namespace ZVK
