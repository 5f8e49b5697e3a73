// Hand-made replies for the variants of the driver's own programs, and what those variants gather.
#pragma once

#include <numeric>

#include "programs/zvka_driver_variant.h"
#include "tests/programs/stage_fixture.h"

namespace Testing {

class DriverVariantFixture : public StageFixture {
protected:
    // A request for a driver value, and the driver-table words that must answer it.
    struct ValueRow {
        uint8_t kind;
        uint32_t code;
        std::vector<uint32_t> words;
    };

    static std::vector<uint32_t> run(uint32_t first, uint32_t count, uint32_t step = 1) {
        std::vector<uint32_t> words;
        for (uint32_t i = 0; i < count; ++i) words.push_back(first + step * i);
        return words;
    }

    static Reply cannedReply(_ZVCStreamToken token) {
        return Platform::CompilerCore::compileDriverProgram(Platform::CompilerCore::KeyData::blank(token));
    }

    static void addBinding(auto& records, uint8_t kind, uint32_t code, uint32_t index) {
        auto& record = append(records);
        record.kind = kind;
        record.code = code;
        record.index = index;
    }

    // The row's words lie between two that nothing asks for.
    static Reply replyAsking(const ValueRow& row) {
        Reply reply = bareReply();
        auto& shader = edit(reply.backend.shader);
        shader.driverArgumentBytes = uint32_t(4 * (row.words.size() + 2));
        addBinding(shader.driverArguments, row.kind, row.code, 1);
        return reply;
    }
    static std::vector<uint32_t> expectedWords(const ValueRow& row) {
        std::vector<uint32_t> words{0};
        words.insert(words.end(), row.words.begin(), row.words.end());
        words.push_back(0);
        return words;
    }

    // Each takes the next position of its table.
    static void addTexture(Reply& reply, uint32_t code, uint8_t kind = 0) {
        auto& shader = edit(reply.backend.shader);
        addBinding(shader.textures, kind, code, uint32_t(shader.textures.size()));
        shader.textureTableBytes += 24;
    }
    static void addSampler(Reply& reply, uint32_t code) {
        auto& shader = edit(reply.backend.shader);
        addBinding(shader.samplers, 0, code, uint32_t(shader.samplers.size()));
        shader.samplerTableBytes += 8;
    }
    static void addBuffers(Reply& reply, std::initializer_list<uint32_t> codes) {
        auto& shader = edit(reply.backend.shader);
        for (uint32_t code : codes) addBinding(shader.buffers, 0, code, uint32_t(2 * shader.buffers.size()));
        shader.bufferTableBytes += uint32_t(8 * codes.size());
    }

    // A table in which each word holds its own number, plus `base`.
    template <class Word, class Table>
    static Table numbered(Word base = 0) {
        std::array<Word, sizeof(Table) / sizeof(Word)> words;
        std::iota(words.begin(), words.end(), base);
        return std::bit_cast<Table>(words);
    }

    static constexpr uint32_t kInArgumentTable = 0x1000;

    // The numbers of the words that are gathered; those of the argument table have `kInArgumentTable` added.
    template <class Word, class DriverTable, class ArgumentTable>
    static std::vector<Word> gathered(const ZVK::SegmentedArgumentGatherer& gatherer) {
        const auto driverTable = numbered<Word, DriverTable>();
        const auto argumentTable = numbered<Word, ArgumentTable>(kInArgumentTable);
        ZVK::GatherSources sources;
        sources.fill(ZVK::GatherSource::of(argumentTable));
        sources[0] = ZVK::GatherSource::of(driverTable);
        std::vector<Word> words(gatherer.entryCount());
        gatherer.gatherArguments<Word>(reinterpret_cast<uint8_t*>(words.data()), sources);
        return words;
    }
};

}  // namespace Testing
