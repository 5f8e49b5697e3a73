#include "device/core/zvka_pipeline_labels.h"

#include "device/core/zvka_signpost.h"

namespace ZVK {
namespace {

// Pipelines that have gone count until the next replay.
constexpr size_t kMaxLabelledPipelines = 32768;

constexpr unsigned tabsFor(LabelOccasion occasion) { return occasion == LabelOccasion::Replay ? 12 : 8; }

}  // namespace

void emitComputePipelineLabel(LabelOccasion occasion, std::string_view label, const VariantIdentity& variant) {
    if (!signpostsEnabled(SignpostLog::ShaderTimeline)) return;
    emitSignpost(
        SignpostLog::ShaderTimeline, "ComputePipelineLabel", {.tabs = tabsFor(occasion)},
        {{"Label", label}, {"ID", variant.id}, {"UniqueID", variant.uniqueID}, {"RequestHash", variant.requestHash}});
}

void emitRenderPipelineLabel(LabelOccasion occasion, std::string_view label, const RenderStageIdentities& stages) {
    if (!signpostsEnabled(SignpostLog::ShaderTimeline)) return;
    emitSignpost(SignpostLog::ShaderTimeline, "RenderPipelineLabel", {.tabs = tabsFor(occasion), .trailingSpace = true},
                 {{"Label", label},
                  {"VertexID", stages.vertex.id},
                  {"FragmentID", stages.fragment.id},
                  {"TileID", stages.tile.id},
                  {"MeshID", stages.mesh.id},
                  {"ObjectID", stages.object.id},
                  {"VertexUniqueID", stages.vertex.uniqueID},
                  {"FragmentUniqueID", stages.fragment.uniqueID},
                  {"TileUniqueID", stages.tile.uniqueID},
                  {"MeshUniqueID", stages.mesh.uniqueID},
                  {"ObjectUniqueID", stages.object.uniqueID},
                  {"VertexRequestHash", stages.vertex.requestHash},
                  {"FragmentRequestHash", stages.fragment.requestHash},
                  {"TileRequestHash", stages.tile.requestHash},
                  {"MeshRequestHash", stages.mesh.requestHash},
                  {"ObjectRequestHash", stages.object.requestHash}});
}

void LabelledPipelineTable::add(Entry entry) {
    std::lock_guard guard(_lock);
    if (_entries.size() < kMaxLabelledPipelines) _entries.push_back(std::move(entry));
}

void LabelledPipelineTable::replay() {
    std::vector<std::pair<Ref<NVXObject>, const LabelledPipeline*>> live;
    {
        std::lock_guard guard(_lock);
        std::erase_if(_entries, [&](const Entry& entry) {
            Ref<NVXObject> object = entry.object.lock();
            if (!object) return true;
            live.emplace_back(std::move(object), entry.pipeline);
            return false;
        });
    }
    for (const auto& [object, pipeline] : live) pipeline->emitLabelSignpost(LabelOccasion::Replay);
}

}  // namespace ZVK
