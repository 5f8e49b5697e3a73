// The steps from a description to a reply.
#pragma once

#include "compiler/compiler_core.h"
#include "compiler/stage_key.h"

namespace Platform::CompilerCore {

enum class Stage { Vertex, Fragment, Tile, Compute, Object, Mesh, Library };

// A whole reply. The description's type is not looked at.
Reply compileProgram(Stage, NVXFunctionDescription, const KeyData&, const LinkedDescriptions& = {});

// The binding records, the tables' sizes and the loads that bring them into registers.
void describeBindings(const NVXFunctionDescription&, const StageKey&, Reply&);
// Only the driver values of a function that the compiler adds of its own, into that function's table.
void describeDriverValues(const NVXFunctionDescription&, Reply&, ZVCCodeGenerator::ShaderInfoT&);

// The tables that only this stage has.
void describeStage(Stage, const NVXFunctionDescription&, const StageKey&, Reply&);

// The library that reads or writes one render target for a fragment program compiled without its format.
Reply compileStatelessLibrary(const KeyData&);

}  // namespace Platform::CompilerCore
