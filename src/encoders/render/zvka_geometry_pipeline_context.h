// The emulated object and mesh stages of a render encoder.
#pragma once

#include <nuvra/render_state.h>
#include <nuvra/types.h>

#include <optional>

#include "encoders/compute/zvka_compute_context.h"
#include "hardware/zvka_mesh_emulation_records.h"
#include "pipelines/zvka_compute_pipeline.h"
#include "pipelines/zvka_driver_pipelines.h"

class NVXBuffer;
class NVXSamplerState;
class NVXTexture;
class NVXVisibleFunctionTable;

namespace ZVK {

class MeshSWProgramVariant;
class ObjectSWProgramVariant;
class RenderContext;
class RenderPipeline;

enum class GeometryStage : uint8_t { Object, Mesh };

// The compute driver slots through which the emulation's own kernels find a pass's records.
namespace GeometrySlot {
inline constexpr uint32_t kStateBlock = 44;
inline constexpr uint32_t kHeaderRecord = 52;
}  // namespace GeometrySlot

// The bits of the vertex stage's state word that stand for its driver words of a draw's record and of the pass's state
// block.
namespace GeometryValue {
inline constexpr uint16_t kDrawRecord = 1 << 11, kStateBlock = 1 << 12;
}  // namespace GeometryValue

// What a mesh pipeline tells its draws, copied when it is bound.
struct MeshPipelineParameters {
    uint32_t objectMaxThreads = 0, meshMaxThreads = 0;
    uint32_t payloadLength = 0;
    uint32_t vertexBytes = 0;  // for all amplified views
    uint32_t primitiveCount = 0, primitiveBytes = 0;
    uint32_t topologyClass = 0;  // vertices of a primitive: 1, 2 or 3; 0 unspecified
    NVXPrimitiveType primitiveType = NVXPrimitiveType::Point;
};

// Runs object and mesh functions as compute kernels on three compute contexts whose commands travel inside the render
// command, and lets the pass draw what the mesh stage wrote. The object context also runs the kernel that follows all
// object work, the mesh context the one before the first mesh work, the setup context the one that prepares a pass.
//
// Created by its render encoder on first need, always inside an open pass, and owned by it; used on its thread.
class SWGeometryPipelineContext {
public:
    // The outcome of a step that may need more room than the command has.
    struct Outcome {
        enum Kind : uint8_t {
            Done,
            NeedsSplit,  // nothing more can go into this command
            Split,       // the render encoder has split the pass already
        };
        Kind kind = Done;
        uint64_t splitMask = 0;
    };

    explicit SWGeometryPipelineContext(RenderContext&);
    SWGeometryPipelineContext(const SWGeometryPipelineContext&) = delete;
    ~SWGeometryPipelineContext();

    // Called once the encoder holds it: begins the emulation in the open pass, splitting it once if need be.
    void beginFirstPass();

    // Passes. A pass without mesh draws leaves the render command as it was.
    Outcome beginRenderPass();
    void endRenderPass(bool split);
    void skipCommand();
    // Marks the pass as lost: its commands are skipped, and encoding goes on.
    void losePass();
    bool anyDrawMeshCalls() const { return _passDrawCount != 0; }
    uint32_t passDrawCount() const { return _passDrawCount; }
    uint64_t headerRecordAddress() const { return _headerAddress; }
    // The fences before the geometry stages are waited for by the setup stream instead of the render command. A
    // command skipped as it ends gives them back to the pass, whose next command waits for them.
    void finalizeMeshFences();
    void settleMeshFences(bool commandSkipped);
    // The aliasing barrier goes into the setup stream as the command ends, when the pass can no longer split: the
    // stream keeps room for it from the request on, in every command of the pass.
    [[nodiscard]] bool keepRoomForAliasBarrier();
    void encodeResourceAliasQueueBarrier();
    static constexpr uint32_t getEmulationPayloadSize() { return 2472 + MeshEmulation::Payload::kBytes; }
    static constexpr bool needsEmulationCommand() { return false; }

    // Pipelines. One without an emulated mesh stage changes nothing.
    void setRenderPipelineState(const RenderPipeline&);
    bool hasObjectStage() const { return _objectVariant != nullptr; }
    const ObjectSWProgramVariant* objectVariant() const { return _objectVariant; }
    const MeshSWProgramVariant* meshVariant() const { return _meshVariant; }
    bool exportsPointSize() const;
    const MeshPipelineParameters& parameters() const { return _parameters; }
    void setAmplificationCount(uint32_t count);

    // Draws. A draw above the pipeline's threadgroup limits is dropped.
    void drawMeshThreadgroups(const NVXSize& threadgroups, const NVXSize& objectThreadgroup,
                              const NVXSize& meshThreadgroup);
    void drawMeshThreads(const NVXSize& threads, const NVXSize& objectThreadgroup, const NVXSize& meshThreadgroup);
    void drawMeshThreadgroupsWithIndirectBuffer(NVXBuffer&, uint64_t offset, const NVXSize& objectThreadgroup,
                                                const NVXSize& meshThreadgroup);
    // The application keeps the arguments resident.
    void drawMeshThreadgroupsWithIndirectBuffer(uint64_t arguments, const NVXSize& objectThreadgroup,
                                                const NVXSize& meshThreadgroup);
    struct MeshDraw {
        bool inThreads = false;
        uint64_t indirectArguments = 0;  // 0 for a direct draw
        KervoNuvraResource* indirectResource = nullptr;
        NVXSize grid{}, objectThreadgroup{}, meshThreadgroup{};
    };
    void drawMeshCommonWithRetry(const MeshDraw&);
    // The one retry of a draw, in the command that the pass was split into for it; a refusal there loses the pass.
    // `splitForTheDraw`: the draw's own room check split it, rather than earlier work that lost the command.
    // `splitMask`: the pass is still to be split for the draw, with these reasons.
    void retryInSplitCommand(const MeshDraw&, bool splitForTheDraw, std::optional<uint64_t> splitMask = std::nullopt);
    Outcome drawMeshCommon(const MeshDraw&);

    // Bindings of the object and the mesh stage, which their compute contexts keep.
    void setBytes(GeometryStage, uint64_t slot, const void* bytes, uint64_t length,
                  std::string_view call = __builtin_FUNCTION());
    void setBuffer(GeometryStage, uint64_t slot, NVXBuffer*, uint64_t offset,
                   std::string_view call = __builtin_FUNCTION());
    void setBuffers(GeometryStage, uint64_t first, std::span<NVXBuffer* const>, std::span<const uint64_t> offsets,
                    std::string_view call = __builtin_FUNCTION());
    void setBufferOffset(GeometryStage, uint64_t slot, uint64_t offset, std::string_view call = __builtin_FUNCTION());
    void setVisibleFunctionTable(GeometryStage, uint64_t slot, NVXVisibleFunctionTable*,
                                 std::string_view call = __builtin_FUNCTION());
    // Under emulation only, as a visible function table: the slot holds the table's own record, which shares the
    // memory, identifier and length of the visible table that it calls through, as on the other stages. A pass with
    // these stages reports no group of what it writes, so the record decides nothing further here.
    void setIntersectionFunctionTable(GeometryStage, uint64_t slot, NVXIntersectionFunctionTable*,
                                      std::string_view call = __builtin_FUNCTION());
    void setTextures(GeometryStage, uint64_t first, std::span<NVXTexture* const>,
                     std::string_view call = __builtin_FUNCTION());
    void setSamplers(GeometryStage, uint64_t first, std::span<NVXSamplerState* const>,
                     std::string_view call = __builtin_FUNCTION());
    void setSamplers(GeometryStage, uint64_t first, std::span<NVXSamplerState* const>,
                     std::span<const float> lodMinClamps, std::span<const float> lodMaxClamps,
                     std::string_view call = __builtin_FUNCTION());
    void setThreadgroupMemoryLength(GeometryStage, uint64_t length, uint64_t index,
                                    std::string_view call = __builtin_FUNCTION());
    // A tool's buffer, by its negative index; it is not made resident.
    void setDispatchPrivateBuffer(GeometryStage, uint64_t address, int64_t index);
    // The same slots, counted from the first of them; an index past the table binds nothing.
    void setToolsDispatchBuffer(GeometryStage, uint64_t address, uint32_t index,
                                std::string_view call = __builtin_FUNCTION());
    // Either of those by the slot itself.
    void setToolsAddress(GeometryStage, uint64_t slot, uint64_t address, std::string_view call = __builtin_FUNCTION());
    void barrier(GeometryStage, eZVKBarrierVisibility);

    ComputeContext& service(GeometryStage stage) { return stage == GeometryStage::Object ? _object : _mesh; }
    const ComputeContext& service(GeometryStage stage) const {
        return stage == GeometryStage::Object ? _object : _mesh;
    }
    // Moves what the stages' commands captured so far, setup first, into `into`: its open command's, or its own.
    void handCapturedProgramsTo(ProgramAddressCapture& into);
    const StagedComputeCommand& stagedCommand(GeometryStage stage) const {
        return stage == GeometryStage::Object ? _objectBlock : _meshBlock;
    }
    const StagedComputeCommand& setupCommand() const { return _setupBlock; }

private:
    static ComputeContextConfig serviceConfig(RenderContext&, Pool, StagedComputeCommand&);
    const ComputePipeline& driverKernel(DriverKernel) const;
    void addStageFlags();
    // The two arguments of an emulation kernel; the second's CPU address, or null when there was no room.
    uint8_t* bindKernelArguments(ComputeContext&, uint64_t stateBlock, bool writeStateBlock);
    Outcome splitOutcome(const ComputeContext&) const;
    bool reserveServiceBegin();
    // The pass has no room for its emulation: nothing more is written in this command.
    Outcome loseBegin();
    void publishStateBlock();
    // The record of a draw in an ended pass lies in memory that the new pass's command need not list: a program that
    // the new pass places before its first draw, as a split within a draw's state does, reads no address rather than
    // that one.
    void forgetDrawRecord();
    // A vertex program that reads the word has its arguments gathered again at the next draw.
    void markVertexDriverWord(uint16_t value);
    void beginObjectStream();
    void runPostObjectKernel();
    bool runPreMeshKernel();
    void patchObjectStream();
    void buildEmulationCommand();
    void writeStagedRecord(uint8_t* destination, const StagedComputeCommand&) const;
    uint8_t* placeDrawRecord(uint64_t& gpuAddress);
    void fillDrawRecord(uint8_t* record, const MeshDraw&, const std::array<uint32_t, 3>& counts) const;
    bool dispatchObjectStage(const MeshDraw&, const std::array<uint32_t, 3>& counts);
    bool dispatchMeshStage(const MeshDraw&, uint64_t record, const std::array<uint32_t, 3>& counts);
    // The object work of a draw that moves to the next command before its mesh work is written.
    struct PassedOverObjectWork {
        uint8_t* placeholderBefore = nullptr;
        size_t entriesBefore = 0, entriesAfter = 0;  // the draw's capture entries around its object dispatch
    };
    void passOverObjectWork(const PassedOverObjectWork&);
    size_t capturedObjectEntries();

    RenderContext& _render;
    ContextCommon& _common;

    StagedComputeCommand _setupBlock{}, _objectBlock{}, _meshBlock{};
    ComputeContext _object, _mesh, _setup;
    FenceList _waitsGivenToSetup;

    // The pass.
    uint32_t _passDrawCount = 0;
    bool _beginFailed = false;
    uint8_t* _header = nullptr;
    uint64_t _headerAddress = 0;
    uint8_t* _chunkLinkSlot = nullptr;
    uint64_t _stateBlock = 0;
    uint32_t _stateBufferHandle = 0;
    uint64_t _stateBlockOffset = 0;
    uint8_t* _setupArgumentSlot = nullptr;
    uint8_t* _linkA = nullptr;
    uint8_t* _lastObjectPlaceholder = nullptr;
    // Behind link word B lies object work that no draw of the pass draws.
    bool _objectWorkPassedOver = false;
    uint8_t* _linkB = nullptr;
    uint64_t _objectStreamResume = 0;

    // The pipeline.
    const ObjectSWProgramVariant* _objectVariant = nullptr;
    const MeshSWProgramVariant* _meshVariant = nullptr;
    ComputePipeline _objectPipeline, _meshPipeline;
    MeshPipelineParameters _parameters;
};

}  // namespace ZVK
