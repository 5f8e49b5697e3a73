// The first of the device's image-state tables while it is small enough to lie in a buffer that it shares with others,
// for the tests of how long the commands that read such a table keep its memory once the pool has replaced it.
#pragma once

#include <gtest/gtest.h>
#include <nuvra/buffer.h>
#include <nuvra/device.h>
#include <nuvra/texture.h>

#include <array>
#include <optional>
#include <vector>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "kernel/page.h"
#include "resources/zvka_buffer.h"

namespace Testing {

class SharedImageStateTable {
public:
    explicit SharedImageStateTable(NVXDevice& device) : _device(device) {
        std::array<ZVK::ChunkInfo, 3> tables;
        EXPECT_TRUE(pool().addToResourceList(tables, nullptr));
        _address = tables[0].gpuAddress;
        _length = tables[0].buffer->length();
        EXPECT_LT(_length, kHxPageSize) << "the table must share a buffer with others";
    }

    // Adds small textures to `live` until the pool has replaced its tables, so that nothing of the pool holds this one.
    void replace(std::vector<Ref<NVXTexture>>& live) {
        NVXTextureDescriptor small;
        small.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        small.width = small.height = 4;
        for (const uint32_t count = pool().count(); pool().count() == count;)
            live.push_back(_device.newTextureWithDescriptor(small));
    }

    // New buffers of the table's length, which must all lie elsewhere while a command that reads the table may run.
    void expectNoNewBufferOverIt() {
        const std::optional<uint64_t> other = newBufferOverIt();
        EXPECT_FALSE(other.has_value()) << "a new buffer at 0x" << std::hex << other.value_or(0)
                                        << " over the table that the first command reads";
    }
    // Whether one of a few new buffers of the table's length takes its memory, as one does once nothing holds it.
    bool aNewBufferTakesIt() { return newBufferOverIt().has_value(); }

private:
    // The address of the first of 64 new buffers of the table's length that lies over it.
    std::optional<uint64_t> newBufferOverIt() {
        std::vector<Ref<NVXBuffer>> others;
        for (int i = 0; i < 64; ++i) {
            others.push_back(_device.newBufferWithLength(_length, {}));
            const uint64_t other = others.back()->gpuAddress();
            if (other < _address + _length && _address < other + _length) return other;
        }
        return std::nullopt;
    }
    ZVK::Mempool& pool() { return ZVK::Device::of(_device).statePools().imageStates; }

    NVXDevice& _device;
    uint64_t _address = 0, _length = 0;
};

}  // namespace Testing
