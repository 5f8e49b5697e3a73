// The forms of a subblock: which one the encoder takes, and which one a header byte names.
#pragma once

#include "codec/zvks_codec_instance.h"
#include "codec/zvks_lossless_decoder.h"
#include "codec/zvks_lossless_encoder.h"
#include "codec/zvks_lossy_decoder.h"
#include "codec/zvks_lossy_encoder.h"

namespace ZVK::OrvaneCompressionGen2 {

// Marks a subblock outside the level. It has no data and decodes to 0.
inline constexpr uint8_t kZeroCode = 0;

// At the lossy footprints, the codes from here up; their low bits are the fallback mask.
inline constexpr uint8_t kFirstLossyCode = 0xF0;

struct CodedSubblock {
    uint8_t header;
    unsigned bytes;
};

template <PixelFormat kFormat>
class SubblockCoder {
    using L = Layout<kFormat>;
    using Grid = typename L::Grid;
    using Pixels = PackedPixel<kFormat>;
    static constexpr const PixelFormatInfo& kInfo = L::kInfo;

public:
    SubblockCoder(const CodecInstance& instance, eZVKTextureFormatComponentType type)
        : _instance(instance),
          _type(type),
          _room(isLossy() ? kInfo.lossyFormat(instance.footprint).bytes : kRawBytes) {}

    // Samples outside `extent` of the grid are 0. Writes within the subblock's room: the raw or the lossy size.
    CodedSubblock compressSubblock(SubblockView<const uint8_t> pixels, Extent extent, uint8_t* data) const {
        if (_instance.storeRaw) return writeUncompressedSubblock(pixels, data);

        const Grid grid = Pixels::gather(pixels);
        if (isConstant(grid, extent)) return writeConstantSubblock(grid, data);

        const LosslessEncoder<kFormat> lossless(grid, extent);
        if (isLossy() ? lossless.bytes() <= _room : lossless.bytes() < kRawBytes) {
            writeWholeRoom(lossless, data);
            return {lossless.header(), lossless.bytes()};
        }
        if constexpr (kHasLossyForm) {
            if (isLossy()) return compressLossyCompressedSubblock(grid, extent, data);
        }
        return writeUncompressedSubblock(pixels, data);
    }

    // Returns the bytes consumed. A subblock that is inconsistent, or longer than the `available` rest of the slot,
    // gets the error colour and consumes none.
    unsigned decompressSubblock(uint8_t header, const uint8_t* data, size_t available,
                                SubblockView<uint8_t> pixels) const {
        const auto [form, bytes] = classify(header);
        if (bytes > available || (form == Form::Lossless && bytes > _room)) return writeErrorColorToSubblock(pixels);

        // The readers run ahead, which near the end of the slot they may only do in a copy.
        uint8_t copy[kInfo.containerBytes() + kStreamSlack];
        const size_t readAhead = std::max(bytes, LosslessDecoder<kFormat>::kMaxPreambleBytes) + kStreamSlack;
        if (readAhead > available) {
            std::memset(copy, 0, sizeof copy);
            data = static_cast<const uint8_t*>(std::memcpy(copy, data, bytes));
        }

        Grid grid;
        switch (form) {
            case Form::Zero: Pixels::fill({}, pixels); return bytes;
            case Form::Constant: Pixels::fill(readConstant(data), pixels); return bytes;
            case Form::Containers: Pixels::copy({data, kScanOrder}, pixels); return bytes;
            case Form::PackedRaw: grid = readPackedRaw(data); break;
            case Form::Lossy: grid = decompressLossyCompressedSubblock(header, data); break;
            case Form::Lossless:
                if (!LosslessDecoder<kFormat>::decode(data, header, grid)) return writeErrorColorToSubblock(pixels);
                break;
        }
        Pixels::scatter(grid, pixels);
        return bytes;
    }

private:
    static constexpr unsigned kRawBytes = kInfo.rawBytes();
    static constexpr bool kHasLossyForm = kInfo.lossy.back().bytes != 0;
    static constexpr SamplePlacement kScanOrder = SamplePlacement::inScanOrder(L::kSampleBytes);

    // The raw form holds whole containers, but for padded layouts the encoders write it without the padding.
    enum class Form { Zero, Constant, Containers, PackedRaw, Lossless, Lossy };

    bool isLossy() const { return kHasLossyForm && _instance.isLossy(); }

    std::pair<Form, unsigned> classify(uint8_t header) const {
        if (header == kZeroCode) return {Form::Zero, 0};
        if (header >= kFirstLossyCode && isLossy()) return {Form::Lossy, _room};
        if (header == kInfo.constantCode()) return {Form::Constant, kInfo.constantBytes()};
        if (header == kInfo.lengthCode(kInfo.containerBytes())) return {Form::Containers, kInfo.containerBytes()};
        if (kInfo.padded && header == kInfo.lengthCode(kRawBytes)) return {Form::PackedRaw, kRawBytes};
        return {Form::Lossless, LosslessDecoder<kFormat>::declaredBytes(header)};
    }

    static bool isConstant(const Grid& grid, Extent extent) {
        Samples<Words> differences{};
        for (const auto& plane : grid) {
            for (unsigned k = 0; k < kRegionSamples; ++k)
                differences[k] |= Words(plane[k] ^ spreadFirstRegion(plane[0]));
        }
        if (extent != kWholeGrid) {
            const Samples<Words> valid = validSamples(extent);
            for (unsigned k = 0; k < kRegionSamples; ++k) differences[k] &= valid[k];
        }
        return !anyBitSet(acrossSamples(differences, std::bit_or()));
    }

    static CodedSubblock writeConstantSubblock(const Grid& grid, uint8_t* data) {
        StreamBuffer<kInfo.constantBytes()> buffer;
        BitWriter stream(buffer.bytes);
        for (unsigned c = 0; c < L::kChannels; ++c)
            stream.write(grid[L::planeOf(c)][0][L::laneOf(c)], kInfo.compBits[c]);
        std::memcpy(data, buffer.bytes, kInfo.constantBytes());
        return {kInfo.constantCode(), kInfo.constantBytes()};
    }

    static StoredSample readConstant(const uint8_t* data) {
        BitReader stream(data);
        StoredSample sample{};
        for (unsigned c = 0; c < L::kChannels; ++c) {
            const unsigned shift = kInfo.channelShift(c);
            sample[shift / 32] |= stream.read(kInfo.compBits[c]) << shift % 32;
        }
        return sample;
    }

    static CodedSubblock writeUncompressedSubblock(SubblockView<const uint8_t> pixels, uint8_t* data) {
        if constexpr (kInfo.padded) {
            StreamBuffer<kRawBytes> buffer;
            BitWriter stream(buffer.bytes);
            Slots<kFormat>::whole().writeAll(stream, Pixels::gather(pixels), true);
            std::memcpy(data, buffer.bytes, kRawBytes);
        } else {
            Pixels::copy(pixels, {data, kScanOrder});
        }
        return {kInfo.lengthCode(kRawBytes), kRawBytes};
    }

    static Grid readPackedRaw(const uint8_t* data) {
        const auto slots = Slots<kFormat>::whole();
        return slots.read(BitReader(data), Words{0, 1, 2, 3} * kRegionSamples * slots.bits(), slots.bits());
    }

    template <class Encoder>
    void writeWholeRoom(const Encoder& encoder, uint8_t* data) const {
        StreamBuffer<kRawBytes> buffer;
        BitWriter stream(buffer.bytes);
        encoder.write(stream);
        std::memcpy(data, buffer.bytes, _room);
    }

    CodedSubblock compressLossyCompressedSubblock(const Grid& grid, Extent extent, uint8_t* data) const {
        const LossyEncoder<kFormat> lossy(grid, extent, _instance.footprint, _type);
        writeWholeRoom(lossy, data);
        return {static_cast<uint8_t>(kFirstLossyCode | lossy.fallbackMask()), _room};
    }

    Grid decompressLossyCompressedSubblock(uint8_t header, const uint8_t* data) const {
        if constexpr (kHasLossyForm) {
            return LossyDecoder<kFormat>::decode(data, header - kFirstLossyCode, _instance.footprint, _type);
        }
        return {};
    }

    unsigned writeErrorColorToSubblock(SubblockView<uint8_t> pixels) const {
        const bool isZero = kInfo.gpuErrorColorIsZero && _instance.order == SubblockOrder::Gpu;
        Pixels::fill(isZero ? StoredSample{} : kInfo.errorColor, pixels);
        return 0;
    }

    CodecInstance _instance;
    eZVKTextureFormatComponentType _type;
    unsigned _room;
};

}  // namespace ZVK::OrvaneCompressionGen2
