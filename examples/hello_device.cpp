// Makes a device for each member of the family, gives it a buffer and commits an empty command buffer. No GPU runs:
// the kernel receives the submission and completes it.
#include <nuvra/nuvra.h>

#include <cstdio>
#include <cstring>

namespace {

const char* statusName(NVXCommandBufferStatus status) {
    switch (status) {
        case NVXCommandBufferStatus::NotEnqueued: return "not enqueued";
        case NVXCommandBufferStatus::Enqueued: return "enqueued";
        case NVXCommandBufferStatus::Committed: return "committed";
        case NVXCommandBufferStatus::Scheduled: return "scheduled";
        case NVXCommandBufferStatus::Completed: return "completed";
        case NVXCommandBufferStatus::Error: return "error";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new status is not handled.
    return "unknown";
}

bool greet(NVXFamilyMember member) {
    Ref<NVXError> error;
    // Declared ahead of the buffer, queue and command buffer, so this reference is the last of
    // them to be released when the function returns, on the early exits too.
    Ref<NVXDevice> device = NVXCreateDevice(member, &error);
    if (!device) {
        std::fprintf(stderr, "no device: %s\n", error ? error->localizedDescription().c_str() : "no reason given");
        return false;
    }
    std::printf("%s\n", device->name().c_str());

    Ref<NVXBuffer> buffer = device->newBufferWithLength(4096, NVXResourceOptions{});
    if (!buffer) {
        std::fprintf(stderr, "  no buffer\n");
        return false;
    }
    // Fills the whole buffer through its CPU pointer, which is why the null test has to come
    // first.
    std::memset(buffer->contents(), 0xA5, 4096);
    std::printf("  a buffer of 4096 bytes at GPU address 0x%llx\n",
                static_cast<unsigned long long>(buffer->gpuAddress()));

    Ref<NVXCommandQueue> queue = device->newCommandQueue();
    // Without a queue this stays null, so the one test below covers both failures.
    Ref<NVXCommandBuffer> commandBuffer = queue ? queue->commandBuffer() : Ref<NVXCommandBuffer>{};
    if (!commandBuffer) {
        std::fprintf(stderr, "  no command buffer\n");
        return false;
    }
    commandBuffer->commit();
    // Without the wait, the status printed and returned below could still be an intermediate one.
    commandBuffer->waitUntilCompleted();
    std::printf("  an empty command buffer: %s\n", statusName(commandBuffer->status()));
    return commandBuffer->status() == NVXCommandBufferStatus::Completed;
}

}  // namespace

int main() {
    bool good = true;
    for (NVXFamilyMember member : {NVXFamilyMember::W9A, NVXFamilyMember::W9B, NVXFamilyMember::W9E})
        good = greet(member) && good;
    return good ? 0 : 1;
}
