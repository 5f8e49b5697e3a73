#include "command/zvka_fence_list.h"
#include "command/zvka_kernel_records.h"
#include "tests/command/command_fixture.h"

namespace {

using EncoderCore = CommandFixture;
constexpr Pool kStream = Pool::ComputeStream;

TEST_F(EncoderCore, CommandsCarryLabelBarriersTablesAndTheFirstCommandMarker) {
    const auto commandBuffer = newCommandBuffer();
    const auto samples = newBuffer();
    samples->setLabel(std::string(200, 'x'));
    TestContext context(*commandBuffer, samples.get());
    FenceList waits(core().fenceGroupPool()), updates(core().fenceGroupPool());
    for (uint16_t fence : {70, 5, 64}) waits.insertFence(fence);
    updates.insertFence(9);
    const TimestampList timestamps{{samples, 7}};

    context.begin();
    context.skipCommand();
    context.end();
    context.begin();
    context.barriers.backFacing = {1, 2};
    context.barriers.frontFacing = {4, 8};
    EXPECT_TRUE(context.encodeFences({&waits, &updates}, true));
    context.encodeTimestampLists(context.command(), {nullptr, &timestamps});
    context.end();
    context.begin();
    EXPECT_FALSE(context.encodeFences({&waits, &updates}, true));
    context.end();

    const auto commands = commit(commandBuffer).commands;
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(commands[0].isSkipped && commands[1].isFirst && !commands[2].isFirst);
    EXPECT_EQ(commands[1].label, std::string(127, 'x'));
    EXPECT_THAT(commands[1].fences.waitsBeforeFirst, ElementsAre(5, 64, 70));
    EXPECT_THAT(commands[1].fences.updatesAfterFirst, ElementsAre(9));
    EXPECT_THAT(commands[1].timestamps[1],
                ElementsAre(Testing::TimestampSample{samples->kervoResource().resourceID(), 7}));
    EXPECT_EQ(commands[1].usageOf(samples->gpuAddress()), 277u);
    using Masks = std::array<uint32_t, 4>;
    EXPECT_EQ(commands[1].record.at<Masks>(172), (Masks{1, 2, 4, 8}));
    EXPECT_EQ(commands[2].record.at<Masks>(172), (Masks{0, 0, 4, 8}));
}

// A framework may move the kernel command buffer when it grows. The open command is found again from the write
// position, so the tail that made it grow, and the label and barriers written after, land in the moved record.
TEST_F(EncoderCore, ACommandWhoseTailMovesTheBufferIsFoundAgain) {
    kernel().setMovesCommandMemory(true);
    const auto written = newBuffer();
    const auto group = newGroup(written);
    const auto commandBuffer = newCommandBuffer();
    commandBuffer->setResourceGroups(std::array{group.get()});
    const auto labelled = newBuffer();
    labelled->setLabel("moved");
    TestContext context(*commandBuffer, labelled.get());

    // Opening the command asks for its size and up to 7 bytes to reach an 8-byte boundary. Leaving 8 bytes more than
    // the command, on a boundary, lets the command fit without growing and makes its tail grow the buffer.
    constexpr uint32_t kCommandSize = sizeof(HardwareCommand<ZVKComputeCommandRec>);
    constexpr uint32_t kOpeningRoom = kCommandSize + 8;
    const auto room = [&] {
        uint8_t *current = nullptr, *end = nullptr;
        commandBuffer->getCurrentKernelCommandBufferPointer(&current, &end);
        return static_cast<uint32_t>(end - current);
    };
    const auto fill = [&](uint32_t size) {
        uint8_t* const record = ZVK::reserveKernelCommandBufferSpace(*commandBuffer, size);
        storeUnaligned(record, KernelRecordHeader{KernelRecordKind::ResourceGroupDrop, size});
        ZVK::closeKernelCommands(*commandBuffer->commandBufferStorage(), size, record);
    };
    if (room() < kOpeningRoom + sizeof(KernelRecordHeader)) {
        if (room() != 0) fill(room());
        fill(alignUp(kOpeningRoom + sizeof(KernelRecordHeader), 1024) - kOpeningRoom);
    } else {
        fill(room() - kOpeningRoom);
    }
    ASSERT_EQ(room(), kOpeningRoom);

    context.begin();
    context.useResourceCommon(*written, 3, 3);
    context.barriers.backFacing = {1, 2};
    context.end();

    const Testing::Submission submission = commit(commandBuffer);
    const Testing::Command& command = submission.commands.at(0);
    EXPECT_EQ(command.label, "moved");
    EXPECT_EQ(command.resourceGroups.size(), 1u);
    EXPECT_EQ(command.writeRanges.size(), 1u);
    EXPECT_EQ(command.record.at<uint32_t>(4), kCommandSize + 16 + 8 + 24);
    EXPECT_EQ(command.record.at<uint32_t>(152), 2u + 24u);
    EXPECT_EQ((command.record.at<std::array<uint32_t, 2>>(172)), (std::array<uint32_t, 2>{1, 2}));
}

// A kernel-only record may end off an 8-byte boundary; the command after it starts on the next one, and the kernel
// takes the command buffer with the bytes between in no segment.
TEST_F(EncoderCore, ACommandAfterARecordThatEndsOffABoundaryIsTaken) {
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    constexpr uint32_t kRecordSize = sizeof(KernelRecordHeader) + 4;
    uint8_t* const record = ZVK::reserveKernelCommandBufferSpace(*commandBuffer, kRecordSize);
    storeUnaligned(record, KernelRecordHeader{KernelRecordKind::ResourceGroupDrop, kRecordSize});
    ZVK::closeKernelCommands(*commandBuffer->commandBufferStorage(), kRecordSize, record);
    context.begin();
    context.end();

    const Testing::Submission submission = commit(commandBuffer);
    EXPECT_THAT(submission.problems, testing::IsEmpty());
    EXPECT_EQ(submission.commands.size(), 1u);
}

TEST_F(EncoderCore, AStreamThatOverflowsReadsBackInOrderThroughItsLinks) {
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    std::vector<uint32_t> expected;
    context.begin();
    for (uint32_t i = 0; i < 25000; ++i) {
        ASSERT_TRUE(context.allocator.zvkaReserveCDMTokenSpace(kStream, 4));
        context.allocator.write(kStream, expected.emplace_back(CDMWord::barrier(false) | CDMWord::kProgress(i)));
    }
    context.end();
    expected.push_back(CDMWord::kEnd);

    const Testing::Stream stream = commit(commandBuffer).commands.at(0).stream;
    EXPECT_EQ(stream.recordsOf(Testing::RecordKind::Jump).size(), 3u);
    EXPECT_TRUE(stream.words() == expected);
}

TEST_F(EncoderCore, GrowthLinksCopiesOrLeavesThePoolAsItWas) {
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    DataBufferAllocator& pools = context.allocator;
    context.begin();

    pools.take(kStream, 30000);
    const uint8_t* const old = pools.getPointer(kStream);
    failAllocation(1);
    EXPECT_FALSE(pools.zvkaReserveCDMTokenSpace(kStream, 8000));
    EXPECT_TRUE(context.isResourceListFull());
    EXPECT_EQ(pools.getPointer(kStream), old);

    ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(kStream, 8000, {.substream = 2}));
    const uint64_t target = pools.getGPUAddress(kStream) - 4;
    EXPECT_THAT((loadUnaligned<std::array<uint32_t, 3>>(old)),
                ElementsAre(0xA0000000, 0x20000000 | target >> 32, low32(target)));
    EXPECT_EQ(loadUnaligned<uint32_t>(pools.getPointer(kStream) - 4), 0xA0000003);

    pools.allocate(Pool::ShaderData, 100).cpuAddress[99] = 42;
    EXPECT_TRUE(pools.growNoInline(Pool::ShaderData, true));
    EXPECT_EQ(pools.getPointer(Pool::ShaderData) - pools.getBasePointer(Pool::ShaderData), 100);
    EXPECT_EQ(pools.getBasePointer(Pool::ShaderData)[99], 42);

    EXPECT_EQ(pools.getGPUAddress(Pool::SubstreamRecording),
              low32(reinterpret_cast<uintptr_t>(pools.getPointer(Pool::SubstreamRecording))));
}

// The replay stream doubles its pool's buffers each time one command's stream outgrows its buffer, and only then: a
// buffer that an earlier command left nearly full, or that came so, is replaced at the pool's size.
TEST_F(EncoderCore, TheReplayStreamDoublesOnlyWhenACommandOutgrowsItsBuffer) {
    constexpr Pool kReplay = Pool::SubstreamReplay;
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    DataBufferAllocator& pools = context.allocator;
    const KervoNuvraResourcePool& pool = *context.storage.resourcePools[toUnderlying(kReplay)];
    const uint64_t first = pool.resourceArgs().data.size;
    const auto heldSize = [&] { return pools.resourceOf(kReplay)->size(); };
    context.begin();
    ASSERT_NE(pools.getPointer(kReplay), nullptr);
    for (const uint64_t grown : {2 * first, 4 * first}) {
        pools.take(kReplay, pools.bytesLeft(kReplay) - 8);
        ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(kReplay, 64));
        EXPECT_EQ(pool.resourceArgs().data.size, grown);
        EXPECT_EQ(heldSize(), grown);
    }
    pools.take(kReplay, pools.bytesLeft(kReplay) - 9000);
    context.end();

    // The next command goes on behind this one's data, in a buffer with little room left, once it uses the pool: only
    // the command that replays a section reads it.
    context.begin();
    EXPECT_EQ(pools.bytesLeft(kReplay), 0u);
    ASSERT_NE(pools.getPointer(kReplay), nullptr);
    ASSERT_EQ(pools.bytesLeft(kReplay), 9000u);
    ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(kReplay, 9064));
    EXPECT_EQ(pool.resourceArgs().data.size, 4 * first);
    EXPECT_EQ(heldSize(), 4 * first);
    context.end();

    narrowPoolClassBuffer(toUnderlying(kReplay), 0);
    const auto handedOver = newCommandBuffer();
    TestContext next(*handedOver);
    next.begin();
    ASSERT_TRUE(next.allocator.zvkaReserveCDMTokenSpace(kReplay, 64));
    EXPECT_EQ(next.allocator.bytesLeft(kReplay), 4 * first - 540);
    EXPECT_EQ(pool.resourceArgs().data.size, 4 * first);
    next.end();
}

// A pool whose fresh buffer finds no room in the list goes on in the buffer it has, and its data names that buffer: a
// later command that lists the data's resource lists the memory that the data lies in.
TEST_F(EncoderCore, DataAfterARefusedListingNamesTheBufferThatHoldsIt) {
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    context.begin();
    DataBufferAllocator& pools = context.allocator;
    const KervoNuvraPooledResource* const held = pools.resourceOf(Pool::ShaderData);
    ASSERT_NE(held, nullptr);
    std::vector<Ref<NVXBuffer>> others;
    while (context.kernelResourceList.freeCount() != 0) {
        others.push_back(newBuffer());
        ASSERT_TRUE(context.addToKernelList(others.back()->kervoResource(), 1));
    }

    // Some bytes are used first, so that the reservation fits in a fresh buffer and growth is what is refused.
    ASSERT_NE(pools.allocate(Pool::ShaderData, 64).cpuAddress, nullptr);
    EXPECT_FALSE(pools.reserve(Pool::ShaderData, pools.bytesLeft(Pool::ShaderData) + 1));
    EXPECT_TRUE(context.isResourceListFull());
    const BufferView data = pools.allocate(Pool::ShaderData, 16);
    ASSERT_NE(data.cpuAddress, nullptr);
    EXPECT_EQ(pools.resourceOf(Pool::ShaderData), held);
    EXPECT_GE(data.gpuAddress, held->gpuAddress());
    EXPECT_LT(data.gpuAddress, held->gpuAddress() + held->size());
    context.end();
}

// A command that begins a pool behind what earlier commands wrote and then outgrows that buffer lists one buffer that a
// command begun now does not. The buffer that a refused listing leaves to the storage holds nothing: a command begun in
// it begins afresh, and outgrows it just as a command begun now would. Not so the replay stream, whose next buffer is
// larger once a command outgrows one, however it began there.
TEST_F(EncoderCore, OnlyABufferBehindEarlierDataCountsAsOneThatACommandBeganBehindIt) {
    const struct {
        const char* name;
        Pool pool;
        bool afterRefusedListing, refusedGrowthCounts, outgrewBufferBegunBehind;
    } rows[] = {
        {"data behind earlier data", Pool::ShaderData, false, false, true},
        {"data after a refused listing", Pool::ShaderData, true, false, false},
        {"replay after a refused listing", Pool::SubstreamReplay, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto commandBuffer = newCommandBuffer();
        TestContext context(*commandBuffer);
        DataBufferAllocator& pools = context.allocator;
        const auto open = [&] { context.body = &context.newCommand<ZVKComputeCommandRec>().body; };
        const auto outgrow = [&] {
            pools.take(row.pool, 64);
            const uint64_t more = pools.bytesLeft(row.pool) + 1;
            return row.pool == Pool::SubstreamReplay ? pools.zvkaReserveCDMTokenSpace(row.pool, more)
                                                     : pools.reserve(row.pool, more);
        };
        open();
        std::vector<Ref<NVXBuffer>> others;
        ASSERT_NE(pools.getPointer(row.pool), nullptr);
        pools.take(row.pool, 64);
        if (row.afterRefusedListing) {
            while (context.kernelResourceList.freeCount() != 0) {
                others.push_back(newBuffer());
                ASSERT_TRUE(context.addToKernelList(others.back()->kervoResource(), 1));
            }
            ASSERT_FALSE(outgrow());
        }
        EXPECT_EQ(pools.outgrewBufferBegunBehindEarlierData(), row.refusedGrowthCounts);
        context.end();

        open();
        ASSERT_NE(pools.getPointer(row.pool), nullptr);
        const KervoNuvraPooledResource* const begun = pools.resourceOf(row.pool);
        ASSERT_EQ(pools.getPointer(row.pool) == begun->cpuAddress(), row.afterRefusedListing);
        ASSERT_TRUE(outgrow());
        ASSERT_NE(pools.resourceOf(row.pool), begun);
        EXPECT_EQ(pools.outgrewBufferBegunBehindEarlierData(), row.outgrewBufferBegunBehind);
        context.end();
    }
}

// A reservation that no buffer of the pool can hold is refused before the pool moves, in data and in a stream, so the
// stream keeps its link and the data its buffer.
TEST_F(EncoderCore, AReservationLargerThanAFreshBufferIsRefusedAndLeavesThePoolAsItWas) {
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    context.begin();
    DataBufferAllocator& pools = context.allocator;
    for (const Pool pool : {Pool::ShaderData, Pool::ComputeStream}) {
        SCOPED_TRACE(static_cast<int>(pool));
        const KervoNuvraPooledResource* const held = pools.resourceOf(pool);
        uint8_t* const position = pools.getPointer(pool);
        ASSERT_NE(position, nullptr);
        const uint64_t huge = uint64_t{1} << 32;
        EXPECT_FALSE(pool == Pool::ComputeStream ? pools.zvkaReserveCDMTokenSpace(pool, huge)
                                                 : pools.reserve(pool, huge));
        EXPECT_EQ(pools.resourceOf(pool), held);
        EXPECT_EQ(pools.getPointer(pool), position);
        EXPECT_TRUE(pool == Pool::ComputeStream ? pools.zvkaReserveCDMTokenSpace(pool, 16) : pools.reserve(pool, 16));
    }
    context.end();
}

// Growth that takes the command's data along needs room for that data too: when the fresh buffer cannot hold both,
// the reservation is refused and the pool keeps its buffer and what was written.
TEST_F(EncoderCore, AContiguousReservationThatTheCarriedDataLeavesNoRoomForIsRefused) {
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    context.begin();
    DataBufferAllocator& pools = context.allocator;
    const KervoNuvraPooledResource* const held = pools.resourceOf(Pool::ShaderData);
    ASSERT_EQ(pools.getBasePointer(Pool::ShaderData), pools.getPointer(Pool::ShaderData));
    ASSERT_NE(pools.allocate(Pool::ShaderData, pools.bytesLeft(Pool::ShaderData) - 8).cpuAddress, nullptr);
    uint8_t* const position = pools.getPointer(Pool::ShaderData);
    EXPECT_FALSE(pools.reserveContiguous(Pool::ShaderData, 16));
    EXPECT_EQ(pools.resourceOf(Pool::ShaderData), held);
    EXPECT_EQ(pools.getPointer(Pool::ShaderData), position);
    EXPECT_TRUE(pools.reserveContiguous(Pool::ShaderData, 8));
    context.end();
}

TEST_F(EncoderCore, ProtectedContentTakesOtherPools) {
    const auto commandBuffer = newCommandBuffer();
    commandBuffer->setProtectionOptions(3);
    TestContext context(*commandBuffer);
    context.begin();
    EXPECT_EQ(context.body->contextSwitchArea, context.storage.resourceInfo[38].gpuBase);
    EXPECT_FALSE(context.storage.resourceInfo[10].resource);
    EXPECT_TRUE(context.storage.resourceInfo[3].resource);
}

TEST_F(EncoderCore, UnderProtectionOnlyTheComputeStreamIsWrittenThroughItsProtectedPointer) {
    const auto commandBuffer = newCommandBuffer();
    commandBuffer->setProtectionOptions(3);
    TestContext context(*commandBuffer);
    context.begin();
    DataBufferAllocator& pools = context.allocator;
    const auto& buffers = context.storage.resourceInfo;
    const auto liesIn = [&](unsigned pool, const uint8_t* pointer) {
        return buffers[pool].resource && buffers[pool].cpuBase <= pointer && pointer < buffers[pool].cpuEnd;
    };

    const uint64_t address = pools.getGPUAddress(Pool::ContextState);
    EXPECT_GE(address, buffers[38].gpuBase);
    EXPECT_LT(address, buffers[38].gpuBase + buffers[38].resource->size());
    EXPECT_TRUE(liesIn(10, pools.getPointer(Pool::ContextState)));
    EXPECT_TRUE(liesIn(40, pools.getPointer(Pool::ProtectableStream)));
    ASSERT_TRUE(pools.zvkaReserveCDMTokenSpace(Pool::ProtectableStream, 8));
    EXPECT_FALSE(buffers[31].resource);
}

TEST_F(EncoderCore, APoolThatTheEncoderDoesNotConfigureGetsABufferOnlyOnDemand) {
    const auto commandBuffer = newCommandBuffer();
    TestContext context(*commandBuffer);
    context.begin();
    DataBufferAllocator& pools = context.allocator;
    EXPECT_EQ(pools.getPointer(Pool::Visibility), nullptr);
    EXPECT_EQ(pools.getGPUAddress(Pool::Visibility), 0u);
    EXPECT_FALSE(context.storage.resourceInfo[12].resource);
    EXPECT_NE(pools.getPointer(Pool::BlitBounce), nullptr);
    EXPECT_TRUE(context.storage.resourceInfo[18].resource);
}

// The progress markers' flags are read by the command that takes them alone: a command of the same encoder lists their
// buffer only when it takes a flag too, and then the same buffer, behind what the earlier one took; commands before the
// first flag and those of another encoder do not list it.
TEST_F(EncoderCore, TheProgressFlagsAreListedOnlyByACommandThatTakesOne) {
    const auto commandBuffer = newCommandBuffer();
    uint64_t markers = 0;
    uint64_t flags[2] = {};
    {
        TestContext context(*commandBuffer);
        context.begin();
        context.end();
        context.begin();
        flags[0] = context.allocator.allocate(Pool::ProgressMarkers, 1).gpuAddress;
        ASSERT_NE(flags[0], 0u);
        markers = context.allocator.resourceOf(Pool::ProgressMarkers)->gpuAddress();
        context.end();
        context.begin();
        context.end();
        context.begin();
        flags[1] = context.allocator.allocate(Pool::ProgressMarkers, 1).gpuAddress;
        EXPECT_EQ(context.allocator.resourceOf(Pool::ProgressMarkers)->gpuAddress(), markers);
        context.end();
    }
    TestContext next(*commandBuffer);
    next.begin();
    next.end();

    EXPECT_GT(flags[1], flags[0]) << "a later flag is not written over an earlier one";
    const auto commands = commit(commandBuffer).commands;
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_FALSE(commands[0].usageOf(markers).has_value());
    EXPECT_EQ(commands[1].usageOf(markers), 1u);
    EXPECT_FALSE(commands[2].usageOf(markers).has_value());
    EXPECT_EQ(commands[3].usageOf(markers), 1u);
    EXPECT_FALSE(commands[4].usageOf(markers).has_value());
}

// A sparse blit's input records are read by the dispatch of the command that writes them, which a fresh command
// writes anew: a later command of the encoder lists their buffer only when it takes a record too.
TEST_F(EncoderCore, TheSparseInputRecordsAreListedOnlyByACommandThatTakesOne) {
    const auto commandBuffer = newCommandBuffer();
    uint64_t records = 0;
    {
        TestContext context(*commandBuffer);
        context.begin();
        ASSERT_NE(context.allocator.allocate(Pool::SparseInputs, 96, 8).gpuAddress, 0u);
        records = context.allocator.resourceOf(Pool::SparseInputs)->gpuAddress();
        context.end();
        context.begin();
        context.end();
        context.begin();
        ASSERT_NE(context.allocator.allocate(Pool::SparseInputs, 96, 8).gpuAddress, 0u);
        EXPECT_EQ(context.allocator.resourceOf(Pool::SparseInputs)->gpuAddress(), records);
        context.end();
    }
    const auto commands = commit(commandBuffer).commands;
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(commands[0].usageOf(records).has_value());
    EXPECT_FALSE(commands[1].usageOf(records).has_value());
    EXPECT_TRUE(commands[2].usageOf(records).has_value());
}

TEST_F(EncoderCore, WithoutGroupsTheSixteenLargestWritesAreReported) {
    std::array<KervoResourceRecord, 20> resources;
    const auto commandBuffer = newCommandBuffer();
    ResourceGroupUsage& usage = commandBuffer->impl().resourceGroupUsage;
    const auto bind = [&](size_t i, uint64_t address, uint64_t units, uint32_t how) {
        resources[i].gpuAddress = address;
        resources[i].length = units * 128;
        usage.bindResource(resources[i], {}, 0, how);
    };
    for (size_t i = 0; i < 20; ++i) bind(i, i << 16, i + 1, 3);
    const ResourceGroupReport largest = usage.getUsedResourceGroupsAndWriteRanges();
    ASSERT_EQ(largest.rangeCount, 16u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(largest.ranges[i].length, i + 5);

    usage.reset();
    bind(0, 0x1000, 1, 3);
    bind(1, 0x1080, 5, 3);  // touches the first
    bind(2, 0x2000, 9, 1);
    bind(3, 0x3000, 7, 3);
    const ResourceGroupReport report = usage.getUsedResourceGroupsAndWriteRanges();
    ASSERT_EQ(report.rangeCount, 2u);
    EXPECT_EQ(report.ranges[0].percentOfWrites, 13);
    EXPECT_EQ(report.ranges[1].percentOfWrites, 88);
    EXPECT_TRUE(report.hasUnattributedWrites && report.ranges[0].group == 256);
}

TEST_F(EncoderCore, OnceSixteenRangesAreListedFurtherWritesAddNeitherRangeNorGroup) {
    std::array<KervoResourceRecord, 19> resources;
    const auto commandBuffer = newCommandBuffer();
    ResourceGroupUsage& usage = commandBuffer->impl().resourceGroupUsage;
    const auto place = [&](size_t i, std::initializer_list<unsigned> groups) {
        KervoResourceRecord& resource = resources[i];
        resource.kind = KervoResourceKind::Buffer;
        resource.gpuAddress = (i + 1) << 20;
        resource.length = 4096;
        resource.info.resourceID = static_cast<uint32_t>(100 + i);
        resource.membership = std::make_unique<KervoGroupMembership>();
        for (unsigned group : groups) (*resource.membership)[group / 64] |= uint64_t{1} << group % 64;
        return &resource;
    };
    for (unsigned group = 0; group < 17; ++group) usage.setResourceGroup(static_cast<uint16_t>(group), true);
    usage.setResourceGroup(30, true);
    usage.setResourceGroup(200, true);

    for (unsigned i = 0; i < 17; ++i) usage.setAndBindResource(*place(i, {i}), 2);
    usage.setAndBindResource(*place(17, {30}), 1);      // read only: its group counts after the seventeenth
    usage.setAndBindResource(*place(18, {3, 200}), 1);  // the higher of two declared groups
    const ResourceGroupReport report = usage.getUsedResourceGroupsAndWriteRanges();

    ASSERT_EQ(report.rangeCount, 16u);
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(report.ranges[i].resourceID, 100 + i);
        EXPECT_EQ(report.ranges[i].group, i);
        EXPECT_EQ(report.ranges[i].percentOfWrites, 6);  // 100 / 16, rounded
    }
    ResourceGroupUsageList expected;
    for (unsigned group : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 30u, 200u})
        expected.set(group);
    EXPECT_EQ(report.groups, expected);
    EXPECT_FALSE(report.hasUnattributedWrites);
}

TEST_F(EncoderCore, WithoutGroupsAWriteSmallerThanAllSixteenHeldIsIgnored) {
    std::array<KervoResourceRecord, 17> resources;
    const auto commandBuffer = newCommandBuffer();
    ResourceGroupUsage& usage = commandBuffer->impl().resourceGroupUsage;
    for (size_t i = 0; i < resources.size(); ++i) {
        resources[i].kind = KervoResourceKind::Buffer;
        resources[i].gpuAddress = (i + 1) << 20;
        resources[i].length = (i < 16 ? i + 1 : 1) * 128;  // the last is as small as the smallest
        usage.setAndBindResource(resources[i], 2);
    }
    const ResourceGroupReport report = usage.getUsedResourceGroupsAndWriteRanges();
    ASSERT_EQ(report.rangeCount, 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(report.ranges[i].start, resources[i].gpuAddress);
}

TEST_F(EncoderCore, DeclaredGroupsReachTheTailAndTheirEndTheKernel) {
    const auto read = newBuffer(), written = newBuffer(), tiny = newBuffer(128);
    const std::array groups{newGroup(read), newGroup(written), newGroup(written), newGroup(tiny)};
    EXPECT_TRUE(groups[0]->containsResource(*read));
    EXPECT_FALSE(groups[0]->containsResource(*written) || groups[3]->containsResource(*tiny));
    const std::array declared{groups[0].get(), groups[1].get(), groups[2].get()};

    const auto commandBuffer = newCommandBuffer();
    commandBuffer->setResourceGroups(declared);
    TestContext context(*commandBuffer);
    context.begin();
    context.useResourceCommon(*read, 1, 1);
    context.useResourceCommon(*written, 3, 3);
    context.end();
    commandBuffer->dropResourceGroups(std::span(declared).last(2));
    commandBuffer->encodeDashboardFinalizeForResourceGroup(declared[0], 0, 77, 0x10005);

    const Testing::Submission submission = commit(commandBuffer);
    const Testing::Command& command = submission.commands.at(0);
    EXPECT_THAT(command.resourceGroups, ElementsAre(2, 0));
    EXPECT_EQ(command.writeRanges.at(0).at<uint64_t>(0), written->gpuAddress());
    EXPECT_EQ(command.writeRanges.at(0).at<uint16_t>(22), 2);
    ASSERT_EQ(submission.kernelRecords.size(), 3u);
    EXPECT_EQ(submission.kernelRecords[1].kind, 0x10002u);
    EXPECT_EQ(submission.kernelRecords[1].record.at<uint16_t>(8), 2);
    EXPECT_EQ(submission.kernelRecords[2].record.at<uint64_t>(8), 77u);
    EXPECT_EQ(submission.kernelRecords[2].record.at<uint64_t>(40), 0xFFFFFFFFFFFF0005);
}

// A view holds no membership of its own: joining a group marks its texture, and asking about the view answers no.
TEST_F(EncoderCore, AViewJoinsThroughItsTextureAndIsNotItselfAMember) {
    const Ref<NVXTexture> texture = device().newTextureWithDescriptor({.width = 64, .height = 64});
    ASSERT_TRUE(texture);
    const Ref<NVXTexture> view = texture->newTextureViewWithPixelFormat(NVXPixelFormat::RGBA8Unorm_sRGB);
    ASSERT_TRUE(view);
    for (const Ref<NVXResource>& member : {Ref<NVXResource>(texture), Ref<NVXResource>(view)}) {
        const Ref<NVXResourceGroup> group = newGroup(member);
        ASSERT_TRUE(group);
        EXPECT_TRUE(group->containsResource(*texture));
        EXPECT_FALSE(group->containsResource(*view));
    }
}

// A nil member makes no group: no identifier is taken, and the resources named with it join none.
TEST_F(EncoderCore, ANilMemberMakesNoGroup) {
    const auto buffer = newBuffer();
    EXPECT_FALSE(device().newResourceGroupFromResources(std::array<NVXResource*, 2>{buffer.get(), nullptr}));
    EXPECT_FALSE(device().newResourceGroupFromResources(std::array<NVXResource*, 2>{nullptr, buffer.get()}));
    const KervoGroupMembership* const membership = buffer->kervoResource()._res.membership.get();
    EXPECT_TRUE(!membership || *membership == KervoGroupMembership{});
    const auto group = newGroup(buffer);
    ASSERT_TRUE(group);
    EXPECT_EQ(buffer->kervoResource()._res.membership->at(0), 1u);
}

TEST_F(EncoderCore, GroupsAreLimitedAndNeedTheBootArgument) {
    const auto buffer = newBuffer();
    std::vector<Ref<NVXResourceGroup>> groups;
    while (auto group = newGroup(buffer)) groups.push_back(group);
    ASSERT_EQ(groups.size(), 256u);
    groups[70].reset();
    EXPECT_TRUE(groups[71]->containsResource(*buffer));
    EXPECT_EQ(buffer->kervoResource()._res.membership->at(1), ~uint64_t{0x40});
    EXPECT_TRUE(newGroup(buffer));
    EXPECT_FALSE(device().newResourceGroupFromResources({}));
    // Each device has identifiers of its own.
    ASSERT_TRUE(createDevice());
    const auto other = newBuffer();
    const auto group = newGroup(other);
    ASSERT_TRUE(group);
    EXPECT_EQ(other->kervoResource()._res.membership->at(0), 1u);
    Platform::settings().bootArguments.clear();
    EXPECT_FALSE(newGroup(buffer));
}

}  // namespace

// A follower wrote a buffer under a group that has ended since, which the head used while it was in none: the
// follower's write is reported, as a write of no group, when the head takes up what the follower did.
TEST_F(EncoderCore, AHandedOverWriteOfAnEndedGroupIsNotHiddenByTheHeadsUseOfTheSameBuffer) {
    const auto member = [](KervoResourceRecord& resource, uint64_t address, uint32_t id, unsigned group) {
        resource.kind = KervoResourceKind::Buffer;
        resource.gpuAddress = address;
        resource.length = 4096;
        resource.info.resourceID = id;
        resource.membership = std::make_unique<KervoGroupMembership>();
        (*resource.membership)[group / 64] |= uint64_t{1} << group % 64;
    };
    KervoResourceRecord inPlay, written;
    member(inPlay, 1 << 20, 100, 9);
    member(written, 2 << 20, 101, 5);
    const auto headBuffer = newCommandBuffer(), followerBuffer = newCommandBuffer();
    ResourceGroupUsage& head = headBuffer->impl().resourceGroupUsage;
    ResourceGroupUsage& follower = followerBuffer->impl().resourceGroupUsage;
    head.setResourceGroup(9, true);
    head.setAndBindResource(inPlay, 1);
    head.setAndBindResource(written, 1);  // in no declared group
    follower.setResourceGroup(9, true);
    follower.setResourceGroup(5, true);
    follower.setAndBindResource(written, 2);
    follower.clearResourceGroup(5, true);

    head.takeCommandUsageOf(follower);
    const ResourceGroupReport report = head.getUsedResourceGroupsAndWriteRanges();
    ASSERT_EQ(report.rangeCount, 1u);
    EXPECT_EQ(report.ranges[0].resourceID, 101u);
    EXPECT_EQ(report.ranges[0].group, 256);
    EXPECT_TRUE(report.groups.test(9) && report.groups.count() == 1);
}
