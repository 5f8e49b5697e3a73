// The operations that neither of the driver's acceleration-structure encoders takes.
#pragma once

namespace ZVK {

namespace RefusedSelector {
// Each string is a whole selector in which a colon stands for one argument, so a name with a colon
// lost or added is a different operation and no longer matches.
constexpr const char* kWriteGeometrySize = "writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:";
constexpr const char* kWriteGeometry = "writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:";
constexpr const char* kWriteGenericBVHSizesToBuffer =
    "writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:";
// The compiler joins the four adjacent literals into one name with 15 colons, so no space or comma
// may slip in at a seam.
constexpr const char* kWriteGenericBVHToBuffers =
    "writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:"
    "innerNodeBufferOffset:leafNodeBuffer:leafNodeBufferOffset:primitiveBuffer:primitiveBufferOffset:"
    "geometryBuffer:geometryOffset:instanceTransformBuffer:instanceTransformOffset:controlPointBuffer:"
    "controlPointBufferOffset:";
}  // namespace RefusedSelector

}  // namespace ZVK
