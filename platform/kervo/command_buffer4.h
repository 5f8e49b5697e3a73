// The bases of the fourth generation's command allocators and command buffers.
#pragma once

#include <nuvra/command_buffer.h>

#include "kervo/command_buffer_base.h"

// Owns the storage of every command buffer begun on it, until it is reset.
class KervoNuvra4CommandAllocator : public KervoObject<NVX4CommandAllocator> {
public:
    // These two leave it without pools.
    bool initWithDevice(KervoNuvraDevice&);
    bool initWithDevice(KervoNuvraDevice&, const NVX4CommandAllocatorDescriptor&);
    bool initWithDeviceAndAliasToDevicePools(KervoNuvraDevice&);

    void setHwResourcePool(const KervoResourcePools& pools) {
        _pools = std::make_shared<const KervoResourcePools>(pools);
    }
    Ref<KervoNuvraCommandBufferStorage> newStorage();

    uint64_t allocatedSize() const override;
    void reset() override { _storages.clear(); }

private:
    KervoResourcePoolTable _pools = std::make_shared<const KervoResourcePools>();
    bool _aliasesDevicePools = false;  // which the device may create later
    std::vector<Ref<KervoNuvraCommandBufferStorage>> _storages;
};

class KervoNuvra4CommandBuffer : public KervoCommandBufferObject<NVX4CommandBuffer> {
public:
    bool initWithDevice(KervoNuvraDevice&);

    void beginCommandBufferWithAllocator(NVX4CommandAllocator*) override;
    void endCommandBuffer() override;
    // Forgets the commands, which another command buffer has taken over. The allocator keeps their memory.
    void resetCommandBuffer();

    // The one it was last begun on.
    KervoNuvra4CommandAllocator* commandAllocator() const { return _allocator.get(); }

    virtual void fillCommandBufferArgs(HxCommandBufferArgs& args) { fillCommonArgs(args); }
    // For the queue. False unless it has been ended, and not committed since.
    bool markCommitted();

private:
    enum class State { kIdle, kEncoding, kEnded };

    State _state = State::kIdle;
    Ref<KervoNuvra4CommandAllocator> _allocator;
};
