// Copies of the levels that a sparse texture packs into its mip tail: the kernel resolves the tail page's entry and
// finds the level at an offset inside that page.
#include "device/core/zvka_device.h"
#include "encoders/blit/zvka_blit_program_keys.h"
#include "encoders/blit/zvka_blit_sparse_context.h"
#include "encoders/common/zvka_context_common.h"
#include "programs/zvka_blit_compute_variant.h"
#include "programs/zvka_driver_programs.h"
#include "resources/zvka_texture_core.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

constexpr uint32_t kLowMipCopy = 0xF05;
constexpr uint32_t kDestinationInTail = 0x100000, kSourceInTail = 0x200000;

}  // namespace

uint64_t BlitDispatchContextGen2::CalcLowASTCMipParams(const Texture& texture, uint32_t slice, uint32_t level,
                                                       uint32_t* offset) {
    if (!texture.isSparse()) return BlitUtil::CalcSparseBlockCompressedMiptailParams(texture, slice, level, *offset);
    const SparsePageTableGeometry geometry = SparsePageTableGeometry::of(texture);
    ZVKSparseTextureConstInputs tail{};
    zvkCalcSparseInputs(sparseInputsRequest(texture, slice, geometry.hardwareTailLevel(), 0, 0, 0, 0, true), tail);
    uint64_t bytes = geometry.bytesBeforeInTail(level);
    uint64_t entry = uint64_t{get_pte_offset(tail, 0, 0, 0)} * 4;
    if (bytes >= texture.sparsePageSize) {
        entry = pageTableEntryOffset(tail.baseIndex + static_cast<uint32_t>(bytes / texture.sparsePageSize));
        bytes %= texture.sparsePageSize;
    }
    *offset = static_cast<uint32_t>(bytes);
    return texture.gpuAddress + entry;
}

void BlitDispatchContextGen2::blitCDMSparseASTCLowMips(NVXResource& destination, const Texture& destinationCore,
                                                       uint32_t destinationSlice, uint32_t destinationLevel,
                                                       NVXResource& source, const Texture& sourceCore,
                                                       uint32_t sourceSlice, uint32_t sourceLevel) {
    uint32_t destinationOffset = 0, sourceOffset = 0;
    const uint64_t destinationEntry =
        CalcLowASTCMipParams(destinationCore, destinationSlice, destinationLevel, &destinationOffset);
    const uint64_t sourceEntry = CalcLowASTCMipParams(sourceCore, sourceSlice, sourceLevel, &sourceOffset);
    // The program takes one offset into the tail page for both sides, so two levels at different places in their
    // pages cannot both be reached. Such a copy is decided before it touches the pass, and leaves it as it was.
    if (destinationOffset != 0 && sourceOffset != 0 && destinationOffset != sourceOffset) {
        reportFailure(ZVK_HERE,
                      "a copy between two sparse mip tails hands its program one offset into the tail page, and these "
                      "levels lie at different offsets; the copy is left out");
        return;
    }
    setupSparseStateForCompute(&destinationCore, &sourceCore);
    const uint32_t copyOffset = destinationOffset != 0 ? destinationOffset : sourceOffset;

    if (!isComputePassOpen()) endPreviousBlitCommand(false);
    traceBlitEvent(BlitTraceEvent::BlitStart, context());
    barrierIfDependent();
    beginComputePassIfNeeded(true);

    ContextCommon& common = context();
    const BlitComputeProgramVariant* variant = nullptr;
    const auto relist = [&] {
        // A fresh command touches the sparse sides as well, and ends with the word that says so.
        setupSparseStateForCompute(&destinationCore, &sourceCore);
        const bool listed = bindComputeResources(destination, &source);
        if (variant) prepareVariant(*variant, 1);
        return listed;
    };
    FreshCommandRetry retry(*this, relist);
    retry.bind();

    const uint32_t value =
        kLowMipCopy | (destinationOffset != 0 ? kDestinationInTail : 0) | (sourceOffset != 0 ? kSourceInTail : 0);
    variant = &prepareVariant(
        common.device.driverPrograms().findOrCreateBlitProgramVariant(blitComputeKey(nullptr, value)), 1);
    BlitComputeArgumentTable arguments{};
    arguments.destinationEntryAddress = destinationEntry;
    arguments.sourceEntryAddress = sourceEntry;
    BlitComputeDriverTable driver{};
    driver.threadgroupSize = {1, 1, 1};
    driver.gridSize = {1, 1, 1};
    driver.elementCount = 1;
    driver.sourceRowPitch = copyOffset;
    // A copy edits no page table, so its command keeps the kernel's ordering as it is.
    if (retry.run([&] { return reserveSparseDispatches(*variant, 1, true); }) &&
        !emitSparseDispatch(*variant, arguments, driver, variant->localMemoryWords() * 4, SparseDispatch::Copy)) {
        giveUpOpenCommand();
    }
    traceBlitEvent(BlitTraceEvent::BlitEnd, context());
}

}  // namespace ZVK
