// What passes between the geometry stages and the fragment stage. Only the compiler knows what the strings mean.
#pragma once

#include <string>

namespace ZVK {

// What a vertex or mesh function writes.
struct VertexProgramVaryings {
    bool operator==(const VertexProgramVaryings&) const = default;

    std::string varying_semantics;
    std::string varying_types;
};

// What a fragment function reads.
struct FragmentProgramVaryings : VertexProgramVaryings {
    bool manufacture_unlinked_varyings = false;
};

}  // namespace ZVK
