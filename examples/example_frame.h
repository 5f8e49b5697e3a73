// What both examples share: the device, the picture, the shader functions, and the report of what the kernel
// received. Each example encodes the same frame through one API generation.
#pragma once

#include <nuvra/nuvra.h>

#include <optional>
#include <string>

#include "testing/device_harness.h"

namespace Example {

constexpr uint64_t kSide = 256;  // of the picture and of the render target
constexpr NVXSize kGrid{kSide, kSide, 1}, kGroup{16, 16, 1};
constexpr uint64_t kSquareIndices = 6, kTriangleIndices = 3, kTriangleInstances = 4;
constexpr uint64_t kTriangleOffset = kSquareIndices * sizeof(uint16_t);
constexpr uint64_t kIndexBytes = (kSquareIndices + kTriangleIndices) * sizeof(uint16_t);  // that the draws may read

// Declared by what they use: the kernel reads the vertices and the picture and writes the results, the vertex function
// reads the vertices, and the fragment function samples the picture.
extern const NVXFunctionDescription kShade, kVertex, kFragment;

// Everything the frame uses; the buffers are filled, and the picture holds its image.
struct Frame {
    NVXDevice* device = nullptr;
    Ref<NVXTexture> picture, target;
    Ref<NVXBuffer> vertices, indices, results;
};

// Makes the device of the member named in the arguments, or says how to call the program. Null on failure.
NVXDevice* createDevice(Testing::DeviceHarness&, int argc, char** argv);

// Makes the resources, writes the picture and reads it back. False, with a line on standard error, when anything
// is missing or a pixel came back different.
bool prepare(Frame&);

// What the example encoded, to be found among the commands.
struct Expected {
    const Frame& frame;
    // Whose bindings a residency set holds, and whose mipmaps are compute work rather than passes of their own.
    bool isFourthGeneration;
};

// Prints the commands that the kernel received and checks them against what was encoded. True when all is well.
bool report(Testing::DeviceHarness&, const Expected&);

// Once the frame has gone: lets the harness find faulty submissions, GPU memory that remains and a device that
// outlives its objects. True when it finds none.
bool finish(Testing::DeviceHarness&);

// Prints `problem` to standard error and returns false.
bool fail(const std::string& problem);

}  // namespace Example
