/*
 * Builds the fragment programs for blits and for dummy feedback from compiler replies. Constant
 * layouts tell the common base where each program's arguments lie. The shared constructor then
 * completes the state-load encoder and derives the shader words from it, and each final class adds
 * its own rasterizer state. Blits also place their varying tables in the code heap, which changes
 * both the state load and the shader words, so that has to follow the shared constructor.
 */
#include "programs/zvka_driver_fragment_variant.h"

#include <cstring>

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "compiler/zvka_driver_keys.h"
#include "device/core/zvka_device.h"
#include "hardware/zvka_driver_draw_tables.h"
#include "hardware/zvka_thread_limits.h"
#include "programs/zvka_fragment_pass_info.h"
#include "programs/zvka_varying_table.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

#define DRIVER_WORD(field) ZVK_TABLE_WORD(BlitFragmentDriverTable, field)
#define ARGUMENT_WORD(field) ZVK_TABLE_WIDE_WORD(BlitFragmentArgumentTable, field)

// The first six kinds are not in word order: 0x45 is word 0 of the copy arguments, and 0x41 is
// word 1. Kind 0x4F is an array whose code is the index, so code 2 reads two words past its start.
constexpr DriverValue kBlitValues[] = {
    {0x45, DRIVER_WORD(copyArguments) + 0},
    {0x41, DRIVER_WORD(copyArguments) + 1},
    {0x42, DRIVER_WORD(copyArguments) + 2},
    {0x43, DRIVER_WORD(copyArguments) + 3},
    {0x44, DRIVER_WORD(copyArguments) + 4},
    {0x46, DRIVER_WORD(copyArguments) + 5},
    {0x4D, DRIVER_WORD(baseLevel)},
    {0x4E, DRIVER_WORD(firstWrittenLevel)},
    DriverValue::element(0x4F, DRIVER_WORD(firstWrittenSize)),
    {0x50, DRIVER_WORD(furtherLevelCount)},
    {0x51, DRIVER_WORD(zero)},
    {0x52, DRIVER_WORD(sliceCount)},
};

// The slot is ignored: all textures read share one word, and all textures written share another.
constexpr uint32_t textureWord(uint32_t, bool forWriting) {
    return forWriting ? ARGUMENT_WORD(pixelBackEnd) : ARGUMENT_WORD(image);
}

// A slot that is none of the three named regions falls back to the source address.
constexpr uint32_t bufferWord(uint32_t slot) {
    switch (slot) {
        case kRenderDriverSlots.readTextures: return ARGUMENT_WORD(firstImageRegion);
        case kRenderDriverSlots.writtenTextures: return ARGUMENT_WORD(secondImageRegion);
        case kRenderDriverSlots.samplers: return ARGUMENT_WORD(samplerRegion);
        default: return ARGUMENT_WORD(sourceAddress);
    }
}

constexpr uint32_t bufferCode(uint32_t slot) {
    return DriverArgumentOffset::in(GatherSegment::Buffers, bufferWord(slot));
}

constexpr auto kBlitTable = [] {
    ArgumentTableLayout layout = layoutWithBuffers(ProgramVariantType::BlitFragment, bufferCode);
    layout.textureWord = textureWord;
    layout.samplerWord = [](uint32_t) { return ARGUMENT_WORD(sampler); };
    // ARGUMENT_WORD counts wide words, and the start is given in words of half that size, hence
    // the doubling.
    layout.globalBindingTableStart = 2 * ARGUMENT_WORD(sourceAddress);
    return layout;
}();

constexpr DriverProgramLayout kBlitLayout{kBlitTable, kBlitValues};
constexpr DriverProgramLayout kDummyFeedbackLayout{.table = clearVisibilityLayout(ProgramVariantType::DummyFeedback),
                                                   .finalizesDriverArguments = false};

}  // namespace

DriverFragmentProgramVariant::DriverFragmentProgramVariant(const DriverProgramLayout& layout, W9X::Device& device,
                                                           const ZVCDeserializedReply& reply)
    : DriverProgramVariant(layout, device, reply) {
    // Missing metadata reads as empty at each level, so the program then counts as one without
    // tile memory.
    const auto& fragment = orEmpty(orEmpty(reply.backendMetadata()).fragment());
    // The flag must be in the encoder before finish, and the shader words below are taken from the
    // finished encoder.
    FragmentLdShdrFlags{.usesTileMemory = fragment.tileMemoryBytes() != 0}.applyTo(_stateLoad.encoder.ldShdr);
    _stateLoad.encoder.finish();

    const auto& shader = reply.shaderInfo();
    _shaderWords = {_stateLoad.encoder, shader.sharedRegisterCount(), _stateLoad.wideSamplers, shader.launchFlags()};
}

BlitFragmentProgramVariant::BlitFragmentProgramVariant(W9X::Device& device, const ZVCDeserializedReply& reply,
                                                       const BlitFragmentProgramKey& key)
    : DriverFragmentProgramVariant(kBlitLayout, device, reply), _spillParams(computeSpillParams()) {
    placeVaryingTables(reply);

    using ISP = FragmentISPState;
    const FragmentPassInfo pass = getShaderPassInfo(key.ds, reply, /*explicitBits=*/0);
    // One sample does not count as multisampling; the result helps decide whether triangles may be
    // merged.
    const bool isMultisampled = key.ds.sampleCount() > 1;
    _ispState = {
        .control = ISP::kPasstype(pass.type) | ISP::kTriMergeDisable(forbidsTriangleMerging(pass.type, isMultisampled)),
        .passInfo = ISP::kTagSortFlushData(pass.bits),
    };
}

uint32_t BlitFragmentProgramVariant::maxThreads() const {
    return maxTotalThreads(/*declaredLimit=*/0, figures().temporaryRegisterCount);
}

void BlitFragmentProgramVariant::placeVaryingTables(const ZVCDeserializedReply& reply) {
    const auto [first, second] = blitVaryingTablesOf(reply);
    // Without inputs there is no allocation, and the shader words stay as the base constructor
    // left them.
    if (first.count == 0 && second.count == 0) return;

    // Both tables share one allocation, the second in front. If the second takes 24 bytes, the
    // first begins at byte 24, and the address handed on below is that of the second.
    _varyingTables = device().heaps().code.allocateImpl(second.bytes() + first.bytes());
    std::memcpy(_varyingTables.cpuAddress(), &second, second.bytes());
    std::memcpy(_varyingTables.cpuAddress() + second.bytes(), &first, first.bytes());
    _stateLoad.setResource(ProgramVariantESLState::kVaryingTableSlot, _varyingTables);
    // The base constructor ran before this slot was filled, so the mask is built again to take in
    // the tables.
    _stateLoad.buildUniqueResourceMask();

    _shaderWords.setVaryingCounts(first.count, second.count);
    // The state-load address is left at zero here, since the shader words are published without
    // it.
    _shaderWords = _shaderWords.withAddresses(/*stateLoadProgram=*/0, _varyingTables.gpuAddress());
}

DummyFeedbackFragmentProgramVariant::DummyFeedbackFragmentProgramVariant(W9X::Device& device,
                                                                         const ZVCDeserializedReply& reply)
    : DriverFragmentProgramVariant(kDummyFeedbackLayout, device, reply) {
    _ispState.control = FragmentISPState::kPasstype(PassType::TranslucentPunchThrough);
}

}  // namespace ZVK
