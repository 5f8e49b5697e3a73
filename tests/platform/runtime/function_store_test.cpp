/*
 * Saves a function store to a file, loads it back whole, and then loads it again after every
 * possible truncation. One store writes, a second proves that the intact file is good, and a third
 * already holds another entry, so that a load which fails halfway would show. The file is
 * shortened in place, so the intact load has to come first.
 */
#include "runtime/function_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace Platform {
namespace {

// A missing entry and an entry without a binary both count as not held. The comparison covers
// length as well as content.
bool holds(const FunctionStore& store, const FunctionStore::Key& key, std::string_view code) {
    const std::optional<FunctionStore::Entry> entry = store.find(key);
    if (!entry || !entry->binary) return false;
    const auto bytes = entry->binary->bytes();
    // Plain char may be signed, so without the cast a byte of 0x80 or more would never match.
    return std::ranges::equal(bytes, code, [](uint8_t byte, char c) { return byte == static_cast<uint8_t>(c); });
}

// A file that was not damaged but only ends early must be refused at every length, and must leave what the store
// held alone.
TEST(FunctionStore, RefusesAFileCutAtAnyLengthAndKeepsWhatItHeld) {
    const std::filesystem::path file = testing::TempDir() + "functions" + std::to_string(getpid());
    const FunctionStore::Key saved{
        .functionHash = NVXUINT256_t{1}, .type = NVXFunctionType::Kernel, .functionId = NVXUINT256_t{7}};
    const FunctionStore::Key kept{.functionHash = NVXUINT256_t{2}, .type = NVXFunctionType::Vertex};
    {
        FunctionStore writer;
        writer.store(saved, {makeRef<NVXData>("code", 4), makeRef<NVXData>("reflection", 10)});
        ASSERT_TRUE(writer.save(file, nullptr));
    }

    FunctionStore whole;
    ASSERT_TRUE(whole.load(file, nullptr));
    EXPECT_TRUE(holds(whole, saved, "code"));

    FunctionStore reader;
    // This key is not in the file, so its entry can only survive if a failed load leaves the store
    // untouched. It has no reflection data.
    reader.store(kept, {makeRef<NVXData>("kept", 4), nullptr});
    // The test comes before the decrement, so the body sees every length from one below the full
    // size down to 0. A 3-byte file would be tried at 2, 1 and 0.
    for (auto size = std::filesystem::file_size(file); size-- > 0;) {
        std::filesystem::resize_file(file, size);
        Ref<NVXError> error;
        EXPECT_FALSE(reader.load(file, &error)) << size;
        EXPECT_TRUE(error) << size;
        EXPECT_TRUE(holds(reader, kept, "kept")) << size;
        // Nothing read before the cut may be left behind in the store.
        EXPECT_FALSE(reader.find(saved)) << size;
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace Platform
