/*
 * Links compute kernels against dynamic libraries, fills function tables, derives pipelines with
 * added functions and makes private clones, then checks the outcome in the memory that linking and
 * table writes leave behind. A test describes a kernel through the fixture's helpers and passes it
 * to create(); coreOf() and implOf() lead from the public object to the core one, whose code,
 * offset table and register counts can be read. Refusals are checked through failure(), a pair of
 * code and text. Ownership is watched through a library's text address, which is 0 again once no
 * pipeline uses it, and through the count of live allocations.
 */
#include "device/core/zvka_state_pools.h"
#include "tests/pipelines/compute_pipeline_fixture.h"

namespace ZVK {
namespace {

using testing::_;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

// The helpers read CPU mappings and core objects directly, so a test sees the words that were
// stored and not just what a public getter reports.
class ComputePipelineLinking : public Testing::ComputePipelineFixture {
protected:
    static const DynamicLibrary& placed(const Ref<NVXDynamicLibrary>& library) {
        return *ZVKW9XFamilyDynamicLibrary::implOf(*library);
    }
    // Table entries are 32 bits wide, so the handle's value is cut to its low word before the two
    // are compared.
    static uint32_t valueOf(const NVXFunctionHandle* handle) {
        return uint32_t(ZVKW9XFamilyFunctionHandle::implOf(*handle).value);
    }
    // The offset is in bytes from the start of the table. The entry count is at 0, buffer i at 8 +
    // 8 * i, and function entry i at 256 + 4 * i, so entry 2 is read at 264.
    template <class Word>
    static Word read(NVXResource& table, size_t offset) {
        return loadUnaligned<Word>(table.kervoResource()._res.cpuAddress + offset);
    }

    // Where the kernel's first call goes.
    static uint32_t calleeOf(const ComputePipeline& pipeline) {
        // The code does not hold the callee's address. The word at the first relocation is a slot
        // number, and the address is the 32-bit entry of that slot in the offset table: slot 3 is
        // read at byte 12. at(0) needs a kernel that was linked with a call, so use this on
        // kernels with imports.
        const ComputeProgramVariant& variant = pipeline.getComputeVariant();
        const int32_t site = variant.linkInfo().internal_relocations.at(0).offset;
        const auto slot = loadUnaligned<uint32_t>(variant.code().cpuAddress + site);
        return loadUnaligned<uint32_t>(pipeline.runtimeState().got->cpuAddress() + 4 * slot);
    }
};

TEST_F(ComputePipelineLinking, AKernelCallsIntoItsLibraries) {
    // The library of "f" is left out of the preloaded list below and must be found all the same,
    // while the one of "h" is listed but never called.
    const auto first = library({.name = "f"}), second = library({.name = "g"}), unused = library({.name = "h"});
    auto descriptor = kernel({.name = "k", .imports = {"f", "g"}});
    // Listing a library twice must not link it twice, and one that resolves no symbol must not
    // appear among the pipeline's binaries.
    descriptor.preloadedLibraries = {unused, second, second};
    const auto pipeline = create(descriptor);
    ASSERT_TRUE(pipeline) << failure().second;
    EXPECT_EQ(calleeOf(coreOf(pipeline)), uint32_t(placed(first).addressOfFunction("f")));
    EXPECT_TRUE(coreOf(pipeline).requiresBinaryLinkingBindings());
    EXPECT_TRUE(coreOf(pipeline).getComputeVariant().isFinalized());

    // The preloaded library comes first.
    const NVXBinariesByLabel binaries = pipeline->pipelineBinaries();
    EXPECT_EQ(binaries.at("compute").at(0).binary->size(), coreOf(pipeline).getComputeVariant().code().size);
    std::vector<uint64_t> libraries;
    for (const auto& binary : binaries.at("compute-dynamic-libraries")) libraries.push_back(binary.uniqueIdentifier);
    EXPECT_THAT(libraries, ElementsAre(second->binaryUniqueId(), first->binaryUniqueId()));
    // The argument replaces "compute" in both labels, so a caller can report the same pipeline
    // under a name of its own.
    EXPECT_THAT(coreOf(pipeline).getPipelineBinariesMap("blit"),
                ElementsAre(testing::Key("blit"), testing::Key("blit-dynamic-libraries")));

    NVXMappedBinaries entries;
    coreOf(pipeline).appendProgramAddressTables(entries, "blit");
    // One entry for the kernel and one for each of the two linked libraries, in the order seen
    // above: entry 2 belongs to the library that was not preloaded. Just the kernel's entry takes
    // the caller's label; a library keeps its fixed type.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].type, "blit");
    EXPECT_EQ(entries[0].binaryUniqueId, binaries.at("compute")[0].uniqueIdentifier);
    EXPECT_EQ(entries[2].type, "compute-dylib-resource");
    EXPECT_EQ(entries[2].mappedAddress, placed(first).textAddress());
}

TEST_F(ComputePipelineLinking, ProfilersSeeTheKernelAloneOrNothing) {
    const auto pipeline = create(kernel());
    const NVXBinariesByLabel binaries = pipeline->pipelineBinaries();
    // The label for libraries is present even with nothing linked, so a reader can look it up
    // without testing for it first.
    ASSERT_THAT(binaries, ElementsAre(Pair("compute", testing::SizeIs(1)), Pair("compute-dynamic-libraries", _)));
    EXPECT_TRUE(binaries.at("compute-dynamic-libraries").empty());

    // A default-constructed pipeline has no compiled variant, so both queries must come back empty
    // instead of describing one.
    const ComputePipeline empty;
    EXPECT_TRUE(empty.getPipelineBinariesMap().empty());
    NVXMappedBinaries entries;
    empty.appendProgramAddressTables(entries);
    EXPECT_TRUE(entries.empty());
}

TEST_F(ComputePipelineLinking, AMissingLibraryIsReportedByTheLink) {
    EXPECT_FALSE(create(kernel({.name = "k", .imports = {"nowhere"}})));
    // Creation reports a failed link with code 2; adding functions to an existing pipeline reports
    // its failures with code 1.
    EXPECT_THAT(failure(), Pair(2, "Undefined symbols:\n  nowhere, referenced from: k\n"));
}

TEST_F(ComputePipelineLinking, LibrariesLowerTheThreadLimitUnlessItWasAskedFor) {
    // A library that needs 53 registers brings the limit for the whole pipeline down from 1024 to
    // 896.
    const auto narrow = library({.name = "f", .registerCount = 53});
    auto descriptor = kernel({.name = "k", .imports = {"f"}});
    EXPECT_EQ(create(descriptor)->maxTotalThreadsPerThreadgroup(), 896u);
    // The same kernel and library that just linked are refused once 1024 is asked for: an explicit
    // request is a demand, and 896 cannot meet it. Without a request the limit is lowered
    // silently.
    descriptor.maxTotalThreadsPerThreadgroup = 1024;
    EXPECT_FALSE(create(descriptor));
    EXPECT_THAT(failure(), Pair(2,
                                "maxTotalThreadsPerThreadgroup specified in the pipeline descriptor[1024] is larger "
                                "than the values specified by the linked dynamic libraries[896]"));
}

TEST_F(ComputePipelineLinking, TablesHoldHandlesBuffersAndOtherTables) {
    auto descriptor = kernel({.name = "k", .callsFunctionPointers = true});
    descriptor.linkedFunctions = {.functions = {visibleFunction("v")},
                                  .binaryFunctions = {binaryFunction({.name = "b"})}};
    auto pipeline = create(descriptor);
    // The null at the end is deliberate: writing it must clear an entry to 0.
    const NVXFunctionHandle* handles[] = {
        pipeline->functionHandleWithName("v"),
        pipeline->functionHandleWithFunction(descriptor.linkedFunctions.binaryFunctions[0].get()), nullptr};
    const auto table = pipeline->newVisibleFunctionTableWithDescriptor({.functionCount = 3});
    const auto neighbour = pipeline->newVisibleFunctionTableWithDescriptor({});
    // With 5000 entries this table is far larger than the other two; its last entry, 4999, lies at
    // byte 256 + 19996 = 20252.
    const auto rays = pipeline->newIntersectionFunctionTableWithDescriptor({.functionCount = 5000});
    // The handles are raw pointers and the tables are used to the end of the test, so dropping
    // this reference must leave both usable.
    pipeline.reset();

    // The range names 300 entries in a table of 3, so the write has to stop at the table's end.
    // The neighbour's count, still 0 below, would show a spill into it.
    table->setValueWithRange(7, {0, 300});
    // Only the low 32 bits of the location count, so 2^32 acts as entry 0 and the three handles
    // replace the 7s just written.
    table->setFunctions(handles, {uint64_t{1} << 32, 3});
    EXPECT_THAT((read<std::array<uint32_t, 3>>(*table, 256)), ElementsAre(valueOf(handles[0]), valueOf(handles[1]), 0));
    EXPECT_EQ(read<uint32_t>(*table, 0), 3u);
    EXPECT_EQ(read<uint32_t>(*neighbour, 0), 0u);

    const auto buffer = device().newBufferWithLength(64, {});
    table->setBuffer(buffer.get(), 16, 30);
    // Index 30 is the last buffer slot, at 8 + 8 * 30 = 248. Index 31 would fall on byte 256, the
    // first function entry, so the call must be ignored; the check of that entry below proves it.
    table->setBuffer(buffer.get(), 16, 31);
    table->setBuffer(nullptr, 16, 3);
    table->setVisibleFunctionTable(neighbour.get(), 0);
    EXPECT_EQ(read<uint64_t>(*table, 248), buffer->gpuAddress() + 16);
    EXPECT_EQ(read<uint32_t>(*table, 256), valueOf(handles[0]));
    // Clearing buffer 3 stores a fixed nonzero word at 8 + 8 * 3 = 32, while the getter still
    // reports 0. Code that reads the table's memory must not take a cleared slot to be zero.
    EXPECT_EQ(read<uint64_t>(*table, 32), 0x1166BB00u);
    EXPECT_EQ(table->bufferAddressAtIndex(3), 0u);
    // A table set in a buffer slot is stored by its resource index, not by its address as a buffer
    // is.
    EXPECT_EQ(table->bufferAddressAtIndex(0), neighbour->resourceIndex());

    rays->setValue(9, 4999);
    EXPECT_EQ(read<uint32_t>(*rays, 256 + 4 * 4999), 9u);
    // The element type is spelled out because the references hold two different table classes,
    // which meet in this base. Each table's index must lead to its own address in the device's
    // pool.
    for (NVXFunctionTable* each : std::initializer_list<NVXFunctionTable*>{table.get(), neighbour.get(), rays.get()}) {
        EXPECT_EQ(core().statePools().functionTables.read<uint64_t>(uint32_t(each->resourceIndex())),
                  each->kervoResource()._res.mappedGPUAddress);
    }
}

TEST_F(ComputePipelineLinking, ATableTakesAReservedIndexButNoneBeyondThePool) {
    const uint64_t reserved[] = {1, 100};
    device().reserveResourceIndicesForResourceType(NVXResourceType::VisibleFunctionTable, reserved);
    const auto pipeline = create(kernel());
    // A table that asks for no index must pass over a reserved one, which stays free for a
    // descriptor that names it, as 100 is named next.
    EXPECT_NE(pipeline->newVisibleFunctionTableWithDescriptor({1})->resourceIndex(), 1u);
    EXPECT_EQ(pipeline->newVisibleFunctionTableWithDescriptor({1, 100})->resourceIndex(), 100u);
    EXPECT_FALSE(pipeline->newVisibleFunctionTableWithDescriptor({1, 1 << 20}));
    // At four bytes an entry, 2^62 entries come to 2^64 bytes, which wraps to 0 in 64 bits. The
    // count must be refused, not turned into a tiny table.
    EXPECT_FALSE(pipeline->newVisibleFunctionTableWithDescriptor({uint64_t{1} << 62}));
    // The tables made above were temporaries and are gone, and the refused ones must have left no
    // trace in the set.
    EXPECT_TRUE(coreOf(pipeline).visibleFunctionTables().liveTables().empty());
}

// The first table reserves the gathered indices; a refused growth for them still keeps them for their names.
TEST_F(ComputePipelineLinking, AReservationWhoseTableWasRefusedStillGivesTheNamedIndex) {
    const uint64_t reserved[] = {2, 5000};
    device().reserveResourceIndicesForResourceType(NVXResourceType::VisibleFunctionTable, reserved);
    const auto pipeline = create(kernel());
    // Armed after create(), so that the refusal meets the pool's growth and not an allocation of
    // the pipeline. The table itself must still be made.
    failAllocation(1);
    const auto first = pipeline->newVisibleFunctionTableWithDescriptor({1});
    ASSERT_TRUE(first);
    EXPECT_EQ(core().statePools().functionTables.count(), 32u) << "the growth for 5000 was refused";
    // Naming the index grows the pool now that allocation works again, which shows that the
    // reservation outlived the refused growth.
    const auto named = pipeline->newVisibleFunctionTableWithDescriptor({1, 5000});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->resourceIndex(), 5000u);
    EXPECT_EQ(core().statePools().functionTables.read<uint64_t>(5000), named->kervoResource()._res.mappedGPUAddress);
    // Holding the tables keeps their indices taken. Forty of them exceed the pool's first 32
    // slots, so every low index is tried and 2 must still not be given away.
    std::vector<Ref<NVXVisibleFunctionTable>> others;
    for (int i = 0; i < 40; ++i) {
        others.push_back(pipeline->newVisibleFunctionTableWithDescriptor({1}));
        ASSERT_TRUE(others.back());
        EXPECT_NE(others.back()->resourceIndex(), 2u);
    }
}

// A clone copies the tables that its source's set names, so one index must name one table.
TEST_F(ComputePipelineLinking, TablesOfOneRequestedIndexShareItAndTheSetNamesTheLater) {
    const uint64_t reserved[] = {50};
    device().reserveResourceIndicesForResourceType(NVXResourceType::VisibleFunctionTable, reserved);
    const auto pipeline = create(kernel());
    auto earlier = pipeline->newVisibleFunctionTableWithDescriptor({1, 50});
    const auto later = pipeline->newVisibleFunctionTableWithDescriptor({2, 50});
    ASSERT_TRUE(earlier && later);
    EXPECT_EQ(earlier->resourceIndex(), 50u);
    EXPECT_EQ(later->resourceIndex(), 50u);
    EXPECT_EQ(core().statePools().functionTables.read<uint64_t>(50), later->kervoResource()._res.mappedGPUAddress);

    const ComputePipeline& owner = coreOf(pipeline);
    const auto named = owner.visibleFunctionTables().liveTables();
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(static_cast<NVXVisibleFunctionTable*>(named[0].get()), later.get());
    // The set is kept by index, so releasing either holder of 50 clears the entry, even though it
    // named the later table.
    earlier.reset();
    EXPECT_TRUE(owner.visibleFunctionTables().liveTables().empty());
}

TEST_F(ComputePipelineLinking, ADerivedPipelineAddsFunctionsWithoutCompiling) {
    auto descriptor = kernel({.name = "k", .callsFunctionPointers = true});
    descriptor.supportAddingBinaryFunctions = true;
    descriptor.label = "base";
    auto base = create(descriptor);
    // Emptied before the first derivation, so children must be built from what the base kept and
    // not from the caller's descriptor.
    descriptor = {};
    const auto a = binaryFunction({.name = "a", .registerCount = 40}), b = binaryFunction({.name = "b"});

    auto child = base->newComputePipelineStateWithAdditionalBinaryFunctions({a}, &error);
    ASSERT_TRUE(child) << failure().second;
    child->setLabel("child");  // every derived pipeline is made from the base
    const auto grandchild = child->newComputePipelineStateWithAdditionalBinaryFunctions({b}, &error);
    // Adding a function makes a new pipeline; the parent must not come to know it. The set of
    // tables, in contrast, is one object shared along the whole chain.
    EXPECT_FALSE(base->functionHandleWithFunction(a.get()));
    EXPECT_FALSE(child->functionHandleWithFunction(b.get()));
    EXPECT_EQ(&coreOf(grandchild).visibleFunctionTables(), &coreOf(base).visibleFunctionTables());
    EXPECT_EQ(compileCount(), 1u);

    // The grandchild must own what it inherited: "a" came to it through a child that no longer has
    // a reference here.
    base = child = nullptr;
    EXPECT_TRUE(grandchild->functionHandleWithFunction(a.get()) && grandchild->functionHandleWithFunction(b.get()));
    EXPECT_EQ(grandchild->label(), "base");
    // The count is the highest that any function in the chain needs. The 40 come from "a", added
    // one generation earlier, not from "b".
    EXPECT_EQ(coreOf(grandchild).getComputeVariant().stateLoad().temporaryRegisterCount, 40u);

    // Neither a function without a binary of its own nor a null one can be added, and both are
    // refused with the same text.
    for (const Ref<NVXFunction>& notApart : {visibleFunction("v"), Ref<NVXFunction>()}) {
        // Cleared in each round so that the text of the last failure cannot satisfy this round's
        // check.
        error = nullptr;
        EXPECT_FALSE(grandchild->newComputePipelineStateWithAdditionalBinaryFunctions(NVXFunctions{notApart}, &error));
        EXPECT_THAT(failure(), Pair(1, "Failed to allocate a new pipeline"));
    }
    const auto incomplete = binaryFunction({.name = "c", .imports = {"nowhere"}});
    EXPECT_FALSE(grandchild->newComputePipelineStateWithAdditionalBinaryFunctions({incomplete}, &error));
    EXPECT_THAT(failure(), Pair(1, HasSubstr("nowhere")));
}

// A function added to a pipeline lowers its thread limit as a library linked at creation does; the base keeps its own.
TEST_F(ComputePipelineLinking, AnAddedFunctionLowersTheThreadLimitUnlessItWasAskedFor) {
    const auto narrow = binaryFunction({.name = "f", .registerCount = 53}), wide = binaryFunction({.name = "g"});
    const DynamicLibrary& narrowLibrary =
        *ZVKW9XFamilyDynamicLibrary::implOf(*ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*narrow));
    // 0 stands for no request. Base and functions are the same in both rounds, so the request
    // alone decides whether the child is lowered to 896 or refused.
    for (const uint32_t asked : {0u, 1024u}) {
        SCOPED_TRACE(testing::Message() << "asked for " << asked);
        auto descriptor = kernel({.name = "k", .callsFunctionPointers = true});
        descriptor.supportAddingBinaryFunctions = true;
        descriptor.maxTotalThreadsPerThreadgroup = asked;
        const auto base = create(descriptor);
        ASSERT_TRUE(base) << failure().second;
        // The child starts from this same variant, so a refusal that comes after the register
        // count was raised would show here.
        const ComputeProgramVariant& shared = coreOf(base).getComputeVariant();
        const uint32_t registers = shared.stateLoad().temporaryRegisterCount;
        error = nullptr;
        const auto child = base->newComputePipelineStateWithAdditionalBinaryFunctions({narrow}, &error);
        EXPECT_EQ(base->maxTotalThreadsPerThreadgroup(), 1024u);
        if (asked == 0) {
            ASSERT_TRUE(child) << failure().second;
            EXPECT_EQ(child->maxTotalThreadsPerThreadgroup(), 896u);
            // What comes of the child keeps the limit that its libraries set.
            const auto grandchild = child->newComputePipelineStateWithAdditionalBinaryFunctions({wide}, &error);
            ASSERT_TRUE(grandchild) << failure().second;
            EXPECT_EQ(grandchild->maxTotalThreadsPerThreadgroup(), 896u);
            EXPECT_EQ(
                coreOf(ZVKW9XFamilyComputePipeline::newPrivateClone(coreOf(child))).maxTotalThreadsPerThreadgroup(),
                896u);
        } else {
            EXPECT_FALSE(child);
            EXPECT_THAT(failure(), Pair(1,
                                        "maxTotalThreadsPerThreadgroup specified in the pipeline descriptor[1024] is "
                                        "larger than the values specified by the linked dynamic libraries[896]"));
            EXPECT_EQ(narrowLibrary.textAddress(), 0u) << "the refused child returns its use of the library";
            EXPECT_EQ(shared.stateLoad().temporaryRegisterCount, registers) << "nor raises the variant it shares";
            // Libraries that allow the asked limit do not refuse it.
            const auto allowed = base->newComputePipelineStateWithAdditionalBinaryFunctions({wide}, &error);
            ASSERT_TRUE(allowed) << failure().second;
            EXPECT_EQ(allowed->maxTotalThreadsPerThreadgroup(), 1024u);
        }
    }
}

// Each use of a library is returned with the pipeline that counted it, so the last one unplaces it. A first clone has
// the device set up the shared buffers from which small ones come, which it keeps.
TEST_F(ComputePipelineLinking, LibrariesArePlacedOnceAndEveryMixOfRequestsReturnsTheirUses) {
    // Heaps may keep empty blocks for reuse, so they are shrunk before counting; otherwise a
    // cached block would look like a leak.
    const auto trimmedAllocations = [&] {
        core().heaps().shrink();
        return HxKernel::shared().liveAllocations();
    };
    ZVKW9XFamilyComputePipeline::newPrivateClone(coreOf(create(kernel())));
    // The scopes below end in stages: the inner one destroys the pipelines while the libraries
    // still live, so their text addresses can be checked, and the outer one then destroys the
    // libraries before the final count.
    const auto before = trimmedAllocations();
    {
        const auto callee = library({.name = "f"});
        const auto added = binaryFunction({.name = "a"}), incomplete = binaryFunction({.name = "c", .imports = {"x"}});
        const auto libraryOf = [](const Ref<NVXFunction>& function) -> const DynamicLibrary& {
            return *ZVKW9XFamilyDynamicLibrary::implOf(*ZVKW9XFamilyDynamicLibrary::ofBinaryFunction(*function));
        };
        const DynamicLibrary &addedLibrary = libraryOf(added), &incompleteLibrary = libraryOf(incomplete);
        {
            auto descriptor = kernel({.name = "k", .imports = {"f"}, .callsFunctionPointers = true});
            descriptor.supportAddingBinaryFunctions = true;
            const auto base = create(descriptor);
            ASSERT_TRUE(base) << failure().second;
            const uint64_t text = placed(callee).textAddress();
            // Same descriptor again: the library is already placed, so this pipeline counts one
            // more use and sees the same address.
            const auto second = create(descriptor);

            const auto child = base->newComputePipelineStateWithAdditionalBinaryFunctions({added}, &error);
            ASSERT_TRUE(child) << failure().second;
            // A failed derivation must give back the uses it had counted before it met the missing
            // symbol, or the addresses below would not return to 0.
            EXPECT_FALSE(child->newComputePipelineStateWithAdditionalBinaryFunctions({incomplete}, &error));
            const Pipeline clone = ZVKW9XFamilyComputePipeline::newPrivateClone(coreOf(child));

            EXPECT_EQ(placed(callee).textAddress(), text);
            EXPECT_EQ(coreOf(second).linked().dylib_resources.at(0)->textAddress(), text);
            // A clone shares no placement with its source and puts its own copy of the library
            // elsewhere.
            EXPECT_NE(coreOf(clone).linked().dylib_resources.at(0)->textAddress(), text);
            EXPECT_NE(addedLibrary.textAddress(), 0u);
        }
        EXPECT_EQ(placed(callee).textAddress(), 0u);
        EXPECT_EQ(addedLibrary.textAddress(), 0u);
        EXPECT_EQ(incompleteLibrary.textAddress(), 0u);
    }
    EXPECT_EQ(trimmedAllocations(), before);
}

TEST_F(ComputePipelineLinking, ACloneHasItsOwnCodeLibrariesAndTables) {
    const auto callee = library({.name = "f"});
    auto descriptor = kernel({.name = "k", .imports = {"f"}, .callsFunctionPointers = true});
    descriptor.linkedFunctions = {
        .functions = {visibleFunction("v"), function({.name = "i", .type = NVXFunctionType::Intersection})},
        .binaryFunctions = {binaryFunction({.name = "b"})}};
    auto source = create(descriptor);
    // The three entries cover the cases a clone must tell apart: a function inside the kernel's
    // code, one in a separate binary, and a plain value that is no handle.
    auto table = source->newVisibleFunctionTableWithDescriptor({.functionCount = 3});
    table->setFunction(source->functionHandleWithName("v"), 0);
    table->setFunction(source->functionHandleWithFunction(descriptor.linkedFunctions.binaryFunctions[0].get()), 1);
    table->setValue(5, 2);
    const auto entries = read<std::array<uint32_t, 3>>(*table, 256);
    // An intersection table keeps its entries in a visible table of the same set, which a clone copies too.
    auto rays = source->newIntersectionFunctionTableWithDescriptor({.functionCount = 2});
    ASSERT_TRUE(rays);
    rays->setFunction(source->functionHandleWithName("i"), 1);
    const auto rayEntries = read<std::array<uint32_t, 2>>(*rays, 256);
    ASSERT_NE(rayEntries[1], 0u);

    const Pipeline clone = ZVKW9XFamilyComputePipeline::newPrivateClone(coreOf(source));
    const ComputePipeline &original = coreOf(source), &copy = coreOf(clone);
    // Unsigned on purpose: a clone placed lower gives a wrapped difference, and adding it before
    // the cut to 32 bits still lands right. With entry 0x5000 and a move of -0x1000 the result is
    // 0x4000.
    const uint64_t moved = copy.getComputeVariant().code().gpuAddress - original.getComputeVariant().code().gpuAddress;
    const auto& libraries = copy.linked().dylib_resources;
    EXPECT_NE(moved, 0u);
    EXPECT_NE(calleeOf(copy), calleeOf(original));
    EXPECT_EQ(calleeOf(copy), uint32_t(libraries.at(0)->addressOfFunction("f")));
    EXPECT_EQ(calleeOf(original), uint32_t(placed(callee).addressOfFunction("f")));
    EXPECT_EQ((read<std::array<uint32_t, 3>>(*table, 256)), entries);

    const uint64_t index = table->resourceIndex(), rayIndex = rays->resourceIndex();
    // The copies are listed by ascending index, so this order is what lets tables[0] stand for the
    // visible table and tables[1] for the intersection one.
    ASSERT_LT(index, rayIndex);
    // The source and its tables go first, so the copies below must stand on their own memory.
    table.reset();
    rays.reset();
    source.reset();
    const auto tables = copy.visibleFunctionTables().liveTables();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(copy.cloneVisibleFunctionTableHeap()->read<uint64_t>(uint32_t(index)), tables[0]->uniqueIdentifier());
    // The entry of "v" moves by the same distance as the kernel's code. The one of "b" is looked
    // up in the clone's own library, which moved by another distance, and the 5 is copied as it
    // is.
    EXPECT_THAT((read<std::array<uint32_t, 3>>(*tables[0], 256)),
                ElementsAre(uint32_t(entries[0] + moved), uint32_t(libraries.at(1)->addressOfFunction("b")), 5));
    EXPECT_EQ(copy.cloneVisibleFunctionTableHeap()->read<uint64_t>(uint32_t(rayIndex)), tables[1]->uniqueIdentifier());
    // An unset entry must stay 0; adding the move to it would turn it into an address.
    EXPECT_THAT((read<std::array<uint32_t, 2>>(*tables[1], 256)), ElementsAre(0, uint32_t(rayEntries[1] + moved)));
}

}  // namespace
}  // namespace ZVK
