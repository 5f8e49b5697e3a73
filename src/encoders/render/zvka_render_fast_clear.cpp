// A pass that only clears, turned into draws that write the clear values straight into its attachments.

#include "device/core/zvka_device.h"
#include "device/core/zvka_trace_event.h"
#include "encoders/common/zvka_fast_clear_arguments.h"
#include "encoders/common/zvka_fast_clear_config.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_driver_draw_records.h"
#include "programs/zvka_driver_programs.h"
#include "programs/zvka_driver_vertex_variant.h"
#include "resources/zvka_texture_core.h"

namespace ZVK {
namespace {

using namespace BlitDispatchParametersGen2_2;
using Slot = FastClearConfig::eAttachmentType;

constexpr uint32_t kConversionEvent = 0x260;
constexpr uint32_t kAttachmentUsage = ResourceUsage::kReadWrite;
constexpr uint64_t kArgumentBytes = sizeof(FastClearArguments);
constexpr uint64_t kDrawStreamBytes = 40;
constexpr uint32_t kBaseKeyWord = 6;
constexpr std::array<uint32_t, 6> kValidTexelSizes{1, 2, 4, 5, 8, 16};
constexpr uint32_t kEmptyBucket = 0xFFFFFFFF;

uint32_t texelSizeKeyWord(uint32_t texelSize) { return FastClearKeyWord::kTexelBytes(texelSize) | uint32_t{1} << 1; }

}  // namespace

// What one image of a cleared attachment needs for its draws.
struct FastClearSlot {
    const AttachmentImage* image = nullptr;
    uint32_t plane = 0;
    uint32_t columns = 0, rows = 0;  // of macroblocks
    uint32_t macroblocks = 0;        // with both counts rounded up to even
    BufferView arguments;
    uint32_t threadsPerTexel = 0;
};

// The conversion of a pass, worked out before anything is written: the images that it clears, bucketed by texel size,
// and the programs that draw them, the first for every image. The slots point into the configuration, so it stays put.
struct FastClearPlan {
    FastClearPlan(const Framebuffer&, DriverPrograms&);
    FastClearPlan(const FastClearPlan&) = delete;
    FastClearPlan& operator=(const FastClearPlan&) = delete;

    struct TexelSizeGroup {
        uint32_t head;  // the attachment pushed last
        const DriverVertexProgramVariant* program;
    };

    // Each program in order, then each of its draws: `visit` (program, slot, texel-size group or null for the first
    // program's draws).
    template <class Prepare, class Visit>
    void forEachDraw(Prepare&& prepare, Visit&& visit);

    FastClearConfig config;
    std::array<uint32_t, kAttachmentCount> next{};  // within an attachment's texel-size bucket
    std::array<std::array<FastClearSlot, 2>, kAttachmentCount> slots{};
    const DriverVertexProgramVariant* base = nullptr;
    std::vector<TexelSizeGroup> texelSizeGroups;  // in the order of `kValidTexelSizes`
};

FastClearPlan::FastClearPlan(const Framebuffer& framebuffer, DriverPrograms& programs) {
    framebuffer.populateFastClearConfig(config);
    const std::span<const FastClearConfig::AttachmentConfig> attachments = config.attachments();
    std::array<uint32_t, 17> heads;
    heads.fill(kEmptyBucket);
    for (uint32_t index = 0; index < attachments.size(); ++index) {
        const FastClearConfig::AttachmentConfig& attachment = attachments[index];
        if (!attachment.images[Slot::kAttachment]) continue;
        const uint32_t texelSize = getFastClearShaderTexelSize(*attachment.images[Slot::kAttachment].texture,
                                                               attachment.getTexturePlane(Slot::kAttachment));
        // Wider texels have no program of their own.
        if (texelSize < heads.size()) next[index] = std::exchange(heads[texelSize], index);
        for (const Slot slot : {Slot::kAttachment, Slot::kResolveTarget}) {
            const AttachmentImage& image = attachment.images[slot];
            if (!image) continue;
            const Texture& texture = *image.texture;
            FastClearSlot& placed = slots[index][slot];
            placed.image = &image;
            placed.plane = attachment.getTexturePlane(slot);
            const BlockDimensions macroblock = texture.getMacroblockDimensions();
            const uint32_t width = Texture::sizeAtLevel(texture.width, texture.firstLevel + image.level);
            const uint32_t height = Texture::sizeAtLevel(texture.height, texture.firstLevel + image.level);
            placed.columns = macroblock.width ? divideRoundingUp(width, macroblock.width) : 1;
            placed.rows = macroblock.height ? divideRoundingUp(height, macroblock.height) : 1;
            placed.macroblocks = alignUp(placed.columns, 2u) * alignUp(placed.rows, 2u);
        }
    }
    base = &programs.findOrCreateBlitProgramVariant(BlitVertexFastClearProgramKey(kBaseKeyWord));
    for (const uint32_t texelSize : kValidTexelSizes) {
        if (heads[texelSize] == kEmptyBucket) continue;
        texelSizeGroups.push_back({heads[texelSize], &programs.findOrCreateBlitProgramVariant(
                                                         BlitVertexFastClearProgramKey(texelSizeKeyWord(texelSize)))});
    }
}

template <class Prepare, class Visit>
void FastClearPlan::forEachDraw(Prepare&& prepare, Visit&& visit) {
    const auto drawAttachment = [&](const DriverVertexProgramVariant& program, uint32_t index,
                                    const TexelSizeGroup* group) {
        for (FastClearSlot& slot : slots[index]) {
            if (slot.image) visit(program, slot, group);
        }
    };
    prepare(*base);
    for (uint32_t index = 0; index < config.attachments().size(); ++index) drawAttachment(*base, index, nullptr);
    for (const TexelSizeGroup& group : texelSizeGroups) {
        prepare(*group.program);
        for (uint32_t index = group.head; index != kEmptyBucket; index = next[index])
            drawAttachment(*group.program, index, &group);
    }
}

bool RenderContext::convertToFastClears() {
    FastClearPlan plan(_framebuffer, common.device.driverPrograms());
    if (!reserveFastClears(plan)) return false;
    encodeFastClears(plan);
    return true;
}

// The conversion lists its programs and images on top of what the pass's begin listed, and takes room in pools that
// the unconverted end does not write. Both are had before anything is written, or the pass ends as it would
// unconverted, which needs neither, rather than losing its clears to a full list or a refused buffer. A list that has
// refused since the command began, which only fails a converted command, counts as one without room.
bool RenderContext::reserveFastClears(FastClearPlan& plan) {
    if (common.isResourceListFull()) return false;
    std::vector<HxListedResource> resources;
    const auto listProgram = [&](const DriverVertexProgramVariant& program) {
        program.stateLoad().forEachUniqueResource([&](KervoNuvraBareResource& resource) {
            if (resource._res.info.allocation)
                resources.push_back(
                    {.allocation = resource._res.info.allocation, .usage = ResourceUsage::kDriverInternal});
        });
    };
    listProgram(*plan.base);
    for (const FastClearPlan::TexelSizeGroup& group : plan.texelSizeGroups) listProgram(*group.program);

    uint64_t argumentBytes = 0, stateLoadBytes = 0, streamBytes = VertexStreamEmitter::kDriverStateStreamBytes;
    for (const std::array<FastClearSlot, 2>& slots : plan.slots) {
        for (const FastClearSlot& slot : slots) {
            if (!slot.image) continue;
            slot.image->resources.appendEntries(resources, kAttachmentUsage, kAttachmentUsage);
            argumentBytes += kArgumentBytes;
        }
    }
    plan.forEachDraw([](const DriverVertexProgramVariant&) {},
                     [&](const DriverVertexProgramVariant& program, const FastClearSlot&, const auto*) {
                         argumentBytes += ProgramEmitter::argumentSpace(program);
                         stateLoadBytes += ProgramEmitter::stateLoadSpace(program);
                         streamBytes += kDrawStreamBytes;
                     });

    DataBufferAllocator& allocator = common.allocator;
    const std::array<std::pair<Pool, uint64_t>, 4> room{
        {{kVertexSidePools.arguments, argumentBytes},
         {kVertexSidePools.stateLoad, stateLoadBytes},
         {Pool::StateBlocks, VertexStreamEmitter::kDriverStateBlockBytes},
         {Pool::VertexStream, streamBytes}}};
    // A pool that moves to a fresh buffer lists it.
    const auto freshBuffers = static_cast<uint32_t>(
        std::ranges::count_if(room, [&](const auto& need) { return allocator.bytesLeft(need.first) < need.second; }));
    if (!common.kernelResourceList.merge(resources, freshBuffers)) return false;
    // A refused buffer leaves its pool as it was and, as any refusal does, marks the list full: what the normal end
    // still writes then splits the pass rather than run unlisted. A fresh buffer that another pool moved to stays
    // empty, listed, and the stream links over to it.
    return std::ranges::all_of(room, [&](const auto& need) {
        return need.first == Pool::VertexStream ? allocator.reserveVDMTokenSpace(need.first, need.second)
                                                : allocator.reserve(need.first, need.second);
    });
}

void RenderContext::encodeFastClears(FastClearPlan& plan) {
    // A pass without draws counted no visibility results, and warped nothing.
    settleDriverDraws();
    trace(kConversionEvent);
    if (common.device.telemetry().isEnabled())
        common.device.telemetry().count(TelemetryCount::FastClearRenderReplacement);
    // The command's clears are fragment work.
    common.barriers.deferredUnion.after |= InternalStage::kFragment;
    _record->vertex.isFastClear = 1;
    _fastClearConverted = true;

    DataBufferAllocator& allocator = common.allocator;
    const std::span<const FastClearConfig::AttachmentConfig> attachments = plan.config.attachments();
    for (uint32_t index = 0; index < attachments.size(); ++index) {
        std::array<uint8_t, kNVXMaxPackedColorBytes> clear{};
        attachments[index].makeClearBytes(clear);
        for (FastClearSlot& slot : plan.slots[index]) {
            if (!slot.image) continue;
            slot.arguments = allocator.take(kVertexSidePools.arguments, kArgumentBytes);
            setupFastClearArguments(slot.arguments.cpuAddress, slot.threadsPerTexel, clear.data(), *slot.image->texture,
                                    slot.image->level, slot.plane, 0, 0, slot.columns, slot.rows);
        }
    }
    emitDriverState(kFastClearState, kFastClearOutputs);

    // The programs run in one command, with its one scratch buffer: it keeps the largest need of any of them.
    SpillInfoGen2 spill;
    const auto prepare = [&](const DriverVertexProgramVariant& program) {
        const FunctionFigures& figures = program.figures();
        if (spill.checkSpillParams(SpillInfoGen2::getSpillParams(figures.spillBytes, figures.threadInvariantSpillBytes,
                                                                 figures.temporaryRegisterCount)))
            writeSpillDescriptor(spill, _record->vertex.spill);
        listProgramResources(common, program.stateLoad());
    };
    plan.forEachDraw(prepare, [&](const DriverVertexProgramVariant& program, const FastClearSlot& slot,
                                  const FastClearPlan::TexelSizeGroup* group) {
        const Texture& texture = *slot.image->texture;
        const uint64_t address = texture.getGPUVirtualAddress(slot.image->slice, slot.image->absoluteLevel(),
                                                              slot.image->depthPlane, slot.plane);
        stateLoader.emitVertexProgramVariantAndArguments(
            program, BlitFastClearVertexArgumentTable{{address, slot.arguments.gpuAddress}});
        // Each metadata entry of wide tiles holds four elements, so a vertex of the first program clears a whole
        // macroblock there.
        const uint32_t vertices = group ? slot.macroblocks * slot.threadsPerTexel / (slot.threadsPerTexel == 3 ? 3 : 4)
                                        : (slot.macroblocks << (hasWideTiles(texture) ? 2 : 0)) >> 2;
        const uint32_t drawn = std::max(1u, vertices);
        allocator.write(
            Pool::VertexStream,
            VDMEncoderGen4::DirectDrawRecord{VDMEncoderGen4::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[0], drawn, 1, 0});
        ++common.userDrawToken;
        _primitiveCount += drawn;
    });
    if (common.isResourceListFull()) failCommand();

    ZVKRenderCommandRec& record = *_record;
    record.fragment.common.skipsFragmentWork = 1;
    record.vertex.isFastClear = 1;
    record.fragment.isWholePass = 1;
    if (!visibilityResultsUsed) record.fragment.visibilityBuffer = 0;
    record.vertex.rateMap.functions = {};
    record.vertex.rateMap.horizontalTiles = record.vertex.rateMap.verticalTiles = 0;
    record.vertex.rateMap.arguments = 0;
    record.vertex.rateMap.maxFactorCode = 0;
    stateLoader.completeEndOfTileArguments(_framebuffer);
    // Nothing is drawn that the depth-store stall would wait for.
    common.allocator.write(Pool::VertexStream, VDMEncoderGen4::kEnd);
    if (_geometry && _geometry->anyDrawMeshCalls()) _geometry->finalizeMeshFences();

    vertexUpdates.merge(fragmentUpdates);
    vertexWaits.merge(fragmentWaits);
    if (common.encodeFences({&vertexWaits, &vertexUpdates, nullptr, nullptr}, false))
        telemetryUsage.set(TelemetryFeature::Fences);
}

std::vector<const DriverVertexProgramVariant*> RenderContext::fastClearPrograms() const {
    const FastClearPlan plan(_framebuffer, common.device.driverPrograms());
    std::vector<const DriverVertexProgramVariant*> variants{plan.base};
    for (const FastClearPlan::TexelSizeGroup& group : plan.texelSizeGroups) variants.push_back(group.program);
    return variants;
}

}  // namespace ZVK
