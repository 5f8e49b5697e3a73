// The values of a render encoder's fixed-function state.
#pragma once

#include <cstdint>

// The default spans depth 0 to 1 but has zero area, so width and height need setting.
struct NVXViewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
};

// Unsigned whole numbers, so unlike a viewport's origin, x and y cannot be negative.
struct NVXScissorRect {
    uint64_t x = 0, y = 0, width = 0, height = 0;
};

// Not castable to NVXPrimitiveTopologyClass: Line is 1 here but 2 there.
enum class NVXPrimitiveType : uint64_t { Point, Line, LineStrip, Triangle, TriangleStrip };

enum class NVXCullMode : uint64_t { None, Front, Back };

enum class NVXDepthClipMode : uint64_t { Clip, Clamp };

enum class NVXTriangleFillMode : uint64_t { Fill, Lines, Points };

enum class NVXVisibilityResultMode : uint64_t { Disabled, Boolean, Counting };
