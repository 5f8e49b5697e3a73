/*
 * Reserves room for records in a command buffer's kernel command buffer, and marks the finished
 * bytes as kernel commands. A caller reserves, fills the bytes, then closes the same span.
 */
#include "command/zvka_kernel_records.h"

#include "kervo/command_buffer_base.h"

namespace ZVK {

uint8_t* reserveKernelCommandBufferSpace(KervoCommandBufferBase& commandBuffer, size_t bytes) {
    uint8_t *current = nullptr, *end = nullptr;
    commandBuffer.getCurrentKernelCommandBufferPointer(&current, &end);
    // With 24 bytes left, a request for 24 fits and one for 32 grows the buffer first.
    if (static_cast<size_t>(end - current) < bytes) {
        commandBuffer.growKernelCommandBuffer(bytes);
        // Growth may have moved the buffer.
        commandBuffer.getCurrentKernelCommandBufferPointer(&current, &end);
    }
    // The position moves before anything is written, so the caller must fill all the bytes.
    commandBuffer.setCurrentKernelCommandBufferPointer(current + bytes);
    return current;
}

void closeKernelCommands(KervoNuvraCommandBufferStorage& storage, size_t bytes, const uint8_t* records) {
    KervoNuvraCommandBufferStorageBeginKernelCommands(&storage, records);
    KervoNuvraCommandBufferStorageEndKernelCommands(&storage, records + bytes);
}

}  // namespace ZVK
