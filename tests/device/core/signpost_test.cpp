/*
 * Checks when signposts are emitted and exactly what they contain, using the platform's recording
 * instead of a real log. Tests flip the enablement state through a notification, which runs the
 * registered callbacks and makes a variant registry replay its entries. What was emitted is then
 * taken from the recording, which empties it, so a later check sees new signposts alone. Trace
 * events have a switch of their own, tested last.
 */
#include "device/core/zvka_signpost.h"

#include "base/sources.h"
#include "device/core/zvka_pipeline_labels.h"
#include "device/core/zvka_trace_event.h"
#include "device/core/zvka_variant_events.h"
#include "fresh_process.h"

namespace ZVK {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class Signposts : public FreshProcessTest {
protected:
    // Returns what the switch itself caused to be emitted, together with anything recorded earlier
    // and not yet taken.
    static std::vector<Platform::Signpost> switchTo(uint64_t state) {
        Platform::postNotification(kSignpostEnablementNotification, state);
        return Platform::takeRecordedEvents().signposts;
    }
};

struct RenderPipeline final : NVXObject, LabelledPipeline {
    void emitLabelSignpost(LabelOccasion occasion) const override {
        // Fills two stages and leaves the others at their defaults, so the replay test can see how
        // absent stages are printed.
        emitRenderPipelineLabel(occasion, "sky", {.vertex = {1, 2, "aa"}, .fragment = {3, 4, "bb"}});
    }
};

TEST_F(Signposts, TheSwitchStartsFromTheNotificationAndFollowsIt) {
    // The state is posted before the initialisation, which must pick it up; 5 shows that a state
    // other than 1 also counts as on.
    switchTo(5);
    zvkaSignpostInitialize();
    EXPECT_TRUE(signpostsEnabled(SignpostLog::NuvraResourceInfo));
    switchTo(0);
    EXPECT_FALSE(signpostsEnabled(SignpostLog::NuvraResourceInfo));
}

TEST_F(Signposts, CallbacksRunInOrderUntilTheyAreDeregistered) {
    std::string calls;
    // Declared before middle, whose body names it. Registration below follows the order first,
    // middle, last, so the letters prove registration order and not declaration order.
    const SignpostEnablementCallback last = [&](bool on) { calls += on ? "C" : "c"; };
    const SignpostEnablementCallback first = [&](bool on) { calls += on ? "A" : "a"; };
    const SignpostEnablementCallback middle = [&](bool on) {
        calls += on ? "B" : "b";
        if (on) return;
        // A callback may deregister itself and a later one while the callbacks are running.
        // Switching off therefore adds "ab" without a "c", and the next switch on adds just "A".
        zvkaSignpostDeregisterForEnablement(middle);
        zvkaSignpostDeregisterForEnablement(last);
    };
    for (const auto* callback : {&first, &middle, &last}) zvkaSignpostRegisterForEnablement(*callback);

    switchTo(1);
    switchTo(0);
    zvkaSignpostDeregisterForEnablement(last);
    switchTo(1);
    EXPECT_EQ(calls, "ABCabA");
}

TEST_F(Signposts, FormatsAreExact) {
    zvkaSignpostInitialize();
    emitComputePipelineLabel(LabelOccasion::Replay, "unheard", {});
    // The label emitted while the switch was off is dropped, not kept for later, so turning the
    // switch on yields nothing.
    EXPECT_THAT(switchTo(1), IsEmpty());

    // 2 to the power of 40 does not fit in 32 bits, so the value 1099511627776 below shows that
    // UniqueID keeps its full width.
    emitComputePipelineLabel(LabelOccasion::Replay, "blur", {7, uint64_t{1} << 40, "f00d"});
    emitSignpost(SignpostLog::NuvraResourceInfo, "Other", {.tabs = 1, .trailingSpace = true, .isPublic = false},
                 {{"A", 1u}, {"B", SignpostField::Size{2}}});
    const std::vector<Platform::Signpost> signposts = Platform::takeRecordedEvents().signposts;
    ASSERT_EQ(signposts.size(), 2u);
    EXPECT_EQ(signposts[0].category, "ShaderTimeline");
    EXPECT_EQ(signposts[0].identifier, 0xEEEEB0B5B2B2EEEE);
    EXPECT_EQ(signposts[0].format,
              "Label=%{public,signpost.description:attribute}s \t\t\t\t\t\t\t\t\t\t\t\t  "
              "ID=%{public,signpost.description:attribute}u \t\t\t\t\t\t\t\t\t\t\t\t  "
              "UniqueID=%{public,signpost.description:attribute}llu \t\t\t\t\t\t\t\t\t\t\t\t  "
              "RequestHash=%{public,signpost.description:attribute}s");
    EXPECT_THAT(signposts[0].values, ElementsAre("blur", "7", "1099511627776", "f00d"));
    EXPECT_EQ(signposts[1].category, "NuvraResourceInfo");
    EXPECT_EQ(signposts[1].format, "A=%{signpost.description:attribute}u \t  B=%{signpost.description:attribute}zu ");
}

TEST_F(Signposts, OnlyLivePipelinesAreReplayed) {
    zvkaSignpostInitialize();
    switchTo(1);
    LabelledPipelineTable table;
    // The temporary reference ends with this statement and the pipeline with it. The table does
    // not keep its pipelines alive, so the replay gives one signpost, not two.
    table.add(*makeRef<RenderPipeline>());
    const Ref<RenderPipeline> pipeline = makeRef<RenderPipeline>();
    table.add(*pipeline);

    table.replay();
    const std::vector<Platform::Signpost> signposts = Platform::takeRecordedEvents().signposts;
    ASSERT_EQ(signposts.size(), 1u);
    // Absent stages print the largest 32-bit number. After the label come five first numbers, five
    // second numbers and five hashes: vertex {1, 2, "aa"} gives the "1", the "2" and the "aa".
    const char* const none = "4294967295";
    EXPECT_THAT(signposts[0].values, testing::ElementsAreArray({"sky", "1", "3", none, none, none, "2", "4", none, none,
                                                                none, "aa", "bb", "", "", ""}));
}

TEST_F(Signposts, VariantsAreReplayedIfTheyAskedOrTheBuildIsInternal) {
    // The elements lend their addresses as keys; their values are not used. Registering the same
    // key again replaces the entry, so "replaced" is not replayed.
    const int variants[3] = {};
    for (const bool isInternalBuild : {false, true}) {
        VariantEventRegistry registry(isInternalBuild);
        registry.registerVariantEventInfo(&variants[0], {.name = "replaced"});
        registry.registerVariantEventInfo(&variants[0], {"main", "label", "kernel", "hash", 1, 2, 3, 4, true});
        registry.registerVariantEventInfo(&variants[1], {.name = "quiet"});
        registry.registerVariantEventInfo(&variants[2], {.name = "gone", .replayAlways = true});
        registry.unregisterVariantEventInfo(&variants[2]);

        const std::vector<Platform::Signpost> signposts = switchTo(1);
        // Of the two entries left, the first asked to be replayed and "quiet" did not, so an
        // internal build replays both and another build one.
        EXPECT_EQ(signposts.size(), isInternalBuild ? 2u : 1u);
        EXPECT_THAT(signposts, testing::Contains(
                                   testing::Field(&Platform::Signpost::values,
                                                  ElementsAre("main", "label", "kernel", "hash", "1", "2", "3", "4"))));
        EXPECT_THAT(switchTo(0), IsEmpty());
    }
}

TEST_F(Signposts, TheVariantRegistryIsBounded) {
    VariantEventRegistry registry(true);
    // Two more than the registry holds: 13108 entries are kept, and the two refused ones print the
    // message once between them.
    const std::vector<char> variants(13110);
    EXPECT_EQ(standardErrorOf([&] {
                  for (const char& variant : variants) registry.registerVariantEventInfo(&variant, {});
              }),
              "ZVK: exceeded compiled variants footprint limit\n");
    EXPECT_EQ(switchTo(1).size(), 13108u);
}

TEST_F(Signposts, TraceEventsNeedTheTraceSwitch) {
    traceEvent(95, 1);
    Platform::startTracing();
    traceEvent(96, 1, 2, 3, 4);
    const std::vector<Platform::TraceEvent> events = Platform::takeRecordedEvents().traceEvents;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], testing::FieldsAre(128, 96, ElementsAre(1, 2, 3, 4)));
}

}  // namespace
}  // namespace ZVK
