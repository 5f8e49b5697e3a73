/*
 * Tests the lifetime of reference-counted objects and the typing and hashing of values. Probe runs
 * a handler from its destructor, which lets a test count destructions or act in the middle of one.
 */
#include <gtest/gtest.h>
#include <nuvra/object.h>
#include <nuvra/value.h>

#include <functional>
#include <thread>

namespace {

struct Probe : NVXObject {
    explicit Probe(std::function<void(Probe*)> handler) : onDestroy(std::move(handler)) {}
    ~Probe() override {
        alive = false;
        onDestroy(this);
    }

    std::function<void(Probe*)> onDestroy;
    bool alive = true;
};

TEST(Object, GoesWithItsLastReference) {
    int destroyed = 0;
    Ref<Probe> first = makeRef<Probe>([&](Probe*) { ++destroyed; });
    const Weak<Probe> weak = first;
    // A reference to the base type must keep the object alive and later destroy it as a Probe.
    Ref<NVXObject> second = first;
    first.reset();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(weak.lock().get(), second.get());

    second = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(weak.lock());
}

TEST(Object, CannotBeRevivedByItsDestructor) {
    int destroyed = 0;
    makeRef<Probe>([&](Probe* self) {
        ++destroyed;
        // Taking and dropping a strong reference during destruction must not start a second one,
        // which would make the count 2.
        const Ref<Probe> passing = self;
        EXPECT_FALSE(Weak<Probe>(self).lock());
    });
    EXPECT_EQ(destroyed, 1);
}

TEST(ObjectThreads, WeakUpgradeRacesWithTheLastRelease) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> destroyed = 0;
        Ref<Probe> object = makeRef<Probe>([&](Probe*) { ++destroyed; });
        // The loop ends once the upgrade fails. Its strong reference may be the last one, so
        // either thread can run the destructor; hence the atomic counter.
        std::thread upgrader([weak = Weak<Probe>(object)] {
            while (const Ref<Probe> strong = weak.lock()) EXPECT_TRUE(strong->alive);
        });
        std::this_thread::yield();
        object.reset();
        upgrader.join();
        EXPECT_EQ(destroyed, 1);
    }
}

TEST(Value, KeepsItsTypeAndHashesByContents) {
    EXPECT_FALSE(NVXValue("1").asInteger());
    EXPECT_FALSE(NVXValue(1).asBoolean());
    // Numbers convert by truncation, though strings and booleans do not convert.
    EXPECT_EQ(NVXValue(2.9).asInteger(), 2);
    EXPECT_NE(NVXValue(true).hash(), NVXValue(1).hash());

    const auto nested = [](int number) {
        return NVXValue(makeRef<NVXDictionary>(NVXDictionary::Entries{{"key", number}}));
    };
    EXPECT_EQ(nested(1).hash(), nested(1).hash());
    EXPECT_NE(nested(1).hash(), nested(2).hash());
}

}  // namespace
