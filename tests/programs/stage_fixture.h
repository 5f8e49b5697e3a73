// Replies of the stand-in compiler for the tests of the stage variants.
#pragma once

#include <gmock/gmock.h>

#include <deque>

#include "compiler/compiler_core.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_heap.h"
#include "programs/zvka_program_variant.h"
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

    // Writes the reply out as bytes and reads it back, so a test works on what deserialize() makes
    // of them. The bytes are kept beside the parsed reply, and a deque does not move its elements
    // when it grows, so earlier results stay valid while more replies are parsed. Bytes that do
    // not parse fail the test, but the reply is still returned.
    const ZVCDeserializedReply& parse(const Reply& source) {
        auto& [bytes, reply] = _replies.emplace_back(source.write(), ZVCDeserializedReply());
        EXPECT_TRUE(reply.deserialize(bytes->data(), bytes->size()));
        return reply;
    }

    // Valid for the rest of the test.
    ZVK::VariantSource sourceOf(const Reply& compiled, ZVK::ProgramType type, bool wideSamplers = false) {
        const ZVCDeserializedReply& reply = parse(compiled);
        const ZVK::RemapOptions options{.type = type, .isDriverProgram = false, .wideSamplers = wideSamplers};
        // The source is put together from the stored reply and the stored remap, since locals
        // would end with this call.
        return {core(), reply, _remaps.emplace_back(reply, options)};
    }

    static ZVK::DynamicLoader::RuntimeState linked(uint32_t registers, uint64_t samplers = 0) {
        ZVK::DynamicLoader::RuntimeState state;
        state.max_temporary_register_count = registers;
        state.global_binding_table_layout.global_binding_samplers = {{samplers}};
        return state;
    }

    // As it lies in the finished program.
    static std::array<uint16_t, 7> ldShdrOf(const ZVK::ProgramVariant& variant) {
        // Fourteen bytes are copied out as seven halfwords, with an unaligned load because the
        // offset follows the code in front of it.
        const auto& encoder = variant.stateLoad().encoder;
        return ZVK::loadUnaligned<std::array<uint16_t, 7>>(&encoder.bytes()[encoder.ldShdrOffset()]);
    }
    // Halfwords 3 and 4 hold the address, low half first: 0x5678 and 0x1234 give 0x12345678.
    static uint32_t entryOf(const ZVK::ProgramVariant& variant) {
        const auto ldShdr = ldShdrOf(variant);
        return ldShdr[3] | uint32_t{ldShdr[4]} << 16;
    }
    // Bits 8 to 12 of halfword 5, so at most 31: 0x0300 gives 3.
    static uint32_t granulesOf(const ZVK::ProgramVariant& variant) { return ldShdrOf(variant)[5] >> 8 & 31; }
    // Bits 9 to 11, so at most 7: 0x0600 gives 3.
    static uint32_t samplerClassIn(uint32_t word) { return word >> 9 & 7; }

    // The 32-bit words that an encoder would gather from this driver table.
    static std::vector<uint32_t> gather(const ZVK::SegmentedArgumentGatherer& gatherer, const auto& driverTable) {
        // Each entry gets four bytes. The driver table is the only source passed below, so this
        // suits gatherers whose entries all come from it.
        std::vector<uint8_t> block(4 * gatherer.entryCount());
        gatherer.gatherArguments<uint32_t>(block.data(), {ZVK::GatherSource::of(driverTable)});
        return wordsOf(block);
    }

    static std::vector<uint32_t> wordsOf(std::span<const uint8_t> bytes) {
        std::vector<uint32_t> words;
        // A tail shorter than a word is dropped: 10 bytes give 2 words.
        for (size_t at = 0; at + 4 <= bytes.size(); at += 4) words.push_back(ZVK::loadUnaligned<uint32_t>(&bytes[at]));
        return words;
    }

    // Counts n + 1 to n + 6 of the six kinds that a vertex record holds, so that each byte of it differs.
    static void countVaryings(ZVCCodeTranslator::VaryingCountsT& counts, uint32_t n) {
        std::tie(counts.smooth, counts.flat, counts.linear, counts.smoothHalf, counts.flatHalf, counts.linearHalf) =
            std::tuple(n + 1, n + 2, n + 3, n + 4, n + 5, n + 6);
    }

    // Appends to the list, so the order of the calls is the order of the iterations.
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
    // Declared after the replies, so the remaps are destroyed first, while the replies they were
    // built from still exist.
    std::deque<ZVK::ProgramBindingRemap> _remaps;
};

}  // namespace Testing
