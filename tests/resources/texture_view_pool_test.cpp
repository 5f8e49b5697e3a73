/*
 * Checks pools of texture views by reading back the raw words that each call leaves in the
 * device's image state tables. A pool takes a run of consecutive slots, so view index i has the ID
 * base + i; the setters return that ID, and the tests pass it straight to slot(). A view that
 * cannot be made leaves the null texture's words in its slot. Views of sparse textures also keep a
 * second slot, for the residency map, which the tests track by asking the shared state pool what
 * it would hand out next.
 */
#include "resources/zvka_texture_view_pool.h"

#include <nuvra/error.h>

#include "base/events.h"
#include "resources/zvka_texture.h"

#include "device/core/zvka_null_image_state.h"
#include "device/core/zvka_state_pools.h"
#include "device/zvka_device_template.h"
#include "testing/device_fixture.h"
#include "tests/resources/texture_core_support.h"

namespace ZVK::TextureTesting {
namespace {

using PBEState = PBEStateEncoderGen8::StateFields;

class TextureViewPools : public Testing::DeviceFixture {
protected:
    TextureViewPools() { core.setupDeferred(); }

    // One slot as the three tables hold it, read at the same index in each. The defaulted
    // comparison covers all three members, so equal slots agree in their read, write and extra
    // words and not just in their address.
    struct Slot {
        ImageStateFields read;
        PBEState write;
        uint64_t extra;

        friend bool operator==(const Slot&, const Slot&) = default;
    };

    // IDs arrive here as 64-bit values, while the tables are indexed with 32 bits.
    Slot slot(uint64_t index) {
        const auto at = low32(index);
        return {pool.read<ImageStateFields>(at, kImageReadTable), pool.read<PBEState>(at, kImageWriteTable),
                pool.read<uint64_t>(at, kImageExtraTable)};
    }
    // The memory field counts in units of 16 bytes and takes 36 bits from bit 2 up. The shift
    // binds tighter than the mask, so the two low bits go first. For a texture at 0x40000 the
    // field holds 0x4000, and 0x4000 * 16 gives the address back.
    uint64_t addressIn(uint64_t index) { return (slot(index).read.memory >> 2 & lowBits(36)) * 16; }
    // The null texture's words come from the core itself; its extra word is zero, so a slot that
    // still names a residency slot there does not compare equal.
    Slot nullSlot() const { return {core.nullImageState().read, core.nullImageState().write, 0}; }

    // Members are initialised in this order, and the pool is reached through the core, so the core
    // must come first. Both are bound before the constructor body runs setupDeferred().
    W9X::Device& core = static_cast<ZVKW9XFamilyDevice&>(device()).core();
    Mempool& pool = core.statePools().imageStates;
};

TEST_F(TextureViewPools, RunsOfSlotsAreTakenNamedAndGivenBack) {
    // An empty pool is refused, and so is a base that does not fit in 32 bits.
    EXPECT_FALSE(TextureViewPool::create(core, 0, 0));
    EXPECT_FALSE(TextureViewPool::create(core, 4, 1ull << 40));

    // The inner scope ends the first pool's life. Its three slots must then be free again, which
    // shows when the next pool of the same size gets the same base.
    uint32_t first = 0;
    {
        const auto views = TextureViewPool::create(core, 3, 0);
        ASSERT_TRUE(views);
        first = views->baseResourceID();
        EXPECT_NE(first, 0u);
        EXPECT_EQ(views->resourceViewCount(), 3u);
    }
    const auto again = TextureViewPool::create(core, 3, 0);
    EXPECT_EQ(again->baseResourceID(), first);

    // A nonzero last argument names the base instead of leaving the choice to the allocator, so
    // index 5 becomes ID 1000 + 5 = 1005.
    const auto named = TextureViewPool::create(core, 8, 1000);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->baseResourceID(), 1000u);
    EXPECT_EQ(named->setNullTexture(5), 1005u);
    EXPECT_EQ(slot(1005), nullSlot());
}

TEST_F(TextureViewPools, SlotsHoldWhatTheTextureHas) {
    Texture texture = Shape(40, 24).build(&core);
    texture.bind(nullptr, 0x40000);
    const auto views = TextureViewPool::create(core, 2, 0);
    ASSERT_TRUE(views);

    const uint64_t id = views->setTexture(1, &texture);
    EXPECT_EQ(id, views->baseResourceID() + 1u);
    // The pool's slot must match the texture's own slot word for word. The comparison with the
    // null slot then rules out that both are merely empty.
    EXPECT_EQ(slot(id), slot(texture.textureID()));
    EXPECT_NE(slot(id), nullSlot());
    // Setting no texture still returns the index's ID, and replaces the earlier view with the null
    // texture.
    EXPECT_EQ(views->setTexture(1, nullptr), id);
    EXPECT_EQ(slot(id), nullSlot());
}

// A first-tier sparse texture's residency map gets a slot that lives as long as some view index keeps it.
TEST_F(TextureViewPools, ResidencySlotsLiveWhileAViewKeepsThem) {
    Texture texture = Shape(96, 128).used(NVXTextureUsage::ShaderWrite).placed(16384).build(&core);
    texture.residencyTexture->bind(nullptr, 0x50000);
    texture.bind(nullptr, 0x40000);
    const auto views = TextureViewPool::create(core, 2, 0);
    // Both pools are made before any view is set. Their slots are then already taken, and the
    // residency slot lands directly behind the two slots of this second pool.
    const auto copies = TextureViewPool::create(core, 2, 0);
    ASSERT_TRUE(views && copies);

    views->setTexture(0, &texture);
    EXPECT_EQ(slot(views->baseResourceID()), slot(texture.textureID()));
    // The residency slot that the view keeps is the next one free, and holds the map's words.
    const uint32_t kept = copies->baseResourceID() + 2;
    EXPECT_EQ(slot(kept), slot(texture.residencySlot()));

    // Index 1 was never set in the source, yet the copy covers both indices. The residency slot
    // now has two holders: index 0 of each pool.
    EXPECT_EQ(copies->copyResourceViewsFromPool(*views, 0, 2, 0), copies->baseResourceID());
    EXPECT_EQ(slot(copies->baseResourceID()), slot(views->baseResourceID()));
    views->copyResourceViewsFromPool(*views, 0, 1, 0);  // onto itself: nothing is dropped

    // The allocation is a temporary that ends with the call, so asking does not use the slot up
    // and the same question can be put again.
    const auto nextFree = [&] { return pool.allocate().index; };
    views->setNullTexture(0);
    EXPECT_GT(nextFree(), kept);  // the copy keeps it
    // This drops the last holder, so the residency slot must be the next one handed out again.
    copies->setNullTexture(0);
    EXPECT_EQ(nextFree(), kept);
}

TEST_F(TextureViewPools, ViewsThatCannotBeMadeAreTheNullTexture) {
    Texture texture = Shape(64, 64).build(&core);
    texture.bind(nullptr, 0x40000);
    const Texture memoryless = Shape(64, 64).with(&Shape::storageMode, NVXStorageMode::Memoryless).build(&core);
    const auto views = TextureViewPool::create(core, 4, 0);
    ASSERT_TRUE(views);

    // Another pixel format over the same memory is a view that can be made, so its slot must show
    // the parent's address.
    const TextureViewRequest shown{.pixelFormat = NVXPixelFormat::RGBA8Unorm_sRGB};
    EXPECT_EQ(addressIn(views->setTextureView(0, &texture, shown)), 0x40000u);
    // Three reasons to refuse a view: the pixel format, a parent with memoryless storage, and no
    // parent at all. The call still returns a usable ID in each case, and the slot behind it holds
    // the null texture.
    const std::pair<const Texture*, NVXPixelFormat> refused[] = {
        {&texture, NVXPixelFormat::ReservedVideo607}, {&memoryless, NVXPixelFormat::RGBA8Unorm}, {nullptr, {}}};
    for (const auto& [parent, pixelFormat] : refused) {
        EXPECT_EQ(slot(views->setTextureView(1, parent, {.pixelFormat = pixelFormat})), nullSlot());
    }
}

// The temporary core of a view gives back its own residency slot, so the view must name the one its index keeps.
TEST_F(TextureViewPools, SparseViewsNameTheResidencySlotTheyKeep) {
    Texture texture = Shape(96, 128).used(NVXTextureUsage::ShaderWrite).placed(16384).build(&core);
    texture.residencyTexture->bind(nullptr, 0x50000);
    texture.bind(nullptr, 0x40000);
    const auto views = TextureViewPool::create(core, 1, 0);
    ASSERT_TRUE(views);

    const uint64_t id = views->setTextureView(0, &texture, {.pixelFormat = NVXPixelFormat::RGBA8Unorm});
    // The upper half of the extra word is the number of the residency slot. An extra word of
    // 0x0000002A00000000, for example, would name slot 42.
    const uint32_t kept = low32(slot(id).extra >> 32);
    // 0x50000 is where the residency map was bound above, so the named slot really describes the
    // map and not the texture at 0x40000.
    EXPECT_EQ(addressIn(kept), 0x50000u);
    const RangeAllocation next = pool.allocate(2);  // where the temporary core's slots were
    // The kept slot must lie outside the two slots just allocated. If these were 10 and 11, then 9
    // or 12 would pass, while 10 or 11 would mean that the view names a slot already given back.
    EXPECT_TRUE(kept < next.index || kept >= next.index + 2) << kept;
}

// Through the device, as an application makes and fills them.

TEST_F(TextureViewPools, TheDeviceMakesPoolsOrSaysWhyNot) {
    // Starts as a non-null placeholder with an empty domain, so the checks below can tell that the
    // failing call put its own error here. The later success must clear it to null.
    Ref<NVXError> error = makeRef<NVXError>("", 0, "");
    EXPECT_FALSE(device().newTextureViewPoolWithDescriptor({.resourceViewCount = 0}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "ZVKNuvraW9X");
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), "Could not create texture view pool");
    // The count is one more than 32 bits can hold. Passing no place for the error must be accepted
    // as well.
    EXPECT_FALSE(device().newTextureViewPoolWithDescriptor({.resourceViewCount = 1ull << 32}, nullptr));

    const auto named = device().newTextureViewPoolWithDescriptor(
        {.resourceViewCount = 8, .forceBaseResourceID = true, .baseResourceID = 1000}, &error);
    ASSERT_TRUE(named);
    EXPECT_FALSE(error);
    EXPECT_EQ(named->device(), &device());
    EXPECT_EQ(named->baseResourceID(), 1000u);
    EXPECT_EQ(named->resourceViewCount(), 8u);
    // Here the texture comes first and the index last, the reverse of the core pool's setters. A
    // null texture stores the null view at 1000 + 5.
    EXPECT_EQ(named->setTextureView(nullptr, 5), 1005u);
    EXPECT_EQ(slot(1005), nullSlot());
    // Without the flag the base is the device's to choose.
    const auto chosen =
        device().newTextureViewPoolWithDescriptor({.resourceViewCount = 2, .baseResourceID = 1000}, nullptr);
    ASSERT_TRUE(chosen);
    EXPECT_NE(chosen->baseResourceID(), 1000u);
}

TEST_F(TextureViewPools, PoolsHoldTexturesViewsAndCopies) {
    const auto texture = device().newTextureWithDescriptor({.width = 64, .height = 64});
    const auto views = device().newTextureViewPoolWithDescriptor({.resourceViewCount = 3}, nullptr);
    const auto copies = device().newTextureViewPoolWithDescriptor({.resourceViewCount = 3}, nullptr);
    ASSERT_TRUE(texture && views && copies);
    const uint64_t first = views->baseResourceID();

    EXPECT_EQ(views->setTextureView(texture.get(), 0), first);
    EXPECT_EQ(slot(first), slot(texture->resourceIndex()));
    // The address is read from the implementation object, to be compared with the one encoded in
    // the view's slot.
    const uint64_t gpuAddress = ZVKTexture::implOf(*texture).gpuAddress;
    EXPECT_EQ(addressIn(views->setTextureView(texture.get(), {.pixelFormat = NVXPixelFormat::RGBA8Unorm_sRGB}, 1)),
              gpuAddress);
    EXPECT_EQ(slot(views->setTextureView(texture.get(), {.pixelFormat = NVXPixelFormat::ReservedVideo607}, 2)),
              nullSlot());

    // The range is a start and a length: views 0 and 1 go to indices 1 and 2 of the other pool.
    // The returned ID is that of the first destination index, not of the pool's base.
    EXPECT_EQ(copies->copyResourceViewsFromPool(*views, {0, 2}, 1), copies->baseResourceID() + 1);
    EXPECT_EQ(slot(copies->baseResourceID() + 1), slot(first));
    EXPECT_EQ(slot(copies->baseResourceID() + 2), slot(first + 1));
}

// Views move within a pool as memmove moves bytes, in either direction, with the residency slots they keep.
TEST_F(TextureViewPools, OverlappingCopiesWithinAPoolMoveEachViewOnce) {
    Texture sparse = Shape(96, 128).used(NVXTextureUsage::ShaderWrite).placed(16384).build(&core);
    sparse.residencyTexture->bind(nullptr, 0x50000);
    sparse.bind(nullptr, 0x40000);
    // Three textures at 0x100000, 0x200000 and 0x300000. Different addresses make each slot's
    // words distinct, so a view that lands at the wrong index is noticed.
    std::vector<Texture> plain;
    for (uint64_t i = 1; i <= 3; ++i) {
        plain.push_back(Shape(64, 64).build(&core));
        plain.back().bind(nullptr, i << 20);
    }
    const auto nextFree = [&] { return pool.allocate().index; };
    // Each direction gets a pool of its own, which ends with the iteration and gives its slots
    // back before the next one starts.
    for (const bool forwards : {true, false}) {
        const auto views = TextureViewPool::create(core, 5, 0);
        ASSERT_TRUE(views);
        const uint64_t base = views->baseResourceID();
        const uint32_t kept = nextFree();  // where the sparse view's residency slot goes
        views->setTexture(0, &sparse);
        for (uint32_t i = 0; i < 3; ++i) views->setTexture(i + 1, &plain[i]);
        // The expected words are saved first because the copy overwrites part of its own source.
        // Copying 0-3 to 1-4 in ascending order would spread view 0 over all four destinations;
        // against this snapshot that shows at once.
        std::vector<Slot> before;
        for (uint32_t i = 0; i < 4; ++i) before.push_back(slot(base + i));

        // Indices 0-3 to 1-4, or 1-3 back to 0-2.
        const uint32_t first = forwards ? 0 : 1, count = forwards ? 4 : 3, destination = forwards ? 1 : 0;
        EXPECT_EQ(views->copyResourceViewsFromPool(*views, first, count, destination), base + destination);
        for (uint32_t k = 0; k < count; ++k) EXPECT_EQ(slot(base + destination + k), before[first + k]) << k;

        // Moved forwards, the residency slot is kept by indices 0 and 1 and by no other; moved back, by none.
        if (forwards) {
            // Index 0 is outside the destination and still holds the sparse view, and index 1 has
            // the copy. Clearing one must leave the slot taken, and clearing the other must free
            // it.
            views->setNullTexture(0);
            EXPECT_NE(nextFree(), kept);
            views->setNullTexture(1);
        }
        // Moving back, the copy itself overwrites index 0, the only holder, with a plain view. The
        // slot must be free without any further call.
        EXPECT_EQ(nextFree(), kept) << (forwards ? "forwards" : "backwards");
    }
}

// A view in a pool lives only in the pool's slot; the descriptor's resource index must not send it elsewhere.
TEST_F(TextureViewPools, AViewDescriptorsResourceIndexLeavesThatSlotAlone) {
    const auto texture = device().newTextureWithDescriptor({.width = 64, .height = 64});
    const auto other = device().newTextureWithDescriptor({.width = 32, .height = 32});
    const auto views = device().newTextureViewPoolWithDescriptor({.resourceViewCount = 1}, nullptr);
    ASSERT_TRUE(texture && other && views);
    // The other texture's slot is saved before the call, since the descriptor below names that
    // very slot as its resource index.
    const Slot before = slot(other->resourceIndex());

    const uint64_t id = views->setTextureView(
        texture.get(), {.pixelFormat = NVXPixelFormat::RGBA8Unorm_sRGB, .resourceIndex = other->resourceIndex()}, 0);
    EXPECT_EQ(addressIn(id), ZVKTexture::implOf(*texture).gpuAddress);
    EXPECT_EQ(slot(other->resourceIndex()), before);
}

// The view must fit in what is left of the buffer after the offset.
TEST_F(TextureViewPools, BufferViewsFitTheBufferOrShowNothing) {
    const auto buffer = device().newBufferWithLength(4096, {});
    const auto views = device().newTextureViewPoolWithDescriptor({.resourceViewCount = 1}, nullptr);
    ASSERT_TRUE(buffer && views);
    const NVXTextureDescriptor descriptor{.width = 8, .height = 4};  // rows of 32 bytes, which end on 16
    // Made just to learn how many bytes such a texture needs; the offsets below are derived from
    // that size.
    const auto overBuffer = buffer->newTextureWithDescriptor(descriptor, 0, 32);
    ASSERT_TRUE(overBuffer);
    const uint64_t size = ZVKTexture::implOf(*overBuffer).totalSizeView1;
    // The allocation may be larger than the length asked for, and a view may use the whole of it.
    const uint64_t usable = std::max(buffer->length(), buffer->allocatedSize());
    ASSERT_GE(usable, size);

    // The last offset that fits: the view then ends exactly at the end of the usable bytes.
    const uint64_t offset = usable - size;
    const uint64_t id = views->setTextureViewFromBuffer(buffer.get(), descriptor, offset, 32, 0);
    EXPECT_EQ(id, views->baseResourceID());
    EXPECT_EQ(addressIn(id), buffer->gpuAddress() + offset);

    // One byte further no longer fits. The next call starts beyond the end, where usable - offset
    // would wrap around to a huge remainder if it were computed unchecked. A width of zero and a
    // missing buffer also give the null texture.
    EXPECT_EQ(slot(views->setTextureViewFromBuffer(buffer.get(), descriptor, offset + 1, 32, 0)), nullSlot());
    EXPECT_EQ(slot(views->setTextureViewFromBuffer(buffer.get(), descriptor, usable + 1, 32, 0)), nullSlot());
    EXPECT_EQ(slot(views->setTextureViewFromBuffer(buffer.get(), {.width = 0}, 0, 32, 0)), nullSlot());
    EXPECT_EQ(slot(views->setTextureViewFromBuffer(nullptr, descriptor, 0, 32, 0)), nullSlot());
}

// A placement-sparse buffer keeps its residency bytes behind its length, where no texture over it may reach.
TEST_F(TextureViewPools, BufferViewsStayOutOfASparseBuffersResidencyBytes) {
    const auto buffer = device().newBufferWithLength(65536, {}, NVXSparsePageSize::Size16);
    const auto views = device().newTextureViewPoolWithDescriptor({.resourceViewCount = 1}, nullptr);
    ASSERT_TRUE(buffer && views);
    ASSERT_GE(buffer->allocatedSize(), buffer->length() + 64);  // four tiles' residency
    NVXTextureDescriptor descriptor{.width = 8, .height = 4};
    descriptor.placementSparsePageSize = NVXSparsePageSize::Size16;
    const auto overBuffer = buffer->newTextureWithDescriptor(descriptor, 0, 32);
    ASSERT_TRUE(overBuffer);
    const uint64_t size = ZVKTexture::implOf(*overBuffer).totalSizeView1;

    // The limit is now the length and not the allocated size, so the last view ends where the
    // residency bytes begin.
    const uint64_t last = buffer->length() - size;
    EXPECT_EQ(addressIn(views->setTextureViewFromBuffer(buffer.get(), descriptor, last, 32, 0)),
              buffer->gpuAddress() + last);
    // A view 32 bytes further ends at length + 32. That is still inside the allocation, which has
    // at least 64 bytes more than the length, so a check against the allocated size would let it
    // through.
    EXPECT_EQ(slot(views->setTextureViewFromBuffer(buffer.get(), descriptor, last + 32, 32, 0)), nullSlot());
    // Textures made directly from the buffer obey the same limit as views in a pool.
    EXPECT_TRUE(buffer->newTextureWithDescriptor(descriptor, last, 32));
    EXPECT_FALSE(buffer->newTextureWithDescriptor(descriptor, last + 32, 32));
}

TEST_F(TextureViewPools, ToolsHearOfEachViewMade) {
    const auto texture = device().newTextureWithDescriptor({.width = 64, .height = 64});
    const auto buffer = device().newBufferWithLength(4096, {});
    const auto views = device().newTextureViewPoolWithDescriptor({.resourceViewCount = 1}, nullptr);
    ASSERT_TRUE(texture && buffer && views);
    Platform::startTracing();
    views->setTextureView(texture.get(), 0);
    views->setTextureView(texture.get(), {.pixelFormat = NVXPixelFormat::ReservedVideo607}, 0);
    views->setTextureView(texture.get(), {.pixelFormat = NVXPixelFormat::RGBA8Unorm_sRGB}, 0);
    views->setTextureViewFromBuffer(buffer.get(), {.width = 8, .height = 4}, 0, 32, 0);
    Platform::gpuTraceSwitch = 0;

    const auto events = Platform::takeRecordedEvents();
    // Four calls leave two events, the first naming the texture and the second the buffer. So at
    // most one of the three calls on the texture is traced, although one of them stores the
    // texture as it is and another asks for a refused format.
    ASSERT_EQ(events.traceEvents.size(), 2u);
    EXPECT_EQ(events.traceEvents[0].code, 96u);
    EXPECT_EQ(events.traceEvents[0].arguments[0], texture->kervoResource()._res.globalTraceObjectID);
    EXPECT_EQ(events.traceEvents[1].code, 96u);
    EXPECT_EQ(events.traceEvents[1].arguments[0], buffer->kervoResource()._res.globalTraceObjectID);
}

}  // namespace
}  // namespace ZVK::TextureTesting
