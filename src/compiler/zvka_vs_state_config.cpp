#include "compiler/zvka_vs_state_config.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"

namespace ZVK {
namespace {

using Config = W9X::VsStateConfig;
using ZVCMetadata::orEmpty;

void setFlag(Config& config, Config::LinkageFlag flag, bool isSet) {
    if (isSet) config.linkageFlags |= flag;
}

// Vertex and mesh programs describe these alike.
template <class Linkage>
void readOutputs(Config& config, const Linkage& linkage) {
    config.firstLinkageCount = linkage.outputCount();
    config.secondLinkageCount = linkage.clipDistanceCount();
    config.thirdLinkageCount = linkage.amplifiedOutputCount();
    setFlag(config, Config::kWritesPointSize, linkage.writesPointSize());
}

// The table is the one that kernels use for other things, which gave its first two fields their names.
void readViewFlags(Config& config, const ZVCCodeTranslatorW4::StageInfo& stage) {
    setFlag(config, Config::kWritesLayer, stage.imageblockBytes() != 0);
    setFlag(config, Config::kWritesViewportIndex, stage.optimizesThreadgroupSize());
    setFlag(config, Config::kReadsViewIndex, stage.readsViewIndex());
    setFlag(config, Config::kReadsViewCount, stage.readsViewCount());
    setFlag(config, Config::kLayerPerView, stage.layerPerView());
    setFlag(config, Config::kViewportPerView, stage.viewportPerView());
}

void readViewFlags(Config& config, const ZVCCodeTranslator::MeshInfo& mesh) {
    setFlag(config, Config::kWritesLayer, mesh.writesLayer());
    setFlag(config, Config::kWritesViewportIndex, mesh.writesViewportIndex());
    setFlag(config, Config::kReadsViewIndex, mesh.readsViewIndex());
    setFlag(config, Config::kReadsViewCount, mesh.readsViewCount());
    setFlag(config, Config::kLayerPerView, mesh.writesLayer() && mesh.targetsPerView());
    setFlag(config, Config::kViewportPerView, mesh.writesViewportIndex() && mesh.targetsPerView());
}

}  // namespace

VsStateConfigGen2::VsStateConfigGen2(const ZVCDeserializedReply& reply) {
    const auto& shader = reply.shaderInfo();
    registerCount = shader.sharedRegisterCount();
    spillBytes = shader.spillBytes();
    metadataFlag = shader.hasBufferStores() || shader.hasTextureStores() || shader.hasOtherSideEffects();

    const auto& link = orEmpty(reply.linkMetadata());
    if (link.vertex()) {
        readOutputs(*this, *link.vertex());
        readViewFlags(*this, orEmpty(orEmpty(reply.architectureMetadata()).stage()));
    } else if (link.mesh()) {
        readOutputs(*this, *link.mesh());
        readViewFlags(*this, *link.mesh());
    }
}

}  // namespace ZVK
