// How descriptions are stored and hashed. A member that is added to a description must be named here.
#pragma once

#include <nuvra/function_description.h>

#include "compiler/byte_stream.h"

namespace Platform {

// The order of the members is their order in the bytes, which carry no names, so moving one
// changes both the format and the hashes. The writer casts const away to call these functions, so
// they must not modify the value. An optional member is stored as a presence byte, followed by its
// value only if there is one.
void fields(auto& stream, NVXShaderBinding& v) { stream(v.index, v.written, v.argumentBuffer); }

void fields(auto& stream, NVXShaderDriverValue& v) { stream(v.kind, v.wordCount, v.code); }

void fields(auto& stream, NVXShaderConstantSampler& v) { stream(v.linear, v.addressMode, v.bindless); }

void fields(auto& stream, NVXShaderVarying& v) { stream(v.name, v.componentCount, v.interpolation, v.perView); }

void fields(auto& stream, NVXShaderOutputs& v) {
    stream(v.varyings, v.pointSize, v.renderTargetArrayIndex, v.viewportArrayIndex, v.clipDistanceCount);
}

void fields(auto& stream, NVXShaderTessellation& v) { stream(v.patchType, v.controlPointCount, v.runsAsMeshStage); }

void fields(auto& stream, NVXShaderFragmentStage& v) {
    stream(v.inputs, v.writtenColorAttachments, v.readColorAttachments, v.depthOutput, v.discards, v.readsDepth,
           v.readsPrimitiveId, v.readsBarycentrics);
}

void fields(auto& stream, NVXShaderObjectStage& v) { stream(v.payloadLength, v.maxMeshGrid); }

void fields(auto& stream, NVXShaderMeshStage& v) {
    stream(v.maxVertices, v.maxPrimitives, v.topology, v.readsThreadgroupCounts, v.readsObjectGridPosition);
}

// Bindings, driver values and constant samplers are written by their own overloads, so a change to
// one of those alters the bytes of every function that has such an entry. Lists start with a
// 32-bit count, even when empty.
void fields(auto& stream, NVXFunctionDescription& v) {
    stream(v.name, v.type, v.buffers, v.textures, v.samplers, v.threadgroupBuffers, v.driverValues, v.constantSamplers,
           v.constantData, v.registerCount, v.spillBytes, v.largeStack, v.instructionCount, v.threadgroupMemoryLength,
           v.imageblockSampleLength, v.maxTotalThreadsPerThreadgroup, v.needsWholeSIMDGroups,
           v.allowsThreadgroupSizeOptimization, v.dividesIntegers, v.outputs, v.tessellation, v.fragment, v.object,
           v.mesh, v.calls, v.imports, v.callsFunctionPointers, v.externalConstants, v.functionConstants,
           v.compileError);
}

// Stores each function in full, one after another behind their count.
void fields(auto& stream, NVXLibraryDescription& v) { stream(v.functions, v.installName); }

}  // namespace Platform
