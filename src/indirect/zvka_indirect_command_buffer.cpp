/*
 * Builds and resets the memory behind an indirect command buffer: a header, programs and argument
 * records for each command, and commands that start out empty. initWithDevice picks a compute or
 * render layout, creates one backing buffer of its size, fills it in and then publishes the
 * commands' GPU address in a state pool slot. Programs are written once, at creation; a reset
 * rewrites only the state of the commands in its range. Ranges from the application pass through
 * commandsWithin before they reach the records.
 */
#include "indirect/zvka_indirect_command_buffer.h"

#include <algorithm>
#include <cstring>

#include "device/core/zvka_device.h"
#include "device/core/zvka_state_pools.h"
#include "device/core/zvka_telemetry.h"
#include "hardware/zvka_indirect_execution_programs.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "indirect/zvka_indirect_commands.h"
#include "kernel/page.h"
#include "kervo/device.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_bytes.h"
#include "support/zvks_failure.h"
#include "support/zvks_math.h"

namespace ZVK {
namespace {

using namespace IndirectExecutionCommonGen4;
using CL = ComputeCommandLayout;
using RL = RenderCommandLayout;

// The leading word of compute and object programs: local memory without an image block. The threadgroup setters
// rewrite it.
constexpr uint32_t kLocalMemoryWord = 0x0000904D;
constexpr uint32_t kControlTerminator = 0x80000000;

// Fills the whole program slot, so that whatever the emitted program does not cover holds filler.
// Render programs are filled by the compute layout's kProgramBytes too, so their slots must hold
// at least that many bytes.
void fillProgram(uint8_t* program) {
    for (uint32_t i = 0; i < CL::kProgramBytes; i += 2) storeUnaligned(program + i, kProgramFiller);
}

// Zero stands for a table that the program does not load. addressOf is called only for a loaded
// one, as the layout may lack the region otherwise.
template <class Records>
uint64_t addressIf(const Records& records, typename Records::RegionName name, uint32_t index, bool isLoaded) {
    return isLoaded ? records.addressOf(name, index) : 0;
}

// The product is taken in 64 bits: a stride of 256 for 2^24 commands is 2^32 bytes, which would
// wrap to 0 in 32.
void zeroRecords(uint8_t* first, uint32_t stride, uint32_t count) { std::memset(first, 0, uint64_t{stride} * count); }

}  // namespace

// Goes byte by byte, so the destination needs no alignment and the length need not be a multiple
// of 4: 6 bytes get the word and then its first two bytes again.
void fillWords(uint8_t* destination, uint64_t bytes, uint32_t word) {
    uint8_t pattern[4];
    storeUnaligned(pattern, word);
    for (uint64_t i = 0; i < bytes; ++i) destination[i] = pattern[i % 4];
}

// Used both at creation and for later resets. The caller must keep first + count within the
// buffer's commands, since nothing here checks it.
void resetComputeCommands(const ComputeCommandRecords& records, const W9X::DeviceConstants& constants, uint32_t first,
                          uint32_t count) {
    const auto zero = [&](CL::RegionName name) {
        if (records.has(name)) zeroRecords(records.at(name, first), records.stride(name), count);
    };
    for (const auto name : {CL::kBufferTables, CL::kDriverArguments, CL::kPipelineRecords, CL::kThreadgroupMemory,
                            CL::kPipelineStateAddresses}) {
        zero(name);
    }
    // Runs after the zeroing above, which clears the driver arguments that these addresses go
    // into. They are GPU addresses of the command's own records, so each command needs its own
    // values.
    for (uint32_t i = first; i < first + count; ++i) {
        uint8_t* arguments = records.at(CL::kDriverArguments, i);
        const uint64_t own = records.addressOf(CL::kDriverArguments, i);
        const uint64_t dispatch = records.addressOf(CL::kDispatchArguments, i);
        storeUnaligned(arguments + 8, dispatch);
        storeUnaligned(arguments + 16, dispatch + 12);
        storeUnaligned(arguments + 24, own + 48);
        storeUnaligned(arguments + 32, own);
        storeUnaligned(records.at(CL::kControlStream, i), emptyComputeControl(records, constants, i));
    }
    // The terminator's place comes from the layout and not from the range, so a reset of a few
    // commands writes it again where it already stood.
    storeUnaligned(records.cpuBase + records.layout.terminatorOffset(), kControlTerminator);
}

// Draw records are filled with the empty-draw word instead of zeros; the other regions are cleared
// if the layout has them. Programs and argument records are left alone, so the addresses that
// writeRenderCommands put there survive a reset.
void resetRenderCommands(const RenderCommandRecords& records, uint32_t first, uint32_t count) {
    fillWords(records.at(RL::kDrawRecords, first), uint64_t{records.stride(RL::kDrawRecords)} * count,
              VDMEncoderGen4::kEmptyDrawWord);
    for (const auto name : {RL::kFragmentBuffers, RL::kVertexBuffers, RL::kBookkeeping}) {
        if (records.has(name)) zeroRecords(records.at(name, first), records.stride(name), count);
    }
}

}  // namespace ZVK

using namespace ZVK;
using ICB = ZVKW9XFamilyIndirectCommandBuffer;

// The backing buffer may outlive the object, in a command's list.
ICB::~ZVKW9XFamilyIndirectCommandBuffer() {
    // The parent points into this object's own _res and would dangle in a buffer that lives on.
    // The buffer is null if initialization failed before creating it.
    if (_buffer) _buffer->_res.parent = nullptr;
}

bool ICB::initWithDevice(KervoNuvraDevice& device, const NVXIndirectCommandBufferDescriptor& descriptor, uint64_t count,
                         NVXResourceOptions options) {
    Device& core = Device::of(device);
    core.telemetry().record(TelemetryFeature::IndirectCommandBuffer);
    // Indices and counts are kept in 32 bits from here on, so a larger count is refused before it
    // is narrowed.
    if (count > UINT32_MAX) return false;
    _count = static_cast<uint32_t>(count);
    _constants = &core.constants();
    _shape.emplace(descriptor);

    uint64_t total = 0;
    if (_shape->isCompute()) {
        _type = Kind::Compute;
        const std::optional<ComputeCommandLayout> layout = ComputeCommandLayout::make(*_shape, _count);
        if (!layout) return false;
        _compute.emplace(ComputeCommandRecords{*layout});
        total = layout->totalSize;
    } else {
        _type = Kind::Render;
        if (_shape->notInheritedMask())
            core.telemetry().record(TelemetryFeature::ExtendedIndirectCommandBufferInheritance);
        const std::optional<RenderCommandLayout> layout = RenderCommandLayout::make(*_shape, _count);
        if (!layout) return false;
        _render.emplace(RenderCommandRecords{*layout});
        total = layout->totalSize;
    }
    // Needs the total from the layout chosen above, and supplies the CPU address that everything
    // below writes through.
    if (!createBackingBuffer(device, options, total)) return false;

    // The base class is named on purpose: this class's own initWithBuffer ends in fatalStop.
    if (!KervoNuvraIndirectCommandBuffer::initWithBuffer(*_buffer, _count)) return false;
    // The same option test as in createBackingBuffer. The two must agree, since one requests the
    // aperture and the other adds its window to the mapped address.
    const bool shifts = (rawValue(options) & kUnshiftedAddressOption) == 0;
    _buffer->_res.gpuAddress = _buffer->_res.mappedGPUAddress + (shifts ? kHxApertureWindow : 0);
    _res.gpuAddress = _buffer->_res.gpuAddress;
    _res.cpuAddress = _buffer->_res.cpuAddress;
    _res.length = _buffer->_res.length;
    // The object's own kind stays as the framework gave it: only the backing buffer is a buffer. Groups take the
    // object, and the backing buffer is where blits and executions reach it: it counts as a part of the object.
    _buffer->_res.parent = &_res;

    // Clears the memory before anything is written, so whatever the writers below skip reads as
    // zero. Doing it later would wipe their work.
    std::memset(_res.cpuAddress, 0, total);
    if (_compute) {
        // Both bases must be set before the write: the records are filled through the CPU base,
        // while the addresses stored in them are the GPU's.
        _compute->cpuBase = _res.cpuAddress;
        _compute->gpuBase = commandsGPUAddress();
        writeComputeCommands();
    } else {
        _render->cpuBase = _res.cpuAddress;
        _render->gpuBase = commandsGPUAddress();
        writeRenderCommands();
    }

    _resourceIndex = core.statePools().indirectCommandBuffers.allocate(1, descriptor.resourceIndex);
    if (!_resourceIndex) return false;
    // Published last, when the commands are complete. The argument buffer layout's readSlot
    // returns this address for an entry that holds the index.
    core.statePools().indirectCommandBuffers.write(_resourceIndex.index, commandsGPUAddress());
    return true;
}

void ICB::initWithBuffer(KervoNuvraBuffer&, uint64_t) { fatalStop("Deprecated method"); }

// The size is rounded up to whole pages, but only the layout's own bytes are cleared and written
// afterwards. Fails if the buffer has no CPU address, since the commands are written by the CPU.
bool ICB::createBackingBuffer(KervoNuvraDevice& device, NVXResourceOptions options, uint64_t totalSize) {
    const bool shifts = (rawValue(options) & kUnshiftedAddressOption) == 0;
    KervoResourceArgs args{.data = KervoNewResourceData::linear(roundUp(totalSize, kHxPageSize))};
    args.data.flags = shifts ? KervoNewResourceData::kInAperture : 0;
    args.driverWord = shifts ? 0x48000000 : 0;

    _buffer = makeRef<ZVKW9XFamilyBuffer>();
    if (!_buffer->KervoNuvraBuffer::initWithDevice(device, options | NVXResourceOptions::CPUInitialized, args)) {
        return false;
    }
    _buffer->finishFrameworkCreation();
    _buffer->_res.kind = KervoResourceKind::Buffer;
    return _buffer->_res.cpuAddress != nullptr;
}

uint64_t ICB::totalSize() const { return _compute ? _compute->layout.totalSize : _render->layout.totalSize; }

void ICB::writeComputeCommands() {
    const ComputeCommandRecords& records = *_compute;
    std::copy_n(records.layout.header().data(), CL::kHeaderBytes, records.cpuBase);
    // Tables and pipeline records are loaded only where the command does not inherit them from the
    // encoder.
    const bool tables = !_shape->inheritsBuffers, pipelines = !_shape->inheritsPipeline;
    for (uint32_t i = 0; i < _count; ++i) {
        uint8_t* program = records.at(CL::kPrograms, i);
        // The filler goes in first; the emitted program then overwrites the front of it.
        fillProgram(program);
        const ABIAddresses addresses{
            .bufferTable = addressIf(records, CL::kBufferTables, i, tables),
            .commandArguments = records.addressOf(CL::kDriverArguments, i),
            .pipelineRecord = addressIf(records, CL::kPipelineRecords, i, pipelines),
            .attributeStrides = addressIf(records, CL::kAttributeStrides, i, _shape->hasAttributeStrides)};
        emitABIStateLoadProgram(ABI::Pipeline, program, addresses, kLocalMemoryWord, kNoProgram);
    }
    // Supplies the driver arguments, control streams and terminator that the loop above leaves
    // out, so a new buffer starts in the same state as a reset one.
    resetComputeCommands(records, *_constants, 0, _count);
}

void ICB::writeRenderCommands() {
    const RenderCommandRecords& records = *_render;
    const RenderCommandLayout& layout = records.layout;
    std::copy_n(layout.header().data(), RL::kHeaderBytes, records.cpuBase);
    fillWords(records.at(RL::kDrawRecords, 0), uint64_t{records.stride(RL::kDrawRecords)} * _count,
              VDMEncoderGen4::kEmptyDrawWord);
    // One record past the last command. With 4 commands, records 0 to 3 are empty draws and the
    // return stands at index 4, where no reset reaches because ranges are clamped to the count.
    storeUnaligned(records.at(RL::kDrawRecords, _count), VDMEncoderGen4::kReturn);

    const bool tables = !_shape->inheritsBuffers, pipelines = !_shape->inheritsPipeline;
    // Programs that load no pipeline record of their own are emitted for the inherited ABI.
    // Compute programs use the pipeline ABI in either case.
    const ABI abi = pipelines ? ABI::Pipeline : ABI::Inherited;
    struct Stage {
        RL::RegionName program, buffers, arguments, pipeline, extra;
        bool leadsWithLocalMemory;
    };
    // The extra region is one that only some stages have; kRegionCount matches neither test below
    // and so means none. Only the object stage leads with the local memory word.
    const Stage stages[] = {
        {RL::kFragmentPrograms, RL::kFragmentBuffers, RL::kFragmentArguments, RL::kFragmentPipelines, RL::kRegionCount,
         false},
        {RL::kVertexPrograms, RL::kVertexBuffers, RL::kVertexArguments, RL::kVertexPipelines, RL::kAttributeStrides,
         false},
        {RL::kObjectPrograms, RL::kObjectBuffers, RL::kObjectArguments, RL::kObjectPipelines, RL::kObjectOffsets, true},
        {RL::kMeshPrograms, RL::kMeshBuffers, RL::kMeshArguments, RL::kMeshPipelines, RL::kRegionCount, false},
    };
    for (const Stage& stage : stages) {
        // A layout may lack a stage's programs, and its other regions are then not touched.
        if (!records.has(stage.program)) continue;
        for (uint32_t i = 0; i < _count; ++i) {
            uint8_t* program = records.at(stage.program, i);
            fillProgram(program);
            ABIAddresses addresses{.bufferTable = addressIf(records, stage.buffers, i, tables),
                                   .commandArguments = records.addressOf(stage.arguments, i),
                                   .pipelineRecord = addressIf(records, stage.pipeline, i, pipelines)};
            if (stage.extra == RL::kObjectOffsets) addresses.threadgroupOffsets = records.addressOf(stage.extra, i);
            if (stage.extra == RL::kAttributeStrides) {
                addresses.attributeStrides = addressIf(records, stage.extra, i, _shape->hasAttributeStrides);
            }
            const std::optional<uint32_t> leading =
                stage.leadsWithLocalMemory ? std::optional(kLocalMemoryWord) : std::nullopt;
            emitABIStateLoadProgram(abi, program, addresses, leading, kNoProgram);
        }
    }

    for (uint32_t i = 0; i < _count; ++i) {
        if (pipelines) {
            uint8_t* state = records.at(RL::kStageStates, i);
            // Two adjacent 8-byte stores, at bytes 20 to 27 and 28 to 35; the first offset is not
            // a multiple of 8, so they must be unaligned. The region is written only when commands
            // carry their own pipeline.
            storeUnaligned(state + 20, uint64_t{0xFFFFFFFF00000000});
            storeUnaligned(state + 28, uint64_t{0x0720000007200000});
        }
        for (const auto name :
             {RL::kVertexArguments, RL::kObjectArguments, RL::kMeshArguments, RL::kFragmentArguments}) {
            // Each argument record holds its own GPU address at byte 56.
            if (records.has(name)) storeUnaligned(records.at(name, i) + 56, records.addressOf(name, i));
        }
    }
}

// Null for a compute buffer or an index past the end. The narrowing loses nothing, because the
// index is below a 32-bit count.
Ref<NVXIndirectRenderCommand> ICB::indirectRenderCommandAtIndex(uint64_t index) {
    if (!_render || index >= _count) return nullptr;
    return makeRef<ZVKW9XFamilyIndirectRenderCommand>(*this, static_cast<uint32_t>(index));
}

Ref<NVXIndirectComputeCommand> ICB::indirectComputeCommandAtIndex(uint64_t index) {
    if (!_compute || index >= _count) return nullptr;
    return makeRef<ZVKW9XFamilyIndirectComputeCommand>(*this, static_cast<uint32_t>(index));
}

// Clamps in 64 bits before narrowing, and first never exceeds the count, so the subtraction cannot
// wrap. Of 10 commands, the range at 8 with length 5 gives 8 and 2; one at 12 gives first 10 and
// count 0.
ICB::Commands ICB::commandsWithin(NVXRange range) const {
    const auto first = static_cast<uint32_t>(std::min<uint64_t>(range.location, _count));
    return {first, static_cast<uint32_t>(std::min<uint64_t>(range.length, _count - first))};
}

ICB::CommandCopy ICB::copyWithin(const ICB& source, NVXRange range, const ICB& destination, uint64_t destinationIndex) {
    // The copy program reads both buffers as the source's kind; a compute command has no place in a render buffer's
    // records, nor a render command in a compute buffer's.
    if (source.kind() != destination.kind()) return {};
    // The source is clamped first, and what is left is then clamped to the destination. Commands 6
    // to 13 of a source with 10 leave 4; at index 14 of a destination with 16 only 2 fit, so the
    // result is 6, 14 and 2.
    const Commands from = source.commandsWithin(range);
    const Commands to = destination.commandsWithin({destinationIndex, from.count});
    return {from.first, to.first, to.count};
}

void ICB::resetWithRange(NVXRange range) {
    const auto [first, count] = commandsWithin(range);
    // A range wholly outside the buffer ends here, before any record address is formed from it.
    if (count == 0) return;
    if (_compute) {
        resetComputeCommands(*_compute, *_constants, first, count);
    } else {
        resetRenderCommands(*_render, first, count);
    }
}
