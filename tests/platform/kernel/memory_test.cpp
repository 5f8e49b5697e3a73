#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/state.h"
#include "kernel/allocation.h"
#include "kernel/connection.h"
#include "kernel/kernel.h"

namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

TEST(RangeAllocator, FitsFirstAndJoinsFreedNeighbours) {
    HxRangeAllocator ranges(1000, 1000);
    EXPECT_EQ(ranges.allocate(100, 300), 1200u);
    EXPECT_EQ(ranges.allocate(200, 1), 1000u);
    EXPECT_EQ(ranges.allocate(100, 1), 1300u);
    EXPECT_EQ(ranges.allocate(601, 1), std::nullopt);
    EXPECT_FALSE(ranges.allocateAt(1399, 2));
    EXPECT_EQ(ranges.largestFreeRange(512), 2000u - 1536);

    ranges.free(1000, 200);
    ranges.free(1300, 100);
    ranges.free(1200, 100);
    EXPECT_EQ(ranges.usedSize(), 0u);
    EXPECT_TRUE(ranges.allocateAt(1000, 1000));
}

class AddressSpace : public testing::Test {
protected:
    ~AddressSpace() override {
        EXPECT_EQ(kernel.liveAllocations(), 0u);
        Platform::resetState();
    }

    HxKernel& kernel = HxKernel::shared();
    const Ref<HxConnection> connection = kernel.connect(kHxAcceleratorPort);
    HxAddressSpace& space = connection->addressSpace();
};

TEST_F(AddressSpace, LeadsFromAnAddressToItsZeroedBytesAndNoFurther) {
    const auto first = space.allocate({.size = kHxPageSize});
    const auto second = space.allocate({.size = 100, .alignment = 300});
    EXPECT_GT(first->gpuAddress(), k4GiB);
    EXPECT_EQ(second->gpuAddress() % 300, 0u);
    EXPECT_EQ(second->gpuAddress() % kHxPageSize, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second->cpuAddress()) % kHxPageSize, 0u);
    EXPECT_EQ(std::count(second->cpuAddress(), second->cpuAddress() + 100, 0), 100);

    EXPECT_EQ(space.bytesAt(second->gpuAddress() + 90, 10), second->cpuAddress() + 90);
    EXPECT_EQ(space.bytesAt(second->gpuAddress() + 90, 11), nullptr);
    EXPECT_EQ(space.bytesAt(first->gpuAddress() + kHxPageSize), nullptr);
    EXPECT_EQ(space.bytesAt(0), nullptr);
    EXPECT_EQ(space.allocationWithID(second->resourceID()), second);
    EXPECT_EQ(kernel.liveAllocations(), 2u);
}

TEST_F(AddressSpace, ApertureLiesBelow4GiBAndAnswersInTheWindow) {
    const auto code = space.allocate({.size = 64, .inAperture = true});
    EXPECT_LT(code->gpuAddress(), k4GiB);
    EXPECT_EQ(space.bytesAt(code->gpuAddress() + 0x11'0000'0008), code->cpuAddress() + 8);
    EXPECT_FALSE(space.allocate({.size = k4GiB, .inAperture = true, .addressesOnly = true}));
}

TEST_F(AddressSpace, PinsOnlyFreeWholePages) {
    constexpr uint64_t kPlace = 0x20'0000'0000;
    auto pinned = space.allocate({.size = 2 * kHxPageSize, .pinnedAddress = kPlace});
    EXPECT_EQ(pinned->gpuAddress(), kPlace);
    for (const uint64_t refused : {kPlace + kHxPageSize, kPlace + 2 * kHxPageSize + 8, uint64_t{0xEEEE'0000},
                                   kHxApertureWindow + kHxPageSize, kHxAddressLimit}) {
        EXPECT_FALSE(space.allocate({.size = 1, .pinnedAddress = refused})) << std::hex << refused;
    }
    pinned.reset();
    EXPECT_TRUE(space.allocate({.size = 1, .pinnedAddress = kPlace + kHxPageSize}));
}

TEST_F(AddressSpace, UnmappingTheMiddleOfASparseRangeKeepsBothEnds) {
    const auto pages = space.allocate({.size = 3000});
    const auto sparse = space.allocate({.size = uint64_t{7} << 30, .addressesOnly = true});
    const uint64_t start = sparse->gpuAddress() + k4GiB;
    EXPECT_EQ(space.allocatedSize(), 3000u);
    ASSERT_TRUE(sparse->map(k4GiB, 3000, pages->cpuAddress(), pages));
    ASSERT_TRUE(sparse->map(k4GiB + 1000, 1000, nullptr, nullptr));

    EXPECT_EQ(space.bytesAt(start + 999), pages->cpuAddress() + 999);
    EXPECT_EQ(space.bytesAt(start + 1000), nullptr);
    EXPECT_EQ(space.bytesAt(start + 2000, 1000), pages->cpuAddress() + 2000);
    EXPECT_FALSE(sparse->map(sparse->size(), 1, pages->cpuAddress(), pages));
    EXPECT_FALSE(pages->map(0, 1, nullptr, nullptr));
}

TEST_F(AddressSpace, FailsExactlyTheChosenAllocation) {
    kernel.failAllocation(2);
    EXPECT_TRUE(space.allocate({.size = 1}));
    EXPECT_FALSE(space.allocate({.size = 1}));
    EXPECT_TRUE(space.allocate({.size = 1}));
}

// A run of refusals, of allocations and of pooled buffers alike: which of the next six requests each setting refuses.
TEST_F(AddressSpace, RefusesARunOfRequestsFromTheChosenOne) {
    struct Row {
        uint64_t nth, count;
        std::vector<bool> refused;
    };
    const Row rows[] = {
        {0, 3, {false, false, false, false, false, false}},
        {2, 1, {false, true, false, false, false, false}},
        {2, 3, {false, true, true, true, false, false}},
        {1, 0, {false, false, false, false, false, false}},
        {3, HxKernel::kUntilToldOtherwise, {false, false, true, true, true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.nth << ", " << row.count);
        std::vector<bool> allocations, buffers;
        kernel.failAllocation(row.nth, row.count);
        kernel.failPooledBuffer(row.nth, row.count);
        for (size_t i = 0; i < row.refused.size(); ++i) {
            allocations.push_back(!space.allocate({.size = 1}));
            buffers.push_back(kernel.refusesPooledBuffer());
        }
        EXPECT_EQ(allocations, row.refused);
        EXPECT_EQ(buffers, row.refused);
    }
    // A new setting ends a run that has no end of its own.
    kernel.failAllocation(0);
    kernel.failPooledBuffer(0);
    EXPECT_TRUE(space.allocate({.size = 1}));
    EXPECT_FALSE(kernel.refusesPooledBuffer());
}

// A refusal set on one thread while another asks: the asking thread is refused in its turn, never while the setting is
// being made. Here its turn never comes.
TEST_F(AddressSpace, ARequestOnAnotherThreadIsNeverRefusedBeforeItsTurn) {
    constexpr uint64_t kNever = uint64_t{1} << 40;
    kernel.failPooledBuffer(kNever);
    std::atomic<bool> asked{false}, setting{true};
    std::atomic<uint64_t> refused{0};
    std::thread asking([&] {
        while (setting.load(std::memory_order_relaxed)) {
            if (kernel.refusesPooledBuffer()) refused.fetch_add(1, std::memory_order_relaxed);
            asked = true;
        }
    });
    while (!asked) std::this_thread::yield();
    for (int i = 0; i < 1000000; ++i) kernel.failPooledBuffer(kNever, 2);
    setting = false;
    asking.join();
    kernel.failPooledBuffer(0);
    EXPECT_EQ(refused.load(), 0u);
}

#ifdef __SANITIZE_ADDRESS__
TEST_F(AddressSpace, OverrunIsCaughtWhateverTheSize) {
    for (const uint64_t size : {64, 32768}) {
        const auto allocation = space.allocate({.size = size});
        EXPECT_DEATH(allocation->cpuAddress()[size] = 1, "use-after-poison");
    }
}
#endif

}  // namespace
