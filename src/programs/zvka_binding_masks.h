// Which bindings a program uses, so that an encoder knows which changes concern it.
#pragma once

#include <cstdint>

#include "support/zvks_argument_mask.h"

namespace ZVK {
namespace DynamicLoader {
struct GlobalBindingMasks;
}

struct ArgumentTableLayout;
struct ProgramBindingRemap;
struct ProgramBindingsAndDMAList;

struct MaskGroup {
    bool any() const { return buffers.any() || textures.any() || samplers.any() || driverValues != 0; }
    MaskGroup& operator|=(const MaskGroup&);

    ArgumentMask<128> buffers, textures, samplers;
    uint16_t driverValues = 0;  // of `driverValueFlag`; only the two DMA groups have any
};

// The bit of a kind of driver argument in `MaskGroup::driverValues`; 0 for the kinds that are not tracked.
uint16_t driverValueFlag(uint32_t driverArgumentKind);

// For each group, whether it is in use.
struct DirtyArguments {
    bool direct, bindings, dma, executeIndirectDirect, executeIndirectDMA;
};

struct BindingMasks {
    BindingMasks() = default;
    BindingMasks(const ArgumentTableLayout&, const ProgramBindingRemap&, const ProgramBindingsAndDMAList&);

    // Moves what the remap folds into the execute-indirect groups, and combines all five.
    void merge(const ProgramBindingRemap&);
    // What code reaches through the global binding table of an application's stage, the stage's own function and
    // the libraries linked to it alike: the table copies those bindings at every gather, so a change of one of them
    // loads the arguments again, and a command lists what the table names.
    void addGlobalBindings(const DynamicLoader::GlobalBindingMasks&, const ArgumentTableLayout&);
    MaskGroup unionOfGroups() const;
    DirtyArguments getDirtyArguments() const;

    // As of the last merge.
    ArgumentMask<128> combinedBuffers, combinedTextures;

    MaskGroup direct;    // bound to hardware slots
    MaskGroup bindings;  // everything, with the argument tables and the driver buffers that those need
    MaskGroup dma;       // named by driver arguments
    MaskGroup executeIndirectDirect, executeIndirectDMA;
    ArgumentMask<128> executeIndirectBuffers;
};

}  // namespace ZVK
