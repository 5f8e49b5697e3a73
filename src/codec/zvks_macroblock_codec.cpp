/*
 * Builds two parallel tables at compile time, one of the codec instances that exist and one of
 * their sizes and entry points, and looks instances up in them. An instance has the same index in
 * both tables, so a search in the first gives the entry in the second. Each entry point is a thin
 * function made for one index, which fixes the pixel format as a template argument and passes the
 * rest of the instance on as data. The entry points choose the instruction set anew on each call,
 * so the tables themselves do not depend on the processor.
 */
#include "codec/zvks_macroblock_codec.h"

#include <utility>

#include "codec/zvks_codec_instance.h"

namespace ZVK::OrvaneCompressionGen2 {

InstructionSet bestInstructionSet() {
#if defined(__x86_64__)
    // Every processor that has these two also has the bit instructions that came with or before them.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return InstructionSet::Extended;
#endif
    // On other architectures this is the only answer, and runWith() ignores it there.
    return InstructionSet::Baseline;
}

namespace {

// Must equal the number of instances that exist. If it is too small, at() fails during constant
// evaluation; if too large, the last entry keeps 0 samples and the assertion below fails.
constexpr size_t kInstanceCount = 205;

constexpr std::array<CodecInstance, kInstanceCount> kInstances = [] {
    std::array<CodecInstance, kInstanceCount> instances{};
    size_t count = 0;
    for (const PixelFormatInfo& info : kPixelFormatInfo) {
        for (SubblockOrder order : {SubblockOrder::Gpu, SubblockOrder::SharedSmall, SubblockOrder::SharedLarge}) {
            for (unsigned samples : {1, 2, 4}) {
                const auto add = [&](bool storeRaw, ZVKTextureFootprint footprint) {
                    const CodecInstance instance = {info.format, samples, storeRaw, order, footprint};
                    // The entries follow the order of the rows in kPixelFormatInfo, which keeps
                    // each format's instances together for the search.
                    if (instance.exists()) instances.at(count++) = instance;
                };
                add(true, ZVKTextureFootprint::Lossless);
                for (uint8_t footprint = 0; footprint <= 3; ++footprint) add(false, ZVKTextureFootprint{footprint});
            }
        }
    }
    return instances;
}();

constexpr bool byFormat(const CodecInstance& a, const CodecInstance& b) { return a.format < b.format; }

static_assert(kInstances.back().samples != 0 && std::ranges::is_sorted(kInstances, byFormat));

// The format alone selects the Compressor, so instances that differ only in samples, order or
// footprint share its code.
template <size_t kIndex>
void compressMacroblock(const uint8_t* pixels, size_t bytesPerRow, uint8_t* slot, uint8_t* headers, uint8_t validWidth,
                        uint8_t validHeight, eZVKTextureFormatComponentType type) {
    Compressor<kInstances[kIndex].format>::compressMacroblock(bestInstructionSet(), kInstances[kIndex],
                                                              {pixels, bytesPerRow}, {validWidth, validHeight},
                                                              {slot, headers}, type);
}

template <size_t kIndex>
void decompressMacroblock(uint8_t* pixels, size_t bytesPerRow, const uint8_t* slot, const uint8_t* headers,
                          eZVKTextureFormatComponentType type) {
    Compressor<kInstances[kIndex].format>::decompressMacroblock(bestInstructionSet(), kInstances[kIndex],
                                                                {slot, headers}, {pixels, bytesPerRow}, type);
}

template <size_t kIndex>
constexpr MacroblockCodec describe() {
    const CodecInstance& instance = kInstances[kIndex];
    const Extent subblocks = instance.orderInfo().subblocks;
    const Extent size = subblockSize(instance.samples);
    // One-sample subblocks of 8 x 4 pixels in the 2 x 4 arrangement give 16 x 16 pixels, with one
    // header byte for each of the 8 subblocks.
    return {.width = subblocks.columns * size.columns,
            .height = subblocks.rows * size.rows,
            .pixelBytes = instance.samples * instance.info().sampleBytes(),
            .headerBytes = instance.orderInfo().count(),
            .slotBytes = instance.slotBytes(),
            .compressMacroblock = compressMacroblock<kIndex>,
            .decompressMacroblock = decompressMacroblock<kIndex>};
}

template <size_t... kIndex>
constexpr std::array<MacroblockCodec, kInstanceCount> describeAll(std::index_sequence<kIndex...>) {
    return {describe<kIndex>()...};
}

constexpr std::array<MacroblockCodec, kInstanceCount> kCodecs = describeAll(std::make_index_sequence<kInstanceCount>());

}  // namespace

const MacroblockCodec* findMacroblockCodec(PixelFormat format, unsigned samples, bool storeRaw, SubblockOrder order,
                                           ZVKTextureFootprint footprint) {
    // Only the format matters to byFormat, so the other members of the key can keep their
    // defaults. The search inside the range then compares whole instances.
    const auto [first, last] = std::equal_range(kInstances.begin(), kInstances.end(), CodecInstance{format}, byFormat);
    const auto found = std::find(first, last, CodecInstance{format, samples, storeRaw, order, footprint});
    // The result points into a constant table, so it stays valid for the whole run and the caller
    // must not free it.
    return found == last ? nullptr : &kCodecs[found - kInstances.begin()];
}

}  // namespace ZVK::OrvaneCompressionGen2
