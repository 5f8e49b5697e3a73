// Uses the installed driver as any application would: makes a device for each member of the family, fills a buffer
// and commits a command buffer that copies it, and checks that the kernel completed it.
#include <nuvra/nuvra.h>

#include <cstdio>
#include <cstring>

namespace {

bool tryMember(NVXFamilyMember member) {
    Ref<NVXError> error;
    Ref<NVXDevice> device = NVXCreateDevice(member, &error);
    if (!device) {
        std::fprintf(stderr, "no device: %s\n", error ? error->localizedDescription().c_str() : "no reason given");
        return false;
    }

    constexpr size_t kLength = 4096;
    Ref<NVXBuffer> source = device->newBufferWithLength(kLength, NVXResourceOptions{});
    Ref<NVXBuffer> destination = device->newBufferWithLength(kLength, NVXResourceOptions{});
    Ref<NVXCommandQueue> queue = device->newCommandQueue();
    Ref<NVXCommandBuffer> commandBuffer = queue ? queue->commandBuffer() : Ref<NVXCommandBuffer>{};
    if (!source || !destination || !commandBuffer) {
        std::fprintf(stderr, "%s: no buffer or command buffer\n", device->name().c_str());
        return false;
    }
    std::memset(source->contents(), 0x5A, kLength);

    Ref<NVXBlitCommandEncoder> blit = commandBuffer->blitCommandEncoder();
    if (!blit) {
        std::fprintf(stderr, "%s: no blit encoder\n", device->name().c_str());
        return false;
    }
    blit->copyFromBuffer(source.get(), 0, destination.get(), 0, kLength);
    blit->endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();

    const bool completed = commandBuffer->status() == NVXCommandBufferStatus::Completed;
    std::printf("%s: a copy of %zu bytes, %s\n", device->name().c_str(), kLength,
                completed ? "completed" : "not completed");
    return completed;
}

}  // namespace

int main() {
    bool good = true;
    for (NVXFamilyMember member : {NVXFamilyMember::W9A, NVXFamilyMember::W9B, NVXFamilyMember::W9E})
        good = tryMember(member) && good;
    return good ? 0 : 1;
}
