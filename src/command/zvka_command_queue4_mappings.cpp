// Sparse texture mappings, which the queue orders among its committed work.
#include "command/zvka_command_buffer4.h"
#include "command/zvka_command_queue4.h"
#include "command/zvka_encoders4.h"
#include "command/zvka_sparse_texture_mapping.h"
#include "kervo/heap.h"
#include "kervo/texture.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "resources/zvka_texture.h"
#include "support/zvks_failure.h"

using namespace ZVK;

// The loops below step through the caller's spans by these sizes, so a struct that changes size
// stops the build instead of shifting each operation after the first.
static_assert(sizeof(NVX4UpdateSparseTextureMappingOperation) == 80);
static_assert(sizeof(NVX4CopySparseTextureMappingOperation) == 104);

namespace {

uint32_t resourceIDOf(const NVXTexture& texture) { return static_cast<const KervoNuvraTexture&>(texture).resourceID(); }

NVXSparsePageSize pageSizeCodeOf(const NVXTexture& texture) {
    return static_cast<const KervoNuvraTexture&>(texture).placementSparsePageSize();
}

// 0 without a heap.
uint32_t backingResourceIDOf(const NVXHeap* heap) {
    if (!heap) return 0;
    // The type is tested before either cast because both are unchecked. A sparse heap answers with
    // the resource of its pages; another heap answers with its own resource, or with 0 if it has
    // none.
    if (heap->type() == NVXHeapType::Sparse) {
        return static_cast<const SparseTextureHeap*>(heap)->sparsePagesResource().resourceID();
    }
    const KervoNuvraBareResource* resource = static_cast<const KervoNuvraHeap*>(heap)->resource();
    return resource ? resource->resourceID() : 0;
}

// Where a view's pages lie in its memory: its slice 0 is the memory's slice where its parent's slices start plus its
// own offset, and its layers are the memory's, spaced as the memory's are.
SparseViewSlices memorySlicesOf(const NVXTexture& texture) {
    // The loop climbs to the texture that has no parent, adding up offsets on the way. A view at
    // slice 2 of a view that itself starts at slice 3 of an unshifted texture begins at 2 + 3 + 0
    // = 5. The layer spacing is then read from that last texture, not from the view.
    SparseViewSlices slices;
    const NVXTexture* memory = &texture;
    for (const NVXTexture* view = &texture; view; view = view->parentTexture()) {
        slices.first += static_cast<const KervoNuvraTexture&>(*view).parentRelativeSlice();
        memory = view;
    }
    slices.layerPages = sparseLayerPages(ZVKW9XFamilyTexture::implOf(*memory));
    return slices;
}

}  // namespace

// The cast is unchecked, so newMappingCommandBuffer must go on making command buffers of this
// class.
ZVKW9XFamilyCommandBuffer_nvxnext* ZVKW9XFamilyCommandQueue_nvxnext::mappingCommandBuffer() {
    if (!allocateMappingCommandBuffer()) return nullptr;
    return static_cast<ZVKW9XFamilyCommandBuffer_nvxnext*>(_mappingCommandBuffer.get());
}

void ZVKW9XFamilyCommandQueue_nvxnext::updateTextureMappings(
    NVXTexture* apiTexture, NVXHeap* heap, std::span<const NVX4UpdateSparseTextureMappingOperation> operations) {
    // Without a texture there is nothing to map, as in every encoder's mapping call.
    if (!apiTexture) return;
    _lastCommittedCommandBuffer = 0;
    std::lock_guard guard(_mappingLock);
    ZVKW9XFamilyCommandBuffer_nvxnext* const commandBuffer = mappingCommandBuffer();
    // A texture that lies in a buffer gets no mapping, whatever its tier.
    if (!commandBuffer || apiTexture->buffer()) return;
    const Texture& texture = ZVKW9XFamilyTexture::implOf(*apiTexture);
    if (texture.sparseTier == SparseTier::PageTable) {
        // Residency-map commands are ended before the encoder is taken, so the two kinds of
        // mapping work keep the order of the calls. When no encoder can be had, the operations are
        // dropped without a report.
        endTier1MappingCommands();
        if (ComputeEncoder4* const encoder = commandBuffer->allocateInternalSparseMappingEncoder())
            encoder->updateTextureMappings(*apiTexture, heap, operations);
        return;
    }
    if (texture.sparseTier != SparseTier::ResidencyMap) return;

    // This comes before the test for an empty span, so even a call without operations ends the
    // current encoder. Records reserved below then follow what that encoder held.
    commandBuffer->commitEncoder();
    if (operations.empty()) return;
    const NVXSparsePageSize code = pageSizeCodeOf(*apiTexture);
    const uint32_t heapID = backingResourceIDOf(heap), textureID = resourceIDOf(*apiTexture);
    for (const NVX4UpdateSparseTextureMappingOperation& operation : operations) {
        // Mode 0 maps pages to the heap and mode 1 takes the mapping away. A higher value skips
        // that operation alone, and the ones after it are still carried out.
        const auto mode = rawValue(operation.mode);
        if (mode > 1) continue;
        const NVXRegion& region = operation.textureRegion;
        const auto pages = sparseLevelPages(texture, code, operation.textureLevel, operation.textureSlice,
                                            memorySlicesOf(*apiTexture), region.origin.z, region.size.depth);
        if (!pages) continue;
        // The bound, the heap check and the writer all take this clamped window, not the caller's
        // region, so they agree on the pages concerned.
        const auto window =
            SparsePageWindow::clamp(*pages, region.origin.x, region.origin.y, region.size.width, region.size.height);
        const uint64_t maxEntries = maxUpdateEntries(*pages, window);
        if (maxEntries == 0) continue;
        // The heap offset counts only when mapping; an unmap is let through whatever offset it
        // carries. Like the tests above, this one precedes the reservation, so a skipped operation
        // leaves no unfinished record in the command buffer.
        if (mode == 0 && !heapPagesFitEntries(*pages, window, operation.heapOffset)) continue;

        // Each operation gets a record of its own. Its space is sized for the upper bound, since
        // the entries are known only once written, so writeUpdateEntries must never produce more
        // than maxEntries. Closing takes the same size and start as the reservation.
        const uint64_t bytes = SparseMappingRecordWriter::sizeFor(maxEntries);
        uint8_t* const space = commandBuffer->reserveKernelCommandBufferSpace(bytes);
        SparseMappingRecordWriter record(space, kUpdateMappingRecordKind, maxEntries, heapID, textureID);
        writeUpdateEntries(*pages, window, mode == 0, operation.heapOffset, record);
        record.finish();
        commandBuffer->closeKernelCommands(bytes, space);
        // Set only after a record is closed, so a call whose operations are all skipped leaves the
        // flag as it was.
        _tier1ResourceMapping = true;
    }
}

void ZVKW9XFamilyCommandQueue_nvxnext::copyTextureMappings(
    NVXTexture* apiSource, NVXTexture* apiDestination,
    std::span<const NVX4CopySparseTextureMappingOperation> operations) {
    if (!apiSource || !apiDestination) return;
    const Texture& source = ZVKW9XFamilyTexture::implOf(*apiSource);
    const Texture& destination = ZVKW9XFamilyTexture::implOf(*apiDestination);
    // Past this test the source's tier speaks for both textures. A mismatch returns before the
    // lock is taken or any state of the queue is touched.
    if (source.sparseTier != destination.sparseTier) return;
    _lastCommittedCommandBuffer = 0;
    std::lock_guard guard(_mappingLock);
    ZVKW9XFamilyCommandBuffer_nvxnext* const commandBuffer = mappingCommandBuffer();
    if (!commandBuffer) return;
    if (source.sparseTier == SparseTier::PageTable) {
        endTier1MappingCommands();
        if (ComputeEncoder4* const encoder = commandBuffer->allocateInternalSparseMappingEncoder())
            encoder->copyTextureMappingsFromTexture(*apiSource, *apiDestination, operations);
        return;
    }
    if (source.sparseTier != SparseTier::ResidencyMap) return;
    const NVXSparsePageSize code = pageSizeCodeOf(*apiSource);
    // Both sides' pages are worked out with this single page size, so textures that differ in it
    // cannot be copied between.
    if (code != pageSizeCodeOf(*apiDestination)) return;

    commandBuffer->commitEncoder();
    if (operations.empty()) return;
    const uint32_t sourceID = resourceIDOf(*apiSource), destinationID = resourceIDOf(*apiDestination);
    for (const NVX4CopySparseTextureMappingOperation& operation : operations) {
        // A tail level copies only to a tail level. If source level 5 lies in the tail and
        // destination level 2 does not, the operation is skipped.
        if (isSparseTailLevel(source, operation.sourceLevel) !=
            isSparseTailLevel(destination, operation.destinationLevel))
            continue;
        const NVXRegion& region = operation.sourceRegion;
        const auto sourcePages = sparseLevelPages(source, code, operation.sourceLevel, operation.sourceSlice,
                                                  memorySlicesOf(*apiSource), region.origin.z, region.size.depth);
        if (!sourcePages) continue;
        const NVXOrigin& to = operation.destinationOrigin;
        // The destination is laid out with the source's arrangement and the source region's depth,
        // so that pages on the two sides can be paired.
        const auto destinationPages =
            sparseLevelPages(destination, code, operation.destinationLevel, operation.destinationSlice,
                             memorySlicesOf(*apiDestination), to.z, region.size.depth, sourcePages->arrangement);
        if (!destinationPages) continue;
        const auto sourceWindow = SparsePageWindow::clamp(*sourcePages, region.origin.x, region.origin.y,
                                                          region.size.width, region.size.height);
        // This window has the source region's size at the destination's origin, but is clamped
        // against its own level, so it can end up smaller than the source's. The bound below is
        // taken from the source window, and the writer gets both.
        const auto destinationWindow =
            SparsePageWindow::clamp(*destinationPages, to.x, to.y, region.size.width, region.size.height);
        const uint64_t maxEntries = maxCopyEntries(*sourcePages, sourceWindow, *destinationPages);
        if (maxEntries == 0) continue;

        const uint64_t bytes = SparseMappingRecordWriter::sizeFor(maxEntries);
        uint8_t* const space = commandBuffer->reserveKernelCommandBufferSpace(bytes);
        // The IDs go in as source, then destination, where an update record has the heap and then
        // the texture.
        SparseMappingRecordWriter record(space, kCopyMappingRecordKind, maxEntries, sourceID, destinationID);
        writeCopyEntries(*sourcePages, sourceWindow, *destinationPages, destinationWindow, record);
        record.finish();
        commandBuffer->closeKernelCommands(bytes, space);
        _tier1ResourceMapping = true;
    }
}
