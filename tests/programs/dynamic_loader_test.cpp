/*
 * Links small modules through the loader and checks the patched words, the slot table, the
 * constructor table and the limits that end up in a RuntimeState. A ModuleSource describes a
 * module, place gives it a fixed address, and the order in the list is the order of symbol search.
 * link fills the fixture's state from all modules; derive fills a new state on top of it and
 * places just the modules from an index on. A test therefore links before it derives, and the
 * older state's tables must stay as they were.
 */
#include "programs/zvka_dynamic_loader.h"

#include "tests/programs/link_fixture.h"

namespace ZVK::DynamicLoader {
namespace {

using namespace Testing;
using testing::ElementsAre;
using enum RelocationType;
using Modules = std::vector<ModuleInfo>;

// The bases differ in both halves, so a word from the wrong module or the wrong half shows up. The
// sums in the first test put constants at 0x1000 from a base, data at 0x3000 and common data at
// 0x4000.
constexpr uint64_t kA = 0x11'00010000, kB = 0x12'00020000, kC = 0x13'00030000;

class DynamicLoaderTest : public LinkFixture {
protected:
    bool link(const Modules& modules, LoadRequest request = {}) { return run(state, modules, 0, request); }

    // The modules from `firstAdded` on are added to `state`.
    RuntimeState derive(const Modules& modules, size_t firstAdded, LoadRequest request = {}) {
        RuntimeState derived;
        EXPECT_TRUE(run(derived, modules, firstAdded, request)) << error;
        return derived;
    }

    static std::vector<uint64_t> wordsOf(const std::shared_ptr<Heap::Allocation>& table) {
        std::vector<uint64_t> words(table->size() / 8);
        std::memcpy(words.data(), table->cpuAddress(), words.size() * 8);
        return words;
    }

    RuntimeState state;
    std::string error;

private:
    bool run(RuntimeState& filled, const Modules& modules, size_t firstToPlace, LoadRequest request) {
        // The first state is filled and the second is the one it builds on; link passes the same
        // object for both.
        const EntryPointInfo entryPoint{&filled, &state};
        request.modules = modules;
        request.modulesToPlace = std::span(modules).subspan(firstToPlace);
        request.entryPoints = {&entryPoint, 1};
        return load(core().heaps(), request, &error);
    }
};

TEST_F(DynamicLoaderTest, EverySiteAndSlotHoldsItsSymbolsAddress) {
    ModuleSource kernel, first, second;
    // Two modules define f. The earlier one in the list wins, so the call must reach kB + 0x40 and
    // not kC + 0x50.
    first.defineFunction("f", 0x40);
    second.defineFunction("f", 0x50);
    second.defineFunction("g", 0x62);
    second.symbols.insert(second.symbols.end(), {{"constant", Reply::kConstants, 8, Linkage::Exported},
                                                 {"variable", Reply::kData, 16, Linkage::Exported},
                                                 {"common", Reply::kCommon, 24, Linkage::Exported}});
    const int32_t low = kernel.refer(AddressLow, "constant"), high = kernel.refer(AddressHigh, "constant");
    const int32_t absolute = kernel.refer(Address, "variable"), ignored = kernel.refer(SymbolOffset, "missing", 9);
    const int32_t split = kernel.refer(Address, "g", 0xFFFFFFFF, true);
    const int32_t wide = kernel.refer(TableSlot64, "common"), narrow = kernel.refer(TableSlot16, "variable");
    const int32_t call = kernel.call("f.NVX_VISIBLE_FN_REF.1"), libraryCall = first.call("g");
    // An undefined symbol in a data relocation leaves 0 and doesn't fail the link. A full address
    // at 28 would run on to byte 36, and the word at 24 must stay 0.
    kernel.dataRelocations = {{.site = 0, .symbol = "g"},
                              {.site = 8, .type = SymbolOffset, .symbol = "g"},
                              {.site = 16, .type = AddressLow, .symbol = "missing"},
                              {.site = 28, .symbol = "g"}};
    const PlacedModule &a = place(kernel, kA), &b = place(first, kB), &c = place(second, kC);

    ASSERT_TRUE(link({a, b, c})) << error;
    EXPECT_EQ(a.field(low), 0x00031008u);
    EXPECT_EQ(a.field(high), 0x13u);
    EXPECT_EQ(a.field(absolute), 0x00033010u);
    EXPECT_EQ(a.field(ignored), 0x00800009u) << "only the flag of the next site";
    EXPECT_EQ(a.field(split), 0x00030063u);
    EXPECT_EQ(slotAt<uint64_t>(state, a.field(wide)), kC + 0x4018);
    // Sixteen bits can't hold an address, so this slot gets the variable's offset in its section.
    EXPECT_EQ(slotAt<uint16_t>(state, a.field(narrow)), 16);
    EXPECT_EQ(slotAt<uint32_t>(state, a.field(call)), 0x00020040u);
    EXPECT_EQ(slotAt<uint32_t>(state, b.field(libraryCall)), 0x00030062u);
    EXPECT_THAT((std::array{a.dataWord(0), a.dataWord(8), a.dataWord(16), a.dataWord(24)}),
                ElementsAre(kC + 0x62, 0x62, 0, 0));
    // Behind the first 152 bytes come one slot of eight bytes and two of four, 16 in all, and then
    // the two-byte slot padded to four.
    EXPECT_EQ(state.got_size, 152u + 16 + 4);
    EXPECT_EQ(state.got->heap(), &core().heaps().generic);
    EXPECT_FALSE(state.global_constructors);
}

TEST_F(DynamicLoaderTest, UndefinedSymbolsAreReportedAndNothingIsPatched) {
    ModuleSource kernel, library;
    library.defineFunction("f", 0x40);
    const int32_t site = kernel.refer(AddressLow, "f");
    for (const char* name : {"foo", "bar.NVX_VISIBLE_FN_REF", "foo"}) library.call(name);
    const PlacedModule &a = place(kernel, kA), &b = place(library, kB, "libA");

    EXPECT_FALSE(link({a, b}));
    // There is one line for each reference, not for each name, so foo appears twice.
    EXPECT_EQ(error,
              "Undefined symbols:\n  foo, referenced from: libA\n  bar.NVX_VISIBLE_FN_REF, referenced from: libA\n"
              "  foo, referenced from: libA\n");
    // f can be resolved, yet its site is still 0: the symbols are checked before the first word is
    // patched.
    EXPECT_EQ(a.field(site), 0u);

    // Renamings are followed from name to name. This pair runs in a circle, which must end as an
    // undefined symbol; once bar leads to f, foo gets there through bar.
    NameMap<std::string> renamings{{"foo", "bar"}, {"bar", "foo"}};
    EXPECT_FALSE(link({a, b}, {.renamings = &renamings}));
    renamings["bar"] = "f";
    EXPECT_TRUE(link({a, b}, {.renamings = &renamings}));
}

TEST_F(DynamicLoaderTest, RequirementsAddUpOverTheCallTree) {
    ModuleSource kernel, library, stateless;
    kernel.call("f");
    auto& f = library.defineFunction("f", 0x40);
    f.temporaryRegisterCount = 40;
    f.spillBytes = 100;
    f.localMemorySpillBytes = 5;
    f.hasAtomics = true;
    library.defineConstructor(0x60).scalarRegisterLocalMemoryBytes = 7;
    library.table().maxThreadsPerThreadgroup = 512;
    stateless.defineFunction("blend", 0x40);
    append(edit(stateless.link.stateless).functions).name = "blend";
    edit(stateless.functionMetadata["blend"].summary).spillBytes = 400;
    const Modules modules{place(kernel, kA), place(library, kB)};

    // A need counts once per level of the call stack: spill is 16 + 3 * 100 = 316, local memory
    // spill 1 + 3 * 5 = 16 and scalar registers 3 * 7 = 21.
    state.max_call_stack_depth = 3;
    state.base_spill_buffer_bytes = 16;
    state.max_lm_spill_size = 1;
    ASSERT_TRUE(link(modules));
    EXPECT_EQ(state.max_temporary_register_count, 40u);
    EXPECT_EQ(state.total_spill_buffer_bytes, 316u);
    EXPECT_EQ(state.max_lm_spill_size, 16u);
    EXPECT_EQ(state.max_sgpr_lm_size, 21u);
    EXPECT_EQ(state.max_tptg_from_dylibs, 512u);
    EXPECT_TRUE(state.has_side_effects);
    EXPECT_FALSE(state.has_texture_stores || state.requires_builtin_state);

    const RuntimeState derived = derive({modules[0], modules[1], place(stateless, kC)}, 2);
    // The stateless function counts once and not per level: 16 + 400 = 416, which exceeds the 316
    // found before.
    EXPECT_EQ(derived.total_spill_buffer_bytes, 416u);
    EXPECT_EQ(derived.max_lm_spill_size, 16u);
    EXPECT_TRUE(derived.requires_builtin_state);
}

TEST_F(DynamicLoaderTest, RegisterBudgets) {
    const struct {
        uint32_t temporaries, interfaceBytes;
        const char* error;
    } cases[] = {{128, 3, ""},
                 {129, 0, "Exceeds maximum temporary register allocation"},
                 {1, 4, "Exceeds maximum interface register allocation"}};
    for (const auto& c : cases) {
        ModuleSource source;
        auto& f = source.defineFunction("f", 0x40);
        f.temporaryRegisterCount = c.temporaries;
        f.interfaceRegisterBytes = c.interfaceBytes;
        source.call("f");
        // Without this reset the maxima of one case would carry over into the next.
        state = {};
        state.max_call_stack_depth = 1;
        error.clear();
        EXPECT_EQ(link({place(source, kA)}), *c.error == 0);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(DynamicLoaderTest, BindingSymbolsGetTheirPlaceInTheGlobalTable) {
    const std::pair<const char*, uint32_t> expected[] = {{"zvc.global_buffer_pointers.5", 40},
                                                         {"zvc.global_texture.3", 48},
                                                         {"zvc.global_texture.64", 56},
                                                         {"zvc.global_texture.70", 64},
                                                         {"zvc.global_sampler.1", 2},
                                                         {"zvc.global_sampler.4", 3},
                                                         {"zvc.local_buffer_pointers.0", 88},
                                                         {"zvc.local_buffer_pointers.2", 92},
                                                         {"zvc.global_sampler_unique_id_table", 56}};
    ModuleSource source;
    auto& f = source.defineFunction("f", 0x40);
    // Buffers lie by number: bits 0 and 5 make room for six pointers, so number 5 is at 40 and
    // textures start at 48. Textures are packed instead, so 3, 64 and 70 take 48, 56 and 64.
    f.globalBufferMask = 0b100001;
    f.globalTextureMaskLow = 0b1000;
    f.globalTextureMaskHigh = 0b1000001;
    // Samplers get registers by rank after the two already in the layout, so 1 becomes 2 and 4
    // becomes 3. The textures end at 72, and the id table's base is 72 - 2 * 8 = 56, which puts
    // the id of register 2 at 72.
    f.globalSamplerMask = 0b10010;
    f.globalThreadgroupBufferMask = 0b101;
    // If this mask counted, ten pointers would push the first texture from 48 to 80.
    source.defineFunction("unused", 0x50).globalBufferMask = 1 << 9;
    for (const auto& [name, offset] : expected) source.refer(AddressLow, name);
    const PlacedModule& module = place(source, kA);

    state.global_binding_table_layout.sampler_state_registers_count = 2;
    ASSERT_TRUE(link({module})) << error;
    for (int32_t site = 0; const auto& [name, offset] : expected) EXPECT_EQ(module.field(site += 4), offset) << name;
    EXPECT_FALSE(state.got);
}

TEST_F(DynamicLoaderTest, ThreadLocalsLieBelowTheEndOfTheirArea) {
    ModuleSource first, third;
    first.defineThreadLocal("x", 12, 4);
    first.defineConstructor(0x40);
    third.defineThreadLocal("y", 8, 16, 4);
    third.defineConstructor(0x50);
    const int32_t x = first.refer(AddressLow, "x"), y = first.refer(TableSlot64, "y");
    const PlacedModule& a = place(first, kA);

    // x has 12 bytes, rounded up to 16 for the alignment of y, and y lies 4 into the next 16. With
    // the 100 extra bytes the area is 132 long, so x is at -132 and y at 16 + 4 - 132 = -112.
    ASSERT_TRUE(link({a, place(ModuleSource(), kB), place(third, kC)}, {.extraThreadLocalBytes = 100}));
    EXPECT_EQ(state.global_constructor_count, 2u);
    EXPECT_EQ(int32_t(a.field(x)), -132);
    EXPECT_EQ(slotAt<int64_t>(state, a.field(y)), 16 + 4 - 132);
    // The first word is the size without the extra bytes, in units of four. The constructors
    // follow in link order, and a 0 ends the table.
    EXPECT_THAT(wordsOf(state.global_constructors), ElementsAre(32 / 4, kA + 0x40, kC + 0x50, 0));
}

TEST_F(DynamicLoaderTest, ConstructorsWithoutThreadLocalsFitAndAreAppendedInANewTable) {
    ModuleSource source;
    source.defineConstructor(0x40);
    const PlacedModule &a = place(source, kA), &b = place(source, kB), &plain = place(ModuleSource(), kC);
    ASSERT_TRUE(link({a}));

    // The constructor of b goes into a new table, because the older state still uses its own.
    EXPECT_THAT(wordsOf(derive({a, b}, 1).global_constructors), ElementsAre(0, kA + 0x40, kB + 0x40, 0));
    EXPECT_THAT(wordsOf(state.global_constructors), ElementsAre(0, kA + 0x40, 0));
    EXPECT_EQ(state.global_constructor_count, 0u);
    EXPECT_EQ(derive({a, plain}, 1).global_constructors, state.global_constructors);
}

TEST_F(DynamicLoaderTest, ADerivedLinkSharesTheTableUnlessItMustChange) {
    ModuleSource source;
    source.defineFunction("f", 0x40);
    edit(source.functionMetadata["f"].summary).requiresBuiltinState = true;
    const int32_t site = source.call("f");
    const PlacedModule &older = place(source, kA), &main = place(source, kB), &newer = place(source, kC);
    DylibBuiltinState::MainBuiltinPsoState builtin{.builtinWords = {1, 0}};
    ASSERT_TRUE(link({main}, {.builtinState = &builtin}));
    EXPECT_EQ(wordsOf(state.got)[0], 1u);

    // The call in older finds the f of main, which comes first, and the table already has that
    // address. With nothing to change, the table is shared.
    EXPECT_EQ(derive({main, older}, 1, {.builtinState = &builtin}).got, state.got);
    EXPECT_EQ(slotAt<uint32_t>(state, older.field(site)), 0x00020040u);

    const RuntimeState grown = derive({main, newer}, 1);
    const RuntimeState moved = derive({main}, 1, {.allocateFromIndirectHeap = true});
    // The table has its own copy of the builtin words, so state.got must still read 1 below.
    builtin.builtinWords[0] = 2;
    const RuntimeState respecialized = derive({main}, 1, {.builtinState = &builtin});
    // main isn't placed again and its text keeps the offset from the first link, so a new table
    // must hold the address of f at that same offset.
    for (const RuntimeState* derived : {&grown, &moved, &respecialized}) {
        EXPECT_NE(derived->got, state.got);
        EXPECT_EQ(slotAt<uint32_t>(*derived, main.field(site)), 0x00020040u);
    }
    EXPECT_EQ(slotAt<uint32_t>(grown, newer.field(site)), 0x00020040u);
    EXPECT_EQ(moved.got->heap(), &core().heaps().indirectGeneric);
    EXPECT_THAT((std::array{wordsOf(state.got)[0], wordsOf(grown.got)[0], wordsOf(respecialized.got)[0]}),
                ElementsAre(1, 0, 2));
}

TEST_F(DynamicLoaderTest, ATableWithoutSlotsStillHoldsTheBuiltinState) {
    const DylibBuiltinState::MainBuiltinPsoState builtin{.tileBufferOffsets = {0, 0, 0, 0, 0, 0, 0, 9}};
    // Set by hand, as the module doesn't ask for it. The loader then makes a table even without
    // slots, and got_size stays 0.
    state.requires_builtin_state = true;
    ASSERT_TRUE(link({place(ModuleSource(), kA)}, {.builtinState = &builtin}));
    EXPECT_EQ(state.got_size, 0u);
    EXPECT_EQ(slotAt<uint16_t>(state, 75), 9);
}

}  // namespace
}  // namespace ZVK::DynamicLoader
