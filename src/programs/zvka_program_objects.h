// What the driver attaches to an application's function: the variants that have been compiled from it.
#pragma once

#include <memory>
#include <vector>

#include <nuvra/object.h>

#include "compiler/zvka_program.h"
#include "compiler/zvka_stage_keys.h"
#include "programs/zvka_compute_variant.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_mesh_variant.h"
#include "programs/zvka_object_variant.h"
#include "programs/zvka_tile_variant.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_indirect_argument_layout.h"

namespace ZVK {

// Held by its function, and by the pipelines that use its variants; those keep the device alive. The variants go with
// it.
template <class Variant, class Key>
class ProgramObject : public NVXObject {
public:
    Program<Variant, Key>& program() { return _impl; }

    // By argument-table index. They are given once, before the first variant is compiled.
    void adoptArgumentLayouts(std::vector<std::unique_ptr<W9X::IndirectArgumentLayout>> layouts) {
        _ownedLayouts = std::move(layouts);
        for (const auto& layout : _ownedLayouts) _argumentLayouts.push_back(layout.get());
    }
    IndirectArgumentLayouts argumentLayouts() const { return _argumentLayouts; }

private:
    std::vector<std::unique_ptr<W9X::IndirectArgumentLayout>> _ownedLayouts;
    std::vector<const W9X::IndirectArgumentLayout*> _argumentLayouts;
    Program<Variant, Key> _impl;  // goes first: it waits for running compiles, which read the layouts
};

}  // namespace ZVK

using ZVKW9XFamilyVertexProgram = ZVK::ProgramObject<ZVK::VertexProgramVariant, ZVK::VertexProgramKey>;
using ZVKW9XFamilyFragmentProgram = ZVK::ProgramObject<ZVK::FragmentProgramVariant, ZVK::FragmentProgramKey>;
using ZVKW9XFamilyTileProgram = ZVK::ProgramObject<ZVK::TileProgramVariant, ZVK::TileProgramKey>;
using ZVKW9XFamilyComputeProgram = ZVK::ProgramObject<ZVK::ComputeProgramVariant, ZVK::ComputeProgramKey>;
using ZVKW9XFamilyObjectProgram = ZVK::ProgramObject<ZVK::ObjectSWProgramVariant, ZVK::ObjectProgramKey>;

// A mesh function is also compiled only to learn its outputs. Those results have a cache of their own.
class ZVKW9XFamilyMeshProgram final : public ZVK::ProgramObject<ZVK::MeshSWProgramVariant, ZVK::MeshProgramKey> {
public:
    using Analyses = ZVK::ProgramObject<ZVK::MeshProgramAnalysis, ZVK::MeshProgramKey>;

    Analyses& analyses() { return *_analyses; }

private:
    const Ref<Analyses> _analyses = makeRef<Analyses>();
};

// A kernel or a fragment function may also serve as a tile function. Each program is made when it is first needed.
class ZVKW9XFamilyComputeOrFragmentOrTileProgram final : public NVXObject {
public:
    ZVKW9XFamilyComputeProgram& compute() { return programIn(_compute); }
    ZVKW9XFamilyFragmentProgram& fragment() { return programIn(_frag); }
    ZVKW9XFamilyTileProgram& tile() { return programIn(_tile); }

private:
    template <class Object>
    Object& programIn(Ref<Object>& slot) {
        const std::lock_guard guard(_lock);
        if (!slot) slot = makeRef<Object>();
        return *slot;
    }

    Platform::UnfairLock _lock;
    Ref<ZVKW9XFamilyComputeProgram> _compute;
    Ref<ZVKW9XFamilyFragmentProgram> _frag;
    Ref<ZVKW9XFamilyTileProgram> _tile;
};
