/*
 * Takes a render or mesh pipeline request from the caller's descriptor to a finished delivery.
 * Both entry points share one template, which checks the request, works out the descriptor's info
 * and starts the stage chain; the chain's end either reports an error or hands the stages to the
 * builder.
 */
#include <memory>

#include "device/core/zvka_device.h"
#include "kervo/device.h"
#include "pipelines/zvka_render_pipeline_builder.h"

namespace ZVK {
namespace {

// The caller's own descriptor serves a synchronous request. An asynchronous one outlasts it, and takes a copy.
template <class Descriptor>
std::shared_ptr<const Descriptor> holdForRequest(const Descriptor& descriptor, const PipelineRequest& request) {
    if (request.isAsynchronous()) return std::make_shared<Descriptor>(descriptor);
    // Shares an empty owner, so the pointer is valid but nothing is counted or deleted. It must
    // not outlive the caller's descriptor.
    return {std::shared_ptr<void>(), &descriptor};
}

template <class Descriptor>
void createRenderPipeline_impl(const UserShaderFactory& factory, const Descriptor* given, PipelineRequest request,
                               RenderPipelineDelivery delivery) {
    Device& device = factory.device();
    // Comes before `given` is dereferenced, and ends the request here when it returns false.
    if (!delivery.begin(request, given, device.object())) return;

    const std::shared_ptr<const Descriptor> descriptor = holdForRequest(*given, request);
    RenderPipelineDescriptorInfo info;
    Ref<NVXError> infoError;
    if (!populateRenderPipelineDescriptorInfo(info, *descriptor, request.options, device.object(), &infoError))
        return delivery.failToBoth(std::move(infoError));

    // Capturing `descriptor` keeps an asynchronous copy alive until the stages are ready. The
    // request is copied here, since the original is moved into the chain below.
    auto end = [&device, descriptor, request, delivery = std::move(delivery)](const RenderStages& stages,
                                                                              Ref<NVXError> error) {
        if (error) return delivery.fail(std::move(error));
        RenderPipelineBuilder(device, *descriptor, request, stages).constructRenderPipeline(delivery);
    };
    RenderStageChain::run(factory, *descriptor, std::move(request), std::move(info), std::move(end));
}

}  // namespace

void UserCommonShaderFactory::createRenderPipeline(const NVXRenderPipelineDescriptor* descriptor,
                                                   PipelineRequest request, RenderPipelineDelivery delivery) const {
    createRenderPipeline_impl(*this, descriptor, std::move(request), std::move(delivery));
}

void UserCommonShaderFactory::createRenderPipeline(const NVXMeshRenderPipelineDescriptor* descriptor,
                                                   PipelineRequest request, RenderPipelineDelivery delivery) const {
    createRenderPipeline_impl(*this, descriptor, std::move(request), std::move(delivery));
}

}  // namespace ZVK
