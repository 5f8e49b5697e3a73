// The keys of application functions. `UserProgramKeyFactory` builds them from pipeline descriptors.
#pragma once

#include <nuvra/library.h>
#include <nuvra/pipeline_options.h>

#include "compiler/zvka_context_states.h"
#include "compiler/zvka_program_key.h"
#include "compiler/zvka_varyings.h"

namespace ZVK {

// Names the code that a function is linked against.
struct LinkedCodeIdentities {
    LinkedCodeIdentities() = default;
    LinkedCodeIdentities(const NVXDynamicLibraries&, const NVXLinkedFunctions&);

    bool empty() const { return dynamic_libraries_hash.empty() && visible_functions_hash.empty(); }

    std::vector<NVXUINT256_t> dynamic_libraries_hash;
    // The combined hash of the linked functions, then that of the private ones, each followed by a separator.
    std::vector<NVXUINT256_t> visible_functions_hash;
};

// What the keys of all stages have.
template <_ZVCStreamToken Token, class ContextState>
struct StageProgramKey : ProgramKey<Token> {
    bool getSupportIndirectCommandBuffers() const { return supportIndirectCommandBuffers; }

    ContextState cs;
    std::string frameworkData;  // what the runtime tells the compiler beside the key
    bool supportIndirectCommandBuffers = false;
    LinkedCodeIdentities linkedCode;
    NVXPipelineOption non_reflection_pipeline_options = NVXPipelineOption::None;

protected:
    // A variant with linked code is linked in place and cannot be shared, so its key equals none, not even itself.
    // The kept pipeline options reach the compiler with the request, so they tell every stage's variants apart.
    bool matches(const StageProgramKey& other) const {
        return linkedCode.empty() && other.linkedCode.empty() && cs == other.cs &&
               supportIndirectCommandBuffers == other.supportIndirectCommandBuffers &&
               non_reflection_pipeline_options == other.non_reflection_pipeline_options &&
               frameworkData == other.frameworkData;
    }
};

struct ComputeProgramKey : StageProgramKey<_ZVCStreamToken::Compute, _ZVCComputeStateZVP> {
    void addToSerializeStream(KeyStream&) const;
    void addToDigest(Platform::Sha256&) const;
    bool operator==(const ComputeProgramKey& other) const { return matches(other); }
};

struct TileProgramKey : StageProgramKey<_ZVCStreamToken::Tile, _ZVCFragmentContextStateZVP> {
    void addToSerializeStream(KeyStream&) const;
    void addToDigest(Platform::Sha256&) const;
    bool operator==(const TileProgramKey& other) const {
        return matches(other) && ds.describesSameTargetsAs(other.ds) && ts == other.ts;
    }

    _ZVCDrawBufferState ds;
    _ZVCTileState ts;
};

struct FragmentProgramKey : StageProgramKey<_ZVCStreamToken::Fragment, _ZVCFragmentContextStateZVP> {
    void addToSerializeStream(KeyStream&) const;
    void addToDigest(Platform::Sha256&) const;
    bool legalizeStateForTargetOS(const ZVCTargetOS&);
    bool operator==(const FragmentProgramKey& other) const {
        return matches(other) && ds.describesSameTargetsAs(other.ds) && vv == other.vv;
    }

    _ZVCDrawBufferState ds;
    VertexProgramVaryings vv;
};

struct ObjectProgramKey : StageProgramKey<_ZVCStreamToken::Object, _ZVCObjectContextStateZVP> {
    void addToSerializeStream(KeyStream&) const;
    void addToDigest(Platform::Sha256&) const;
    bool operator==(const ObjectProgramKey& other) const { return matches(other); }
};

// The key of a stage whose outputs are specialised to what the fragment function reads.
template <_ZVCStreamToken Token, class ContextState>
struct GeometrySharedKey : StageProgramKey<Token, ContextState> {
    bool operator==(const GeometrySharedKey& other) const {
        return this->matches(other) && hasPrimId == other.hasPrimId && fv == other.fv;
    }

    FragmentProgramVaryings fv;
    bool hasPrimId = false;
};

struct VertexProgramKey : GeometrySharedKey<_ZVCStreamToken::Vertex, _ZVCVertexContextStateZVP> {
    void addToSerializeStream(KeyStream&) const;
    void addToDigest(Platform::Sha256&) const;
};

struct MeshProgramKey : GeometrySharedKey<_ZVCStreamToken::Mesh, _ZVCMeshContextStateZVP> {
    void addToSerializeStream(KeyStream&) const;
    void addToDigest(Platform::Sha256&) const;
};

}  // namespace ZVK
