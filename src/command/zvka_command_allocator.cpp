/*
 * Lends memory blocks to encoder objects and takes them back for reuse, with one free list for
 * each kind of block. takeBlock also records which owner has an open encoder and refuses a second;
 * EncoderBlockDeleter ends the loan by destroying the object and calling giveBack, which clears
 * that record. The block lists and the record share _blockLock. Apart from that, the allocator
 * tells the device once when command buffer activity starts and once when it ends.
 */
#include "command/zvka_command_allocator.h"

#include <algorithm>
#include <cstdlib>

#include "device/core/zvka_device.h"
#include "device/core/zvka_hw_resource_pools.h"
#include "runtime/failure.h"
#include "support/zvks_bits.h"

using namespace ZVK;

namespace {

// Applications are told these sizes, whatever the objects in the blocks come to.
constexpr uint64_t kReportedImplementationSize = 16048;
constexpr uint64_t kReportedFramebufferSize = 6272;
constexpr uint64_t kReportedSpareSize = 15832;
constexpr uint64_t kReportedRenderSize = 15040;

}  // namespace

void EncoderBlockDeleter::operator()(void* object) {
    // Takes the reference out of the deleter, so that the allocator lives until giveBack has
    // returned, even if this was the last one. The object is destroyed before that, because a
    // block on the free list can be handed to another thread at once.
    const Ref<NVXObject> keeper = std::move(allocator);
    destroy(object);
    static_cast<ZVKW9XFamilyCommandAllocator_nvxnext&>(*keeper).giveBack(kind, block, owner);
}

bool ZVKW9XFamilyCommandAllocator_nvxnext::initWithDevice(KervoNuvraDevice& device,
                                                          const NVX4CommandAllocatorDescriptor& descriptor) {
    if (!KervoNuvra4CommandAllocator::initWithDevice(device, descriptor)) return false;
    initResourcePools();
    return true;
}

void ZVKW9XFamilyCommandAllocator_nvxnext::initResourcePools() {
    setHwResourcePool(setupHWResourcePools(*kervoDevice(), Device::of(*device()).dataBufferParams()));
}

ZVKW9XFamilyCommandAllocator_nvxnext::~ZVKW9XFamilyCommandAllocator_nvxnext() {
    // Only free blocks are left to release here: a block on loan has a deleter that holds a
    // reference to the allocator.
    for (const BlockList& list : _blocks) {
        for (const Block& block : list.free) std::free(block.memory);
    }
    endActivity();
}

void ZVKW9XFamilyCommandAllocator_nvxnext::alertCommandBufferActivityStart() {
    // The flag lets one alert through for each period of activity, however many command buffers
    // start; reset ends the period, and the next start alerts again.
    if (!std::exchange(_commandBufferActivity, true)) Device::of(*device()).alertCommandBufferActivityStart();
}

void ZVKW9XFamilyCommandAllocator_nvxnext::endActivity() {
    if (std::exchange(_commandBufferActivity, false)) Device::of(*device()).alertCommandBufferActivityComplete();
}

void ZVKW9XFamilyCommandAllocator_nvxnext::reset() {
    endActivity();
    KervoNuvra4CommandAllocator::reset();
}

uint64_t ZVKW9XFamilyCommandAllocator_nvxnext::allocatedSize() const {
    std::lock_guard guard(_blockLock);
    // The three fixed sizes come to 38152 bytes. Two mergeable render blocks and one mergeable
    // framebuffer block add 30080 + 6272, which makes 74504 on top of the base class's size.
    // Blocks count whether they are on loan or free.
    return KervoNuvra4CommandAllocator::allocatedSize() + kReportedImplementationSize + kReportedFramebufferSize +
           kReportedSpareSize + _blocks[toUnderlying(EncoderBlock::MergeableRender)].count * kReportedRenderSize +
           _blocks[toUnderlying(EncoderBlock::MergeableFramebuffer)].count * kReportedFramebufferSize;
}

bool ZVKW9XFamilyCommandAllocator_nvxnext::hasOpenEncoder(const void* owner) const {
    std::lock_guard guard(_blockLock);
    return isEncoding(owner);
}

// Expects the caller to hold _blockLock.
bool ZVKW9XFamilyCommandAllocator_nvxnext::isEncoding(const void* owner) const {
    return std::ranges::find(_encoding, owner) != _encoding.end();
}

// A block grows to the largest object that it has held, and each open encoder has one of its own. A command buffer
// serves one open encoder at a time: the command of a second would be written into the open one's, so a second encoder
// opened by mistake is refused, a render pass that can be merged too.
auto ZVKW9XFamilyCommandAllocator_nvxnext::takeBlock(EncoderBlock kind, size_t size, const void* owner) -> Block {
    std::lock_guard guard(_blockLock);
    if (kind == EncoderBlock::Implementation || kind == EncoderBlock::MergeableRender) {
        if (isEncoding(owner)) {
            NVXReportFailure(__func__, __LINE__, "A command encoder is already encoding to this command buffer");
            return {};
        }
        // A mergeable render pass is checked against the record but not entered in it.
        if (kind == EncoderBlock::Implementation) _encoding.push_back(owner);
    }
    const Block block = takeFreeOrNewBlock(kind, size);
    // Without this, a failed allocation would leave the owner marked as encoding, with no deleter
    // to clear it, and its later encoders would be refused.
    if (!block.memory && kind == EncoderBlock::Implementation) std::erase(_encoding, owner);
    return block;
}

auto ZVKW9XFamilyCommandAllocator_nvxnext::takeFreeOrNewBlock(EncoderBlock kind, size_t size) -> Block {
    BlockList& list = _blocks[toUnderlying(kind)];
    if (!list.free.empty()) {
        // Looks only at the block returned last. If that has 4096 bytes and 6000 are asked for, it
        // is freed and a new one takes its place, so the count ends where it was, or one lower if
        // the allocation fails.
        const Block block = list.free.back();
        list.free.pop_back();
        if (block.size >= size) return block;
        std::free(block.memory);
        --list.count;
    }
    const Block block = ZVK::PooledAllocator::allocate(size);
    if (block.memory) ++list.count;
    return block;
}

void ZVKW9XFamilyCommandAllocator_nvxnext::giveBack(EncoderBlock kind, Block block, const void* owner) {
    std::lock_guard guard(_blockLock);
    if (kind == EncoderBlock::Implementation) std::erase(_encoding, owner);
    // The count stays as it is, since it covers free blocks as well.
    _blocks[toUnderlying(kind)].free.push_back(block);
}
