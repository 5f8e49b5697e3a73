// The constants in which the kinds of program variant differ.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "hardware/zvka_binding_records.h"
#include "hardware/zvka_gather_code.h"
#include "hardware/zvka_state_load_encoder.h"
#include "programs/zvka_binding_remap.h"
#include "programs/zvka_driver_argument_tables.h"
#include "support/zvks_argument_mask.h"

namespace ZVK {

// An application's argument table, in 64-bit words.
namespace UserArgumentTableWords {

inline constexpr uint32_t kBufferCount = kFirstDriverBufferSlot;
inline constexpr uint32_t kTextureRecord = sizeof(TextureRecord) / 8;
inline constexpr uint32_t kTextureIdentifier = offsetof(TextureRecord, identifier) / 8;
inline constexpr uint32_t kTextureReadState = offsetof(TextureRecord, read) / 8;
inline constexpr uint32_t kTextureWriteState = offsetof(TextureRecord, write) / 8;
inline constexpr uint32_t kSamplerRecord = sizeof(SamplerRecord) / 8;
inline constexpr uint32_t kSamplerState = offsetof(SamplerRecord, word) / 8;

constexpr uint32_t textureWord(uint32_t slot, bool forWriting) {
    return kTextureRecord * slot + (forWriting ? kTextureWriteState : kTextureReadState);
}
constexpr uint32_t samplerWord(uint32_t slot) { return kSamplerRecord * slot + kSamplerState; }

// The driver's buffers have the slots after the application's, and lie `DriverWordBias` words further in its table.
template <int DriverWordBias>
constexpr uint32_t bufferCode(uint32_t slot) {
    return slot < kBufferCount ? DriverArgumentOffset::in(GatherSegment::Buffers, slot)
                               : DriverArgumentOffset::in(GatherSegment::Driver, slot + uint32_t(DriverWordBias));
}

}  // namespace UserArgumentTableWords

// Where each segment begins in a table that holds the driver's and the application's words together, in 32-bit words.
using CombinedTableBases = std::array<uint32_t, kGatherSegmentCount>;

// How one kind of program finds its bindings in the tables that its encoder fills.
struct ArgumentTableLayout {
    // A word that is not there; the words after it count from 0.
    static constexpr uint32_t kNoWord = 0xFFFFFFFF;

    ProgramVariantType variantType;
    bool isUser = false;

    // The first 64-bit word of a texture's or a sampler's state in the argument table.
    uint32_t (*textureWord)(uint32_t slot, bool forWriting) = nullptr;
    uint32_t (*samplerWord)(uint32_t slot) = nullptr;
    // The `DriverArgumentOffset` of a buffer's address. Argument tables are buffers too.
    uint32_t (*bufferCode)(uint32_t slot) = nullptr;
    // The same for the heaps of image states: for reading, then for writing.
    std::array<uint32_t, 2> heapBaseCodes{};

    // The driver buffers that a texture or a sampler in an argument table needs.
    ArgumentMask<128> buffersForTableTextures{}, buffersForTableSamplers{};
    // Buffers that point into the argument block itself, and that nobody binds.
    ArgumentMask<128> reservedBuffers{};
    uint32_t minimumTemporaries = 0;

    uint32_t globalBindingTableStart = 0;              // the 32-bit word from which that table copies addresses
    std::optional<uint32_t> threadgroupOffsetsWord{};  // the driver word of threadgroup argument 0
    std::optional<CombinedTableBases> combinedBases{};
    bool keepsGatherTableOffsets = false;  // of the remap, in place of its indirect offsets
};

template <int DriverWordBias>
constexpr ArgumentTableLayout userArgumentTableLayout(ProgramVariantType type) {
    using namespace UserArgumentTableWords;
    const bool isKernel = type == ProgramVariantType::Compute;
    const DriverBufferSlots slots = isKernel ? kComputeDriverSlots : kRenderDriverSlots;
    const uint32_t readHeap = isKernel ? 42 : 47, writeHeap = isKernel ? 43 : 48, samplerHeap = isKernel ? 47 : 52;
    return {
        .variantType = type,
        .isUser = true,
        .textureWord = textureWord,
        .samplerWord = samplerWord,
        .bufferCode = bufferCode<DriverWordBias>,
        .heapBaseCodes = {bufferCode<DriverWordBias>(readHeap), bufferCode<DriverWordBias>(writeHeap)},
        .buffersForTableTextures = ArgumentMask<128>::of(readHeap, writeHeap, samplerHeap),
        .buffersForTableSamplers = ArgumentMask<128>::of(samplerHeap),
        .reservedBuffers = slots.regions(),
    };
}

namespace W9X {

inline constexpr auto UserVertexArgumentTableLayout = userArgumentTableLayout<-26>(ProgramVariantType::Vertex);
inline constexpr auto UserObjectArgumentTableLayout = userArgumentTableLayout<-26>(ProgramVariantType::Object);
inline constexpr auto UserMeshArgumentTableLayout = userArgumentTableLayout<-26>(ProgramVariantType::Mesh);

inline constexpr auto UserFragmentArgumentTableLayout = [] {
    ArgumentTableLayout layout = userArgumentTableLayout<-25>(ProgramVariantType::Fragment);
    layout.threadgroupOffsetsWord = ZVK_TABLE_WORD(FragmentDriverArgumentTable, threadgroupOffsets);
    layout.combinedBases = {{0, 486, 610, 4194, 4322, 548, 4384, 486}};
    layout.keepsGatherTableOffsets = true;
    return layout;
}();

inline constexpr auto UserTileArgumentTableLayout = [] {
    ArgumentTableLayout layout = UserFragmentArgumentTableLayout;
    layout.threadgroupOffsetsWord = ZVK_TABLE_WORD(TileDriverArgumentTable, threadgroupOffsets);
    layout.combinedBases = {{0, 466, 590, 4174, 4302, 528, 4364, 466}};
    return layout;
}();

inline constexpr auto UserComputeArgumentTableLayout = [] {
    ArgumentTableLayout layout = userArgumentTableLayout<0x80>(ProgramVariantType::Compute);
    layout.minimumTemporaries = 8;
    layout.threadgroupOffsetsWord = ZVK_TABLE_WORD(ComputeDriverArgumentTable, threadgroupOffsets);
    layout.combinedBases = {{0, 0x220, 0x29C, 0x109C, 0x111C, 0x25E, 0x115A, 0x220}};
    return layout;
}();

}  // namespace W9X
}  // namespace ZVK
