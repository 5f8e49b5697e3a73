// One frame through the classic API: a compressed picture written and read back, a dispatch, a render pass with
// two indexed draws and a mipmap blit in one command buffer, and what the kernel received for it. No GPU runs: the
// kernel receives the submission and completes it.
//
//     frame W9A
#include <cstdio>

#include "examples/example_frame.h"

namespace {

using namespace Example;

// Wraps the description in a library of one function and fetches that function by the same name.
// The reference to the library ends with the statement; the caller holds only the function.
Ref<NVXFunction> newFunction(NVXDevice& device, const NVXFunctionDescription& description) {
    return device.newLibraryWithDescription({{description}})->newFunctionWithName(description.name);
}

bool encodeAndCommit(const Frame& frame) {
    NVXDevice& device = *frame.device;
    // Both pipelines report into this one object, and it is read only after the two attempts. It
    // may still be null when one failed, hence the fallback text.
    Ref<NVXError> error;
    NVXComputePipelineDescriptor computeDescriptor;
    computeDescriptor.computeFunction = newFunction(device, kShade);
    const Ref<NVXComputePipelineState> shade =
        device.newComputePipelineStateWithDescriptor(&computeDescriptor, NVXPipelineOption::None, nullptr, &error);
    NVXRenderPipelineDescriptor renderDescriptor;
    renderDescriptor.vertexFunction = newFunction(device, kVertex);
    renderDescriptor.fragmentFunction = newFunction(device, kFragment);
    renderDescriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    const Ref<NVXRenderPipelineState> draw =
        device.newRenderPipelineStateWithDescriptor(&renderDescriptor, NVXPipelineOption::None, nullptr, &error);
    if (!shade || !draw) return fail("no pipeline: " + (error ? error->localizedDescription() : "no reason given"));
    std::printf("  pipelines: compute \"%s\", render \"%s\" and \"%s\"\n", kShade.name.c_str(), kVertex.name.c_str(),
                kFragment.name.c_str());

    // The reference to the queue lasts only for this statement; from here on the code works
    // through the command buffer alone.
    const Ref<NVXCommandBuffer> commandBuffer = device.newCommandQueue()->commandBuffer();

    const Ref<NVXComputeCommandEncoder> compute = commandBuffer->computeCommandEncoder();
    compute->setComputePipelineState(shade.get());
    compute->setTexture(frame.picture.get(), 0);
    // The arguments are the offset, then the index: vertices at 0 and results at 1, the slots that
    // kShade declares.
    compute->setBuffer(frame.vertices.get(), 0, 0);
    compute->setBuffer(frame.results.get(), 0, 1);
    // The grid counts threads, not groups: 256 x 256 threads in groups of 16 x 16 make 256 groups.
    compute->dispatchThreads(kGrid, kGroup);
    // Each encoder is ended before the next is opened. The resulting order of dispatch, render
    // pass and mipmaps is the one that report insists on.
    compute->endEncoding();

    NVXRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = frame.target;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    const Ref<NVXRenderCommandEncoder> render = commandBuffer->renderCommandEncoderWithDescriptor(pass);
    render->setRenderPipelineState(draw.get());
    render->setVertexBuffer(frame.vertices.get(), 0, 0);
    render->setFragmentTexture(frame.picture.get(), 0);
    render->drawIndexedPrimitives(NVXPrimitiveType::Triangle, kSquareIndices, NVXIndexType::UInt16, frame.indices.get(),
                                  0);
    // The offset is in bytes: 12 skips the square's six indices, and the three that follow are
    // drawn as four instances.
    render->drawIndexedPrimitives(NVXPrimitiveType::Triangle, kTriangleIndices, NVXIndexType::UInt16,
                                  frame.indices.get(), kTriangleOffset, kTriangleInstances);
    render->endEncoding();

    const Ref<NVXBlitCommandEncoder> blit = commandBuffer->blitCommandEncoder();
    blit->generateMipmapsForTexture(frame.picture.get());
    blit->endEncoding();

    commandBuffer->commit();
    // The status below is final only after this wait, and report runs after it too. An error
    // status fails the example just as an unfinished one does.
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != NVXCommandBufferStatus::Completed)
        return fail("the command buffer did not complete");
    std::printf("  command buffer committed and completed\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Testing::DeviceHarness harness;
    bool good = false;
    {
        // The inner scope releases the textures and buffers before finish looks for GPU memory
        // that remains.
        Frame frame{.device = createDevice(harness, argc, argv)};
        // Exit code 2 means no device, wrong arguments included; 1 means that a later step failed.
        if (!frame.device) return 2;
        good =
            prepare(frame) && encodeAndCommit(frame) && report(harness, {.frame = frame, .isFourthGeneration = false});
    }
    // finish stands first so that it runs even when the frame has failed; with the operands
    // swapped, && would skip it.
    return finish(harness) && good ? 0 : 1;
}
