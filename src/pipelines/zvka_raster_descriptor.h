/*
 * Lets shared code read fields that the two kinds of descriptor name differently. Whichever
 * constructor runs sets one pointer, and each accessor tests `render` and otherwise goes to
 * `mesh`.
 */
#pragma once

#include <nuvra/render_pipeline_descriptor.h>

#include "compiler/zvka_user_key_factory.h"

namespace ZVK {

// A borrowed render or mesh descriptor, for the code that serves both.
struct RasterDescriptor : MeshStagesDescriptor {
    // Implicit, like the one below, so that callers can pass either descriptor directly. Only its
    // address is kept: the descriptor must outlive this object.
    RasterDescriptor(const NVXRenderPipelineDescriptor& descriptor)
        : MeshStagesDescriptor(descriptor), render(&descriptor) {}
    RasterDescriptor(const NVXMeshRenderPipelineDescriptor& descriptor)
        : MeshStagesDescriptor(descriptor), mesh(&descriptor) {}

    Ref<NVXData> newPipelineScript() const { return render ? render->newPipelineScript() : mesh->newPipelineScript(); }
    NVXSize meshGrid() const { return render ? render->maxPipelineChildren : mesh->maxThreadgroupsPerMeshGrid; }
    uint64_t payloadLength() const { return render ? render->pipelineMemoryLength : mesh->payloadMemoryLength; }

    // Exactly one is set.
    const NVXRenderPipelineDescriptor* render = nullptr;
    const NVXMeshRenderPipelineDescriptor* mesh = nullptr;
};

}  // namespace ZVK
