#include "kernel/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>

#include "base/queue.h"
#include "base/state.h"
#include "kernel/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Connection : public testing::Test {
protected:
    ~Connection() override { Platform::resetState(); }

    // The output, or nothing when the call fails.
    Bytes call(uint32_t selector, Bytes input, size_t outputSize) {
        Bytes output(outputSize, 0xCC);
        result = HxConnectCallStructMethod(connection.get(), selector, input.data(), input.size(), output.data(),
                                           &outputSize);
        return result == kHxSuccess ? output : Bytes{};
    }

    Bytes control(uint32_t selector, uint8_t operation, uint8_t argument) {
        return call(selector, {operation, argument, 0, 0, 0, 0, 0, 0}, 8);
    }

    template <class Handler>
    Ref<HxNotificationPort> listen(Handler& handler) {
        const HxNotificationHandler thunk = [](void* context, HxReturn, uint64_t, uint64_t value) {
            (*static_cast<Handler*>(context))(value);
        };
        const uint64_t reference[] = {0, reinterpret_cast<uint64_t>(thunk), reinterpret_cast<uint64_t>(&handler)};
        const Ref<HxNotificationPort> port = HxNotificationPortCreate();
        HxNotificationPortSetDispatchQueue(port.get(), Platform::dispatchAsync);
        EXPECT_EQ(HxConnectCallAsyncScalarMethod(connection.get(), 0x107, HxNotificationPortGetWakePort(port.get()),
                                                 reference),
                  kHxSuccess);
        return port;
    }

    HxKernel& kernel = HxKernel::shared();
    Ref<HxConnection> connection = kernel.connect(kHxAcceleratorPort);
    HxReturn result = kHxSuccess;
};

TEST_F(Connection, RecordsHaveTheirFieldsWhereTheDriverReadsThem) {
    kernel.setAccelerator({.firstCoreMask = {0x11, 0x12},
                           .secondCoreMask = {0x13, 0x14},
                           .revision = 1,
                           .coreCount = 20,
                           .clusterCount = 4,
                           .coresPerCluster = 6,
                           .kernelFeatures = "debug"});
    EXPECT_EQ(call(0x100, {}, 152)[48], 10) << "an open connection keeps its GPU";
    connection = kernel.connect(kHxAcceleratorPort);

    Bytes expected(152);
    for (const auto& [offset, value] : std::map<int, uint8_t>{
             {0, 0x11}, {8, 0x12}, {16, 0x13}, {24, 0x14}, {36, 1}, {48, 20}, {100, 4}, {120, 6}, {134, 1}}) {
        expected[offset] = value;
    }
    EXPECT_EQ(call(0x100, {}, 152), expected);
    EXPECT_STREQ(reinterpret_cast<const char*>(call(0x102, {}, 456).data() + 232), "debug");
    EXPECT_EQ(call(271, {}, 32).size(), 32u);
    EXPECT_EQ(call(274, {}, 432).size(), 432u);
}

TEST_F(Connection, BadCallsGetAnErrorCode) {
    const struct {
        uint32_t selector;
        Bytes input;
        size_t outputSize;
        HxReturn expected;
    } kCases[] = {
        {0x101, {}, 8, kHxUnsupported},
        {0x100, {}, 151, kHxBadArgument},
        {0x100, {1}, 152, kHxBadArgument},
        {0x109, {9, 0, 0, 0, 0, 0, 0, 0}, 8, kHxBadArgument},
        {0x10D, {1, 3, 0, 0, 0, 0, 0, 0}, 8, kHxBadArgument},
        {0x10C, Bytes(16, 1), 0, kHxBadArgument},
    };
    for (const auto& [selector, input, outputSize, expected] : kCases) {
        call(selector, input, outputSize);
        EXPECT_EQ(result, expected) << std::hex << selector;
    }
    EXPECT_FALSE(kernel.connect(0));
}

TEST_F(Connection, BadRegistrationsGetAnErrorCodeAndRegisterNothing) {
    const HxNotificationHandler handler = [](void*, HxReturn, uint64_t, uint64_t) {};
    const Ref<HxNotificationPort> port = HxNotificationPortCreate();
    HxNotificationPortSetDispatchQueue(port.get(), Platform::dispatchAsync);
    const uint64_t good[] = {0, reinterpret_cast<uint64_t>(handler), 0};
    const uint64_t noHandler[] = {0, 0, 0};
    const struct {
        HxConnection* connection;
        uint32_t selector;
        HxWakePort wakePort;
        std::span<const uint64_t> reference;
        HxReturn expected;
    } kCases[] = {
        {nullptr, 0x107, port.get(), good, kHxBadArgument},
        {connection.get(), 0x108, port.get(), good, kHxUnsupported},
        {connection.get(), 0x100, port.get(), good, kHxUnsupported},
        {connection.get(), 0x107, nullptr, good, kHxBadArgument},
        {connection.get(), 0x107, port.get(), std::span(good).first(2), kHxBadArgument},
        {connection.get(), 0x107, port.get(), noHandler, kHxBadArgument},
    };
    for (const auto& [target, selector, wakePort, reference, expected] : kCases) {
        EXPECT_EQ(HxConnectCallAsyncScalarMethod(target, selector, wakePort, reference), expected)
            << std::hex << selector;
    }
    EXPECT_FALSE(connection->postNotification(kHxSuccess, 0, 0)) << "a refused registration must register nothing";
}

TEST_F(Connection, InjectedFailuresHitTheirTargetOnly) {
    kernel.failMethod(0x10D, kHxNotPrivileged);
    kernel.failCall(3, kHxNoMemory);
    control(0x10D, 1, 0);
    EXPECT_EQ(result, 0xE00002C1);
    EXPECT_FALSE(call(0x100, {}, 152).empty());
    call(0x100, {}, 152);
    EXPECT_EQ(result, kHxNoMemory);
    EXPECT_FALSE(call(0x100, {}, 152).empty());
}

TEST_F(Connection, KeepsThePerformanceState) {
    control(0x109, 0, 1);
    control(0x109, 1, 2);
    connection->disturbPerformanceState();
    EXPECT_EQ(control(0x109, 2, 1), (Bytes{2, 0, 1, 0, 2, 0, 0, 0}));
    EXPECT_EQ(control(0x109, 2, 0), (Bytes{2, 0, 1, 1, 2, 0, 0, 0}));

    control(0x10D, 1, 1);
    EXPECT_EQ(control(0x109, 2, 0)[4], 1);
    control(0x10D, 1, 0);
    EXPECT_EQ(result, 0xE00002C5);
    control(0x10D, 1, 4);
    EXPECT_FALSE(control(0x10D, 1, 0).empty());
}

TEST_F(Connection, ADeadlineProfileLivesUntilDestroyed) {
    Bytes request(16);
    request[8] = 77;
    const Bytes profile = call(0x10B, request, 16);
    EXPECT_EQ(connection->clientState().deadlineProfiles, (std::map<uint32_t, uint32_t>{{profile[12], 77}}));
    call(0x10C, profile, 0);
    EXPECT_TRUE(connection->clientState().deadlineProfiles.empty());
}

TEST_F(Connection, NotificationsArriveInOrderOnOtherThreads) {
    std::vector<uint64_t> sent, received;
    auto handler = [&](uint64_t value) { received.push_back(value); };
    const auto port = listen(handler);
    while (sent.size() < 50) connection->postNotification(kHxSuccess, 0, sent.emplace_back(sent.size()));
    Platform::waitForGlobalQueue();
    EXPECT_EQ(received, sent);
}

TEST_F(Connection, DestroyingThePortWaitsForTheHandlerThread) {
    std::latch entered(1);
    bool finished = false;
    auto handler = [&](uint64_t) {
        entered.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    };
    const auto port = listen(handler);
    connection->postNotification(kHxSuccess, 0, 0);
    entered.wait();
    HxNotificationPortDestroy(port.get());
    EXPECT_TRUE(finished);
    EXPECT_FALSE(connection->postNotification(kHxSuccess, 0, 0));
}

}  // namespace
