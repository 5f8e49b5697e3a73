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
    BufferView arguments;
    uint32_t macroblocks = 0;
    uint32_t threadsPerTexel = 0;
};

void RenderContext::encodeFastClearConversion() {
    // A pass without draws counted no visibility results, and warped nothing.
    settleDriverDraws();
    trace(kConversionEvent);
    if (common.device.telemetry().isEnabled())
        common.device.telemetry().count(TelemetryCount::FastClearRenderReplacement);
    // The command's clears are fragment work.
    common.barriers.deferredUnion.after |= InternalStage::kFragment;
    _record->vertex.isFastClear = 1;
    _fastClearConverted = true;

    FastClearConfig config;
    _framebuffer.populateFastClearConfig(config);
    const std::span<const FastClearConfig::AttachmentConfig> attachments = config.attachments();

    std::array<uint32_t, 17> heads;
    heads.fill(kEmptyBucket);
    std::array<uint32_t, kAttachmentCount> next{};
    std::array<std::array<FastClearSlot, 2>, kAttachmentCount> slots{};
    DataBufferAllocator& allocator = common.allocator;
    for (uint32_t index = 0; index < attachments.size(); ++index) {
        const FastClearConfig::AttachmentConfig& attachment = attachments[index];
        if (!attachment.images[Slot::kAttachment]) continue;
        const uint32_t texelSize = getFastClearShaderTexelSize(*attachment.images[Slot::kAttachment].texture,
                                                               attachment.getTexturePlane(Slot::kAttachment));
        // Wider texels have no program of their own.
        if (texelSize < heads.size()) next[index] = std::exchange(heads[texelSize], index);
        std::array<uint8_t, kNVXMaxPackedColorBytes> clear{};
        attachment.makeClearBytes(clear);

        for (const Slot slot : {Slot::kAttachment, Slot::kResolveTarget}) {
            const AttachmentImage& image = attachment.images[slot];
            if (!image) continue;
            const Texture& texture = *image.texture;
            image.resources.addTo(common.kernelResourceList, kAttachmentUsage, kAttachmentUsage);
            FastClearSlot& placed = slots[index][slot];
            placed.image = &image;
            placed.plane = attachment.getTexturePlane(slot);
            placed.arguments = allocator.allocate(kVertexSidePools.arguments, kArgumentBytes);
            if (!placed.arguments.cpuAddress) return failCommand();
            const BlockDimensions macroblock = texture.getMacroblockDimensions();
            const uint32_t width = Texture::sizeAtLevel(texture.width, texture.firstLevel + image.level);
            const uint32_t height = Texture::sizeAtLevel(texture.height, texture.firstLevel + image.level);
            const uint32_t columns = macroblock.width ? divideRoundingUp(width, macroblock.width) : 1;
            const uint32_t rows = macroblock.height ? divideRoundingUp(height, macroblock.height) : 1;
            placed.macroblocks = alignUp(columns, 2u) * alignUp(rows, 2u);
            setupFastClearArguments(placed.arguments.cpuAddress, placed.threadsPerTexel, clear.data(), texture,
                                    image.level, placed.plane, 0, 0, columns, rows);
        }
    }

    if (!allocator.reserveVDMTokenSpace(Pool::VertexStream, kDrawStreamBytes) ||
        !allocator.reserve(Pool::StateBlocks, VertexStreamEmitter::kDriverStateBlockBytes))
        return failCommand();
    emitDriverState(kFastClearState, kFastClearOutputs);

    DriverPrograms& programs = common.device.driverPrograms();
    const auto drawSlots = [&](const DriverVertexProgramVariant& program, uint32_t index, auto&& vertexCount) {
        for (const FastClearSlot& slot : slots[index]) {
            if (!slot.image) continue;
            const Texture& texture = *slot.image->texture;
            const uint64_t address = texture.getGPUVirtualAddress(slot.image->slice, slot.image->absoluteLevel(),
                                                                  slot.image->depthPlane, slot.plane);
            if (!allocator.reserveVDMTokenSpace(Pool::VertexStream, kDrawStreamBytes) ||
                !allocator.reserve(kVertexSidePools.arguments, ProgramEmitter::argumentSpace(program)) ||
                !allocator.reserve(kVertexSidePools.stateLoad, ProgramEmitter::stateLoadSpace(program)))
                return failCommand();
            stateLoader.emitVertexProgramVariantAndArguments(
                program, BlitFastClearVertexArgumentTable{{address, slot.arguments.gpuAddress}});
            const uint32_t vertices = std::max(1u, vertexCount(slot));
            allocator.write(Pool::VertexStream,
                            VDMEncoderGen4::DirectDrawRecord{
                                VDMEncoderGen4::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[0], vertices, 1, 0});
            ++common.userDrawToken;
            _primitiveCount += vertices;
        }
    };
    const auto prepare = [&](uint32_t keyWord) -> const DriverVertexProgramVariant& {
        const DriverVertexProgramVariant& program =
            programs.findOrCreateBlitProgramVariant(BlitVertexFastClearProgramKey(keyWord));
        const FunctionFigures& figures = program.figures();
        SpillInfoGen2 spill;
        if (spill.checkSpillParams(SpillInfoGen2::getSpillParams(figures.spillBytes, figures.threadInvariantSpillBytes,
                                                                 figures.temporaryRegisterCount)))
            writeSpillDescriptor(spill, _record->vertex.spill);
        listProgramResources(common, program.stateLoad());
        return program;
    };

    const DriverVertexProgramVariant& base = prepare(kBaseKeyWord);
    for (uint32_t index = 0; index < attachments.size(); ++index) {
        // Each metadata entry of wide tiles holds four elements, so a vertex clears a whole macroblock there.
        drawSlots(base, index, [](const FastClearSlot& slot) {
            return (slot.macroblocks << (hasWideTiles(*slot.image->texture) ? 2 : 0)) >> 2;
        });
    }
    for (const uint32_t texelSize : kValidTexelSizes) {
        if (heads[texelSize] == kEmptyBucket) continue;
        const DriverVertexProgramVariant& program = prepare(texelSizeKeyWord(texelSize));
        for (uint32_t index = heads[texelSize]; index != kEmptyBucket; index = next[index]) {
            drawSlots(program, index, [](const FastClearSlot& slot) {
                return slot.macroblocks * slot.threadsPerTexel / (slot.threadsPerTexel == 3 ? 3 : 4);
            });
        }
    }
    if (common.isResourceListFull()) failCommand();

    ZVKRenderCommandRec& record = *_record;
    record.fragment.common.skipsFragmentWork = 1;
    record.vertex.isFastClear = 1;
    record.fragment.isWholePass = 1;
    if (!visibilityResultsUsed) record.fragment.visibilityBuffer = 0;
    record.vertex.rateMap.functions = {};
    record.vertex.rateMap.horizontalTiles = 0;
    record.vertex.rateMap.arguments = 0;
    stateLoader.completeEndOfTileArguments(_framebuffer);
    // Nothing is drawn that the depth-store stall would wait for.
    common.allocator.write(Pool::VertexStream, VDMEncoderGen4::kEnd);
    if (_geometry && _geometry->anyDrawMeshCalls()) _geometry->finalizeMeshFences();

    vertexUpdates.merge(fragmentUpdates);
    vertexWaits.merge(fragmentWaits);
    if (common.encodeFences({&vertexWaits, &vertexUpdates, nullptr, nullptr}, false))
        telemetryUsage.set(TelemetryFeature::Fences);
}

// The conversion lists these on top of what the pass's begin listed. Where the list cannot take them all, the pass ends
// as it would unconverted, which needs nothing more, rather than losing its clears to a full list.
bool RenderContext::listFastClearPrograms() {
    std::vector<HxListedResource> resources;
    for (const DriverVertexProgramVariant* program : fastClearPrograms()) {
        program->stateLoad().forEachUniqueResource([&](KervoNuvraBareResource& resource) {
            if (resource._res.info.allocation)
                resources.push_back(
                    {.allocation = resource._res.info.allocation, .usage = ResourceUsage::kDriverInternal});
        });
    }
    return common.kernelResourceList.merge(resources);
}

std::vector<const DriverVertexProgramVariant*> RenderContext::fastClearPrograms() const {
    FastClearConfig config;
    _framebuffer.populateFastClearConfig(config);
    std::array<bool, 17> present{};
    for (const FastClearConfig::AttachmentConfig& attachment : config.attachments()) {
        if (!attachment.images[Slot::kAttachment]) continue;
        const uint32_t texelSize = getFastClearShaderTexelSize(*attachment.images[Slot::kAttachment].texture,
                                                               attachment.getTexturePlane(Slot::kAttachment));
        if (texelSize < present.size()) present[texelSize] = true;
    }
    DriverPrograms& programs = common.device.driverPrograms();
    std::vector<const DriverVertexProgramVariant*> variants{
        &programs.findOrCreateBlitProgramVariant(BlitVertexFastClearProgramKey(kBaseKeyWord))};
    for (const uint32_t texelSize : kValidTexelSizes) {
        if (present[texelSize])
            variants.push_back(
                &programs.findOrCreateBlitProgramVariant(BlitVertexFastClearProgramKey(texelSizeKeyWord(texelSize))));
    }
    return variants;
}

}  // namespace ZVK
