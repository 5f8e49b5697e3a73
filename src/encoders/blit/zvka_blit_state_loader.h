// Puts the programs of the hardware blits on the shader cores: each program's argument block and state-load program
// in the command's pools, and for compute blits their dispatch record in the compute control stream. Part of a blit
// dispatch context, and used on its thread.
#pragma once

#include <array>
#include <optional>

#include "command/zvka_data_buffer_allocator.h"
#include "hardware/zvka_blit_compute_tables.h"
#include "hardware/zvka_launch_token.h"

namespace ZVK {

class BlitComputeProgramVariant;
class BlitDispatchContext;
class BlitFragmentProgramVariant;
struct BlitFragmentArgumentTable;
struct BlitFragmentDriverTable;
class ContextCommon;
class Framebuffer;
struct GPUConfiguration;
struct FunctionFigures;
struct StateLoaderProgramsTracker;
struct ZVK3DCommandCommonRec;

class BlitUSCStateLoader {
public:
    static constexpr uint32_t kDispatchRecordBytes = sizeof(CDMEncoderGen5_2::InstanceToken);
    // What a compute or vertex-stage command takes from the fragment context-state pool as it begins, before any
    // context-switch area.
    static constexpr uint64_t kFragmentPoolRoom = 19;

    // The pools of the blit encoders on this GPU, which their compute context is built with.
    static DataBufferConfigs dataBufferConfigs(const GPUConfiguration&);

    // The image-block bytes that a dispatch's threadgroup needs (driver-table word 9).
    static uint32_t imageBlockBytes(uint32_t sampleBytes, uint32_t threadgroupWidth, uint32_t threadgroupHeight);

    struct ComputeDispatch {
        const BlitComputeProgramVariant& variant;
        BlitComputeArgumentTable& arguments;
        BlitComputeDriverTable& driver;  // holds the grid and threadgroup size and the threadgroup memory
        uint32_t localMemoryBytes;
        uint32_t threadgroupWidth, threadgroupHeight;
    };

    // What one later emission of the variant needs, on top of what is reserved already. False when a pool cannot
    // grow; the resource list is then full.
    [[nodiscard]] bool reserveComputeProgramVariantArguments(DataBufferAllocator&, const BlitComputeProgramVariant&);
    // Writes the program and its dispatch record, reserving first. False, with nothing written, when a pool cannot
    // grow. `dispatchCount` may be null.
    [[nodiscard]] bool emitComputeProgramVariantArguments(DataBufferAllocator&, const ComputeDispatch&,
                                                          uint32_t* dispatchCount);
    // Lists the program's code and data for the open command, among what the blit under way lists of its own.
    static void bindComputeProgramVariantResources(BlitDispatchContext&, const BlitComputeProgramVariant&);

    // The fragment-stage words of a blit's draw: the program's resource word, its state-load program word and its
    // varying-table word.
    using FragmentWords = std::array<uint32_t, 3>;

    // Places a blit's fragment program and its arguments, reserving first. Nothing when a pool cannot grow.
    std::optional<FragmentWords> emitFragmentProgramVariantArguments(ContextCommon&, const BlitFragmentProgramVariant&,
                                                                     BlitFragmentArgumentTable&,
                                                                     BlitFragmentDriverTable&, const Framebuffer&);

    // Places the programs that load and store the tiles of a blit's render pass, and writes their words and the
    // tile-memory size into its record. False, with the record incomplete, when a pool cannot grow.
    [[nodiscard]] bool setupBlitCommand(ZVK3DCommandCommonRec&, ContextCommon&, const Framebuffer&);

    StateLoaderProgramsTracker* tracker = nullptr;  // for encoders that capture program addresses

    // The largest needs of the programs of the encoder's passes so far. The spill check of render blits takes the
    // first, the spill bytes of a thread and of its state-load program; the second is of interface registers and call
    // frames.
    uint32_t scratchMaximum = 0;
    uint32_t secondScratchMaximum = 0;
    uint32_t registerCount = 0;
    uint64_t localMemoryWord = 0;

private:
    void raiseScratch(const FunctionFigures&);
};

}  // namespace ZVK
