// What an acceleration-structure encoder does with an operation that it does not take.
#pragma once

#include <string>

#include <nuvra/error.h>

namespace ZVK {

// Raises the runtime's unrecognised-selector exception, naming the encoder's class and the operation.
[[noreturn]] inline void doesNotRecognizeSelector(const char* encoderClass, const char* selector) {
    throw NVXException("NVXInvalidArgumentException",
                       std::string("-[") + encoderClass + " " + selector + "]: unrecognized selector sent to instance");
}

// Operations that neither builder takes.
namespace RefusedSelector {
constexpr const char* kWriteGeometrySize = "writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:";
constexpr const char* kWriteGeometry = "writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:";
constexpr const char* kWriteGenericBVHSizesToBuffer =
    "writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:";
constexpr const char* kWriteGenericBVHToBuffers =
    "writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:"
    "innerNodeBufferOffset:leafNodeBuffer:leafNodeBufferOffset:primitiveBuffer:primitiveBufferOffset:"
    "geometryBuffer:geometryOffset:instanceTransformBuffer:instanceTransformOffset:controlPointBuffer:"
    "controlPointBufferOffset:";
}  // namespace RefusedSelector

}  // namespace ZVK
