// The programs that store each tile when a render pass ends.
#pragma once

#include "compiler/zvka_driver_keys.h"
#include "hardware/zvka_usc_words.h"
#include "programs/zvka_driver_variant.h"
#include "programs/zvka_uber_role.h"

namespace ZVK {

struct EndOfTileDriverArgumentTable;

// What both forms have. It is no `ProgramVariant`: all arguments come from one table, and of a reply's data only the
// constants are placed. Owned by a cache of the device core; any thread may read it.
class EndOfTileProgramVariantBase {
public:
    uint64_t uniqueIdentifier() const { return _uniqueIdentifier; }
    const ProgramIdentity& identity() const { return _identity; }
    const FunctionFigures& figures() const { return _figures; }
    const ProgramPlacement& placement() const { return _placement; }

    // 0 for no block.
    uint32_t argumentBlockBytes() const { return driverWordsOffset() + 4 * _driverWords.entryCount(); }
    // Fills the block, after it has noted in the table where the block's regions lie.
    void gatherArguments(EndOfTileDriverArgumentTable&, uint8_t* block, uint64_t blockAddress) const;

protected:
    // Each form has its own word for the stores that were decided late.
    enum class Form : bool { Hardware, Software };

    EndOfTileProgramVariantBase(const VariantSource&, Form);
    ~EndOfTileProgramVariantBase() = default;

private:
    void planDirectBindings(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&);
    void planRegions(const ProgramBindingRemap&);
    uint32_t driverWordsOffset() const { return 8 * _arguments.entryCount(); }

    const uint64_t _uniqueIdentifier;
    const ProgramIdentity _identity;
    const FunctionFigures _figures;
    const ProgramPlacement _placement;
    const ProgramAnnouncement _announcement;

    SegmentedArgumentGatherer _arguments, _driverWords;  // of 64 and of 32 bits
    const bool _hasDriverTextures, _hasDriverSamplers;
    uint32_t _firstImageRegion = 0, _secondImageRegion = 0, _samplerRegion = 0;  // in bytes
};

// The form that the pixel pipeline runs by itself.
class EndOfTileProgramVariant final : public EndOfTileProgramVariantBase, public UberRole<EndOfTileProgramVariant> {
public:
    EndOfTileProgramVariant(W9X::Device&, const ZVCDeserializedReply&, const EndOfTileProgramKey&);

    const ProgramVariantESLState& stateLoad() const { return _stateLoad; }
    // The words for a state-load program emitted at `address`.
    USCWords uscWords(uint64_t address) const { return _words.at(address); }

private:
    EndOfTileProgramVariant(const VariantSource&, const EndOfTileProgramKey&);

    ProgramVariantESLState _stateLoad;
    USCWords _words;
};

}  // namespace ZVK
