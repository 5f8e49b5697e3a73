// The same frame through the fourth API generation: pipelines from its compiler, bindings in argument tables,
// memory made resident by a residency set, the mipmaps made by the compute encoder, and a queue that takes ended
// command buffers. No GPU runs: the kernel receives the submission and completes it.
//
//     frame4 W9A
#include <cstdio>
#include <initializer_list>

#include "examples/example_frame.h"

namespace {

using namespace Example;

// Unlike the classic path, no function object is fetched here: the descriptor pairs a one-function
// library with the name, and the compiler receives that.
Ref<NVX4FunctionDescriptor> named(NVXDevice& device, const NVXFunctionDescription& description) {
    return makeRef<NVX4LibraryFunctionDescriptor>(device.newLibraryWithDescription({{description}}), description.name);
}

bool encodeAndCommit(const Frame& frame) {
    NVXDevice& device = *frame.device;
    Ref<NVXError> error;
    const Ref<NVX4Compiler> compiler = device.newCompilerWithDescriptor({}, &error);
    if (!compiler) return fail("no compiler: " + (error ? error->localizedDescription() : "no reason given"));
    NVX4ComputePipelineDescriptor computeDescriptor;
    computeDescriptor.computeFunctionDescriptor = named(device, kShade);
    const Ref<NVXComputePipelineState> shade =
        compiler->newComputePipelineStateWithDescriptor(&computeDescriptor, {}, &error);
    NVX4RenderPipelineDescriptor renderDescriptor;
    renderDescriptor.vertexFunctionDescriptor = named(device, kVertex);
    renderDescriptor.fragmentFunctionDescriptor = named(device, kFragment);
    renderDescriptor.colorAttachments[0].pixelFormat = NVXPixelFormat::RGBA8Unorm;
    // Made only once the descriptor is complete, so that the functions and the pixel format set
    // above are part of what the compiler gets.
    const NVX4AnyRenderPipelineDescriptor anyRender = renderDescriptor;
    const Ref<NVXRenderPipelineState> draw = compiler->newRenderPipelineStateWithDescriptor(&anyRender, {}, &error);
    if (!shade || !draw) return fail("no pipeline: " + (error ? error->localizedDescription() : "no reason given"));
    std::printf("  pipelines: compute \"%s\", render \"%s\" and \"%s\"\n", kShade.name.c_str(), kVertex.name.c_str(),
                kFragment.name.c_str());

    // The fourth generation keeps nothing resident on its own, nor does an argument table keep anything alive.
    const Ref<NVXResidencySet> residency = device.newResidencySetWithDescriptor({}, &error);
    // Two buffers and one texture are the slots that kShade declares; the table is filled at
    // buffer indices 0 and 1 and texture index 0. The index buffer needs no slot, as the draws
    // take its address directly.
    const Ref<NVX4ArgumentTable> bindings =
        device.newArgumentTableWithDescriptor({.maxBufferBindCount = 2, .maxTextureBindCount = 1}, &error);
    if (!residency || !bindings) return fail("no residency set or argument table");
    // Every resource of the frame has to be here, the render target and the index buffer included,
    // although neither is in the argument table. For this generation report looks up the vertices,
    // results and indices in the residency sets, so leaving one of those out fails the check.
    const std::initializer_list<NVXAllocation*> allocations = {
        frame.picture.get(), frame.target.get(), frame.vertices.get(), frame.indices.get(), frame.results.get()};
    for (NVXAllocation* allocation : allocations) residency->addAllocation(allocation);
    // Commits the set after the last addition and before the command buffer uses it.
    residency->commit();
    bindings->setAddress(frame.vertices->gpuAddress(), 0);
    bindings->setAddress(frame.results->gpuAddress(), 1);
    bindings->setTexture(frame.picture->gpuResourceID(), 0);

    // The allocator, the residency set and the argument table are locals of this function, so
    // their references last beyond the wait at its end.
    const Ref<NVX4CommandAllocator> allocator = device.newCommandAllocator();
    const Ref<NVX4CommandBuffer> commandBuffer = device.newCommandBuffer();
    commandBuffer->beginCommandBufferWithAllocator(allocator.get());
    commandBuffer->useResidencySet(residency.get());

    const Ref<NVX4ComputeCommandEncoder> compute = commandBuffer->computeCommandEncoder();
    compute->setComputePipelineState(shade.get());
    compute->setArgumentTable(bindings.get());
    compute->dispatchThreads(kGrid, kGroup);
    compute->endEncoding();

    NVXRenderPassDescriptor pass;
    pass.colorAttachments[0].texture = frame.target;
    pass.colorAttachments[0].loadAction = NVXLoadAction::Clear;
    const Ref<NVX4RenderCommandEncoder> render = commandBuffer->renderCommandEncoderWithDescriptor(pass, {});
    render->setRenderPipelineState(draw.get());
    // The table from the dispatch serves both stages unchanged, because the shaders agree on the
    // slots: kVertex reads buffer 0, as kShade does, and kFragment samples texture 0.
    render->setArgumentTable(bindings.get(), NVXRenderStages::Vertex | NVXRenderStages::Fragment);
    const uint64_t indices = frame.indices->gpuAddress();
    // Takes an address and the number of bytes readable from it, in place of a buffer and an
    // offset. All 18 bytes are offered, though six indices use only 12.
    render->drawIndexedPrimitives(NVXPrimitiveType::Triangle, kSquareIndices, NVXIndexType::UInt16, indices,
                                  kIndexBytes);
    // The address moves on by 12 bytes, so the length shrinks by as much: 18 - 12 leaves 6,
    // exactly three indices.
    render->drawIndexedPrimitives(NVXPrimitiveType::Triangle, kTriangleIndices, NVXIndexType::UInt16,
                                  indices + kTriangleOffset, kIndexBytes - kTriangleOffset, kTriangleInstances, 0, 0);
    render->endEncoding();

    // A second compute encoder, opened after the render pass, so that the mipmap launches come in
    // a command behind it, where checkCommands searches for them.
    const Ref<NVX4ComputeCommandEncoder> blit = commandBuffer->computeCommandEncoder();
    blit->generateMipmapsForTexture(frame.picture.get());
    blit->endEncoding();
    commandBuffer->endCommandBuffer();

    // The queue signals the event once the command buffer before it has completed.
    const Ref<NVX4CommandQueue> queue = device.newNVX4CommandQueue();
    const Ref<NVXSharedEvent> done = device.newSharedEvent();
    // The command buffer has been ended by now. The commit goes ahead of the signal, since the
    // event is to mark the completion of this work.
    queue->commit(std::array{commandBuffer.get()});
    queue->signalEvent(done.get(), 1);
    // The wait is bounded, so a submission that never completes ends in a failure rather than a
    // hang.
    if (!done->waitUntilSignaledValue(1, 10000)) return fail("the command buffer did not complete");
    std::printf("  command buffer committed and completed\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Testing::DeviceHarness harness;
    bool good = false;
    {
        Frame frame{.device = createDevice(harness, argc, argv)};
        if (!frame.device) return 2;
        // The flag must match the API used above: it makes report look for buffers in residency
        // sets and for mipmaps in compute launches.
        good =
            prepare(frame) && encodeAndCommit(frame) && report(harness, {.frame = frame, .isFourthGeneration = true});
    }
    // As finish is the left operand, the harness is checked after a failed frame as well.
    return finish(harness) && good ? 0 : 1;
}
