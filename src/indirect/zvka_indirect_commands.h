// The handles through which the CPU writes and reads one command of an indirect command buffer. Every getter decodes
// the buffer's memory, so that it also sees what the GPU wrote there.
#pragma once

#include <nuvra/indirect_command_buffer.h>

#include "hardware/zvka_compute_dispatch.h"
#include "hardware/zvka_launch_token.h"
#include "indirect/zvka_indirect_command_buffer.h"

namespace ZVK {

class FragmentProgramVariant;
class RenderPipeline;
class VertexProgramVariant;
struct TessellationInfo;
namespace DynamicLoader {
struct RuntimeState;
}

// The record of a compute command in the buffer's control stream. The token's grid and threadgroup are in threads.
struct ComputeControlRecord {
    // Both barrier words of a record start as this value. It has bits 8 and 9 clear, the two bits
    // that hasBarrier() tests, so a barrier word has to set at least one of them.
    static constexpr uint32_t kNoBarrier = 0x60000000;
    // The token's parameter word while no pipeline is linked. unlinkPipeline() puts it back in
    // place of what a pipeline patched in.
    static constexpr uint32_t kEmptyParameters = 0x000A0000;
    // Goes into the low bits of the token's program word, which are free because the address there
    // is cut to a multiple of 64.
    static constexpr uint32_t kProgramForm = 4;
    static constexpr uint32_t kDistribution = 0x40000000, kDistributionOverZVCs = 0xC0000000;
    // Keeps 11 bits of a threadgroup axis: 1024 passes unchanged, while 2048 becomes 0. The
    // dispatches mask before they store, and the getters mask again, since the GPU may have
    // written the word.
    static constexpr uint32_t kThreadsMask = 0x7FF;

    // Not the compute encoder's barrier: this one sits in a command record.
    static constexpr uint32_t barrierWord(bool hasMultipleNonCoherentL2s) {
        // Either word has bit 8 set and bit 9 clear, so hasBarrier() recognises both without
        // knowing the device.
        return hasMultipleNonCoherentL2s ? 0x6000017C : 0x60001560;
    }

    // The members stand in the order of the control stream, because control() and setControl()
    // copy the struct as raw bytes. Moving one changes what the GPU reads.
    uint32_t barrier = kNoBarrier;
    CDMEncoderGen5_2::InstanceToken token;
    uint32_t trailing = kNoBarrier;
};
// A struct of another size would make setControl() write past this command's record or leave the
// record's end stale.
static_assert(sizeof(ComputeControlRecord) == ComputeCommandLayout::kControlRecordBytes);

// The control record of an empty command i.
ComputeControlRecord emptyComputeControl(const ComputeCommandRecords&, const W9X::DeviceConstants&, uint32_t index);

}  // namespace ZVK

// One command of a compute buffer. It keeps the buffer alive.
class ZVKW9XFamilyIndirectComputeCommand final : public NVXIndirectComputeCommand {
public:
    // The buffer must hold compute records, since computeRecords() is dereferenced at once. The
    // handle keeps a reference to them, which relies on _buffer holding on to the buffer.
    ZVKW9XFamilyIndirectComputeCommand(ZVKW9XFamilyIndirectCommandBuffer& buffer, uint32_t index)
        : _buffer(&buffer), _index(index), _records(*buffer.computeRecords()) {}

    void setComputePipelineState(const NVXComputePipelineState*) override;
    void setKernelBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setKernelBuffer(const NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) override;
    void concurrentDispatchThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerThreadgroup) override;
    void concurrentDispatchThreads(NVXSize threadsPerGrid, NVXSize threadsPerThreadgroup) override;
    void setThreadgroupMemoryLength(uint64_t length, uint64_t index) override;
    void setImageblockWidth(uint64_t width, uint64_t height) override;
    void setStageInRegion(NVXRegion) override;
    void setBarrier() override;
    void clearBarrier() override;
    void reset() override;

    NVXIndirectCommandType getCommandType() const override;
    uint64_t getPipelineStateUniqueIdentifier() const override;
    NVXGPUAddress getKernelBufferAddressAtIndex(uint64_t) const override;
    int64_t getKernelAttributeStrideAtIndex(uint64_t) const override;
    NVXRegion getStageInRegion() const override;
    bool hasBarrier() const override;
    NVXSize getImageBlockSize() const override;
    uint64_t getThreadgroupMemoryLengthAtIndex(uint64_t) const override;
    NVXDispatchArguments dispatchThreadsArguments() const override;
    NVXDispatchArguments dispatchThreadgroupsArguments() const override;
    // The index counts 64-bit words of the driver arguments, and the value is written as it is.
    void setToolsDispatchBufferSPI(uint64_t value, uint64_t index) override;

private:
    using Region = ZVK::ComputeCommandLayout::RegionName;

    // Gives the address of this command's part of a region and does not test that the buffer has
    // the region. Call has() first for one that only some buffers carry.
    uint8_t* at(Region name) const { return _records.at(name, _index); }
    bool has(Region name) const { return _records.has(name); }
    ZVK::ComputeControlRecord control() const;
    // Const because it changes the buffer's memory and not the handle. It overwrites the whole
    // record, so start from control() to keep the words that other setters wrote.
    void setControl(const ZVK::ComputeControlRecord&) const;
    // Words 0 to 35 are the application's lengths, 36 is the variant's own memory and 37 the
    // image-block word.
    uint32_t threadgroupWord(uint32_t word) const;
    void setBufferEntry(const NVXBuffer*, uint64_t offset, uint32_t stride, uint64_t index);
    // Has to follow a change to a threadgroup length, to the own-memory word or to the image-block
    // word, because the offsets and the program's first word are derived from them.
    void recalculateThreadgroupOffsets();
    void dispatchNothing();
    void unlinkPipeline();

    const Ref<ZVKW9XFamilyIndirectCommandBuffer> _buffer;
    const uint32_t _index;
    const ZVK::ComputeCommandRecords& _records;
};

// One command of a render buffer. It keeps the buffer alive.
class ZVKW9XFamilyIndirectRenderCommand final : public NVXIndirectRenderCommand {
public:
    // The buffer must hold render records, as renderRecords() is dereferenced here.
    ZVKW9XFamilyIndirectRenderCommand(ZVKW9XFamilyIndirectCommandBuffer& buffer, uint32_t index)
        : _buffer(&buffer), _index(index), _records(*buffer.renderRecords()) {}

    void setRenderPipelineState(const NVXRenderPipelineState*) override;
    void setVertexBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setVertexBuffer(const NVXBuffer*, uint64_t offset, uint64_t attributeStride, uint64_t index) override;
    void setFragmentBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setObjectBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) override;
    void setMeshBuffer(const NVXBuffer*, uint64_t offset, uint64_t index) override;
    // The calls with empty bodies here are accepted and leave no trace in the command, unlike the
    // ones below that throw.
    void setTileArguments(const NVXBuffer*, uint64_t, uint64_t) override {}
    void setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) override;
    void setThreadgroupMemoryLength(uint64_t, uint64_t, uint64_t) override {}
    // A render command stores no barrier, and hasBarrier() accordingly answers false whatever was
    // called before.
    void setBarrier() override {}
    void clearBarrier() override {}

    // These setters throw before they touch the buffer, so a caller that catches the exception
    // finds the command as it was.
    void setDepthBias(float, float, float) override { unsupported(); }
    void setDepthTestMinBound(float, float) override { unsupported(); }
    void setScissorRects(const NVXScissorRect*, uint64_t) override { unsupported(); }
    void setScissorRect(const NVXScissorRect&) override { unsupported(); }
    void setViewports(const NVXViewport*, uint64_t) override { unsupported(); }
    void setViewport(const NVXViewport&) override { unsupported(); }
    void setDepthClipMode(NVXDepthClipMode) override { unsupported(); }
    void setCullMode(NVXCullMode) override { unsupported(); }
    void setStencilFrontReferenceValue(uint32_t, uint32_t) override { unsupported(); }
    void setStencilReferenceValue(uint32_t) override { unsupported(); }
    void setFrontFacingWinding(NVXWinding) override { unsupported(); }
    void setTriangleFillMode(NVXTriangleFillMode) override { unsupported(); }
    void setBlendColorRed(float, float, float, float) override { unsupported(); }
    void setDepthStencilState(const NVXDepthStencilState*) override { unsupported(); }

    void drawPrimitives(NVXPrimitiveType, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                        uint64_t baseInstance) override;
    void drawIndexedPrimitives(NVXPrimitiveType, uint64_t indexCount, NVXIndexType, const NVXBuffer* indexBuffer,
                               uint64_t indexBufferOffset, uint64_t instanceCount, int64_t baseVertex,
                               uint64_t baseInstance) override;
    void drawPatches(const PatchDraw&) override;
    void drawIndexedPatches(const PatchDraw&) override;
    void drawMeshThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerObjectThreadgroup,
                              NVXSize threadsPerMeshThreadgroup) override;
    void drawMeshThreads(NVXSize threadsPerGrid, NVXSize threadsPerObjectThreadgroup,
                         NVXSize threadsPerMeshThreadgroup) override;
    void reset() override;

    NVXIndirectCommandType getCommandType() const override;
    uint64_t getPipelineStateUniqueIdentifier() const override;
    // Gives null whatever pipeline is set. The command keeps a number for its pipeline, not an
    // object, and getPipelineStateUniqueIdentifier() returns that number.
    NVXRenderPipelineState* getPipelineState() const override { return nullptr; }
    NVXGPUAddress getVertexBufferAddressAtIndex(uint64_t) const override;
    NVXGPUAddress getFragmentBufferAddressAtIndex(uint64_t) const override;
    NVXGPUAddress getObjectBufferAddressAtIndex(uint64_t) const override;
    NVXGPUAddress getMeshBufferAddressAtIndex(uint64_t) const override;
    int64_t getVertexAttributeStrideAtIndex(uint64_t) const override;
    uint64_t getObjectThreadgroupMemoryLengthAtIndex(uint64_t) const override;
    bool hasBarrier() const override { return false; }
    NVXDrawArguments drawArguments() const override;
    NVXDrawIndexedArguments drawIndexedArguments() const override;
    NVXDrawPatchesArguments drawPatchesArguments() const override;
    NVXDrawPatchesArguments drawIndexedPatchesArguments() const override;
    NVXTessellationFactorArguments getTessellationFactorArguments() const override;
    NVXDrawMeshArguments drawMeshThreadgroupsArguments() const override;
    NVXDrawMeshArguments drawMeshThreadsArguments() const override;

    // The counterparts of the throwing setters: the records hold no such state to decode, so these
    // return nothing and throw as well.
    void getDepthTestBounds() const override { unsupported(); }
    void getDepthStencilStateUniqueIdentifier() const override { unsupported(); }
    void getDepthBiasInfo() const override { unsupported(); }
    void getStencilReferenceValues() const override { unsupported(); }
    void getDepthClipMode() const override { unsupported(); }
    void getCullMode() const override { unsupported(); }
    void getFrontFacingWinding() const override { unsupported(); }
    void getTriangleFillMode() const override { unsupported(); }
    void getScissorRects() const override { unsupported(); }
    void getViewports() const override { unsupported(); }
    void getBlendColor() const override { unsupported(); }

    void setToolsDispatchBufferSPI(uint64_t value, uint64_t index, NVXRenderStages) override;

private:
    using Region = ZVK::RenderCommandLayout::RegionName;
    // Tells fill() how many bytes of the draw record a draw uses, so that it can blank the others.
    enum class DrawKind { Plain, Indexed, Patch, Mesh };

    [[noreturn]] static void unsupported();

    const ZVK::RenderCommandLayout& layout() const { return _records.layout; }
    uint8_t* at(Region name) const { return _records.at(name, _index); }
    // The GPU's address of the part of a region that at() gives to the CPU. Links, jumps and
    // argument words that the GPU follows need this one.
    uint64_t addressOf(Region name) const { return _records.addressOf(name, _index); }
    bool has(Region name) const { return _records.has(name); }
    bool inheritsPipeline() const { return _buffer->shape().inheritsPipeline; }
    // Tests the type against those that the buffer was made for. A draw of another type returns
    // without changing the command.
    bool allows(NVXIndirectCommandType) const;
    // The state words come before the draw word in the draw record, and fill() blanks the gap
    // between the two.
    uint8_t* drawState() const { return at(Region::kDrawRecords) + layout().drawStateOffset(); }
    uint8_t* drawWord() const { return at(Region::kDrawRecords) + layout().drawWordOffset(); }
    // Counts in 32-bit words from the draw word, which is word 0.
    uint32_t drawWordAt(uint32_t word) const;
    // Takes a byte offset. It gives 0 in a buffer without vertex arguments, which getCommandType()
    // then takes for no patch draw.
    uint64_t vertexArgument(uint32_t byte) const;

    void writeTessellation(const ZVK::RenderPipeline&, const ZVK::TessellationInfo&);
    void writeStageState(const ZVK::RenderPipeline&, const ZVK::FragmentProgramVariant*,
                         const ZVK::VertexProgramVariant*);
    void writeDrawState(const ZVK::VertexProgramVariant&, bool rasterizes);
    // The offset is the byte of the command's program where the jump goes; what lies before it is
    // kept.
    void branchTo(Region programs, uint32_t offset, uint64_t program);
    void writePipelineRecord(Region records, const ZVK::DynamicLoader::RuntimeState&);
    void setTableEntry(Region, uint32_t count, const NVXBuffer*, uint64_t offset, uint64_t index);
    void setStride(uint64_t index, uint32_t stride);
    void encodeCommonDraw(uint32_t primitive);
    void encodeCommonDrawInherited(uint32_t primitive);
    void encodeCommonDrawMeshInherited();
    void writeInheritedStageState();
    void writeDrawBase(uint64_t vertexStart, uint64_t baseInstance);
    void fill(DrawKind);
    void drawNothing();
    void emptyDrawRecord();
    void drawPatches(const PatchDraw&, bool indexed);
    // The groups are the grid counted in threadgroups. The kind is 0 for a grid given in
    // threadgroups and 1 for one given in threads.
    void writeMeshDispatch(NVXSize grid, NVXSize perObject, NVXSize perMesh, NVXSize groups, uint8_t kind);

    // Keeps _records below from dangling, so a handle may outlive the caller's own reference to
    // the buffer.
    const Ref<ZVKW9XFamilyIndirectCommandBuffer> _buffer;
    const uint32_t _index;
    const ZVK::RenderCommandRecords& _records;
};
