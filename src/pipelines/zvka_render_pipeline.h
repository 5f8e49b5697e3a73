// The core of render, mesh and tile pipelines: what the render encoders bind.
#pragma once

#include <nuvra/program_address_table.h>
#include <nuvra/render_pipeline_descriptor.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "compiler/zvka_specialization_state.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_mempool_template.h"
#include "hardware/zvka_ppp_pipeline_words.h"
#include "hardware/zvka_spill.h"
#include "hardware/zvka_tessellation_state.h"
#include "kervo/resource_record.h"
#include "pipelines/zvka_linked_stage.h"
#include "pipelines/zvka_specialization_linker_state.h"

class ZVKW9XFamilyRenderPipeline;

namespace ZVK {

class FragmentProgramVariant;
class FunctionTableSet;
class MeshSWProgramVariant;
class ObjectSWProgramVariant;
class ProgramVaryingTable;
class StageProgramVariant;
class TileProgramVariant;
class VertexProgramVariant;

// Each is the number of its bit in `NVXRenderStages`.
enum class RenderStage : uint8_t { Vertex, Fragment, Tile, Object, Mesh };
inline constexpr std::array kRenderStages{RenderStage::Vertex, RenderStage::Fragment, RenderStage::Tile,
                                          RenderStage::Object, RenderStage::Mesh};

template <class T>
struct PerRenderStage : std::array<T, kRenderStages.size()> {
    T& operator[](RenderStage stage) { return this->data()[toUnderlying(stage)]; }
    const T& operator[](RenderStage stage) const { return this->data()[toUnderlying(stage)]; }
};

// The limits of a mesh pipeline's dispatches, and the shape of what its mesh stage writes.
struct GeometryPipelineState {
    using Dimensions = std::array<uint32_t, 3>;

    // From the descriptor and the functions together.
    Dimensions object_tg_dims{}, mesh_tg_dims{}, max_mesh_tgs{};
    uint32_t payload_size = 0;
    uint32_t object_max_threads_per_tg = 0, mesh_max_threads_per_tg = 0;

    // From the mesh variant. The sizes are for all amplified views.
    uint32_t vertex_size = 0, primitive_size = 0;
    uint32_t max_vertices = 0, max_primitives = 0;
    uint32_t topology = 0;  // vertices for each primitive
};

// What derived pipelines and clones copy from their source.
struct RenderPipelineSettings : TessellationSettings {
    void setRasterizationEnabled(bool enabled) {
        rasterization_enabled = enabled;
        _ZvkPppStatePppCtrlPso::kRasterizerDiscard.set(cull_state.ctl, !enabled);
    }

    SpillParamsCommon vertex_spill_params, fragment_tile_spill_params;
    uint32_t max_vertex_amplification_count = 1;
    float sample_coverage = 1;
    uint32_t sample_mask = 0xFFFFFFFF;
    uint32_t sample_count = 1;
    bool rasterization_enabled = true;  // false for the driver's own pipelines
    bool supports_indirect_command_buffers = false;
    std::optional<uint32_t> explicit_visibility_group_id;
    ISPTokenIndirect isp_state;
    CullTokenIndirect cull_state;
    GeometryPipelineState geometry_pipeline_state;

    // Both are there when the fragment function leaves its formats or its tile offsets open.
    std::optional<SpecializableRenderPipelineState> specializableState;
    std::optional<SpecializableRenderPipelineLinkerState> specializableLinkerState;
    // The layout of tile memory is not known before the pass: encoders must then ask `fragmentISPStateFor`.
    bool must_derive_mrt_masks_late = false;
    // The channels that the framebuffer functions read and write, four for each render target.
    uint32_t logical_input_mrt_mask = 0, logical_output_mrt_mask = 0;
    std::array<uint32_t, kMaxDrawBuffers> stateful_or_specialized_draw_buffer_offsets{};
};

// One thread builds it: settings, then variants, then links, then `finalize`. Encoders then read it without a lock. It
// is part of an API object, or one of the device's own, and must not outlive the device core.
class RenderPipeline : public RenderPipelineSettings {
public:
    using ResourceCallback = std::function<void(KervoNuvraBareResource&)>;
    using AdditionalFunctions = PerRenderStage<std::span<const Ref<NVXFunction>>>;

    static constexpr size_t kMaxResources = 32;  // the width of the masks

    // `object` is the API object that it is part of.
    explicit RenderPipeline(ZVKW9XFamilyRenderPipeline* object = nullptr);
    // One of the driver's own vertex functions, which it owns. It is complete, and rasterises nothing.
    explicit RenderPipeline(std::unique_ptr<VertexProgramVariant> driverFunction);
    RenderPipeline(const RenderPipeline&) = delete;
    ~RenderPipeline();

    // Each variant may be null. It stays its cache's.
    void setVertexVariant(VertexProgramVariant*, uint32_t maxCallStackDepth);
    void setFragmentVariant(FragmentProgramVariant*, uint32_t maxCallStackDepth, bool clearQualifiedDepthDirection);
    void setTileVariant(TileProgramVariant*, uint32_t maxCallStackDepth);
    void setObjectVariant(ObjectSWProgramVariant*);
    void setMeshVariant(MeshSWProgramVariant*);  // after the amplification count
    // Takes the place of the fragment variant's own table.
    void setVaryingTable(std::shared_ptr<const ProgramVaryingTable>);

    // Links one stage. A fragment stage with open framebuffer access needs both specializable states first. The filter
    // and the message may be null.
    bool load(RenderStage, const StageLinkInputs&, DynamicLoader::DynamicLibraryFilter*, std::string* message);

    // False when there is no slot for the descriptor's resource index.
    bool finalize(Device&, const NVXRenderPipelineDescriptor&);
    bool finalize(Device&, const NVXMeshRenderPipelineDescriptor&);
    void finalize(Device&, const NVXTileRenderPipelineDescriptor&);

    // The other ways to fill a new core. After a failure it can only be destroyed. The source's variants must outlive
    // it. A clone has code, libraries and function tables at addresses of its own.
    void clone(const RenderPipeline& source, Device&);
    bool deriveFrom(const RenderPipeline& source, Device&, const AdditionalFunctions&, std::string* message);
    bool specializeFrom(const RenderPipeline& source, Device&, const SpecializableRenderPipelineState& completed);

    // Null for the driver's own.
    ZVKW9XFamilyRenderPipeline* object() const { return _object; }
    StageProgramVariant* variantOf(RenderStage stage) const { return _variants[stage]; }
    const DynamicLoader::RuntimeState& runtimeState(RenderStage stage) const {
        return linked[stage].loader_runtime_state;
    }
    // The one that draws use. Only with a fragment variant.
    const ProgramVaryingTable& varyingTable() const;
    // The fragment stage's pass state for the channels that it reads and writes. It has no pass bits while a format is
    // unknown.
    FragmentISPState fragmentISPStateFor(const _ZVCDrawBufferState&, uint32_t inputMask, uint32_t outputMask) const;
    // Puts its explicit visibility group in place of the fragment stage's channels in its hidden-surface words, whether
    // it worked them out or an encoder did from the pass's attachments.
    void applyVisibilityGroup(ISPTokenIndirect& words) const;
    // The pool that stands in for the device's function-table pool while a clone is bound. Null for all others.
    Mempool* cloneVisibleFunctionTableHeap() const;

    // Reports what must be resident, once for each place that holds it, and always in the same order.
    void enumResources(const ResourceCallback&) const;

    // For profilers.
    NVXBinariesByLabel pipelineBinaries() const;
    void appendProgramAddressTables(NVXMappedBinaries&) const;

    FragmentProgramVariant* fragment_variant = nullptr;
    VertexProgramVariant* vertex_variant = nullptr;
    TileProgramVariant* tile_variant = nullptr;
    ObjectSWProgramVariant* object_variant = nullptr;
    MeshSWProgramVariant* mesh_variant = nullptr;
    // What the hardware's vertex stage runs: the mesh variant's pass-through function, or else the vertex variant.
    const VertexProgramVariant* hardware_vertex_variant = nullptr;

    // The allocations of the variants, each once. A mask has a bit for each entry that its stage needs.
    std::array<KervoResourceInfo, kMaxResources> resource_info{};
    uint32_t resource_info_count = 0;
    uint32_t vertex_resource_mask = 0;
    uint32_t fragment_resource_mask = 0;  // also the tile stage's
    uint32_t object_resource_mask = 0;
    uint32_t mesh_resource_mask = 0;
    // An allocation found the table full: it is in no mask, and the pipeline must not be used.
    bool resources_overflowed = false;

    PerRenderStage<LinkedStage> linked;
    // Whether draws must bind the two tables of each runtime state.
    bool requires_binary_linking_bindings = false;
    std::shared_ptr<FunctionTableSet> vft_set;  // a derived pipeline shares its source's
    std::shared_ptr<const ProgramVaryingTable> program_varying_table;

    // For indirect command buffers. Only a pipeline that was finalised has a slot.
    struct ExecuteIndirectPipelineState {
        uint64_t pipeline_state_gpu_address = 0;
        Heap::Allocation allocation;
    } ei_state;
    RangeAllocation resource_indirection_heap_allocation;

private:
    // What a fragment stage is linked with besides its libraries. Empty for the other stages.
    struct FramebufferLinkage {
        // They point into this object.
        StageLinkOptions options(bool supportsIndirectCommandBuffers) const {
            return {supportsIndirectCommandBuffers, nullptr, builtinState ? &*builtinState : nullptr, modules};
        }

        std::optional<DylibBuiltinState::MainBuiltinPsoState> builtinState;
        std::vector<DynamicLoader::ModuleInfo> modules;
    };

    // Stages.
    void install(RenderStage, StageProgramVariant*, uint32_t maxCallStackDepth);
    void recordResources(RenderStage);
    void recordResources(const StageProgramVariant&, uint32_t& stageMask);
    void recordResource(const KervoNuvraBareResource&, uint32_t& stageMask);
    bool fragmentLeavesFramebufferOpen() const;
    void takeFragmentPassState();
    void takeFragmentDepthDirection(bool clearQualifiedDepthDirection);

    // A derivation's own part; false at the first merge or link that fails.
    bool mergeAndLinkAdditionalFunctions(std::span<const RenderStage>, const RenderPipeline& source, Device&,
                                         const AdditionalFunctions&, std::string* message);

    // Finalisation.
    void finalizeStages(Device&);
    void constructVisibleFunctionHandles(RenderStage, const NVXLinkedFunctions&);
    void noteVisibilityGroup(uint64_t visibilityGroup);
    bool finalizeIndirection(Device&, uint64_t resourceIndex);
    void noteBinaryLinkingBindings();
    void recordTelemetry(Device&) const;
    void constructSpillParams(Device&);
    void buildExecuteIndirectRecord(Device&);

    // Framebuffer functions.
    void linkSpecialization(Device&);
    void loadNonDestructiveStatelessPSO(Device&, const _ZVCDrawBufferState&, const SpecializableRenderPipelineState&,
                                        unsigned renderTarget);
    FramebufferLinkage framebufferLinkageOf(RenderStage) const;

    // Copies.
    void copyState(const RenderPipeline& source);
    void updateSharedVariants(std::span<const RenderStage>, Device&);
    void copyStateAndFunctionsFromOriginal(const RenderPipeline& source);
    void cloneVariants(const RenderPipeline& source);
    void cloneFunctionTables(const RenderPipeline& source, Device&);
    bool incrementalLoad(RenderStage, const RenderPipeline& source, const FramebufferLinkage&, std::string* message);

    template <class Variant>
    Variant* ownedCopyOf(const Variant* source) {
        if (!source) return nullptr;
        source->whileUnchanged([&] { _ownedVariants.push_back(std::make_unique<Variant>(*source)); });
        return static_cast<Variant*>(_ownedVariants.back().get());
    }

    ZVKW9XFamilyRenderPipeline* const _object;
    PerRenderStage<StageProgramVariant*> _variants{};
    std::vector<std::unique_ptr<StageProgramVariant>> _ownedVariants;
};

namespace W9X {
using ZVK::RenderPipeline;
}

}  // namespace ZVK
