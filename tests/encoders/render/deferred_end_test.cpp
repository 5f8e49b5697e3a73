// The classic render encoder's real end: stores that a pass left open, decided by the pass that follows it.
#include <gmock/gmock.h>

#include "base/events.h"
#include "base/settings.h"
#include "command/zvka_command_buffer.h"
#include "device/core/zvka_creation_flags.h"
#include "encoders/render/zvka_render_encoder.h"
#include "runtime/device_flags.h"
#include "testing/device_fixture.h"
#include "testing/submission.h"

namespace {

using namespace ZVK;
using namespace Testing;

// The trace events of a pass's end: the colour store mask, and the depth and stencil loads and stores.
constexpr uint32_t kColorActions = 323, kDepthStencilActions = 324;
// A bit of the depth and stencil event's argument 2, tested as a mask because that argument
// carries the other loads and stores too.
constexpr uint64_t kDepthStore = 2;

// Every pass here draws into 64 × 64 targets.
Ref<NVXTexture> newRenderTarget(NVXDevice& device, NVXPixelFormat format, NVXResourceOptions storage) {
    return device.newTextureWithDescriptor({.textureType = NVXTextureType::Type2D,
                                            .pixelFormat = format,
                                            .width = 64,
                                            .height = 64,
                                            .resourceOptions = storage,
                                            .usage = NVXTextureUsage::RenderTarget});
}

// One row of the decision table: the flags forced on the device, the pass that follows the open
// one, and the stores expected of the open pass. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct OpenStoresCase {
    const char* name;
    std::vector<CreationFlag> flags;
    // NoColor and DepthOnlySameDepth build the same following pass, one that has only the open
    // pass's depth texture; the rows that use them differ in their flags.
    enum Next { None, SameTextureElsewhere, OtherTexture, NoColor, DepthOnlySameDepth } next;
    // Bit i stands for colour attachment i of the open pass: 3 keeps both A and B, 1 keeps A
    // alone, and 0 keeps neither.
    uint32_t colorStores;  // the open pass's colour store mask as it ends
    bool depthStored;
};

class OpenStoresTest : public DeviceFixture, public testing::WithParamInterface<OpenStoresCase> {
protected:
    // The flags are in force before the test body first asks for the device, and recording is on
    // before any pass is encoded, so the events of the pass's end are caught.
    OpenStoresTest() {
        CreationFlags flags;
        for (const CreationFlag flag : GetParam().flags) flags.set(flag, true);
        NVXOverrideDeviceCreationFlags(flags.word);
        Platform::startRecordingEvents();
        Platform::startTracing();
    }
    // The override is set through a free function and does not belong to the fixture, so it is
    // lifted here to keep it from reaching tests that run later.
    ~OpenStoresTest() override { NVXOverrideDeviceCreationFlags(std::nullopt); }

    Ref<NVXTexture> newTarget(NVXPixelFormat format) {
        return newRenderTarget(device(), format, NVXResourceOptions::StorageModePrivate);
    }
};

// The open pass loads and renders into A and B and a depth texture, all with stores left unknown; what comes next
// decides.
TEST_P(OpenStoresTest, TheNextPassOrTheDeviceDecidesTheStoresLeftOpen) {
    const OpenStoresCase& row = GetParam();
    const Ref<NVXTexture> a = newTarget(NVXPixelFormat::RGBA8Unorm), b = newTarget(NVXPixelFormat::RGBA8Unorm),
                          other = newTarget(NVXPixelFormat::RGBA8Unorm),
                          depth = newTarget(NVXPixelFormat::Depth32Float);
    NVXRenderPassDescriptor open;
    for (unsigned index = 0; index < 2; ++index) {
        open.colorAttachments[index].texture = index == 0 ? a : b;
        open.colorAttachments[index].loadAction = NVXLoadAction::Load;
        // Unknown is what leaves the store open: the pass ends without having said whether its
        // contents are kept.
        open.colorAttachments[index].storeAction = NVXStoreAction::Unknown;
    }
    open.depthAttachment.texture = depth;
    open.depthAttachment.loadAction = NVXLoadAction::Load;
    open.depthAttachment.storeAction = NVXStoreAction::Unknown;

    NVXRenderPassDescriptor next;
    switch (row.next) {
        // A moves from index 0 to index 3, so the row passes only if textures are matched by
        // identity. The expected mask still has bit 0, since it counts the open pass's attachments
        // and not the next one's.
        case OpenStoresCase::SameTextureElsewhere: next.colorAttachments[3].texture = a; break;
        case OpenStoresCase::OtherTexture:
            next.colorAttachments[0].texture = other;
            next.depthAttachment.texture = newTarget(NVXPixelFormat::Depth32Float);
            break;
        case OpenStoresCase::NoColor:
        case OpenStoresCase::DepthOnlySameDepth: next.depthAttachment.texture = depth; break;
        case OpenStoresCase::None: break;
    }
    // This runs over every colour slot, also those without a texture, so that each attached
    // texture is loaded and its earlier contents matter to the next pass.
    for (auto& attachment : next.colorAttachments) attachment.loadAction = NVXLoadAction::Load;
    next.depthAttachment.loadAction = NVXLoadAction::Load;

    const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(open);
    ASSERT_TRUE(encoder);
    // The stores are still undecided after this call. They are settled when the next pass is begun
    // or, if there is none, when the command buffer is committed.
    encoder->endEncoding();
    if (row.next != OpenStoresCase::None) {
        const Ref<NVXRenderCommandEncoder> following = commandBuffer->renderCommandEncoderWithDescriptor(next);
        ASSERT_TRUE(following);
        following->endEncoding();
    }
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());

    // Both passes trace their ends, and this ID tells the open pass's events from those of the
    // pass that follows.
    const uint64_t encoderID = static_cast<ZVKW9XFamilyRenderContext&>(*encoder).globalTraceObjectID();
    // Left empty if the pass traced no colour event; the comparison below then counts that as a
    // mask of 0, that is, nothing stored.
    std::optional<uint32_t> colorStores;
    bool depthStored = false;
    for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
        if (event.arguments[1] != encoderID) continue;
        if (event.code == kColorActions) colorStores = static_cast<uint32_t>(event.arguments[3]);
        // The masked value turns into a bool, so any nonzero result means stored.
        if (event.code == kDepthStencilActions) depthStored = event.arguments[2] & kDepthStore;
    }
    EXPECT_EQ(colorStores.value_or(0), row.colorStores);
    EXPECT_EQ(depthStored, row.depthStored);
}

using enum CreationFlag;
using Next = OpenStoresCase::Next;
// CompatStoreAction makes the default keep open stores, and without it they are dropped.
// RuntimeAttachmentAction0 or RuntimeAttachmentAction2 lets the next pass decide. Most rows set
// the default against the expected decision: AnotherTexture keeps by default and still expects 0,
// while the last row drops by default and still expects the depth to be stored. A row whose result
// agreed with the default could not show who decided.
INSTANTIATE_TEST_SUITE_P(
    Decisions, OpenStoresTest,
    testing::Values(
        // Nothing follows: the device's default keep value.
        OpenStoresCase{"CommitKeepsByDefault", {RuntimeAttachmentAction0, CompatStoreAction}, Next::None, 3, true},
        OpenStoresCase{"CommitDropsByDefault", {RuntimeAttachmentAction0}, Next::None, 0, false},
        // A next pass that may not decide leaves it to the default too.
        OpenStoresCase{"ANextPassThatMayNotDecide", {CompatStoreAction}, Next::OtherTexture, 3, true},
        // The next pass decides: a texture that it renders into at any index is kept, others are dropped.
        OpenStoresCase{"ATextureRenderedIntoAtAnotherIndex",
                       {RuntimeAttachmentAction0, CompatStoreAction},
                       Next::SameTextureElsewhere,
                       1,
                       false},
        OpenStoresCase{"AnotherTexture", {RuntimeAttachmentAction2, CompatStoreAction}, Next::OtherTexture, 0, false},
        // Without colour attachments every open colour store is dropped; the depth texture it uses is kept.
        OpenStoresCase{"ANextPassWithoutColor", {RuntimeAttachmentAction0, CompatStoreAction}, Next::NoColor, 0, true},
        OpenStoresCase{
            "ANextPassWithoutColorLoadingTheDepth", {RuntimeAttachmentAction2}, Next::DepthOnlySameDepth, 0, true}),
    [](const testing::TestParamInfo<OpenStoresCase>& info) { return std::string(info.param.name); });

// A device that keeps open stores by default keeps none for a memoryless depth, which lies in no memory: the command
// does not store the depth.
class MemorylessOpenStoreTest : public DeviceFixture {
protected:
    // These are the flags of the CommitKeepsByDefault row, under which an ordinary depth texture
    // left open is stored when nothing follows. A missing depth store below is therefore due to
    // the storage mode.
    MemorylessOpenStoreTest() {
        NVXOverrideDeviceCreationFlags(
            CreationFlags::of({CreationFlag::RuntimeAttachmentAction0, CreationFlag::CompatStoreAction}).word);
    }
    ~MemorylessOpenStoreTest() override { NVXOverrideDeviceCreationFlags(std::nullopt); }
};

TEST_F(MemorylessOpenStoreTest, AMemorylessDepthLeftOpenIsNotStored) {
    constexpr size_t kControl = 936;
    // The bit in the render command's control word that asks for the depth to be stored.
    constexpr uint64_t kStoresDepth = 1 << 19;
    const auto target = [&](NVXPixelFormat format, NVXResourceOptions storage) {
        return newRenderTarget(device(), format, storage);
    };
    NVXRenderPassDescriptor open;
    open.colorAttachments[0].texture = target(NVXPixelFormat::RGBA8Unorm, NVXResourceOptions::StorageModePrivate);
    open.colorAttachments[0].loadAction = NVXLoadAction::Load;
    open.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    open.depthAttachment.texture = target(NVXPixelFormat::Depth32Float, NVXResourceOptions::StorageModeMemoryless);
    // The depth is cleared and not loaded, because a memoryless texture has no contents from
    // before the pass.
    open.depthAttachment.loadAction = NVXLoadAction::Clear;
    open.depthAttachment.storeAction = NVXStoreAction::Unknown;
    const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();
    const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(open);
    ASSERT_TRUE(encoder);
    encoder->endEncoding();
    // No pass follows, so the commit settles the open stores by the device's default.
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();

    // The submission is kept in a variable because the pointer taken below points into its list of
    // commands.
    const Submission submission = takeSubmission();
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    const Command* render = nullptr;
    for (const Command& command : submission.commands)
        if (command.kind == CommandKind::Render) render = &command;
    // Ends the test when no render command was submitted, before the null pointer would be read.
    ASSERT_TRUE(render);
    EXPECT_EQ(render->body.at<uint64_t>(kControl) & kStoresDepth, 0u);
}

// A don't-care store given during the pass for a depth or stencil plane that the pass left open: a plane that may be
// dropped (a memoryless one) is discarded; otherwise the device's option turns it into a store, unless the pass keeps
// the native conventions; without the option the plane stays as it was.
struct LateDontCareCase {
    const char* name;
    // The rows below give these in order: the device has the option, the texture is memoryless,
    // and the pass keeps native conventions.
    bool option, memoryless, native;
    // Unchanged speaks of the plane's store, discard and resolve bits. The store action itself
    // still becomes DontCare there, as it does for Dropped; Stored is the one result in which the
    // action reads back as Store.
    enum Result { Unchanged, Stored, Dropped } result;
};

class LateDontCareTest : public DeviceFixture, public testing::WithParamInterface<LateDontCareCase> {
protected:
    // Without the option the flags are forced to 0, which is still an override; only nullopt lifts
    // it. The rows without the option thus run with no creation flag set.
    LateDontCareTest() {
        NVXOverrideDeviceCreationFlags(
            GetParam().option ? CreationFlags::of({CreationFlag::RuntimeAttachmentAction2}).word : 0);
    }
    ~LateDontCareTest() override { NVXOverrideDeviceCreationFlags(std::nullopt); }
};

TEST_P(LateDontCareTest, ADontCareStoreGivenLateFollowsTheDeviceAndThePlane) {
    const LateDontCareCase& row = GetParam();
    const auto target = [&](NVXPixelFormat format, NVXResourceOptions storage) {
        return newRenderTarget(device(), format, storage);
    };
    // One texture holds both planes and serves both turns of the loop. Each turn builds its own
    // pass, so a late action given to one plane cannot affect the check of the other.
    const Ref<NVXTexture> depth =
        target(NVXPixelFormat::Depth32Stencil8,
               row.memoryless ? NVXResourceOptions::StorageModeMemoryless : NVXResourceOptions::StorageModePrivate);
    for (const ZVK::DepthStencilPlane plane : {ZVK::kDepthPlane, ZVK::kStencilPlane}) {
        SCOPED_TRACE(plane == ZVK::kDepthPlane ? "depth" : "stencil");
        NVXRenderPassDescriptor pass;
        pass.colorAttachments[0].texture = target(NVXPixelFormat::RGBA8Unorm, NVXResourceOptions::StorageModePrivate);
        pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
        pass.colorAttachments[0].storeAction = NVXStoreAction::Store;
        // The parameter is generic so that one lambda serves the depth attachment and the stencil
        // attachment.
        const auto leaveOpen = [&](auto& attachment) {
            attachment.texture = depth;
            attachment.loadAction = NVXLoadAction::Clear;
            attachment.storeAction = NVXStoreAction::Unknown;
        };
        // Both planes are left open although only one gets a late action, and the checks look at
        // that plane's bit alone.
        leaveOpen(pass.depthAttachment);
        leaveOpen(pass.stencilAttachment);
        // This field puts the pass in the native conventions, which keep the option from turning
        // the late action into a store.
        pass.nativeSamplePositions = row.native;
        const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();
        const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(pass);
        ASSERT_TRUE(encoder);
        // This refers to the framebuffer of the open encoder, so the late action shows in it at
        // once and all checks are made before the encoding ends.
        const Framebuffer& framebuffer = static_cast<ZVKW9XFamilyRenderContext&>(*encoder).context()->framebuffer();
        const unsigned attachment = plane == ZVK::kDepthPlane ? kDepthAttachment : kStencilAttachment;
        const uint32_t bit = 1u << attachment;
        // This must be a copy. The masks read after the call are taken by reference, and with two
        // references the Unchanged case would compare the masks with themselves.
        const AttachmentMasks before = framebuffer.masks();
        plane == ZVK::kDepthPlane ? encoder->setDepthStoreAction(NVXStoreAction::DontCare)
                                  : encoder->setStencilStoreAction(NVXStoreAction::DontCare);
        const AttachmentMasks& after = framebuffer.masks();
        switch (row.result) {
            case LateDontCareCase::Unchanged:
                // The request is recorded even though it has no effect on what the pass does with
                // the plane.
                EXPECT_EQ(framebuffer.storeAction(attachment), NVXStoreAction::DontCare);
                EXPECT_EQ(after.store & bit, before.store & bit);
                EXPECT_EQ(after.discard & bit, before.discard & bit);
                EXPECT_EQ(after.resolve & bit, before.resolve & bit);
                break;
            case LateDontCareCase::Stored:
                // The caller asked for DontCare, but both the action and the mask now say that the
                // plane is stored.
                EXPECT_EQ(framebuffer.storeAction(attachment), NVXStoreAction::Store);
                EXPECT_NE(after.store & bit, 0u);
                EXPECT_EQ(after.discard & bit, 0u);
                EXPECT_EQ(after.resolve & bit, 0u);
                break;
            case LateDontCareCase::Dropped:
                EXPECT_EQ(framebuffer.storeAction(attachment), NVXStoreAction::DontCare);
                EXPECT_EQ(after.store & bit, 0u);
                // Dropping needs the discard bit as well as a cleared store bit, which sets it
                // apart from a plane that is merely left open.
                EXPECT_NE(after.discard & bit, 0u);
                EXPECT_EQ(after.resolve & bit, 0u);
                break;
        }
        encoder->endEncoding();
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());
    }
}

// The first three rows use private storage and vary the option and the conventions. The last two
// show that memoryless storage comes first: the plane is discarded with the option as it is
// without it.
INSTANTIATE_TEST_SUITE_P(
    Planes, LateDontCareTest,
    testing::Values(LateDontCareCase{"WithoutTheOption", false, false, false, LateDontCareCase::Unchanged},
                    LateDontCareCase{"WithTheOption", true, false, false, LateDontCareCase::Stored},
                    LateDontCareCase{"WithTheOptionInNativeConventions", true, false, true,
                                     LateDontCareCase::Unchanged},
                    LateDontCareCase{"Memoryless", false, true, false, LateDontCareCase::Dropped},
                    LateDontCareCase{"MemorylessWithTheOption", true, true, false, LateDontCareCase::Dropped}),
    [](const testing::TestParamInfo<LateDontCareCase>& info) { return std::string(info.param.name); });

// A kernel record asked for while a pass is open waits for the pass's command. It reads no attachment, so the pass
// that follows still decides the stores left open; a record asked for after the end ends the pass with nothing next.
class HeldRecordOpenStoresTest : public DeviceFixture {
protected:
    // The next pass may decide and the default drops, so a colour store that survives can only
    // come from the next pass's decision.
    HeldRecordOpenStoresTest() {
        NVXOverrideDeviceCreationFlags(CreationFlags::of({CreationFlag::RuntimeAttachmentAction0}).word);
        // The test expects each drop to yield a kernel record, so the setting that disables drop
        // hints is explicitly set to 0.
        Platform::settings().bootArguments["disable_drop_hints"] = 0;
        Platform::startRecordingEvents();
        Platform::startTracing();
    }
    ~HeldRecordOpenStoresTest() override { NVXOverrideDeviceCreationFlags(std::nullopt); }
};

TEST_F(HeldRecordOpenStoresTest, ADropAskedForWhileThePassIsOpenLeavesTheStoresToTheNextPass) {
    const Ref<NVXTexture> a =
        newRenderTarget(device(), NVXPixelFormat::RGBA8Unorm, NVXResourceOptions::StorageModePrivate);
    const Ref<NVXBuffer> grouped = device().newBufferWithLength(4096, {});
    const Ref<NVXResourceGroup> group =
        device().newResourceGroupFromResources(std::array<NVXResource*, 1>{grouped.get()});
    ASSERT_TRUE(group);
    NVXRenderPassDescriptor open;
    open.colorAttachments[0].texture = a;
    open.colorAttachments[0].loadAction = NVXLoadAction::Load;
    open.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
    NVXRenderPassDescriptor next;
    // The next pass loads the same texture. The store is kept if this pass is consulted, and
    // dropped if the open pass was already ended with nothing next.
    next.colorAttachments[0].texture = a;
    next.colorAttachments[0].loadAction = NVXLoadAction::Load;

    struct Row {
        const char* name;
        bool dropWhileOpen;
        uint32_t colorStores;
    };
    // Asked for while open, the drop waits and the next pass keeps the texture, giving mask 1.
    // Asked for after the end, it settles the open pass before the next one is known, giving mask
    // 0.
    for (const Row& row : {Row{"asked for while open", true, 1}, Row{"asked for after the end", false, 0}}) {
        SCOPED_TRACE(row.name);
        const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();
        commandBuffer->setResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> encoder = commandBuffer->renderCommandEncoderWithDescriptor(open);
        ASSERT_TRUE(encoder);
        // The drop is made in one of two places, before or after endEncoding; everything else in
        // the two rows is the same.
        if (row.dropWhileOpen) commandBuffer->dropResourceGroups(std::array{group.get()});
        encoder->endEncoding();
        if (!row.dropWhileOpen) commandBuffer->dropResourceGroups(std::array{group.get()});
        const Ref<NVXRenderCommandEncoder> following = commandBuffer->renderCommandEncoderWithDescriptor(next);
        ASSERT_TRUE(following);
        following->endEncoding();
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        const Submission submission = takeSubmission();
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        // The record lies between the two passes either way.
        ASSERT_EQ(submission.commands.size(), 2u);
        ASSERT_EQ(submission.kernelRecords.size(), 1u);
        // One command precedes the record in both rows, so the order of the submission does not
        // tell them apart. Only the store mask traced below does.
        EXPECT_EQ(submission.kernelRecords[0].commandsBefore, 1u);

        const uint64_t encoderID = static_cast<ZVKW9XFamilyRenderContext&>(*encoder).globalTraceObjectID();
        std::optional<uint32_t> colorStores;
        for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
            if (event.arguments[1] == encoderID && event.code == kColorActions)
                colorStores = static_cast<uint32_t>(event.arguments[3]);
        }
        // Compared as an optional, so an end that traced no colour event fails even where the
        // expected mask is 0.
        EXPECT_EQ(colorStores, std::optional<uint32_t>(row.colorStores));
    }
}

// A device on which the next pass decides open stores, and drops them by default.
class NextPassDecidesTest : public DeviceFixture {
protected:
    // With this flag alone an open store is dropped unless the next pass attaches the texture, so
    // a kept store is proof that the next pass was consulted.
    NextPassDecidesTest() {
        NVXOverrideDeviceCreationFlags(CreationFlags::of({CreationFlag::RuntimeAttachmentAction0}).word);
        Platform::startRecordingEvents();
        Platform::startTracing();
    }
    ~NextPassDecidesTest() override { NVXOverrideDeviceCreationFlags(std::nullopt); }

    // Encodes the open pass and then the next one in the command buffer, commits it, and gives back the argument at
    // `index` of the open pass's trace event `code`, if its end traced one.
    std::optional<uint64_t> openPassTrace(NVXCommandBuffer& commandBuffer, const NVXRenderPassDescriptor& open,
                                          const NVXRenderPassDescriptor& next, uint32_t code, size_t index) {
        const Ref<NVXRenderCommandEncoder> encoder = commandBuffer.renderCommandEncoderWithDescriptor(open);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, so a refused pass is reported by hand and ends the helper with an empty result.
        if (!encoder) {
            ADD_FAILURE() << "the open pass was refused";
            return std::nullopt;
        }
        encoder->endEncoding();
        // The next pass must be begun in the same command buffer before the commit, since a commit
        // would settle the open stores without it.
        const Ref<NVXRenderCommandEncoder> following = commandBuffer.renderCommandEncoderWithDescriptor(next);
        if (!following) {
            ADD_FAILURE() << "the next pass was refused";
            return std::nullopt;
        }
        following->endEncoding();
        commandBuffer.commit();
        commandBuffer.waitUntilCompleted();
        EXPECT_THAT(takeSubmission().problems, testing::IsEmpty());

        const uint64_t encoderID = static_cast<ZVKW9XFamilyRenderContext&>(*encoder).globalTraceObjectID();
        std::optional<uint64_t> argument;
        for (const Platform::TraceEvent& event : Platform::takeRecordedEvents().traceEvents) {
            // The ID picks the open pass, since the next pass may trace the same code. If several
            // events match, the last one counts; if none does, the result stays empty.
            if (event.arguments[1] == encoderID && event.code == code) argument = event.arguments[index];
        }
        return argument;
    }
};

// An open depth store is decided by the next pass's depth attachment and an open stencil store by its stencil
// attachment, though both planes lie in one texture.
TEST_F(NextPassDecidesTest, EachPlaneIsKeptOnlyWhereTheNextPassAttachesThatPlane) {
    // The stencil counterpart of kDepthStore, found in the same argument of the same event.
    constexpr uint64_t kStencilStore = 8;
    const struct {
        const char* name;
        bool nextDepth, nextStencil;
    } rows[] = {
        {"depth only", true, false}, {"stencil only", false, true}, {"both", true, true}, {"neither", false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own textures, so nothing carries over from the row before. Both planes
        // lie in this one, so a decision made by comparing textures alone would keep both planes
        // in the rows that attach just one.
        const Ref<NVXTexture> planes =
            newRenderTarget(device(), NVXPixelFormat::Depth32Stencil8, NVXResourceOptions::StorageModePrivate);
        const Ref<NVXTexture> color =
            newRenderTarget(device(), NVXPixelFormat::RGBA8Unorm, NVXResourceOptions::StorageModePrivate);
        NVXRenderPassDescriptor open;
        open.colorAttachments[0].texture = color;
        open.colorAttachments[0].storeAction = NVXStoreAction::Store;
        // Pointers to the shared base type let one loop set up both attachments; only fields of
        // that base are written.
        for (NVXRenderPassAttachmentDescriptor* attachment : std::initializer_list<NVXRenderPassAttachmentDescriptor*>{
                 &open.depthAttachment, &open.stencilAttachment}) {
            attachment->texture = planes;
            attachment->loadAction = NVXLoadAction::Load;
            attachment->storeAction = NVXStoreAction::Unknown;
        }
        NVXRenderPassDescriptor next;
        // The colour texture is attached in every row, which gives the next pass a target even
        // when it uses neither plane.
        next.colorAttachments[0].texture = color;
        if (row.nextDepth) next.depthAttachment.texture = planes;
        if (row.nextStencil) next.stencilAttachment.texture = planes;

        const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();
        const std::optional<uint64_t> operations = openPassTrace(*commandBuffer, open, next, kDepthStencilActions, 2);
        // The event itself is required, so a missing trace is not mistaken for two dropped planes.
        ASSERT_TRUE(operations);
        EXPECT_EQ((*operations & kDepthStore) != 0, row.nextDepth);
        EXPECT_EQ((*operations & kStencilStore) != 0, row.nextStencil);
    }
}

// A command buffer that ends its render encoders at once gives the end no next pass: the open store follows the
// device's default, though the next pass renders into the same texture.
TEST_F(NextPassDecidesTest, AnEncoderEndedAtOnceLeavesItsOpenStoresToTheDefault) {
    // Both turns encode the same two passes on the same kind of device; only the moment at which
    // the first encoder really ends differs.
    for (const bool deferred : {true, false}) {
        SCOPED_TRACE(deferred ? "deferred" : "ended at once");
        const Ref<NVXTexture> color =
            newRenderTarget(device(), NVXPixelFormat::RGBA8Unorm, NVXResourceOptions::StorageModePrivate);
        NVXRenderPassDescriptor open;
        open.colorAttachments[0].texture = color;
        open.colorAttachments[0].loadAction = NVXLoadAction::Load;
        open.colorAttachments[0].storeAction = NVXStoreAction::Unknown;
        NVXRenderPassDescriptor next;
        next.colorAttachments[0].texture = color;
        next.colorAttachments[0].loadAction = NVXLoadAction::Load;

        const Ref<NVXCommandBuffer> commandBuffer = device().newCommandQueue()->commandBuffer();
        // Set before the helper asks for the first encoder, so that it governs how that encoder
        // ends.
        static_cast<ZVKW9XFamilyCommandBuffer&>(*commandBuffer).setDisableDeferredEndEncoding(!deferred);
        const std::optional<uint64_t> colorStores = openPassTrace(*commandBuffer, open, next, kColorActions, 3);
        // Deferred, the next pass is known and keeps attachment 0, giving mask 1. Ended at once,
        // no next pass is known yet and the default drops the store, giving 0.
        EXPECT_EQ(colorStores.value_or(0), deferred ? 1u : 0u);
    }
}

}  // namespace
