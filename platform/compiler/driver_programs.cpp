// The driver's own programs, each with a fixed list of bindings. The state words of their keys change only the
// placeholder code. A list names all that the program's caller supplies, so that all of it reaches GPU memory, in the
// order given here: textures, samplers, buffers, then driver values.
#include "compiler/program.h"

namespace Platform::CompilerCore {
namespace {

using Token = _ZVCStreamToken;
using Bindings = std::vector<NVXShaderBinding>;

struct DriverProgram {
    Stage stage;
    NVXFunctionDescription function;
};

constexpr NVXShaderBinding written(uint32_t slot) { return {.index = slot, .written = true}; }

Bindings firstSlots(uint32_t count) {
    Bindings bindings;
    for (uint32_t slot = 0; slot < count; ++slot) bindings.push_back({slot});
    return bindings;
}

// Driver values are {kind, words}. Which words of its table a kind stands for is up to each program's variant.
std::optional<DriverProgram> renderProgram(Token token) {
    const NVXShaderVarying coordinate{"coordinate"};
    switch (token) {
        case Token::BackgroundObject:  // the attachments, clear colours, transforms, layers, key and spill area
            return DriverProgram{
                Stage::Fragment,
                {.name = "driver-background-object",
                 .textures = firstSlots(8),
                 .samplers = {{0}},
                 .driverValues =
                     {{0x79, 32}, {0x7B, 48}, {0x7A, 8}, {0x7C, 10}, {0x7D, 2}, {0x40, 2}, {0x69, 2}, {0x6A}, {0x6B}},
                 .fragment = {.writtenColorAttachments = 0xFF}}};
        case Token::EndOfTile:  // the sixteen targets and their words, the key, the late stores and the spill area
            return DriverProgram{Stage::Tile,
                                 {.name = "driver-end-of-tile",
                                  .textures = firstSlots(16),
                                  .driverValues = {{0x7A, 16},
                                                   {0x7E, 16},
                                                   {0x7F, 16},
                                                   {0x80, 16},
                                                   {0x81, 20},
                                                   {0x40, 2},
                                                   {0x3F},
                                                   {0x69, 2},
                                                   {0x6A},
                                                   {0x6B},
                                                   {0x8E, 16}},
                                  .fragment = {.writtenColorAttachments = 0}}};
        case Token::BlitFragment:  // the source and destination, and the thirteen words of the driver table in order
            return DriverProgram{Stage::Fragment,
                                 {.name = "driver-blit-fragment",
                                  .buffers = {{0}},
                                  .textures = {{0}, written(1)},
                                  .samplers = {{0}},
                                  .driverValues = {{0x45},
                                                   {0x41},
                                                   {0x42},
                                                   {0x43},
                                                   {0x44},
                                                   {0x46},
                                                   {0x4D},
                                                   {0x4E},
                                                   {0x4F, 1, 0},
                                                   {0x4F, 1, 1},
                                                   {0x50},
                                                   {0x51},
                                                   {0x52}},
                                  .fragment = {.inputs = {coordinate}}}};
        case Token::BlitVertex:  // the source texture, two addresses, and driver words 6 to 10
            return DriverProgram{Stage::Vertex,
                                 {.name = "driver-blit-vertex",
                                  .textures = {{0}},
                                  .samplers = {{0}},
                                  .driverValues = {{0x33, 2}, {0x34, 2}, {0x45}, {0x43}, {0x47}, {0x67}, {0x68}}}};
        case Token::BlitVertexFastClear:  // word 0 of its table, as a buffer and as two driver words
            return DriverProgram{Stage::Vertex,
                                 {.name = "driver-fast-clear-vertex", .buffers = {{0}}, .driverValues = {{22, 2}}}};
        case Token::TileDispatchVertex:  // the eighteen words of the driver table in order
            return DriverProgram{
                Stage::Vertex,
                {.name = "driver-tile-dispatch",
                 .driverValues = {
                     {95}, {96}, {54, 2}, {55, 2}, {56, 2}, {57, 2}, {115, 2}, {116, 2}, {117}, {53}, {64, 2}}}};
        case Token::ClearVisibility:  // the visibility result buffer, in the same two ways
            return DriverProgram{
                Stage::Vertex, {.name = "driver-clear-visibility", .buffers = {written(0)}, .driverValues = {{22, 2}}}};
        case Token::PassthroughVertex:  // the vertices
            return DriverProgram{
                Stage::Vertex,
                {.name = "driver-passthrough-vertex", .buffers = {{0}}, .outputs = {.varyings = {coordinate}}}};
        case Token::DummyFeedback:
            return DriverProgram{
                Stage::Fragment,
                {.name = "driver-dummy-feedback", .fragment = {.writtenColorAttachments = 0, .discards = true}}};
        case Token::IndirectRenderPatchUp:  // the backing buffer and the parameter block
            return DriverProgram{Stage::Vertex, {.name = "driver-indirect-render-patch", .buffers = firstSlots(2)}};
        case Token::IndirectRenderRange:  // the same
            return DriverProgram{Stage::Vertex, {.name = "driver-indirect-render-range", .buffers = firstSlots(2)}};
        case Token::VariableRatePatch:  // the parameter block and the rate map's data
            return DriverProgram{Stage::Vertex, {.name = "driver-variable-rate-patch", .buffers = firstSlots(2)}};
        case Token::TessellationObject:  // the grid; it must be usable from indirect command buffers
            return DriverProgram{
                Stage::Object,
                {.name = "driver-tessellation-object", .buffers = {{35}, {36}}, .object = {.payloadLength = 64}}};
        default: return std::nullopt;
    }
}

// Few registers, so that every kernel may have 1,024 threads, in groups of any size.
std::optional<NVXFunctionDescription> kernel(Token token) {
    // Words 3 to 5, 10 to 21 and 24 to 29 of the blit kernels' driver table, in order.
    const std::vector<NVXShaderDriverValue> blitValues = {{35},  {36},    {37},    {69}, {86}, {88}, {102},
                                                          {101}, {67},    {77},    {71}, {87}, {89}, {90},
                                                          {91},  {51, 2}, {52, 2}, {13}, {111}};
    const auto blit = [&](const char* name, Bindings buffers) {
        return NVXFunctionDescription{.name = name,
                                      .buffers = std::move(buffers),
                                      .textures = {{0}, written(1), {2}},
                                      .samplers = {{0}},
                                      .driverValues = blitValues};
    };
    const auto reading = [](const char* name, Bindings buffers, Bindings textures = {}) {
        return NVXFunctionDescription{.name = name, .buffers = std::move(buffers), .textures = std::move(textures)};
    };
    switch (token) {
        case Token::Utility: return reading("driver-utility", {});
        case Token::ContextSave: return reading("driver-context-save", {});
        case Token::ContextRestore: return reading("driver-context-restore", {});
        case Token::BlitCompute: return blit("driver-blit-compute", {{0}, {1}, {2}, {3}, {19}, {20}});
        case Token::BlitSparse: return blit("driver-blit-sparse", firstSlots(4));
        // It also runs as an ordinary pipeline, where the blit kernels' driver values would mean other things.
        case Token::BlitFastClear: return reading("driver-fast-clear", firstSlots(4), {written(0)});
        case Token::UberBlit:  // destinations, then sources, of two and of three dimensions
            return NVXFunctionDescription{.name = "driver-uber-blit",
                                          .buffers = firstSlots(3),
                                          .textures = {written(0), written(1), {2}, {3}},
                                          .samplers = {{0}}};
        case Token::TensorBlit: return reading("driver-tensor-blit", {{0}, written(1), {2}});
        case Token::BVHBuilder: return reading("driver-bvh-builder", firstSlots(31));
        case Token::IndirectComputeRange: return reading("driver-indirect-compute-range", {{52}, written(53)});
        case Token::IndirectComputePatch: return reading("driver-indirect-compute-patch", {{52}, written(53)});
        case Token::ThreadgroupSizeOptimization: return reading("driver-tg-opt", {{38}, {39}});
        case Token::ProgressMarker: return reading("driver-progress-marker", {written(57)});
        case Token::ControlFlowPredicate: return reading("driver-predicate", {{35}, {36}, {37}, {38}, {39}});
        case Token::GeometrySetup: return reading("driver-geometry-setup", {{52}, {44}});
        case Token::GeometryPostObject: return reading("driver-geometry-post-object", {{52}, {44}});
        case Token::GeometryPreMesh: return reading("driver-geometry-pre-mesh", {{52}, {44}});
        default: return std::nullopt;
    }
}

}  // namespace

Reply compileDriverProgram(const KeyData& key) {
    if (key.token() == Token::StatelessLibrary) return compileStatelessLibrary(key);
    if (auto program = renderProgram(key.token())) return compileProgram(program->stage, program->function, key);
    if (auto function = kernel(key.token())) return compileProgram(Stage::Compute, *function, key);
    throw CompileError("A key of this kind needs a function");
}

}  // namespace Platform::CompilerCore
