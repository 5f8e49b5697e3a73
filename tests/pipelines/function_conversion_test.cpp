// Function descriptors of the fourth API generation become function objects, at once or on a queue.
#include <gmock/gmock.h>

#include <future>

#include "pipelines/zvka_function_conversion.h"
#include "testing/device_fixture.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
namespace Conversion = Nuvra4To3ConversionUtility;

// A kind of descriptor that the driver does not know.
class OtherDescriptor final : public NVX4FunctionDescriptor {};

class FunctionConversion : public Testing::DeviceFixture {
protected:
    struct Outcome {
        int calls = 0;
        Ref<NVXFunction> function;
        Ref<NVXError> error;
    };

    Ref<NVX4FunctionDescriptor> named(const char* name) {
        return makeRef<NVX4LibraryFunctionDescriptor>(_library, name);
    }
    Ref<NVX4FunctionDescriptor> specialized(const char* name, NVXFunctionConstantValues values) {
        return makeRef<NVX4SpecializedFunctionDescriptor>(named(name), std::move(values), std::string(name) + "!");
    }

    Outcome convert(const Ref<NVX4FunctionDescriptor>& descriptor, const ConversionContext& context) {
        Outcome outcome;
        Conversion::createFunction(descriptor.get(), context, [&](Ref<NVXFunction> function, Ref<NVXError> error) {
            outcome = {outcome.calls + 1, std::move(function), std::move(error)};
        });
        return outcome;
    }
    Outcome convert(const Ref<NVX4FunctionDescriptor>& descriptor) {
        return convert(descriptor, {.device = &device()});
    }

    static std::string nameOf(const Ref<NVXFunction>& function) { return function ? function->name() : "(none)"; }

    const Ref<NVXLibrary> _library = device().newLibraryWithDescription(
        {{{.name = "a", .type = NVXFunctionType::Visible, .functionConstants = {"n"}},
          {.name = "b", .type = NVXFunctionType::Visible, .functionConstants = {"m"}},
          {.name = "c", .type = NVXFunctionType::Visible}}});
};

TEST_F(FunctionConversion, EachKindGivesItsFunctionOrNone) {
    EXPECT_EQ(convert(nullptr).calls, 0);
    const Outcome unknown = convert(makeRef<OtherDescriptor>());
    EXPECT_EQ(unknown.calls, 1) << "a descriptor that was given is answered, if only with nothing";
    EXPECT_FALSE(unknown.function || unknown.error);
    EXPECT_EQ(nameOf(convert(named("c")).function), "c");

    const Outcome missing = convert(named("z"));
    EXPECT_EQ(missing.calls, 1);
    EXPECT_FALSE(missing.function || missing.error);

    EXPECT_EQ(nameOf(convert(specialized("a", {{"n", 1}})).function), "a!");
    const Outcome unset = convert(specialized("a", {}));
    EXPECT_FALSE(unset.function);
    EXPECT_TRUE(unset.error) << "the library says why";
    const Outcome nothingToSpecialize =
        convert(makeRef<NVX4SpecializedFunctionDescriptor>(makeRef<OtherDescriptor>(), NVXFunctionConstantValues{}));
    EXPECT_EQ(nothingToSpecialize.calls, 1);
    EXPECT_FALSE(nothingToSpecialize.function || nothingToSpecialize.error);
}

TEST_F(FunctionConversion, AStitchedFunctionKeepsTheFirstErrorOfItsParts) {
    const auto stitched = [&](NVX4FunctionDescriptors parts) {
        return makeRef<NVX4StitchedFunctionDescriptor>(NVXFunctionStitchingGraph{"whole", {"a!", "b!", "c"}},
                                                       std::move(parts));
    };
    const Outcome made = convert(stitched({specialized("a", {{"n", 1}}), specialized("b", {{"m", 2}}), named("c")}));
    EXPECT_EQ(nameOf(made.function), "whole");

    const Ref<NVXError> first = convert(specialized("a", {})).error, second = convert(specialized("b", {})).error;
    ASSERT_NE(first->localizedDescription(), second->localizedDescription());
    const Outcome failed = convert(stitched({specialized("a", {}), specialized("b", {}), named("c")}));
    EXPECT_FALSE(failed.function);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->localizedDescription(), first->localizedDescription());

    const Outcome missingPart = convert(stitched({named("z"), named("c")}));
    EXPECT_FALSE(missingPart.function);
    ASSERT_TRUE(missingPart.error) << "a part that is not made fails the whole";
    EXPECT_EQ(missingPart.error->code(), 1);

    // A stitched function may be specialized in turn.
    const auto inner = stitched({specialized("a", {{"n", 1}}), specialized("b", {{"m", 2}}), named("c")});
    EXPECT_EQ(
        nameOf(convert(makeRef<NVX4SpecializedFunctionDescriptor>(inner, NVXFunctionConstantValues{}, "w2")).function),
        "w2");
}

TEST_F(FunctionConversion, GroupsFindTheirFunctionsByIdentityThenEquality) {
    const auto a = specialized("a", {{"n", 1}}), c = named("c");
    NVX4StaticLinkingDescriptor linking{.functionDescriptors = {a, nullptr},
                                        .privateFunctionDescriptors = {c},
                                        .groups = {{"g", {a, named("c"), specialized("b", {{"m", 1}})}}}};
    int calls = 0;
    const auto check = [&](NVXFunctions functions, NVXFunctions privateFunctions, NVXFunctionGroups groups,
                           Ref<NVXError> error) {
        ++calls;
        EXPECT_FALSE(error);
        ASSERT_EQ(functions.size(), 1u);
        ASSERT_EQ(privateFunctions.size(), 1u);
        EXPECT_THAT(groups.at("g"), ElementsAre(functions[0], privateFunctions[0]));
    };
    Conversion::createLinkedFunctions(linking, {.device = &device()}, check);
    EXPECT_EQ(calls, 1);

    linking.privateFunctionDescriptors.push_back(named("z"));
    Conversion::createLinkedFunctions(linking, {.device = &device()}, [&](auto, auto, auto, Ref<NVXError> error) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 1);
    });
}

TEST_F(FunctionConversion, WithAGroupWhatCompilesWaitsForTheQueue) {
    const Platform::SerialQueue queue;
    std::promise<void> unblock;
    queue.async([blocked = unblock.get_future().share()] { blocked.wait(); });

    const ConversionContext context{.group = Platform::WaitGroup(), .queue = queue, .device = &device()};
    const Outcome immediate = convert(named("c"), context);
    EXPECT_EQ(nameOf(immediate.function), "c") << "a library function is looked up at once";

    std::atomic<int> calls = 0;
    Ref<NVXFunction> deferred;
    Conversion::createFunction(specialized("a", {{"n", 1}}).get(), context,
                               [&](Ref<NVXFunction> function, Ref<NVXError>) {
                                   deferred = std::move(function);
                                   ++calls;
                               });
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(context.group->isEmpty());
    unblock.set_value();
    context.group->wait();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nameOf(deferred), "a!");
}

}  // namespace
}  // namespace ZVK
