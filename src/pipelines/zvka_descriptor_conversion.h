// Turns the pipeline descriptors of the fourth API generation into classic ones, which the shader factories take.
#pragma once

#include <nuvra/render_pipeline_descriptor.h>

#include <memory>

#include "pipelines/zvka_function_conversion.h"

namespace ZVK {

// A classic descriptor made from one of the fourth generation. The steps of its conversion that wait on the queue
// fill it too, under the lock; once the conversion's group is empty it is complete.
template <class Classic>
struct ConvertedDescriptor {
    Classic descriptor;
    std::mutex lock;
    // The error of an optional stage's function, or of a linked function, that was named but could not be made.
    FirstError failure;
};
template <class Classic>
using ConvertedDescriptorRef = std::shared_ptr<ConvertedDescriptor<Classic>>;

namespace Nuvra4To3ConversionUtility {

ConvertedDescriptorRef<NVXRenderPipelineDescriptor> createNVXRenderPipelineDescriptor(
    const NVX4RenderPipelineDescriptor&, const NVX4RenderPipelineDynamicLinkingDescriptor*, const ConversionContext&);
ConvertedDescriptorRef<NVXMeshRenderPipelineDescriptor> createNVXMeshRenderPipelineDescriptor(
    const NVX4MeshRenderPipelineDescriptor&, const NVX4RenderPipelineDynamicLinkingDescriptor*,
    const ConversionContext&);
ConvertedDescriptorRef<NVXTileRenderPipelineDescriptor> createNVXTileRenderPipelineDescriptor(
    const NVX4TileRenderPipelineDescriptor&, const NVX4RenderPipelineDynamicLinkingDescriptor*,
    const ConversionContext&);
ConvertedDescriptorRef<NVXComputePipelineDescriptor> createNVXComputePipelineDescriptor(
    const NVX4ComputePipelineDescriptor&, const NVX4PipelineStageDynamicLinkingDescriptor*, const ConversionContext&);

// The same, chosen by overload.
inline auto createNVXPipelineDescriptor(const NVX4RenderPipelineDescriptor& descriptor,
                                        const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
                                        const ConversionContext& context) {
    return createNVXRenderPipelineDescriptor(descriptor, linking, context);
}
inline auto createNVXPipelineDescriptor(const NVX4MeshRenderPipelineDescriptor& descriptor,
                                        const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
                                        const ConversionContext& context) {
    return createNVXMeshRenderPipelineDescriptor(descriptor, linking, context);
}
inline auto createNVXPipelineDescriptor(const NVX4TileRenderPipelineDescriptor& descriptor,
                                        const NVX4RenderPipelineDynamicLinkingDescriptor* linking,
                                        const ConversionContext& context) {
    return createNVXTileRenderPipelineDescriptor(descriptor, linking, context);
}
inline auto createNVXPipelineDescriptor(const NVX4ComputePipelineDescriptor& descriptor,
                                        const NVX4PipelineStageDynamicLinkingDescriptor* linking,
                                        const ConversionContext& context) {
    return createNVXComputePipelineDescriptor(descriptor, linking, context);
}

// The classic option bits. Each also replaces the descriptor's compiler-option dictionaries and plug-in data.
NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions&, NVXRenderPipelineDescriptor&);
NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions&, NVXMeshRenderPipelineDescriptor&);
// Tile pipelines take no register limit.
NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions&, NVXTileRenderPipelineDescriptor&);
NVXPipelineOption convertPipelineOptions(const NVX4PipelineOptions&, NVXComputePipelineDescriptor&);

}  // namespace Nuvra4To3ConversionUtility
}  // namespace ZVK
