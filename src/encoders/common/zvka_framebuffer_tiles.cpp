// The size of a pass's tiles, and the memory that they take.
#include "device/core/zvka_device.h"
#include "device/core/zvka_device_internal_buffer.h"
#include "encoders/common/zvka_framebuffer.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

constexpr uint32_t kTileMemoryBytes = 65536;

struct TileSize {
    uint32_t width = 0, height = 0;
};

struct TileChoice {
    TileSize size;
    uint32_t maxSamples, maxBytes;
};

// Largest first. Only the smallest tile may take all of tile memory.
constexpr TileChoice kTileChoices[] = {
    {{32, 32}, 2, kTileMemoryBytes / 2},
    {{32, 16}, 4, kTileMemoryBytes / 2},
    {{16, 16}, UINT32_MAX, kTileMemoryBytes},
};

// 0 x 0 when none fits.
TileSize chooseTileSize(const FramebufferDriverConfig& config) {
    if (config.tileWidth && config.tileHeight) return {config.tileWidth, config.tileHeight};
    const uint32_t samples = config.compiler.rasterSampleCount;
    const uint64_t pixelBytes = alignDown(config.compiler.imageblockBytes, 4) * samples;
    for (const auto& [size, maxSamples, maxBytes] : kTileChoices) {
        const uint64_t bytes = pixelBytes * size.width * size.height + config.threadgroupMemoryLength;
        if (samples <= maxSamples && bytes <= maxBytes) return size;
    }
    return {};
}

// Gives the new minimum.
uint32_t lower(std::atomic<uint32_t>& minimum, uint32_t value) {
    uint32_t seen = minimum.load(std::memory_order_relaxed);
    while (value < seen && !minimum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
    return std::min(seen, value);
}

uint32_t tileQuantity(TileSize size, uint32_t sampleCount, uint32_t imageblockBytes) {
    const uint32_t bytesPerSample = size.width * size.height * imageblockBytes;
    switch (sampleCount) {
        case 2: return size.width == 16 ? bytesPerSample / 2 : bytesPerSample / 4;
        case 4: return bytesPerSample;
        case 8: return bytesPerSample * 4;
        default: return 0;
    }
}

}  // namespace

bool Framebuffer::layOutTiles(const FramebufferDriverConfig& config, Commands commands) {
    TileSize size = chooseTileSize(config);
    if (size.width == 0) return false;
    if (commands == Commands::Several && _device.has(CreationFlag::ForceConsistentTileSize)) {
        auto& [minimumWidth, minimumHeight] = _device.minimumTileSize();
        size = {lower(minimumWidth, size.width), lower(minimumHeight, size.height)};
    }

    const uint64_t pixels = uint64_t{size.width} * size.height;
    if (pixels > TileMemoryWord::kMaxBytes) return false;
    const uint64_t samples = pixels * _colorSampleCount;
    const uint64_t totalBytes = samples * imageblockBytes() + config.threadgroupMemoryLength;
    if (totalBytes > TileMemoryWord::kMaxBytes) return false;

    _geometry.tileWidth = size.width;
    _geometry.tileHeight = size.height;
    _tileMemory = {.tileBytes = low32(samples * imageblockBytes()),
                   .threadgroupMemoryLength = config.threadgroupMemoryLength,
                   .totalBytes = low32(totalBytes),
                   .tileQuantity = tileQuantity(size, _colorSampleCount, imageblockBytes()),
                   .tilesInFlight = totalBytes ? std::max(kTileMemoryBytes / low32(totalBytes), 1u) : 1,
                   .spillBytesPerTile = low32(samples * config.compiler.spillBytes)};
    return true;
}

// The load and store programs are told the imageblock's size even when nothing spills.
bool Framebuffer::acquireSpillBuffer() {
    if (_tileMemory.spillBytesPerTile != 0) {
        DeviceInternalBuffer& shared = _device.framebufferSharedBuffer();
        _spillBuffer = shared.getBufferInfo(_tileMemory.tilesInFlight * _tileMemory.spillBytesPerTile);
        if (!_spillBuffer) {
            shared.purge();  // or no later pass would try again
            return false;
        }
    }
    _backgroundDriverArguments.spillArea =
        _endOfTileArguments.spillArea = {.address = _spillBuffer ? _spillBuffer->gpuAddress() : 0,
                                         .bytesPerTile = _tileMemory.spillBytesPerTile,
                                         .imageblockBytes = imageblockBytes()};
    return true;
}

}  // namespace ZVK
