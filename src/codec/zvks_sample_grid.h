// A subblock's samples, unpacked into vectors, and their way from and to pixel memory.
#pragma once

#include <cstring>

#include "codec/zvks_pixel_layouts.h"
#include "codec/zvks_region_vectors.h"
#include "support/zvks_bytes.h"

namespace ZVK::OrvaneCompressionGen2 {

// How a layout's channels map to lanes. Channels that do not fit one word go on in further planes. Lanes past the
// last channel act as channels of width 0.
template <PixelFormat kFormat>
struct Layout {
    static constexpr const PixelFormatInfo& kInfo = pixelFormatInfo(kFormat);
    static constexpr unsigned kChannels = kInfo.channels();
    static constexpr unsigned kSampleBytes = kInfo.sampleBytes();

    using Lane = std::conditional_t<(kInfo.widestChannel() <= 8), uint8_t,
                                    std::conditional_t<(kInfo.widestChannel() <= 16), uint16_t, uint32_t>>;
    using Lanes = Vector<Lane>;

    static constexpr unsigned kBitsPerLane = kLaneBits<Lanes>;
    static constexpr unsigned kPlaneChannels = std::min(kChannels, kLanesPerWord<Lanes>);
    static constexpr unsigned kPlanes = (kChannels + kPlaneChannels - 1) / kPlaneChannels;
    static constexpr bool kChannelsFillLanes = kInfo.sampleBits() == kChannels * kBitsPerLane;

    template <class T>
    using PerPlane = std::array<T, kPlanes>;

    // One value for each region and channel.
    using Cell = PerPlane<Lanes>;
    using Grid = PerPlane<Samples<Lanes>>;

    static constexpr unsigned planeOf(unsigned channel) { return channel / kPlaneChannels; }
    static constexpr unsigned laneShift(unsigned channel) { return channel % kPlaneChannels * kBitsPerLane; }
    static constexpr unsigned laneOf(unsigned channel, unsigned region = 0) {
        return region * kLanesPerWord<Lanes> + channel % kPlaneChannels;
    }

    // The lanes of a plane, with valueOf(channel) in each channel of every region.
    template <class ValueOf>
    static Lanes byChannel(unsigned plane, ValueOf valueOf) {
        uint32_t word = 0;
        for (unsigned c = 0; c < kChannels; ++c) {
            if (planeOf(c) == plane) word |= uint32_t{static_cast<Lane>(valueOf(c))} << laneShift(c);
        }
        return everyRegion<Lanes>(word);
    }

    template <class Test>
    static Lanes channelsWhere(unsigned plane, Test test) {
        return byChannel(plane, [&](unsigned c) { return test(c) ? ~0u : 0u; });
    }

    static Lanes channelWidths(unsigned plane) {
        return byChannel(plane, [](unsigned c) { return kInfo.compBits[c]; });
    }
    static Lanes largestValues(unsigned plane) {
        return byChannel(plane, [](unsigned c) { return lowBits(kInfo.compBits[c]); });
    }
    static Lanes signBits(unsigned plane) {
        return byChannel(plane, [](unsigned c) { return 1u << (kInfo.compBits[c] - 1); });
    }
};

// Moves samples between memory and the grid, two from each region at a time.
template <PixelFormat kFormat>
class PackedPixel {
    using L = Layout<kFormat>;
    using Grid = typename L::Grid;

public:
    static Grid gather(SubblockView<const uint8_t> pixels) {
        Grid grid;
        for (unsigned pair = 0; pair < SamplePlacement::kPairs; ++pair) {
            const Pair stored = loadPair(pixels, pair);
            unpack(stored[0], grid, 2 * pair);
            unpack(stored[1], grid, 2 * pair + 1);
        }
        return grid;
    }

    // Lanes may hold anything above their channel's width.
    static void scatter(const Grid& grid, SubblockView<uint8_t> pixels) {
        for (unsigned pair = 0; pair < SamplePlacement::kPairs; ++pair) {
            storePair({pack(grid, 2 * pair), pack(grid, 2 * pair + 1)}, pixels, pair);
        }
    }

    static void copy(SubblockView<const uint8_t> from, SubblockView<uint8_t> to) {
        for (unsigned r = 0; r < kRegions; ++r) {
            for (unsigned pair = 0; pair < SamplePlacement::kPairs; ++pair) {
                std::memcpy(to.pair(r, pair), from.pair(r, pair), kPairBytes);
            }
        }
    }

    static void fill(const StoredSample& sample, SubblockView<uint8_t> pixels) {
        uint8_t twice[kPairBytes];
        std::memcpy(twice, sample.data(), L::kSampleBytes);
        std::memcpy(twice + L::kSampleBytes, sample.data(), L::kSampleBytes);
        static constexpr SamplePlacement kAllInOnePlace{};
        copy({twice, kAllInOnePlace}, pixels);
    }

private:
    static constexpr unsigned kStoredWords = (L::kSampleBytes + 3) / 4;
    static constexpr unsigned kPairBytes = 2 * L::kSampleBytes;
    static constexpr unsigned kChunkBytes = std::min<unsigned>(kPairBytes, sizeof(Words));

    // The words of one stored sample from each region.
    using Stored = std::array<Words, kStoredWords>;
    using Pair = std::array<Stored, 2>;

    static Words loadChunk(const uint8_t* bytes) {
        if constexpr (kChunkBytes == sizeof(Words)) {
            return loadUnaligned<Words>(bytes);
        } else {
            uint64_t low = 0;
            std::memcpy(&low, bytes, kChunkBytes);
            return Words(Vector<uint64_t>{low, 0});
        }
    }

    static Pair loadPair(SubblockView<const uint8_t> pixels, unsigned pair) {
        Pair stored;
        for (unsigned chunk = 0; chunk < kPairBytes / kChunkBytes; ++chunk) {
            std::array<Words, kRegions> chunks;
            for (unsigned r = 0; r < kRegions; ++r) chunks[r] = loadChunk(pixels.pair(r, pair) + chunk * kChunkBytes);
            const std::array<Words, 4> words = transposed(chunks);
            if constexpr (L::kSampleBytes < 4) {
                stored[0][0] = words[0] & low32(lowBits(8 * L::kSampleBytes));
                stored[1][0] = words[0] >> 8 * L::kSampleBytes;
            } else {
                for (unsigned w = 0; w < kChunkBytes / 4; ++w) {
                    stored[(4 * chunk + w) / kStoredWords][w % kStoredWords] = words[w];
                }
            }
        }
        return stored;
    }

    static void storePair(const Pair& stored, SubblockView<uint8_t> pixels, unsigned pair) {
        for (unsigned chunk = 0; chunk < kPairBytes / kChunkBytes; ++chunk) {
            std::array<Words, 4> words{};
            if constexpr (L::kSampleBytes < 4) {
                words[0] = (stored[0][0] & low32(lowBits(8 * L::kSampleBytes))) | stored[1][0] << 8 * L::kSampleBytes;
            } else {
                for (unsigned w = 0; w < kChunkBytes / 4; ++w) {
                    words[w] = stored[(4 * chunk + w) / kStoredWords][w % kStoredWords];
                }
            }
            const std::array<Words, kRegions> chunks = transposed(words);
            for (unsigned r = 0; r < kRegions; ++r) {
                std::memcpy(pixels.pair(r, pair) + chunk * kChunkBytes, &chunks[r], kChunkBytes);
            }
        }
    }

    static void unpack(const Stored& stored, Grid& grid, unsigned k) {
        typename L::template PerPlane<Words> planes{};
        if constexpr (L::kChannelsFillLanes) {
            planes = stored;
        } else {
            for (unsigned c = 0; c < L::kChannels; ++c) {
                const unsigned shift = L::kInfo.channelShift(c);
                planes[L::planeOf(c)] |= (stored[shift / 32] >> shift % 32 & channelMask(c)) << L::laneShift(c);
            }
        }
        for (unsigned p = 0; p < L::kPlanes; ++p) grid[p][k] = typename L::Lanes(planes[p]);
    }

    static Stored pack(const Grid& grid, unsigned k) {
        Stored stored{};
        if constexpr (L::kChannelsFillLanes) {
            for (unsigned p = 0; p < L::kPlanes; ++p) stored[p] = Words(grid[p][k]);
        } else {
            for (unsigned c = 0; c < L::kChannels; ++c) {
                const unsigned shift = L::kInfo.channelShift(c);
                stored[shift / 32] |= (Words(grid[L::planeOf(c)][k]) >> L::laneShift(c) & channelMask(c)) << shift % 32;
            }
        }
        return stored;
    }

    static constexpr uint32_t channelMask(unsigned channel) { return low32(lowBits(L::kInfo.compBits[channel])); }
};

}  // namespace ZVK::OrvaneCompressionGen2
