// Replies of the stand-in compiler for the tests of the stage variants.
#pragma once

#include <gmock/gmock.h>

#include <deque>

#include "compiler/compiler_core.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_heap.h"
#include "support/zvks_bytes.h"
#include "testing/device_fixture.h"

namespace Testing {

using Platform::CompilerCore::append;
using Platform::CompilerCore::edit;
using Platform::CompilerCore::Reply;

class StageFixture : public DeviceFixture {
protected:
    ZVK::Device& core() { return ZVK::Device::of(device()); }

    static Reply compile(_ZVCStreamToken token, const NVXFunctionDescription& function) {
        return Platform::CompilerCore::compileFunction(function, Platform::CompilerCore::KeyData::blank(token));
    }

    // Code, and no metadata.
    static Reply bareReply() {
        Reply reply;
        reply.code.resize(128);
        reply.symbols.push_back({"zvc.main", Reply::kCode, 0, Platform::CompilerCore::ObjectFile::Linkage::Exported});
        return reply;
    }

    const ZVCDeserializedReply& parse(const Reply& source) {
        auto& [bytes, reply] = _replies.emplace_back(source.write(), ZVCDeserializedReply());
        EXPECT_TRUE(reply.deserialize(bytes->data(), bytes->size()));
        return reply;
    }

    static std::vector<uint32_t> wordsOf(std::span<const uint8_t> bytes) {
        std::vector<uint32_t> words;
        for (size_t at = 0; at + 4 <= bytes.size(); at += 4) words.push_back(ZVK::loadUnaligned<uint32_t>(&bytes[at]));
        return words;
    }

    static void addIteration(auto& fragment, int8_t kind, int32_t source = 0, int32_t components = 0, int32_t slot = 0,
                             int32_t offset = 0) {
        auto& iteration = append(edit(fragment).iterations);
        iteration.kind = kind;
        iteration.source = source;
        iteration.componentCount = components;
        iteration.inputSlot = slot;
        iteration.locationOffset = offset;
    }

private:
    std::deque<std::pair<Ref<NVXData>, ZVCDeserializedReply>> _replies;
};

}  // namespace Testing
