// Records for the kernel alone, which lie between hardware commands in a command buffer's kernel command buffer.
#pragma once

#include <cstddef>
#include <cstdint>

class KervoCommandBufferBase;
class KervoNuvraCommandBufferStorage;

namespace ZVK {

// Takes that many bytes at the write position, growing the kernel command buffer first when fewer remain. The
// framework ends the process when it cannot grow, so the result is never null.
uint8_t* reserveKernelCommandBufferSpace(KervoCommandBufferBase&, size_t bytes);
// Hands the written records to the storage as the kernel's.
void closeKernelCommands(KervoNuvraCommandBufferStorage&, size_t bytes, const uint8_t* records);

}  // namespace ZVK
