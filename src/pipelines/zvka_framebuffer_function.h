// The generated functions through which a fragment function with open framebuffer access reaches one render target.
#pragma once

#include <string>

#include "compiler/zvka_driver_keys.h"

namespace ZVK {

struct FramebufferAccessInfo;
struct SpecializableRenderPipelineState;

enum class FramebufferDirection : bool { Write, Read };

// The key of the library that holds the function. The attachment state must leave nothing open.
StatelessPSODynamicLibraryKey framebufferFunctionKey(FramebufferDirection, unsigned renderTarget,
                                                     const FramebufferAccessInfo&, const _ZVCDrawBufferState&,
                                                     const SpecializableRenderPipelineState&);

// What the compiler calls the function in that library.
std::string framebufferFunctionName(const StatelessPSODynamicLibraryKey&);

}  // namespace ZVK
