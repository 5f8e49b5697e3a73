/*
 * Fills the tables that depend on the stage, from the function's description and the key.
 * describeStage picks one describer, and related stages share helpers: dispatch for compute,
 * object and mesh, outputs for vertex and mesh, and a common base for fragment and tile. edit
 * makes a table on first use, so helpers can add to the same reply in turn. Varyings link the
 * stages: the fragment side writes its inputs as strings, and the vertex or mesh side orders its
 * outputs by the strings in its key.
 */
#include <algorithm>
#include <sstream>

#include "compiler/program.h"

namespace Platform::CompilerCore {
namespace {

using namespace ZVCCodeTranslator;
using ZVCCodeGenerator::IterationKind;
using Varying = NVXShaderVarying;
using OutputList = std::vector<std::unique_ptr<VertexShaderOutIteratorT>>;

constexpr uint32_t kPositionComponents = 4;
constexpr const char* kBuiltinOutputs[kBuiltinOutputCount] = {
    "position", "point_size", "render_target_array_index", "viewport_array_index", "clip_distance", "primitive_id",
};

// Stages tell each other their varyings in two strings: a line for each name, and a digit for each width.
void encodeVaryings(const std::vector<Varying>& varyings, std::string& semantics, std::string& types) {
    // Entry i of one string belongs to entry i of the other: uv of width 2 and colour of width 4
    // give two lines and the digits 24. A width must stay one digit, or the pairing breaks.
    for (const Varying& varying : varyings) {
        semantics += varying.name + '\n';
        types += std::to_string(varying.componentCount);
    }
}

// The fragment function is compiled first and fixes the order: what it reads comes first, as it reads it.
std::vector<Varying> matchVaryings(std::vector<Varying> outputs, const StageKey& key) {
    std::vector<Varying> ordered;
    std::istringstream names(key.varyingSemantics);
    for (std::string name; std::getline(names, name);) {
        // Each accepted name adds one entry, so the size of ordered is also the index of the
        // current digit. Running out of digits gives a zero character, which the range check turns
        // into an error.
        const char type = ordered.size() < key.varyingTypes.size() ? key.varyingTypes[ordered.size()] : '\0';
        if (type < '1' || type > '4') throw CompileError("Malformed varyings in driver key data");
        const uint32_t componentCount = uint32_t(type - '0');
        const auto output = std::ranges::find(outputs, name, &Varying::name);
        // A missing output is tolerated only when the key allows it; the entry made here has just
        // a name and a width, and defaults for the rest. An output that exists with another width
        // still fails below.
        if (output == outputs.end() && key.manufacturesVaryings) {
            ordered.push_back({name, componentCount});
            continue;
        }
        if (output == outputs.end() || output->componentCount != componentCount) {
            throw CompileError("Fragment input " + name + " is not written, with that type, by the stage before");
        }
        ordered.push_back(*output);
        // Erasing the match keeps it from being appended again below, and a name listed twice is
        // not found the second time.
        outputs.erase(output);
    }
    ordered.insert(ordered.end(), outputs.begin(), outputs.end());
    // Per-view varyings go last, behind even the unread shared ones, and both groups keep their
    // order. If the fragment reads a and b, a is per view and c is unread, then a, b, c becomes b,
    // c, a.
    std::stable_partition(ordered.begin(), ordered.end(), [](const Varying& varying) { return !varying.perView; });
    return ordered;
}

void listOutputs(const std::vector<Varying>& varyings, OutputList& list) {
    for (const char* name : kBuiltinOutputs) {
        VertexShaderOutIteratorT& output = append(list);
        output.builtin = true;
        output.name = name;
    }
    // Locations advance by two for each component: widths 2, 4 and 1 start at 0, 4 and 12.
    uint32_t halfSlots = 0;
    for (const Varying& varying : varyings) {
        VertexShaderOutIteratorT& output = append(list);
        output.name = varying.name;
        output.componentCount = varying.componentCount;
        output.interpolation = uint8_t(varying.interpolation);
        output.location = halfSlots;
        halfSlots += 2 * varying.componentCount;
    }
}

uint32_t& countFor(NVXShaderInterpolation interpolation, VaryingCountsT& counts) {
    switch (interpolation) {
        case NVXShaderInterpolation::Flat: return counts.flat;
        case NVXShaderInterpolation::Linear: return counts.linear;
        default: return counts.smooth;
    }
}

// The vertex and mesh tables have these fields alike.
template <class Table>
void describeOutputs(const NVXShaderOutputs& outputs, const StageKey& key, Table& table, VaryingsT& strings) {
    // Matching comes first because the strings, the output list and the counts must all describe
    // the same varyings, manufactured ones included.
    const std::vector<Varying> varyings = matchVaryings(outputs.varyings, key);
    encodeVaryings(varyings, strings.semantics, strings.types);
    listOutputs(varyings, table.outputs);

    table.writesPointSize = outputs.pointSize || key.addsPointSize;
    table.clipDistanceCount = outputs.clipDistanceCount;
    // The render target and viewport indices share one component, so writing both adds 1, not 2.
    // Point size, two clip distances and both indices give 4 + 1 + 2 + 1 = 8 before the varyings.
    table.outputCount = kPositionComponents + table.writesPointSize + outputs.clipDistanceCount +
                        (outputs.renderTargetArrayIndex || outputs.viewportArrayIndex);
    VaryingCountsT& shared = edit(table.varyingCounts);
    VaryingCountsT& perView = edit(table.amplifiedVaryingCounts);
    for (const Varying& varying : varyings) {
        countFor(varying.interpolation, varying.perView ? perView : shared) += varying.componentCount;
        (varying.perView ? table.amplifiedOutputCount : table.outputCount) += varying.componentCount;
    }
}

// The function's own limit wins; zero there means that it declares none, and the key's limit is
// used.
uint32_t threadLimit(const NVXFunctionDescription& function, const StageKey& key) {
    return function.maxTotalThreadsPerThreadgroup ? function.maxTotalThreadsPerThreadgroup : key.maxTotalThreads;
}

// Object and mesh functions run as compute work too.
void describeDispatch(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    // Bytes are rounded up to whole words of four: 10 bytes take 3 words.
    edit(reply.backend.dispatch).threadgroupMemoryWords = (function.threadgroupMemoryLength + 3) / 4;
    ComputeInfoT& compute = edit(reply.link.compute);
    compute.arbitraryThreadgroupSize = !function.needsWholeSIMDGroups;
    compute.maxTotalThreadsPerThreadgroup = threadLimit(function, key);
}

void describeCompute(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    describeDispatch(function, key, reply);
    auto& stage = edit(reply.architecture.stage);
    stage.imageblockBytes = function.imageblockSampleLength;
    stage.optimizesThreadgroupSize = function.allowsThreadgroupSizeOptimization;
}

void describeObject(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    describeDispatch(function, key, reply);
    if (function.allowsThreadgroupSizeOptimization) edit(reply.architecture.stage).optimizesThreadgroupSize = true;
    ObjectInfoT& object = edit(reply.link.object);
    // The larger length wins, so a key can reserve a payload for a function that declares none,
    // and writesPayload below follows the result.
    object.payloadLength = std::max(function.object.payloadLength, key.payloadLength);
    object.maxTotalThreadsPerThreadgroup = threadLimit(function, key);
    ExtentT& grid = edit(object.maxMeshGrid);
    std::tie(grid.x, grid.y, grid.z) = std::tuple_cat(function.object.maxMeshGrid);
    // describeDispatch made this table, so it must run first.
    reply.backend.dispatch->writesPayload = object.payloadLength != 0;
}

void describeMesh(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    describeDispatch(function, key, reply);
    MeshInfoT& mesh = edit(reply.link.mesh);
    describeOutputs(function.outputs, key, mesh, edit(reply.link.varyings));
    mesh.writesLayer = function.outputs.renderTargetArrayIndex;
    mesh.writesViewportIndex = function.outputs.viewportArrayIndex;
    mesh.maxVertices = function.mesh.maxVertices;
    mesh.maxPrimitives = function.mesh.maxPrimitives;
    mesh.topology = uint8_t(function.mesh.topology);
    mesh.needsThreadgroupCounts = function.mesh.readsThreadgroupCounts;
    mesh.needsObjectGridPosition = function.mesh.readsObjectGridPosition;
    mesh.maxTotalThreadsPerThreadgroup = threadLimit(function, key);
    mesh.viewCount = key.viewCount;
    if (function.tessellation) {
        mesh.patchType = uint32_t(function.tessellation->patchType);
        mesh.controlPointCount = function.tessellation->controlPointCount;
        mesh.factorStepFunction = key.factorStepFunction;
    }
}

void describeVertex(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    VertexInfoT& vertex = edit(reply.link.vertex);
    describeOutputs(function.outputs, key, vertex, edit(reply.link.varyings));
    auto& outputFlags = edit(reply.architecture.stage);
    // For a vertex function these two fields carry whether it writes the render target array index
    // and the viewport array index, not what describeCompute puts in them.
    outputFlags.imageblockBytes = function.outputs.renderTargetArrayIndex;
    outputFlags.optimizesThreadgroupSize = function.outputs.viewportArrayIndex;
    if (function.tessellation) {
        vertex.tessellationMode = 1;
        vertex.patchType = uint32_t(function.tessellation->patchType);
        vertex.factorStepFunction = key.factorStepFunction;
    }
}

void describeFragmentInputs(const NVXShaderFragmentStage& fragment, Reply& reply) {
    FragmentInfoT& link = edit(reply.link.fragment);
    encodeVaryings(fragment.inputs, link.varyingSemantics, link.varyingTypes);
    listOutputs(fragment.inputs, link.vertexOutputs);

    int32_t nextSlot = 0;
    // Slots are handed out in call order, so the order of the calls below is part of the result.
    // With perspective inputs of widths 2 and 4 and depth read, the reciprocal of w takes slot 0,
    // depth takes 1, and the varyings start at 2 and 4.
    const auto iterate = [&](IterationKind kind, uint32_t componentCount, uint32_t source = 0) {
        auto& iteration = append(edit(reply.backend.fragment).iterations);
        iteration.kind = int8_t(kind);
        iteration.source = int32_t(source);
        iteration.componentCount = int32_t(componentCount);
        iteration.inputSlot = nextSlot;
        nextSlot += iteration.componentCount;
    };
    // Perspective interpolation needs the interpolated reciprocal of w; one iteration serves all
    // such inputs, and flat or linear ones do not ask for it.
    if (std::ranges::count(fragment.inputs, NVXShaderInterpolation::Perspective, &Varying::interpolation)) {
        iterate(IterationKind::ReciprocalW, 1);
    }
    if (fragment.readsDepth) iterate(IterationKind::Depth, 1);
    if (fragment.readsPrimitiveId) iterate(IterationKind::PrimitiveId, 1);
    if (fragment.readsBarycentrics) iterate(IterationKind::Barycentrics, 2);
    for (uint32_t i = 0; i < fragment.inputs.size(); ++i) {
        link.outputIndices.push_back(i);
        iterate(IterationKind::Varying, fragment.inputs[i].componentCount, i);
    }
}

// Every colour is four floats of 32 bits.
void describeRenderTargets(const NVXShaderFragmentStage& fragment, const StageKey& key, Reply& reply) {
    FragmentInfoT& link = edit(reply.link.fragment);
    link.writeMask = link.writeFloatMask = link.writeWideMask = fragment.writtenColorAttachments;
    link.readMask = link.readFloatMask = link.readWideMask = fragment.readColorAttachments;

    PassMasksT& masks = edit(reply.link.passMasks);
    masks.depthMode = uint8_t(fragment.depthOutput);
    for (unsigned target = 0; target < kRenderTargetCount; ++target) {
        const bool writes = bitsOf(link.writeMask, target), reads = bitsOf(link.readMask, target);
        if (writes) link.writeSizes |= 3u << 2 * target;
        if (reads) link.readSizes |= 3u << 2 * target;
        // The link masks above describe what the function does; the pass masks below cover only
        // targets that the key marks present.
        if (!bitsOf(key.presentTargets, target)) continue;
        const uint32_t components = 0xFu << 4 * target;
        if (writes) masks.outputMask |= key.writtenComponents & components;
        // Blending reads the old colour, so a written and blended target needs all four components
        // as input even when the key writes fewer. Target 1 with only channels 0 and 1 written
        // gives 0x30 in outputMask and 0xF0 in inputMask.
        if (reads || (writes && bitsOf(key.blendedTargets, target))) masks.inputMask |= components;
    }
}

void describeFragmentLike(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    const NVXShaderFragmentStage& fragment = function.fragment;
    describeFragmentInputs(fragment, reply);
    describeRenderTargets(fragment, key, reply);
    reply.link.fragment->usesDiscard = fragment.discards;

    auto& info = edit(reply.backend.fragment);
    info.tileMemoryBytes = function.threadgroupMemoryLength;
    // Depth output outranks discard: a function that does both gets 2.
    info.passKind = fragment.depthOutput != NVXShaderDepthOutput::None ? 2 : fragment.discards ? 1 : 0;
}

void describeFragment(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    describeFragmentLike(function, key, reply);
    edit(reply.architecture.fragment).imageblockSampleLength = function.imageblockSampleLength;
}

void describeTile(const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    describeFragmentLike(function, key, reply);
    auto& tile = edit(reply.architecture.tile);
    tile.usesImageblock = function.imageblockSampleLength != 0;
    tile.imageblockSampleLength = function.imageblockSampleLength;
    tile.maxTotalThreadsPerThreadgroup = threadLimit(function, key);
}

}  // namespace

// Varyings that do not match throw out of the vertex and mesh cases, when reply may already be
// partly filled. A library has no tables of its own.
void describeStage(Stage stage, const NVXFunctionDescription& function, const StageKey& key, Reply& reply) {
    switch (stage) {
        case Stage::Vertex: return describeVertex(function, key, reply);
        case Stage::Fragment: return describeFragment(function, key, reply);
        case Stage::Tile: return describeTile(function, key, reply);
        case Stage::Compute: return describeCompute(function, key, reply);
        case Stage::Object: return describeObject(function, key, reply);
        case Stage::Mesh: return describeMesh(function, key, reply);
        case Stage::Library: return;
    }
}

}  // namespace Platform::CompilerCore
