// The loader's share in a draw: which arguments are stale, and the vertex programs.
#include <array>

#include "encoders/render/zvka_render_state_loader.h"
#include "pipelines/zvka_render_pipeline.h"
#include "programs/zvka_background_object_variant.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_vertex_variant.h"

namespace ZVK {
namespace {

// Which kinds of dirty slots a comparison must read: the others are known to be empty.
enum class DirtyKinds { FirstBufferWord, Buffers, All };

// Inline, so that the dirty slots are read once for all five groups.
template <DirtyKinds Kinds>
inline bool hits(const MaskGroup& used, const DirtyBindings& slots, uint16_t values) {
    // Word 0 is read for each kind. Word 1 and the other masks are skipped only because
    // staleGroups has already found them empty in the dirty slots, so instantiating a narrower
    // kind directly could miss a change.
    uint64_t both = used.buffers.words[0] & slots.buffers.words[0];
    if constexpr (Kinds != DirtyKinds::FirstBufferWord) both |= used.buffers.words[1] & slots.buffers.words[1];
    if constexpr (Kinds == DirtyKinds::All) {
        // Textures and samplers are masked separately before they are joined. Joining them first
        // would let a dirty texture slot match a sampler of the same index.
        const ArgumentMask<128> others = (used.textures & slots.textures) | (used.samplers & slots.samplers);
        both |= others.words[0] | others.words[1];
    }
    // A changed driver value alone makes the group stale, even when no slot that it uses is dirty.
    return (both | (used.driverValues & values)) != 0;
}

// The groups that use something changed, as their stage's four bits, and `anyHit` with any of them. Apart, so that
// each kind of comparison reads only its own words.
template <DirtyKinds Kinds, class GroupBits>
[[gnu::noinline]] uint64_t staleGroupsOf(const BindingMasks& masks, const DirtyBindings& slots, uint16_t values,
                                         GroupBits groupBits, uint64_t anyHit) {
    const auto isStale = [&](const MaskGroup& group) { return hits<Kinds>(group, slots, values); };
    // The bindings group is passed as false because it has no bit among the four. The return
    // statement tests it separately.
    const uint32_t groups = ArgumentGroupFlags::of({.direct = isStale(masks.direct),
                                                    .bindings = false,
                                                    .dma = isStale(masks.dma),
                                                    .executeIndirectDirect = isStale(masks.executeIndirectDirect),
                                                    .executeIndirectDMA = isStale(masks.executeIndirectDMA)});
    // This parses as (groups || bindings stale) ? bits : 0. The bindings masks are compared only
    // when none of the four groups is stale, since anyHit is set already otherwise. With bindings
    // alone stale, the result is groupBits(0) | anyHit, so the stage is still marked.
    return groups || isStale(masks.bindings) ? groupBits(groups) | anyHit : 0;
}

// A change of buffers alone, the most common one, compares a third of the words or less.
template <class GroupBits>
uint64_t staleGroups(const BindingMasks& masks, const DirtyBindings& slots, uint16_t values, GroupBits groupBits,
                     uint64_t anyHit) {
    // The widest case is tested first. A dirty texture or sampler selects All whatever the buffers
    // hold, a dirty buffer in word 1 selects Buffers, and what remains can differ only in word 0
    // or in the driver values. Testing the buffers first would drop texture changes that come
    // together with buffer changes.
    const ArgumentMask<128> others = slots.textures | slots.samplers;
    if ((others.words[0] | others.words[1]) != 0)
        return staleGroupsOf<DirtyKinds::All>(masks, slots, values, groupBits, anyHit);
    if (slots.buffers.words[1] != 0) return staleGroupsOf<DirtyKinds::Buffers>(masks, slots, values, groupBits, anyHit);
    return staleGroupsOf<DirtyKinds::FirstBufferWord>(masks, slots, values, groupBits, anyHit);
}

uint64_t staleVertexGroups(const VertexProgramVariant& vertex, const DirtyBindings& slots, uint16_t values) {
    using Vertex = VertexProgramVariantESLState;
    return staleGroups(vertex.stateLoad().masks, slots, values, Vertex::kArgumentGroups, Vertex::kLoadsArguments);
}

uint64_t staleFragmentGroups(const FragmentProgramVariant& fragment, const DirtyBindings& slots, uint16_t values) {
    using Fragment = FragmentProgramVariantESLState;
    return staleGroups(fragment.stateLoad().masks, slots, values, Fragment::kArgumentGroups,
                       Fragment::kLoadsArguments.kMask);
}

// Apart, so that a change of one stage's arguments saves no registers for the other's.
[[gnu::noinline]] uint64_t staleGroupsOfBoth(const VertexProgramVariant& vertex, const FragmentProgramVariant& fragment,
                                             const RenderDirtyBits& dirty, const DirtyBindings& vertexSlots,
                                             const DirtyBindings& fragmentSlots) {
    // Each stage is compared with its own slots and its own driver values, and the two results are
    // then merged into one word.
    return staleVertexGroups(vertex, vertexSlots, dirty.vertexValues) |
           staleFragmentGroups(fragment, fragmentSlots, dirty.fragmentValues);
}

// The start of an application's argument table.
struct BufferColumns {
    // Both columns start at zero, so a slot for which the caller gives no buffer holds address 0
    // and not stack contents.
    UserArgumentColumns::PerBuffer<uint64_t> addresses{}, secondAddresses{};
};

}  // namespace

// Nothing is cleared here: the dirty bits and slots are read-only, and the result holds only bits
// to add. A null variant, or a stage whose argument bit is absent from the dirty word, contributes
// 0 without its slots being read. The choice of the mask type is a side effect that happens even
// when the result is 0.
uint64_t RenderUSCStateLoader::extractProgramVariantArgumentDirtyBits(const VertexProgramVariant* vertex,
                                                                      const FragmentProgramVariant* fragment,
                                                                      const RenderDirtyBits& dirty,
                                                                      const DirtyBindings& vertexSlots,
                                                                      const DirtyBindings& fragmentSlots) {
    // The control mask's type depends on none of the argument bits, so it is chosen first.
    if (fragment && (dirty.flags & RenderDirtyBits::kPassControlMaskType)) choosePassControlMaskType(*fragment);
    // One stage's change, the common case, ends in a jump.
    const bool vertexChanged = vertex && (dirty.word & RenderDirty::kVertexArguments);
    const bool fragmentChanged = fragment && (dirty.word & RenderDirty::kFragmentArguments);
    // With only the vertex bit set, this line returns the vertex groups; with neither bit set, it
    // returns 0. With only the fragment bit set, the next line returns. Both bits reach the last
    // call.
    if (!fragmentChanged) return vertexChanged ? staleVertexGroups(*vertex, vertexSlots, dirty.vertexValues) : 0;
    if (!vertexChanged) return staleFragmentGroups(*fragment, fragmentSlots, dirty.fragmentValues);
    return staleGroupsOfBoth(*vertex, *fragment, dirty, vertexSlots, fragmentSlots);
}

void RenderUSCStateLoader::choosePassControlMaskType(const FragmentProgramVariant& fragment) {
    // Each call overwrites the previous choice, so of several fragment variants the last one
    // passed here decides.
    _passControlMaskType = fragment.function().pass.hasExplicitImageblockLayout
                               ? PassControlMaskType::AboveExplicitLayout
                               : PassControlMaskType::AllBits;
}

void RenderUSCStateLoader::emitVertexProgramVariantAndArguments(const VertexProgramVariant& variant,
                                                                const ProgramTables& tables,
                                                                const VertexProgramOptions& options) {
    // The tokens are stored in pairs, one pair per provoking-vertex code, with the rasterizing one
    // second: code 0 without rasterization takes entry 0, code 1 with it takes entry 3. The index
    // is not checked, so the code must be one for which the variant has tokens.
    const VDMEncoderGen4::VsStateToken& token =
        variant.stateLoad().tokens[2 * options.provokingVertexCode + options.isRasterizationEnabled];
    stream(options.stream).emitProgram(variant, tables, token, options.amplificationCount);
    // The record goes to the same stream as the program, directly behind it.
    if (options.withVertexRecord) _common.allocator.write(options.stream, variant.vertexRecord().addressWord());
}

// The n-th buffer of the list lands in slot n. The list must not be longer than the columns, which
// is not checked here, and the pipeline must have a vertex variant, as it is dereferenced.
void RenderUSCStateLoader::emitVertexProgramVariantAndArguments(const RenderPipeline& pipeline,
                                                                std::initializer_list<BufferAddresses> buffers,
                                                                Pool stream) {
    BufferColumns columns;
    for (size_t slot = 0; const BufferAddresses& buffer : buffers) {
        columns.addresses[slot] = buffer.gpu;
        // The slot advances only in this second assignment, so both columns use the same index for
        // one buffer.
        columns.secondAddresses[slot++] = buffer.second;
    }

    VertexDriverArgumentTable driver;
    ProgramTables tables(GatherSource::of(driver),
                         SelfAddressFields::of(driver.buffers, kRenderDriverSlots, driver.uniformRegion));
    // The same storage is described three times: as the whole argument table, and as each column
    // on its own for programs that gather by segment.
    tables.argumentTable = GatherSource::of(columns);
    tables[GatherSegment::Buffers] = GatherSource::of(columns.addresses);
    tables[GatherSegment::SecondAddresses] = GatherSource::of(columns.secondAddresses);
    // Only the stream is set, so the other options keep their defaults: rasterization off and code
    // 0 select token 0, the amplification count is 1, and the vertex record is written.
    emitVertexProgramVariantAndArguments(*pipeline.vertex_variant, tables, {.stream = stream});
}

// The driver table is a local of this call. No vertex record is written here.
void RenderUSCStateLoader::emitVertexProgramVariantAndArguments(const DriverVertexProgramVariant& variant,
                                                                const BlitFastClearVertexArgumentTable& arguments) {
    BlitVertexFastClearDriverTable driver;
    stream().emitProgram(
        variant, {GatherSource::of(driver), GatherSource::of(arguments), {.uniformRegion = &driver.uniformRegion}});
}

// The table is taken by value because a writable pointer to its uniform region is handed on; the
// caller's own copy stays as it was. It serves as the driver table, with no separate argument
// table.
void RenderUSCStateLoader::emitVertexProgramVariantAndArguments(const DriverVertexProgramVariant& variant,
                                                                ClearVisibilityArgumentTable table) {
    stream().emitProgram(variant, ProgramTables(GatherSource::of(table), {.uniformRegion = &table.uniformRegion}));
}

void RenderUSCStateLoader::emitVertexProgramVariantAndArguments(const DriverVertexProgramVariant& variant,
                                                                const TileDispatchVertexArgumentTable& arguments,
                                                                TileDispatchVertexDriverTable& driver) {
    stream().emitVertexRecord(variant);
    stream().emitProgram(
        variant, {GatherSource::of(driver), GatherSource::of(arguments), {.uniformRegion = &driver.uniformRegion}});
}

}  // namespace ZVK
