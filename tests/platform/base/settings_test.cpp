/*
 * Checks how preferences are parsed, that a reset restores what a test changed, and that a digest
 * can be fed in pieces.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/events.h"
#include "base/state.h"

namespace Platform {
namespace {

TEST(Settings, MalformedPreferencesCountAsAbsent) {
    settings().preferences = {{"number", -3}, {"text", "12"}, {"word", "YES"}, {"junk", "12x"}};
    EXPECT_EQ(integerPreference("number"), -3);
    EXPECT_EQ(integerPreference("text"), 12);
    EXPECT_EQ(booleanPreference("number"), true);
    EXPECT_EQ(booleanPreference("word"), true);
    // Text has to be a number as a whole: the leading 12 of "12x" does not count.
    EXPECT_FALSE(integerPreference("junk") || booleanPreference("junk") || integerPreference("absent"));
    resetState();
}

TEST(Settings, ResetForgetsWhatATestSet) {
    setenv("NVX_TEST_VARIABLE", "host", 1);
    // Setting nullopt hides the process's own variable without removing it, so the host value
    // reappears after the reset.
    setEnvironmentVariable("NVX_TEST_VARIABLE", std::nullopt);
    EXPECT_FALSE(environmentVariable("NVX_TEST_VARIABLE"));
    startTracing();
    log(LogLevel::Info, "kept");
    EXPECT_EQ(takeRecordedEvents().log.size(), 1u);

    resetState();
    EXPECT_EQ(environmentVariable("NVX_TEST_VARIABLE"), "host");
    EXPECT_FALSE(isTracing());
    log(LogLevel::Info, "dropped");
    EXPECT_TRUE(takeRecordedEvents().log.empty());
}

TEST(Digest, MatchesThePublishedVector) {
    Sha256 digest;
    // Two updates must give the digest of the joined text "abc".
    digest.update("a");
    digest.update("bc");
    EXPECT_EQ(hexadecimal(digest.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace Platform
