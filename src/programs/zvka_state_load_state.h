// All that an encoder needs, besides the code, to start a program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "hardware/zvka_state_load_encoder.h"
#include "programs/zvka_argument_table_layout.h"
#include "programs/zvka_binding_masks.h"
#include "programs/zvka_program_placement.h"
#include "programs/zvka_state_load_data.h"

namespace ZVK {

namespace DynamicLoader {
struct RuntimeState;
}

// What a variant and its state are built from. It borrows everything, for the time of the construction.
struct VariantSource {
    W9X::Device& device;
    const ZVCDeserializedReply& reply;
    const ProgramBindingRemap& remap;
    std::string_view label{};
    IndirectArgumentLayouts layouts{};
    bool supportsIndirectCommandBuffers = false;
    ReplyFunction function = ReplyFunction::Main;
};

// A second state-load program, which takes its arguments from an indirect command and lies in GPU memory.
struct ExecuteIndirectState {
    ExecuteIndirectState() = default;
    // For a clone: it has no `program` until `place` is called.
    ExecuteIndirectState(const ExecuteIndirectState& source);

    explicit operator bool() const { return encoder.has_value(); }

    // Gives the finished encoder's program a block of `heap`.
    void place(Heap& heap);
    // Brings that block and `ldShdr` up to date, and stores nothing when they are.
    void refresh();

    std::optional<ESLStateLoadEncoderGen1> encoder;
    Heap::Allocation program;
    LdShdr ldShdr;
    uint32_t sharedRegisterCount = 0;

    std::shared_ptr<Heap::Allocation> promotedResourceTable;
    uint32_t promotedResourceGatherBytes = 0;
};

// Owned by a variant, whose stage may extend it. Only that variant changes it, under its mutex.
class ProgramVariantESLState {
public:
    enum ResourceSlot : uint32_t {
        kVertexRecordSlot = 0,
        kCodeSlot = 2,
        kConstantsSlot,
        kStringsSlot,
        kCommonDataSlot,
        kDataBlockSlot,
        kVaryingTableSlot = 8,
        kResourceSlotCount,
    };

    // Code that computes constants ahead of the threads, as offsets into the variant's code.
    struct ConstantProgram {
        uint32_t start, end;
        uint32_t temporaryRegisterCount;
        bool synchronizes;
    };

    // Builds the loads and the LdShdr. The owner may then change `encoder.ldShdr`, and closes the program with
    // `finalizeProgram` (user programs) or `encoder.finish`. The layout is a constant.
    ProgramVariantESLState(const ArgumentTableLayout&, const VariantSource&, const BufferView& code);
    // A clone, whose programs start a copy of the code. It shares the data block.
    ProgramVariantESLState(const ProgramVariantESLState& source, const BufferView& copiedCode);

    // Takes the owner's sections into the resource slots and the byte count.
    void adoptSections(const ProgramPlacement&);
    void setResource(ResourceSlot slot, const Heap::Allocation& allocation) { resources[slot] = allocation.resource(); }
    uint32_t buildUniqueResourceMask();
    // Calls `visit` with each `KervoNuvraBareResource&` that a command must list.
    template <class Visit>
    void forEachUniqueResource(Visit&& visit) const {
        forEachSetBit(uniqueResourceMask, [&](unsigned slot) { visit(*resources[slot]); });
    }

    void setThreadgroupMemory(uint32_t bytes);
    void handOverCodeRange(ESLStateLoadEncoderGen1&) const;
    // Whether the code calls functions that its pipeline has yet to link.
    bool awaitsLinking() const;

    // Settles the register and spill figures of both programs, and closes the main one.
    void finalizeProgram();
    // Raises those figures, and stores only what changes.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState&);
    // The sampler slots of the program and of the libraries of all runtime states so far.
    uint32_t linkedSamplerStateCount() const;

    template <class Transform = LdShdrTransformNone>
    uint8_t* emit(uint8_t* destination, const StateLoadAddresses& addresses, const Transform& transform = {}) const {
        return encoder.emitUscStateLoad(destination, patches, addresses, transform);
    }

    uint64_t entryAddress() const { return code.gpuAddress + entryOffset; }

    const ArgumentTableLayout& layout;
    ProgramIdentity identity;
    BufferView code;
    uint32_t entryOffset = 0;
    std::optional<ConstantProgram> constantProgram;
    std::shared_ptr<const StateLoadDataBlock> dataBlock;

    ESLStateLoadEncoderGen1 encoder;
    StateLoadPatches patches;
    ExecuteIndirectState executeIndirect;

    BindingMasks masks;
    uint64_t bindingFlags = 0;  // the stage's: which of its encoder's dirty bits concern the program

    std::array<KervoNuvraBareResource*, kResourceSlotCount> resources{};
    uint32_t uniqueResourceMask = 0;
    uint32_t allocatedBytes = 0;

    uint32_t temporaryRegisterCount = 0;
    uint32_t sharedRegisterCount = 0;
    uint32_t spillBytes = 0;
    uint32_t threadInvariantSpillBytes = 0;  // the state-load program's own
    uint32_t interfaceRegisterBytes = 0;
    uint32_t callFrameBytes = 0;
    uint32_t localMemorySpillBytes = 0, scalarRegisterLocalMemoryBytes = 0;
    uint32_t threadgroupMemoryBytes = 0;
    uint32_t vertexOutputCount = 0, amplifiedVertexOutputCount = 0;
    ArgumentMask<64> linkedSamplers;

    bool wideSamplers = false;
    bool supportsIndirectCommandBuffers = false;
    bool isAuxiliary = false;
    bool isClone = false;

private:
    ProgramVariantESLState(const ProgramVariantESLState&) = default;

    void readFigures(const ZVCDeserializedReply&, const ZVCCodeGenerator::ShaderInfo&);
    void readConstantProgram(const ZVCDeserializedReply&, const ZVCCodeGenerator::ShaderInfo&);
    void buildLoads(const VariantSource&, std::span<const LoadRangeRecord>);
    void patchRegistersAndSpill();
};

}  // namespace ZVK
