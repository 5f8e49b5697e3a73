/*
 * Gives encoders the write positions in the kernel command memory, and holds settings shared by
 * both generations of command buffers. The pointer getters read the storage directly, so a
 * fourth-generation command buffer must have been begun before they are called.
 */
#include "kervo/command_buffer_base.h"

#include "kervo/residency_set.h"
#include "runtime/failure.h"

void KervoCommandBufferBase::getCurrentKernelCommandBufferStart(uint8_t** start, uint8_t** current,
                                                                uint8_t** end) const {
    *start = _storage->kernelCommandBuffer.start;
    getCurrentKernelCommandBufferPointer(current, end);
}

// Hands out copies, which go stale when the buffer grows. A writer stores its advanced position
// back through setCurrentKernelCommandBufferPointer.
void KervoCommandBufferBase::getCurrentKernelCommandBufferPointer(uint8_t** current, uint8_t** end) const {
    *current = _storage->kernelCommandBuffer.current;
    *end = _storage->kernelCommandBuffer.end;
}

void KervoCommandBufferBase::setPrivateData(NVXBuffer* buffer, uint64_t offset) {
    _privateData = buffer;
    _privateDataOffset = offset;
}

void KervoCommandBufferBase::attachResidencySet(NVXResidencySet* set) {
    // A null set is ignored without a report. The storage is tested before it is used, and the
    // message below tells a missing storage from a refused set.
    if (!set || (_storage && _storage->useResidencySet(static_cast<KervoNuvraResidencySet&>(*set)))) return;
    NVXReportFailure("-[KervoNuvraCommandBuffer useResidencySet:]", __LINE__,
                     _storage ? "Too many residency sets" : "The command buffer has not been begun");
}

void KervoCommandBufferBase::fillCommonArgs(HxCommandBufferArgs& args) const {
    args.commandBufferTraceID = globalTraceObjectID();
    args.protectionOptions = _protectionOptions;
}
