// The memory that a pass's commands need resident, and the small blocks that it places in their pools.
#include "command/zvka_data_buffer_allocator.h"
#include "command/zvka_resource_group_usage.h"
#include "command/zvka_resource_usage.h"
#include "encoders/common/zvka_framebuffer.h"
#include "kervo/resource_list.h"
#include "kervo/resource_pool.h"
#include "resources/zvka_rate_map.h"
#include "runtime/resource_list.h"

namespace ZVK {
namespace {

constexpr uint32_t kVisibilityUsage = ResourceUsage::kReadWrite | ResourceUsage::kFragmentReadWrite;
constexpr uint32_t kTilerReadUsage = 0x400;

// In the first word of a rate map's arguments.
constexpr BitField<1> kRateMapIsLayered{};

void addObjectOf(NVXResourceList* list, const AttachmentImage& image) {
    if (image.resources.resource) NVXResourceListAddResource(list, &image.resources.resource->object());
}

void addRenderTarget(KervoResourceList& list, const AttachmentImage& image) {
    image.resources.addTo(list, ResourceUsage::kRenderTarget, ResourceUsage::kFragmentRead);
}

// Accepts null, so callers can pass bounce and spill buffers that were never created.
void addBuffer(KervoResourceList& list, NVXBuffer* buffer, uint32_t usage) {
    if (buffer) list.add(buffer->kervoResource()._res.info, usage);
}

}  // namespace

void Framebuffer::addAPIResources(NVXResourceList* textures, NVXResourceList* buffers) const {
    for (const AttachmentImage& image : _attachments) addObjectOf(textures, image);
    for (const AttachmentImage& image : _resolveTargets) addObjectOf(textures, image);
    NVXResourceListAddResource(textures, _visibilitySource);
    for (const BounceBuffer& bounce : _bounceBuffers) NVXResourceListAddResource(buffers, bounce.buffer.get());
    NVXResourceListAddResource(buffers, _spillBuffer.get());
}

// A map with a screen width of zero is treated like no map at all. Callers need to test only the
// returned pointer.
const WarpFunction* Framebuffer::RateMapState::shading() const { return map && map->screenWidth != 0 ? map : nullptr; }

void Framebuffer::addGPUResources(KervoResourceList& list, ResourceGroupUsage& groupUsage,
                                  uint32_t resourceMask) const {
    // A memoryless attachment has no memory to make resident and is skipped here. Resolve targets
    // are not put to that test.
    const auto addAttachment = [&](unsigned index) {
        if (!(_masks.memoryless & attachmentBit(index))) addRenderTarget(list, _attachments[index]);
    };
    const auto addResolveTarget = [&](unsigned index) { addRenderTarget(list, _resolveTargets[index]); };
    // The plane's bounce buffer is added along with its attachment, because commands that are
    // redirected store depth there instead.
    const auto addPlane = [&](DepthStencilPlane plane) {
        addAttachment(attachmentOf(plane));
        addBuffer(list, _bounceBuffers[plane].buffer.get(), ResourceUsage::kRenderTarget);
    };

    if (resourceMask & kColorResources) forEachSetBit(_masks.present & kColorAttachmentBits, addAttachment);
    if (resourceMask & kColorResolveResources)
        forEachSetBit(_masks.hasResolveTarget & kColorAttachmentBits, addResolveTarget);
    if (resourceMask & kDepthResources) addPlane(kDepthPlane);
    if (resourceMask & kStencilResources) addPlane(kStencilPlane);
    // The visibility buffer is bound in the group usage and also listed, under the same usage
    // bits, so both records must be kept in step.
    if ((resourceMask & kVisibilityResources) && _visibilitySource) {
        groupUsage.setAndBindResource(_visibilitySource->kervoResource()._res, kVisibilityUsage);
        addBuffer(list, _visibilitySource, kVisibilityUsage);
    }
    if (resourceMask & kDepthResolveResources) addResolveTarget(kDepthAttachment);
    if (resourceMask & kStencilResolveResources) addResolveTarget(kStencilAttachment);

    // From here on resourceMask is not consulted: these blocks serve the pass as a whole and are
    // listed whichever attachments were asked for.
    addBuffer(list, _spillBuffer.get(), ResourceUsage::kFragmentRead);
    if (const WarpFunction* map = _rateMap.shading())
        list.add(map->gpuAllocation.resource()->_res.info, ResourceUsage::kDriverInternal);
    // This block and the two below get their resources in placeBlock, so
    // allocateDatabufferResources has to come before this call.
    list.add(_rateMap.vertexArguments.resource, kTilerReadUsage);
    list.add(_rateMap.fragmentArguments.resource, ResourceUsage::kFragmentRead);
    list.add(_layerMask.resource, ResourceUsage::kFragmentRead);
}

void Framebuffer::updateResourceGroupUsage(ResourceGroupUsage& usage) const {
    const auto bind = [&](const AttachmentImage& image) {
        // An image without a resource is passed over, so absent attachments and unset resolve
        // targets can be given to bind unchecked.
        if (!image.resources.resource) return;
        usage.setAndBindRenderTarget(*image.texture, image.resources.resource->_res, image.slice, image.level,
                                     image.depthPlane);
    };
    forEachSetBit(_masks.present & kColorAttachmentBits, [&](unsigned index) {
        bind(_attachments[index]);
        bind(_resolveTargets[index]);
    });
    bind(_attachments[kDepthAttachment]);
    bind(_attachments[kStencilAttachment]);
    bind(_resolveTargets[kStencilAttachment]);
    bind(_resolveTargets[kDepthAttachment]);
}

// Returns false when a pool has no room. It can then be called again: blocks that were placed keep
// their addresses and placeBlock skips them, so only the missing ones are allocated.
bool Framebuffer::allocateDatabufferResources(DataBufferAllocator& allocator) {
    if (const WarpFunction* map = _rateMap.shading()) {
        // The same contents are placed twice, once in each pool, because the vertex and fragment
        // records point to separate blocks.
        const DataBlock arguments{kRateMapIsLayered(map->layerCount > 1)};
        if (!placeBlock(_rateMap.vertexArguments, allocator, Pool::StateBlocks, arguments) ||
            !placeBlock(_rateMap.fragmentArguments, allocator, Pool::FragmentData, arguments)) {
            return false;
        }
    }
    // Depends on _isResolvePending, so deriveStoreResults must have settled it before. Without a
    // mask the address stays zero, and assignRenderRegisters passes that zero on.
    if (_renderTargetArrayLength < 2 || !_isResolvePending) return true;

    DataBlock layers{};
    // One word serves 64 layers. For 100 layers the loop runs twice: layers[0] is made from the
    // 100 that remain and layers[1] from the last 36. Words beyond that stay zero.
    for (uint32_t first = 0; first < _renderTargetArrayLength; first += 64) {
        layers[first / 64] = lowBits(_renderTargetArrayLength - first);
    }
    return placeBlock(_layerMask, allocator, Pool::FragmentData, layers);
}

bool Framebuffer::placeBlock(PlacedBlock& placed, DataBufferAllocator& allocator, Pool pool, const DataBlock& data) {
    // A nonzero address marks the block as placed already, and its contents are then not written
    // again, even if data differs.
    if (placed.address != 0) return true;
    const BufferView block = allocator.allocate(pool, sizeof data, sizeof data);
    // On failure placed is left untouched, so its address is still zero and a later call tries
    // again.
    if (!block.cpuAddress) return false;
    storeUnaligned(block.cpuAddress, data);
    placed = {block.gpuAddress, allocator.resourceOf(pool)->_res.info};
    return true;
}

}  // namespace ZVK
