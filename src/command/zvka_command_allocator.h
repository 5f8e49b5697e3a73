#pragma once

#include <memory>
#include <vector>

#include "device/core/zvka_pooled_allocator.h"
#include "kervo/command_buffer4.h"

namespace ZVK {

// What an encoder keeps in a block of its command allocator. Each open encoder has one block of each of the first two,
// and a command buffer has one encoder open at a time. The mergeable ones outlive their encoder, and there may be any
// number.
enum class EncoderBlock { Implementation, Framebuffer, MergeableRender, MergeableFramebuffer };

// Destroys the object and gives its block back. Until then it keeps the allocator alive.
class EncoderBlockDeleter {
public:
    void operator()(void* object);

    Ref<NVXObject> allocator;
    EncoderBlock kind{};
    const void* owner = nullptr;  // the command buffer that the encoder encodes into
    PooledAllocator::Block block;
    void (*destroy)(void*) = nullptr;
};

// `T` may be incomplete wherever the pointer is moved or destroyed.
template <class T>
using EncoderBlockPtr = std::unique_ptr<T, EncoderBlockDeleter>;

}  // namespace ZVK

// Owns what fourth-generation command buffers are encoded into, and the memory of their encoders. It counts as device
// activity from the first command buffer that is begun on it until it is reset.
class ZVKW9XFamilyCommandAllocator_nvxnext final : public KervoNuvra4CommandAllocator {
public:
    ~ZVKW9XFamilyCommandAllocator_nvxnext() override;

    bool initWithDevice(KervoNuvraDevice&, const NVX4CommandAllocatorDescriptor&);

    void alertCommandBufferActivityStart();
    void reset() override;
    uint64_t allocatedSize() const override;

    // Whether the command buffer `owner` has an encoder open.
    bool hasOpenEncoder(const void* owner) const;

    // For an encoder of the command buffer `owner`. Null when there is no memory, or when that command buffer already
    // has an encoder open.
    template <class T, class... Arguments>
    ZVK::EncoderBlockPtr<T> make(ZVK::EncoderBlock kind, const void* owner, Arguments&&... arguments) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        const Block block = takeBlock(kind, sizeof(T), owner);
        if (!block.memory) return nullptr;
        return {new (block.memory) T(std::forward<Arguments>(arguments)...),
                {this, kind, owner, block, [](void* object) { static_cast<T*>(object)->~T(); }}};
    }

private:
    friend class ZVK::EncoderBlockDeleter;
    using Block = ZVK::PooledAllocator::Block;

    struct BlockList {
        std::vector<Block> free;
        uint64_t count = 0;  // with those in use
    };

    void initResourcePools();
    void endActivity();
    Block takeBlock(ZVK::EncoderBlock, size_t size, const void* owner);
    Block takeFreeOrNewBlock(ZVK::EncoderBlock, size_t size);
    void giveBack(ZVK::EncoderBlock, Block, const void* owner);
    bool isEncoding(const void* owner) const;  // with the block lock held

    bool _commandBufferActivity = false;
    // A queue gives mergeable blocks back on the thread that commits.
    mutable Platform::UnfairLock _blockLock;
    std::array<BlockList, 4> _blocks;
    // The command buffers whose open encoder, one that cannot be merged, holds an implementation block: each has one
    // encoder open at a time.
    std::vector<const void*> _encoding;
};
