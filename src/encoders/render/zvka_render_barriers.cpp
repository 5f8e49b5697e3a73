// Ordering between render stages, fences, and residency that no binding brings.
#include <nuvra/heap.h>
#include <nuvra/synchronization.h>

#include "device/core/zvka_capabilities.h"
#include "encoders/render/zvka_geometry_pipeline_context.h"
#include "encoders/render/zvka_render_context.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "kervo/synchronization.h"

namespace ZVK {
namespace {

using Stages = NVXRenderStages;

// True when the two sets overlap at all, not when one holds the other: has(Vertex | Tile,
// kPixelStages) is true though Fragment is missing.
bool has(Stages stages, Stages some) { return (stages & some) != Stages::None; }

// Tile work counts with the fragment stage throughout: in barriers, in fence lists and in usage
// words.
constexpr Stages kPixelStages = Stages::Fragment | Stages::Tile;
constexpr Stages kHardwareStages = Stages::Vertex | kPixelStages;
// Fences and resource usage put the object and mesh stages on the vertex side, while memoryBarrier
// keeps them apart from kHardwareStages because they exist only with emulated geometry.
constexpr Stages kVertexSideStages = Stages::Vertex | Stages::Object | Stages::Mesh;

}  // namespace

// Either answer is enough. memoryBarrier asks this before it splits for a barrier after fragment
// or tile work.
bool RenderContext::supportsAfterFragmentBarriers() const {
    return W9X::kCapabilities.supportsRenderMemoryBarrier || W9X::Device::isAfterFragmentMemoryBarrierSupported();
}

// The emulated object and mesh stages count only while they exist; they order their work in their own compute
// streams, which run ahead of the render command.
void RenderContext::memoryBarrier(NVXRenderStages after, NVXRenderStages before) {
    constexpr Stages kGeometryStages = Stages::Object | Stages::Mesh;
    const bool emulates = existingGeometry() != nullptr;
    const bool afterHardware = has(after, kHardwareStages);
    // With no stage to wait for there is nothing to order: a barrier after Mesh alone ends here
    // while the pass has no emulated geometry.
    if (!afterHardware && !(emulates && has(after, kGeometryStages))) return;
    const bool beforeObject = emulates && has(before, Stages::Object);
    const bool beforeMesh = emulates && has(before, Stages::Mesh);
    if (!has(before, kHardwareStages) && !beforeObject && !beforeMesh) return;

    // Object and Mesh in `after` do not clear this; Vertex | Object still counts as only vertex.
    const bool onlyVertex = has(after, Stages::Vertex) && !has(after, kPixelStages);
    // A split is needed where a barrier inside one stream cannot order the work. Vertex before
    // Mesh is such a case, since the emulated stages run ahead of the render command that holds
    // the vertex work; Mesh before Object is another. After pixel stages any accepted `before`
    // splits, if the device supports it.
    const bool splits =
        (afterHardware ? onlyVertex && (beforeObject || beforeMesh) : beforeObject && has(after, Stages::Mesh)) ||
        (has(after, kPixelStages) && supportsAfterFragmentBarriers());
    if (splits) {
        restartRenderPass(dirty.word, SplitReason::kMemoryBarrier, false);
    } else if (onlyVertex && has(before, Stages::Vertex) && !beforeObject && !beforeMesh) {
        // The commands of earlier executions must have been prepared before the barrier holds later draws back.
        closeIndirectSideStreams();
        // Vertex before Vertex stays in the same command, so the pass keeps its tiles and pays for
        // no restart.
        writeVertexBarrier();
    } else if (beforeObject && (after & (kHardwareStages | kGeometryStages)) == Stages::Object) {
        // Reached for Object before Object, or before Object | Mesh. With Mesh in `after` as well,
        // the split above has already ordered the work.
        existingGeometry()->barrier(GeometryStage::Object, eZVKBarrierVisibility::Dispatches);
    } else if (!afterHardware && has(after, Stages::Mesh) && beforeMesh) {
        existingGeometry()->barrier(GeometryStage::Mesh, eZVKBarrierVisibility::Dispatches);
    }
}

// Only recorded: without alias visibility nothing goes into any stream, the emulated stages' setup stream included.
void RenderContext::barrierAfterQueueStages(uint64_t after, uint64_t before) {
    constexpr uint64_t kNoAliasVisibility = 1;
    common.barriers.addBackFacingBarrier(after, before, kNoAliasVisibility);
}

// Nothing is encoded here. The lists go into the command as it ends; waits are cleared once a
// command that runs has taken them, while updates stay and are repeated by later commands of the
// pass.
void RenderContext::addFence(NVXFence& fence, NVXRenderStages stages, bool isUpdate) {
    const uint16_t index = static_cast<KervoNuvraFence&>(fence)._fenceIndex;
    for (const Stages stage : {Stages::Vertex, Stages::Fragment, Stages::Tile, Stages::Object, Stages::Mesh}) {
        if (!has(stages, stage)) continue;
        common.addToAPIList(&fence);
        const bool vertexSide = has(stage, kVertexSideStages);
        // An update for Vertex | Tile enters both vertexUpdates and fragmentUpdates; one for
        // Object enters vertexUpdates alone.
        FenceList& list =
            isUpdate ? (vertexSide ? vertexUpdates : fragmentUpdates) : (vertexSide ? vertexWaits : fragmentWaits);
        list.insertFence(index);
    }
}

// Builds the word from four bits: 1 for vertex-side use, 2 for vertex-side write, 4 for pixel-side
// use and 8 for pixel-side write. A write also counts as a use, so Write at Vertex gives 1 + 2 =
// 3.
uint32_t RenderContext::resourceUsageWord(NVXResourceUsage usage, NVXRenderStages stages) {
    const bool uses = (usage & (NVXResourceUsage::Read | NVXResourceUsage::Write | NVXResourceUsage::Sample)) !=
                      NVXResourceUsage::None;
    const bool writes = (usage & NVXResourceUsage::Write) != NVXResourceUsage::None;
    const bool vertexSide = has(stages, kVertexSideStages), pixelSide = has(stages, kPixelStages);
    // The vertex write bit gives way when a pixel stage is named too: Write at Vertex | Fragment
    // gives 1 + 4 + 8 = 13, not 15.
    return (uses && vertexSide ? 1 : 0) + (uses && pixelSide ? 4 : 0) + (writes && vertexSide && !pixelSide ? 2 : 0) +
           (writes && pixelSide ? 8 : 0);
}

void RenderContext::useResources(std::span<NVXResource* const> resources, NVXResourceUsage usage,
                                 std::optional<NVXRenderStages> stages) {
    if (stages) {
        const uint32_t word = resourceUsageWord(usage, *stages);
        common.useResourcesCommon(resources, word, word);
        return;
    }
    // Without stages the kernel is told of both sides' reads, whatever the usage.
    constexpr uint32_t kBothSides = 5;
    const bool uses = (usage & (NVXResourceUsage::Read | NVXResourceUsage::Write | NVXResourceUsage::Sample)) !=
                      NVXResourceUsage::None;
    // Here the usage does count: Read gives 5, Write gives 5 + 8 = 13, and no usage gives 0.
    const uint32_t group = (uses ? 5 : 0) + ((usage & NVXResourceUsage::Write) != NVXResourceUsage::None ? 8 : 0);
    common.useResourcesCommon(resources, kBothSides, group);
}

void RenderContext::useHeaps(std::span<NVXHeap* const> heaps, std::optional<NVXRenderStages> stages) {
    uint32_t usage = 5;
    if (stages) {
        // Unlike in resourceUsageWord, the emulated stages have a bit of their own and do not
        // raise the vertex bit: Vertex | Mesh gives 1 + 16 = 17. Without stages the word stays 5,
        // the vertex and pixel bits together.
        usage = (has(*stages, Stages::Vertex) ? 1 : 0) + (has(*stages, kPixelStages) ? 4 : 0) +
                (has(*stages, Stages::Object | Stages::Mesh) ? 16 : 0);
    }
    common.useHeaps(heaps, usage);
}

}  // namespace ZVK
