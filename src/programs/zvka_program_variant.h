// The GPU-ready form of one compiled function for one key.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compiler/zvka_visible_functions_map.h"
#include "programs/zvka_compile_statistics.h"
#include "programs/zvka_gather_plan.h"
#include "programs/zvka_object_copy.h"
#include "programs/zvka_runtime_state.h"
#include "programs/zvka_state_load_state.h"

namespace ZVK {

// What the compiler says of a function. Linking changes the state-load state's figures, never these.
struct FunctionFigures {
    explicit FunctionFigures(const VariantSource&);

    uint32_t entryOffset;
    uint32_t temporaryRegisterCount;
    uint32_t spillBytes, threadInvariantSpillBytes;
    uint32_t interfaceRegisterBytes;
    uint32_t frameBytes, callFrameBytes;
    uint32_t scratchAreaBytes, scratchReadBytes, scratchWriteBytes;
    uint32_t samplerSlotsEnd;  // linked libraries' samplers come after it
    ArgumentMask<128> indirectlyWrittenTextures;

    bool hasSideEffects;
    bool hasTextureStores;
    bool readsThreadgroupSystemRegisters;
    bool needsBuiltinState;
    bool needsFastIntegerDivide;
    bool hasLargeStack;
    bool usesRaytracing;
    bool usesArgumentBuffers;
};

// The base of all variants, applications' and the driver's. A stage class holds the state-load state, and its
// constructor hands that to `attach`. A variant is owned by its cache entry, or, as a clone, by a pipeline; it must not
// outlive the device core.
//
// Pipelines that share a variant finalise and update it under its mutex. Encoders read it without.
class ProgramVariant {
public:
    struct MemoryRange {
        // NOLINTNEXTLINE(modernize-use-nullptr): the check takes the 0 of the made comparison for a pointer
        auto operator<=>(const MemoryRange&) const = default;

        uint64_t start, length;
    };

    virtual ~ProgramVariant();

    // Completes the gather plan and the hardware words. Does nothing the second time, or for a driver program.
    void finalize();
    // Makes room for what a pipeline has linked to the finalised variant.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState&);
    bool isFinalized() const;
    // Runs `read` while no pipeline finalises or updates the variant.
    template <class Read>
    void whileUnchanged(Read&& read) const {
        std::lock_guard guard(_mutex);
        read();
    }

    W9X::Device& device() const { return _device; }
    const ArgumentTableLayout& layout() const { return _layout; }
    uint64_t uniqueIdentifier() const { return _uniqueIdentifier; }
    const ProgramIdentity& identity() const { return _identity; }
    bool isClone() const { return _isClone; }

    const ProgramPlacement& placement() const { return _placement; }
    BufferView code() const { return _placement.code.view(); }
    const FunctionFigures& figures() const { return _figures; }
    const CompileStatistics& statistics() const { return _statistics; }
    const std::vector<MemoryRange>& memoryRanges() const { return _memoryRanges; }

    const ProgramVariantESLState& stateLoad() const { return *_stateLoad; }
    const ArgumentGatherPlan& gatherPlan() const { return _plan; }
    const ArgumentMask<128>& writtenTextures() const { return _writtenTextures; }
    const ArgumentMask<128>& writtenBuffers() const { return _writtenBuffers; }
    // The slots whose resources a command lists again when this variant follows `before` in its stage: those that it
    // uses and `before` did not, and those that it writes where `before` only read them, so that the write is listed.
    struct SlotsToList {
        ArgumentMask<128> buffers, textures;
    };
    SlotsToList slotsToListAfter(const ProgramVariant* before) const;
    const DynamicLoader::GlobalBindingTableLayout& globalBindings() const { return _globalBindings; }

    // Linking. All of it is empty for a driver program.
    const DynamicLoader::LinkInfo& linkInfo() const { return _linkInfo; }
    DynamicLoader::ModuleInfo moduleInfo() const;
    const VisibleFunctionsMap& visibleFunctions() const { return _visibleFunctions; }
    const KeptObjectCopy& objectCopy() const { return _objectCopy; }
    // After a link has patched the code.
    void updateObjectCopy() {
        std::lock_guard guard(_mutex);
        _objectCopy.updateText(_placement.code.bytes());
    }

protected:
    // Places and announces the code. A driver program's gather plan is then complete but for its driver arguments. The
    // layout is a constant.
    ProgramVariant(const ArgumentTableLayout&, const VariantSource&);
    // A clone, with its own copy of the sections. The stage clones its state for `code()`, and then calls
    // `cloneProgramInfo`. Nothing may update the source meanwhile.
    ProgramVariant(const ProgramVariant& source);

    // Gives the state the sections. For an application's function, also relocates them and reads the link information.
    void attach(ProgramVariantESLState&, const ZVCDeserializedReply&);
    void cloneProgramInfo(ProgramVariantESLState&);

    // Both run under the mutex. When the first is called, the plan lacks only its driver arguments.
    virtual void finalizeStage(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&) {}
    virtual void updateStage(const DynamicLoader::RuntimeState&) {}

    // For the stages that encoders gather for: once `_plan.driverArguments.entries` are written. It also plans the
    // function's own part of the global binding table.
    void finalizeDriverArguments(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&);
    // These store only what changes.
    void mergeGlobalBindings(const DynamicLoader::GlobalBindingTableLayout&);
    void markIndirectlyWrittenTextures();

    ArgumentGatherPlan _plan;
    ArgumentMask<128> _writtenTextures, _writtenBuffers;

private:
    // What finalisation needs of the reply. A variant that is cloned before then shares it.
    struct Pending;

    void readUsage(const ZVCDeserializedReply&, const ZVCCodeGenerator::ShaderInfo&);
    void markWrittenBindings(const ProgramBindingRemap&, const ProgramBindingsAndDMAList&);
    void planBindingPositions(const Pending&);
    DynamicLoader::PlacedSections placedSections() const;

    W9X::Device& _device;
    const ArgumentTableLayout& _layout;
    const uint64_t _uniqueIdentifier;
    const ProgramIdentity _identity;
    const FunctionFigures _figures;
    const CompileStatistics _statistics;
    const ProgramPlacement _placement;
    const ProgramAnnouncement _announcement;
    const bool _isClone = false;
    std::vector<MemoryRange> _memoryRanges;
    KeptObjectCopy _objectCopy;

    ProgramVariantESLState* _stateLoad = nullptr;
    DynamicLoader::LinkInfo _linkInfo;
    VisibleFunctionsMap _visibleFunctions;

    mutable std::mutex _mutex;
    std::shared_ptr<const Pending> _pending;  // null once finalised
    DynamicLoader::GlobalBindingTableLayout _globalBindings;
};

// Whether `bytes` of stack for each thread are too many for the function.
bool exceedsStackLimit(const ProgramVariant&, uint32_t bytes);

}  // namespace ZVK
