// Copies a finished state-load program into command data. This runs for every draw and dispatch.
#include <algorithm>
#include <cstring>

#include "hardware/zvka_state_load_encoder.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr size_t kWordBytes = sizeof(uint64_t);

// Reads only from the program, since command data may be slow to read back.
class Emission {
public:
    Emission(const uint8_t* program, uint8_t* destination, const StateLoadAddresses& addresses)
        : _program(program), _destination(destination), _addresses(addresses) {}

    size_t position() const { return _position; }

    uint64_t addressFrom(uint32_t source) const {
        const GatherSource& table =
            DriverArgumentOffset::kSegment.get(source) ? _addresses.argumentTable : _addresses.driverTable;
        return table.at<uint64_t>(DriverArgumentOffset::kWord.get(source));
    }

    void copy(size_t bytes) {
        if (bytes) std::memcpy(_destination + _position, _program + _position, bytes);
        _position += bytes;
    }

    void relocateWord(uint64_t address) { addToWord(ESLWord::relocation(address)); }
    void addToWord(uint64_t relocation) {
        storeUnaligned(_destination + _position, wordAt(_position) + relocation);
        _position += kWordBytes;
    }

    // The two words of a site take the low and the high half of its address.
    template <class Insert>
    void patchPair(size_t sectionStart, StateLoadPatches::Site site, Insert insert) {
        const size_t offset = sectionStart + site.offset;
        const uint64_t address = addressFrom(site.source);
        storeUnaligned(_destination + offset, std::array{insert(wordAt(offset), low32(address)),
                                                         insert(wordAt(offset + kWordBytes), high32(address))});
    }

private:
    uint64_t wordAt(size_t offset) const { return loadUnaligned<uint64_t>(_program + offset); }

    const uint8_t* const _program;
    uint8_t* const _destination;
    const StateLoadAddresses& _addresses;
    size_t _position = 0;
};

uint64_t withMovedValue(uint64_t move, uint32_t value) { return ESLWord::kMovedValue.with(move, value); }

}  // namespace

uint8_t* ESLStateLoadEncoderGen1::copyAndRelocate(uint8_t* destination, const StateLoadPatches& patches,
                                                  const StateLoadAddresses& addresses) const {
    // Read once: the stores into the command data could alias the vector, which would be read again.
    const size_t size = _bytes.size();
    Emission emission(_bytes.data(), destination, addresses);

    if (patches.prefixBytes) {
        emission.copy(patches.prefixBytes);
        for (auto site : patches.heapBases) emission.patchPair(0, site, ESLWord::withImmediate);
        for (auto site : patches.argumentTableBases) emission.patchPair(0, site, withMovedValue);
    }

    // Worked out once: the stores into the command data could alias the addresses, which would be read again. A
    // program has few such words, so the loop is not unrolled.
    const uint64_t blockRelocation = ESLWord::relocation(addresses.argumentBlock);
    for (uint32_t left = patches.relocatableWords; left; --left) emission.addToWord(blockRelocation);

    for (uint32_t source : patches.tableWords) emission.relocateWord(emission.addressFrom(source));
    for (auto [source, element] : patches.doubleTableWords) {
        const auto* array = reinterpret_cast<const uint64_t*>(emission.addressFrom(source));
        emission.relocateWord(array ? array[element] : 0);
    }

    const size_t immediateSection = emission.position();
    emission.copy(size - immediateSection);
    for (auto site : patches.immediates) emission.patchPair(immediateSection, site, withMovedValue);

    uint8_t* const end = destination + alignUp(size, kWordBytes);
    std::fill(destination + size, end, 0);
    return end;
}

void ESLStateLoadEncoderGen1::fillLinkPlaceholder(uint8_t* emitted, uint32_t count, uint64_t address) const {
    if (!_hasLinkPlaceholder || count == 0) return;
    storeUnaligned(emitted + _linkPlaceholderOffset, ESLWord::samplerStateDMA(constantSamplerBound, count, address));
}

void LdShdrTransformFragment::operator()(LdShdr& instruction) const {
    instruction.setLocalMemory({localMemoryWord});
    const uint32_t granules = LdShdr::granulesFor(temporaryRegisterCount & 0x7FFF);
    if (instruction.granules() != 0 && granules > instruction.granules()) instruction.setGranules(granules);
}

SpecLM LdShdrTransformCompute::applied(SpecLM memory) const {
    memory.setComputeImageBlockData(imageBlockWordsPerSample, sampleCount, imageBlockWidth, imageBlockHeight,
                                    threadgroupBytes);
    return memory;
}

}  // namespace ZVK
