/*
 * Checks when a dynamic library gets memory, what its patched text then holds and when the memory
 * goes. The fixture makes an initialized library from a reply, and tests take DynamicLibraryUse
 * objects on it. The first use places the sections and patches the text, copies of a use share
 * that placement, and releasing the last one sets the text address back to 0. A patched word is
 * read straight from the placed text, so a use must be alive at that moment.
 */
#include "programs/zvka_dynamic_library.h"

#include <thread>

#include "base/events.h"
#include "device/core/zvka_signpost.h"
#include "tests/programs/link_fixture.h"

namespace ZVK {
namespace {

using namespace Testing;
using testing::_;
using testing::ElementsAre;

class DynamicLibraryTest : public LinkFixture {
protected:
    std::shared_ptr<DynamicLibrary> make(const Reply& source) {
        auto library = std::make_shared<DynamicLibrary>();
        EXPECT_TRUE(library->initialize(core(), source.write().get(), "lib"));
        return library;
    }

    // The site is a byte offset into the text and need not be aligned, hence the unaligned load.
    static uint32_t field(const DynamicLibraryUse& use, int32_t site) {
        return loadUnaligned<uint32_t>(use->moduleInfo().sections.text.cpuAddress + site);
    }
};

TEST_F(DynamicLibraryTest, OnlyDataThatDoesNotParseFails) {
    const NVXData garbage(std::vector<uint8_t>(64, 1));
    EXPECT_FALSE(makeRef<ZVKW9XFamilyDynamicLibrary>()->initWithBinaryData(&garbage, "", &device()));
    // Null data makes a valid empty library, and even a use of it leaves the text address at 0.
    const auto empty = makeRef<ZVKW9XFamilyDynamicLibrary>();
    ASSERT_TRUE(empty->initWithBinaryData(nullptr, "", &device()));
    EXPECT_EQ(empty->binaryUniqueId(), 0u);
    EXPECT_EQ(DynamicLibraryUse(ZVKW9XFamilyDynamicLibrary::implOf(*empty))->textAddress(), 0u);
}

TEST_F(DynamicLibraryTest, TheFirstUsePlacesItAndTheLastFreesIt) {
    ModuleSource source;
    source.strings.clear();
    source.table().functionId = 77;
    source.table().type = "kind";
    source.table().requestHash = "hash";
    source.table().debugInfo = "yes";
    const int32_t site = source.referToSection(RelocationType::AddressLow, Reply::kCommon, 8);
    EXPECT_TRUE(make(source)->keptObject().bytes().empty());
    // Must come before the next make: the kept bytes of that library are compared at the end,
    // while the one made above keeps none.
    device().setShaderDebugInfoCaching(true);
    const auto library = make(source);

    Platform::startRecordingEvents();
    signpost_logging_enabled = true;
    DynamicLibraryUse first(library), second = first;
    signpost_logging_enabled = false;
    auto signposts = Platform::takeRecordedEvents().signposts;
    // Other signposts may be logged as well. Two uses of one placement must leave a single one of
    // this name.
    std::erase_if(signposts, [](const auto& signpost) { return signpost.name != "FunctionCompiled"; });
    ASSERT_EQ(signposts.size(), 1u);
    EXPECT_THAT(signposts[0].values,
                ElementsAre("lib", "kind", "77", _, "hash", std::to_string(library->textAddress()), "128"));
    EXPECT_THAT(signposts[0].format,
                testing::StartsWith("Name=%{signpost.description:attribute}s \t\t\t\t\t\t\t  Type="));

    unsigned resources = 0;
    library->enumResources([&](auto&) { ++resources; });
    EXPECT_EQ(resources, 4u);
    // Leaves a mark in the common section, so that the 0 read after the second placement proves it
    // was cleared again.
    first->moduleInfo().sections.commonData.cpuAddress[0] = 1;
    first = {};
    EXPECT_NE(library->textAddress(), 0u);
    second = {};
    EXPECT_EQ(library->textAddress(), 0u);

    const DynamicLibraryUse again(library);
    const BufferView common = again->moduleInfo().sections.commonData;
    const KeptObjectCopy& kept = library->keptObject();
    EXPECT_EQ(common.cpuAddress[0], 0);
    // The new placement may lie elsewhere, so the site must follow the new address plus its 8, and
    // the kept copy must hold the same patched word.
    EXPECT_EQ(field(again, site), uint32_t(common.gpuAddress + 8));
    EXPECT_EQ(loadUnaligned<uint32_t>(&kept.bytes()[kept.textOffset() + size_t(site)]), field(again, site));
}

TEST_F(DynamicLibraryTest, APrivateCopyHasItsOwnPlaceAndTheApplicationsValues) {
    ModuleSource source;
    source.symbols.insert(source.symbols.end(), {{"address", Reply::kCommon, 8, Linkage::Private},
                                                 {"constant", Reply::kConstants, 0, Linkage::Exported}});
    const int32_t base = source.referToSection(RelocationType::AddressLow, Reply::kCommon), call = source.call("f");
    const DynamicLibraryUse original(make(source));
    const Ref<NVXBuffer> buffer = device().newBufferWithLength(64, NVXResourceOptions{});
    const NVXRelocation relocations[] = {NVXBufferRelocation{"address", buffer, 16},
                                         NVXConstantRelocation{"constant", makeRef<NVXData>("z", 1)}};
    // Done before the copy is taken, which must carry over both values: the buffer address plus 16
    // at offset 8 of the common data, and the byte z.
    applySPIRelocations(original->moduleInfo(), relocations);

    const DynamicLibraryUse copy = original.privateCopy();
    const DynamicLoader::PlacedSections sections = copy->moduleInfo().sections;
    EXPECT_NE(copy->textAddress(), original->textAddress());
    EXPECT_EQ(copy->binaryUniqueId(), original->binaryUniqueId());
    EXPECT_EQ(field(copy, base), uint32_t(sections.commonData.gpuAddress));
    EXPECT_EQ(field(copy, call), field(original, call));
    EXPECT_EQ(loadUnaligned<uint64_t>(sections.commonData.cpuAddress + 8), buffer->gpuAddress() + 16);
    EXPECT_EQ(sections.constantData.cpuAddress[0], 'z');
}

TEST_F(DynamicLibraryTest, ThreadsPlaceAndReleaseItTogether) {
    ModuleSource source;
    const int32_t site = source.referToSection(RelocationType::AddressLow, Reply::kCode);
    const auto library = make(source);
    const auto useRepeatedly = [&] {
        for (int i = 0; i < 100; ++i) {
            const DynamicLibraryUse use(library);
            // The word must be patched by the time the constructor returns, even if the other
            // thread did the placing.
            EXPECT_EQ(field(use, site), uint32_t(use->textAddress()));
        }
    };
    std::thread other(useRepeatedly);
    useRepeatedly();
    other.join();
    EXPECT_EQ(library->textAddress(), 0u);
}

}  // namespace
}  // namespace ZVK
