// ZVKCompilerCore, the compiler plug-in. It makes real object files whose metadata follows the function's
// description and the driver's key. Their code is a placeholder that changes with both, and that nothing can run.
#pragma once

#include <nuvra/function_description.h>

#include <stdexcept>

#include "compiler/key_data.h"
#include "compiler/reply_builder.h"

namespace Platform::CompilerCore {

// What each of the calls below throws.
struct CompileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Functions that are compiled into the same object file.
struct LinkedDescriptions {
    std::vector<const NVXFunctionDescription*> visible;
    std::vector<const NVXFunctionDescription*> hidden;  // they are not listed for function handles
};

// For the key of a stage, or of a dynamic library.
Reply compileFunction(const NVXFunctionDescription&, const KeyData&, const LinkedDescriptions& = {});
Reply compileLibrary(const NVXLibraryDescription&, const KeyData&);

// For a key that comes without a function.
Reply compileDriverProgram(const KeyData&);

}  // namespace Platform::CompilerCore
