/*
 * Builds the vertex programs that the driver itself draws with. What sets one kind apart from
 * another lies in constant tables: an argument table layout, a list of driver words and three
 * flags, which `Kind::of` selects. The private constructor passes the layout to the base class,
 * closes the state-load program and then derives the hardware words from the encoder and the
 * compiler's reply. The vertex record joins the state load's resources at the end, just before
 * their mask is built.
 */
#include "programs/zvka_driver_vertex_variant.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "compiler/zvka_vs_state_config.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

constexpr uint8_t kBufferAddressKind = 22;
constexpr uint32_t kNoGlobalBindingTable = 2 * DriverArgumentOffset::kNoSource;

constexpr uint32_t inArgumentTable(uint32_t word) { return DriverArgumentOffset::in(GatherSegment::Buffers, word); }

#define BLIT_WORD(field) ZVK_TABLE_WORD(BlitVertexDriverTable, field)
#define BLIT_ARGUMENT_WORD(field) ZVK_TABLE_WIDE_WORD(BlitVertexArgumentTable, field)
#define TILE_WORD(field) ZVK_TABLE_WORD(TileDispatchVertexDriverTable, field)

// A row gives the request's kind, the word of the driver table and, where the value is wider than
// one word, the number of words: the two addresses take 2 each, the row pitch 1.
constexpr DriverValue kBlitValues[] = {
    {0x33, BLIT_WORD(sourceAddress), 2}, {0x34, BLIT_WORD(destinationAddress), 2}, {0x43, BLIT_WORD(rowPitch)},
    {0x45, BLIT_WORD(sourceOrigin)},     {0x47, BLIT_WORD(sourceSlice)},           {0x67, BLIT_WORD(sourceIndex)},
    {0x68, BLIT_WORD(destinationIndex)},
};

// `layoutWithBuffers` also calls this with slot 0 to get both heap bases, so the answer for slot 0
// decides those too.
constexpr uint32_t blitBufferCode(uint32_t slot) {
    switch (slot) {
        case kRenderDriverSlots.readTextures: return inArgumentTable(BLIT_ARGUMENT_WORD(firstImageRegion));
        case kRenderDriverSlots.samplers: return inArgumentTable(BLIT_ARGUMENT_WORD(samplerRegion));
        default: return DriverArgumentOffset::kNoSource;
    }
}

constexpr auto kBlitLayout = [] {
    ArgumentTableLayout layout = layoutWithBuffers(ProgramVariantType::BlitVertex, blitBufferCode);
    // The index is ignored here and for the samplers: whichever one the program asks for, it gets
    // the table's single image or sampler word.
    layout.textureWord = [](uint32_t, bool) { return BLIT_ARGUMENT_WORD(image); };
    layout.samplerWord = [](uint32_t) { return BLIT_ARGUMENT_WORD(sampler); };
    layout.globalBindingTableStart = kNoGlobalBindingTable;
    return layout;
}();

// This row names the `Buffers` segment, so the address is gathered from the argument table. The
// clear-visibility row has the same kind but leaves the segment at its default.
constexpr DriverValue kFastClearValues[] = {
    {.kind = kBufferAddressKind,
     .word = 0,
     .count = 2,
     .stride = 1,
     .codeMask = DriverValue::kWholeCode,
     .segment = GatherSegment::Buffers},
};

constexpr auto kFastClearLayout = [] {
    constexpr uint32_t kSamplerHeapSlot = 52;
    // `inArgumentTable` serves directly as the buffer function, so a slot's number is its word's
    // number: slot 52 reads word 52, and both heap bases read word 0.
    ArgumentTableLayout layout = layoutWithBuffers(ProgramVariantType::FastClearVertex, inArgumentTable);
    layout.buffersForTableTextures = ArgumentMask<128>::of(0, kSamplerHeapSlot);
    layout.buffersForTableSamplers = ArgumentMask<128>::of(kSamplerHeapSlot);
    return layout;
}();

constexpr DriverValue kTileDispatchValues[] = {
    {53, TILE_WORD(spareWord)},
    {54, TILE_WORD(regions.extentX), 2},
    {55, TILE_WORD(regions.extentY), 2},
    {56, TILE_WORD(regions.tileCountX), 2},
    {57, TILE_WORD(regions.tileCountY), 2},
    {64, TILE_WORD(uniformRegion), 2},
    {95, TILE_WORD(tileWidth)},
    {96, TILE_WORD(tileHeight)},
    {115, TILE_WORD(regions.firstColumn), 2},
    {116, TILE_WORD(regions.firstRow), 2},
    {117, TILE_WORD(renderTargetArrayIndex)},
};

// No address comes from an argument table; the program's inputs are the driver words listed above.
constexpr auto kTileDispatchLayout = [] {
    ArgumentTableLayout layout = layoutWithoutArgumentTable(ProgramVariantType::TileDispatchVertex);
    layout.globalBindingTableStart = kNoGlobalBindingTable;
    return layout;
}();

constexpr DriverValue kClearVisibilityValues[] = {
    {kBufferAddressKind, ZVK_TABLE_WORD(ClearVisibilityArgumentTable, visibilityResultAddress), 2},
};

// The slot is ignored, so each buffer slot and both heap bases lead to the address of the
// vertices.
constexpr auto kPassthroughLayout = layoutWithBuffers(ProgramVariantType::PassthroughVertex, [](uint32_t) {
    return inArgumentTable(ZVK_TABLE_WIDE_WORD(PassthroughVertexArgumentTable, verticesAddress));
});

// The reply may lack the link metadata or its vertex part, so both go through `orEmpty` and
// callers need no null checks.
const ZVCCodeTranslator::VertexInfo& vertexInfoOf(const ZVCDeserializedReply& reply) {
    return orEmpty(orEmpty(reply.linkMetadata()).vertex());
}

std::vector<DriverVertexProgramVariant::Output> outputsOf(const ZVCDeserializedReply& reply) {
    std::vector<DriverVertexProgramVariant::Output> outputs;
    for (const auto* output : orEmpty(vertexInfoOf(reply).outputs())) {
        // Casting to a signed byte first makes a low byte of 0xFF arrive as -1 in the 32-bit
        // `interpolation`.
        outputs.push_back({output->builtin(), output->componentCount(), output->location(),
                           static_cast<int8_t>(output->interpolation())});
    }
    return outputs;
}

}  // namespace

struct DriverVertexProgramVariant::Kind {
    static const Kind& of(DriverVertexKind);

    DriverProgramLayout layout;
    bool tokenFlag = false;
    bool hasBindingFlags = false;  // as an application's vertex function has
    // Decides two things that belong together: whether the vertex record receives varying counts
    // or null, and whether `_outputs` is filled.
    bool hasVaryings = false;
};

auto DriverVertexProgramVariant::Kind::of(DriverVertexKind kind) -> const Kind& {
    // In the order of the enumeration.
    static constexpr Kind kKinds[] = {
        {.layout = {kBlitLayout, kBlitValues}, .hasVaryings = true},
        {.layout = {kFastClearLayout, kFastClearValues}, .hasBindingFlags = true},
        {.layout = {kTileDispatchLayout, kTileDispatchValues}, .tokenFlag = true},
        {.layout = {clearVisibilityLayout(ProgramVariantType::ClearVisibility), kClearVisibilityValues},
         .hasBindingFlags = true},
        {.layout = {kPassthroughLayout}, .tokenFlag = true, .hasVaryings = true},
    };
    // The enumerator is the index and nothing checks its range: `Blit` is 0 and `Passthrough` is
    // 4. A new kind needs its row at the matching place.
    return kKinds[toUnderlying(kind)];
}

DriverVertexProgramVariant::DriverVertexProgramVariant(W9X::Device& device, const ZVCDeserializedReply& reply,
                                                       DriverVertexKind kind)
    : DriverVertexProgramVariant(Kind::of(kind), {device, reply, ProgramBindingRemap(reply)}) {}

DriverVertexProgramVariant::DriverVertexProgramVariant(const Kind& kind, const VariantSource& source)
    : DriverProgramVariant(kind.layout, source),
      _record(source.device.heaps().generic, kind.hasVaryings ? vertexInfoOf(source.reply).varyingCounts() : nullptr),
      _spillParams(computeSpillParams()) {
    // The token below is made from this encoder, so the program has to be complete first.
    _stateLoad.encoder.finish();
    const VsStateConfigGen2 config(source.reply);
    _token = {_stateLoad.encoder, config, kind.tokenFlag, /*selector=*/0, source.remap.wideSamplers};
    _outputControl = VertexOutputControl::from(config);
    if (kind.hasBindingFlags) VertexProgramVariantESLState::setBindingFlags(_stateLoad, source);
    if (kind.hasVaryings) _outputs = outputsOf(source.reply);

    // The record's allocation has to be set before the mask is built, or the mask would be worked
    // out without it.
    _stateLoad.setResource(ProgramVariantESLState::kVertexRecordSlot, _record.allocation());
    _stateLoad.buildUniqueResourceMask();
}

}  // namespace ZVK
