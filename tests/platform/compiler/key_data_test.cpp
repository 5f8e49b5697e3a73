#include "compiler/key_data.h"

#include <gmock/gmock.h>

#include "compiler/compiler_core.h"
#include "compiler/description_format.h"

namespace {

using Platform::CompilerCore::KeyData;
using Words = std::vector<uint32_t>;

std::span<const uint8_t> bytesOf(const Words& words) {
    return {reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size()};
}

// A vertex key whose two strings have five and four bytes.
const Words kVertexKey = {0x103, 0x93C, 1, 2, 3, 4, 5, 6, 0, 0xD4B, 0x64636261, 0x65, 0, 0xF4C, 0x34333231, 96};

TEST(KeyData, ReadsAndWritesTheStreamsThatTheDriverSends) {
    for (const Words& words : {Words{0x129, 96}, Words{0x119, 0x357, 5, 96}, kVertexKey}) {
        const auto key = KeyData::parse(bytesOf(words));
        ASSERT_TRUE(key);
        EXPECT_TRUE(std::ranges::equal(key->serialize(), bytesOf(words)));
    }
    const KeyData key = *KeyData::parse(bytesOf(kVertexKey));
    EXPECT_TRUE(std::ranges::equal(key.record(_ZVCRecordType::VertexState), Words{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(key.text(_ZVCRecordType::VaryingSemantics), "abcde");
    EXPECT_EQ(key.text(_ZVCRecordType::VaryingTypes), "1234");
}

TEST(KeyData, RefusesMalformedStreams) {
    const std::pair<const char*, Words> cases[] = {
        {"unknown token", {0x107, 96}},
        {"wrong first word", {0x229, 96}},
        {"wrong terminator", {0x129, 97}},
        {"trailing word", {0x129, 96, 96}},
        {"record of a raw key", {0x129, 0x357, 5, 96}},
        {"missing record", {0x119, 96}},
        {"another key's record", {0x119, 0x356, 5, 96}},
        {"record too long", {0x119, 0x557, 5, 0, 0, 96}},
        {"end before the start", {0x119, 0x057, 5, 96}},
        {"end beyond the stream", {0x119, 0xFFFFFF57, 5, 96}},
        {"padding not zero", {0x108, 0x54F, 0, 0, 1, 96}},
    };
    for (const auto& [what, words] : cases) EXPECT_FALSE(KeyData::parse(bytesOf(words))) << what;
    for (size_t size = 0; size < 4 * kVertexKey.size(); ++size) {
        EXPECT_FALSE(KeyData::parse(bytesOf(kVertexKey).first(size))) << size;
    }
}

TEST(DescriptionFormat, RefusesEveryCutAndAHugeCount) {
    const NVXFunctionDescription function{
        .name = "f", .textures = {{.index = 1, .argumentBuffer = 2}}, .tessellation = NVXShaderTessellation{}};
    std::vector<uint8_t> bytes = Platform::encode(function);
    EXPECT_EQ(Platform::decode<NVXFunctionDescription>(bytes)->textures.at(0).argumentBuffer, 2u);
    for (size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_FALSE(Platform::decode<NVXFunctionDescription>(std::span(bytes).first(size))) << size;
    }
    bytes[3] = 0xFF;
    EXPECT_FALSE(Platform::decode<NVXFunctionDescription>(bytes));
}

// The varying strings are the driver's too: a width that is not 1 to 4 is refused, even where names may be made up.
TEST(KeyData, VaryingsWithoutAWidthFailTheCompile) {
    using Platform::CompilerCore::CompileError;
    const NVXFunctionDescription vertex{.name = "v", .type = NVXFunctionType::Vertex};
    const auto key = [](const char* names, const char* types) {
        KeyData key = KeyData::blank(_ZVCStreamToken::Vertex);
        key.record(_ZVCRecordType::VertexState)[4] = 1u << 18;  // the compiler may make up what is not written
        key.setText(_ZVCRecordType::VaryingSemantics, names);
        key.setText(_ZVCRecordType::VaryingTypes, types);
        return *KeyData::parse(key.serialize());
    };
    EXPECT_NO_THROW(Platform::CompilerCore::compileFunction(vertex, key("a\n", "4")));
    const std::pair<const char*, const char*> cases[] = {{"a\n", "z"}, {"a\n", "0"}, {"a\n", "5"}, {"a\nb\n", "4"}};
    for (const auto& [names, types] : cases) {
        EXPECT_THROW(Platform::CompilerCore::compileFunction(vertex, key(names, types)), CompileError) << types;
    }
}

}  // namespace
