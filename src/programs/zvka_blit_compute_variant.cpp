/*
 * Tells the base class where blit kernels find their textures, samplers, buffers and driver values
 * in two argument tables, and turns a compiler reply into such a kernel's variant. The constant
 * layout holds callbacks that map slots to words, and the base constructor receives it before the
 * constructor body runs. The body then takes the memory sizes from the reply, sets the threadgroup
 * memory, finishes the encoder and builds the instance token from it, in that order.
 */
#include "programs/zvka_blit_compute_variant.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_blit_compute_tables.h"
#include "programs/zvka_driver_argument_tables.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

// The two tables are counted in different units. A field at byte 24 is word 6 with DRIVER_WORD,
// which counts 32 bits, but word 3 with ARGUMENT_WORD, which counts 64.
#define DRIVER_WORD(field) ZVK_TABLE_WORD(BlitComputeDriverTable, field)
#define ARGUMENT_WORD(field) ZVK_TABLE_WIDE_WORD(BlitComputeArgumentTable, field)

constexpr DriverValue kValues[] = {
    {0x0D, DRIVER_WORD(textureLayout)},
    {0x23, DRIVER_WORD(threadgroupSize) + 0},
    {0x24, DRIVER_WORD(threadgroupSize) + 1},
    {0x25, DRIVER_WORD(threadgroupSize) + 2},
    {kThreadgroupOffsetKind, DRIVER_WORD(threadgroupBufferOffset)},
    {0x33, DRIVER_WORD(sourceAddress), 2},
    {0x34, DRIVER_WORD(destinationAddress), 2},
    {0x43, DRIVER_WORD(sourceRowPitch)},
    {0x45, DRIVER_WORD(sourceOrigin)},
    {0x47, DRIVER_WORD(sourceSlice)},
    {0x4D, DRIVER_WORD(destinationRowPitch)},
    {0x56, DRIVER_WORD(sourceZ)},
    {0x57, DRIVER_WORD(destinationSlice)},
    {0x58, DRIVER_WORD(destinationOrigin)},
    {0x59, DRIVER_WORD(sourceImagePitch)},
    {0x5A, DRIVER_WORD(destinationImagePitch)},
    {0x5B, DRIVER_WORD(extent)},
    {0x65, DRIVER_WORD(elementCount)},
    {0x66, DRIVER_WORD(destinationZ)},
    {0x6F, DRIVER_WORD(threadgroupMemoryBytes)},
};

// Writes ignore the slot and take the destination's pixel back-end words. For reads, slot 0 is the
// source and every other slot is the destination.
constexpr uint32_t textureWord(uint32_t slot, bool forWriting) {
    if (forWriting) return ARGUMENT_WORD(destinationPixelBackEnd);
    return slot == 0 ? ARGUMENT_WORD(sourceImage) : ARGUMENT_WORD(destinationImage);
}

constexpr uint32_t samplerWord(uint32_t) { return ARGUMENT_WORD(sampler); }

// The three region slots are sent to words of their own before the general rule applies; otherwise
// slot 5 would be the fifth word after `buffers`.
constexpr uint32_t bufferWord(uint32_t slot) {
    switch (slot) {
        case kComputeDriverSlots.readTextures: return ARGUMENT_WORD(firstImageRegion);
        case kComputeDriverSlots.writtenTextures: return ARGUMENT_WORD(secondImageRegion);
        case kComputeDriverSlots.samplers: return ARGUMENT_WORD(samplerRegion);
        default: return ARGUMENT_WORD(buffers) + slot;
    }
}

constexpr uint32_t bufferCode(uint32_t slot) {
    return DriverArgumentOffset::in(GatherSegment::Buffers, bufferWord(slot));
}

constexpr uint32_t kImageHeapSlot = 0, kSamplerHeapSlot = 47;

// Textures read through tables need the buffers at slots 0 and 47, samplers only the one at 47.
// The start of the global binding table is doubled because it counts 32-bit words: wide word 10
// would be word 20.
constexpr DriverProgramLayout kLayout{
    .table =
        {
            .variantType = ProgramVariantType::BlitCompute,
            .textureWord = textureWord,
            .samplerWord = samplerWord,
            .bufferCode = bufferCode,
            .heapBaseCodes = {bufferCode(kImageHeapSlot), bufferCode(kImageHeapSlot)},
            .buffersForTableTextures = ArgumentMask<128>::of(kImageHeapSlot, kSamplerHeapSlot),
            .buffersForTableSamplers = ArgumentMask<128>::of(kSamplerHeapSlot),
            .reservedBuffers = kComputeDriverSlots.regions(),
            .globalBindingTableStart = 2 * ARGUMENT_WORD(buffers),
        },
    .values = kValues,
};

}  // namespace

BlitComputeProgramVariant::BlitComputeProgramVariant(W9X::Device& device, const ZVCDeserializedReply& reply)
    : DriverProgramVariant(kLayout, device, reply) {
    const auto& shader = reply.shaderInfo();
    const uint32_t localMemoryWords = orEmpty(orEmpty(reply.backendMetadata()).dispatch()).threadgroupMemoryWords();
    // Rounding to 4 words is rounding to 16 bytes: 5 words become 8.
    _localMemoryWords = alignUp(localMemoryWords, 4);
    _staticThreadgroupBytes = alignUp(shader.staticThreadgroupBytes(), 16);
    _imageBlockSampleBytes = orEmpty(orEmpty(reply.architectureMetadata()).stage()).imageblockBytes();

    // The state load gets the size before rounding, in bytes: 20 for 5 words, although
    // localMemoryWords() then returns 8.
    _stateLoad.setThreadgroupMemory(4 * localMemoryWords);
    _stateLoad.encoder.finish();
    _instanceToken = {_stateLoad.encoder,
                      {.sharedRegisterCount = shader.sharedRegisterCount(),
                       .wideSamplers = _stateLoad.wideSamplers,
                       .tokenFlag = shader.launchFlags() != 0,
                       .hasMultipleZVCs = device.constants().hasMultipleZVCs}};
}

}  // namespace ZVK
