// What has changed in a render encoder since its last draw.
#pragma once

#include <cstdint>

namespace ZVK {

// The bits of the render dirty word. A variant's `bindingFlags` are such bits too.
namespace RenderDirty {

inline constexpr uint64_t kVertexState = uint64_t{1} << 0;
inline constexpr uint64_t kFragmentState = uint64_t{1} << 1;
inline constexpr uint64_t kAmplification = uint64_t{1} << 2;

inline constexpr uint64_t kVertexArguments = uint64_t{1} << 6;
inline constexpr uint64_t kVertexBufferResources = uint64_t{1} << 7;
inline constexpr uint64_t kVertexTextureResources = uint64_t{1} << 8;
inline constexpr uint64_t kVertexArgumentGroups = uint64_t{0x7F} << 9;

inline constexpr uint64_t kFragmentArguments = uint64_t{1} << 36;
inline constexpr uint64_t kFragmentBufferResources = uint64_t{1} << 37;
inline constexpr uint64_t kFragmentTextureResources = uint64_t{1} << 38;
inline constexpr uint64_t kFragmentArgumentGroups = uint64_t{0x1F} << 39;

inline constexpr uint64_t kISPState = uint64_t{1} << 44;
inline constexpr uint64_t kClipState = uint64_t{1} << 45;
inline constexpr uint64_t kDepthBias = uint64_t{1} << 46;
inline constexpr uint64_t kRasterToken = uint64_t{1} << 48;
inline constexpr uint64_t kCullState = uint64_t{1} << 49;
inline constexpr uint64_t kISPIndices = uint64_t{1} << 50;
inline constexpr uint64_t kDepthClamp = uint64_t{1} << 54;
inline constexpr uint64_t kDepthRangeTable = uint64_t{1} << 55;

// With any of these a stage's program is placed again.
inline constexpr uint64_t kVertexStateLoad = kVertexState | kVertexArgumentGroups;
inline constexpr uint64_t kFragmentStateLoad = kFragmentState | kFragmentArgumentGroups;

// What a tile program, dispatched or run at the end of a tile, leaves to be emitted again: bits 2, 44 to 46, 48 to 52
// and 54.
inline constexpr uint64_t kAfterTileProgram = 0x005F700000000004;

// A stage's bits for its bindings: the table of arguments, and the resources behind its buffers and its textures.
struct StageBindingBits {
    uint64_t arguments, bufferResources, textureResources;
};
inline constexpr StageBindingBits kVertexBindings{kVertexArguments, kVertexBufferResources, kVertexTextureResources};
inline constexpr StageBindingBits kFragmentBindings{kFragmentArguments, kFragmentBufferResources,
                                                    kFragmentTextureResources};

}  // namespace RenderDirty

// The slots that have changed are in each stage's `DirtyBindings`.
struct RenderDirtyBits {
    // In `flags`, which outlast a draw.
    static constexpr uint32_t kPassControlMaskType = 1;  // open until a draw rasterises
    static constexpr uint32_t kVisibilityResources = 2;
    static constexpr uint32_t kDefaultViewMappings = 4;

    uint64_t word = 0;
    uint16_t vertexValues = 0, fragmentValues = 0;  // the stages' state words, as in `MaskGroup::driverValues`
    uint32_t flags = 0;
};

}  // namespace ZVK
