// Fast render commands of the legacy blit back end, and the resources that render blits list.
#include <cstring>

#include "encoders/blit/zvka_blit_dispatch_context.h"
#include "encoders/blit/zvka_blit_resources.h"
#include "encoders/common/zvka_context_common.h"
#include "encoders/common/zvka_framebuffer.h"
#include "hardware/zvka_fragment_command.h"
#include "kervo/resource_pool.h"

namespace ZVK {
namespace {

constexpr uint64_t kFastRenderPassFlags = 16384;
// The room is the 128-byte block plus the 127 bytes that aligning its start can cost at most.
constexpr uint64_t kControlBlockAlignment = 128, kControlBlockRoom = 255;
constexpr uint8_t kControlStreamEnd = 0xA8;

using namespace BlitResources;

// A framebuffer built from resources, not from the driver's own textures.
bool holdsAttachmentResources(const Framebuffer& framebuffer) {
    for (unsigned index = 0; index < kAttachmentCount; ++index) {
        if (framebuffer.attachment(index).resources.resource) return true;
    }
    return false;
}

}  // namespace

// Opens a fast render command and fills in what does not depend on the blit. The caller adds its
// resources and control stream to the returned command, then passes it to
// endFast2DHardwareCommand.
HardwareCommand<ZVKFastRenderCommandRec>& BlitDispatchContext::startFast2DHardwareCommand() {
    HardwareCommand<ZVKFastRenderCommandRec>& command = _context.newCommand<ZVKFastRenderCommandRec>();
    initializeCommand(command.stream, true);
    holdsBlitWork();
    ZVK3DCommandCommonRec& common = command.body.common;
    common.passFlags = kFastRenderPassFlags;
    common.objectTagControl = ZVK3DCommandCommonRec::kDefaultObjectTags;
    // Without its state area, or a list that holds it, the command cannot run: it is skipped, and the encoder goes on.
    if (!_contextSwitcher.setupFastRenderCommand(command.body, _context.allocator) || _context.isResourceListFull()) {
        _context.skipCommand();
    }
    command.body.isBlit = 1;
    listCounterSampleBuffer();
    return command;
}

void BlitDispatchContext::endFast2DHardwareCommand(HardwareCommand<ZVKFastRenderCommandRec>& command) {
    // Checked again because resources listed since the start may have filled the list, and a
    // command whose resources are not all listed must not run.
    if (_context.isResourceListFull()) _context.skipCommand();
    // A skipped command takes neither an encoder identity nor the end sample, as it would never
    // write that sample.
    if (command.stream.skip != 0) return;
    ZVKFastRenderCommandRec& body = command.body;
    body.encoder = _context.encoderIdentity(_sampledEncoder);
    sampleAtCommandEnd(body.common.counterSample);
}

// Writes the short control stream that points the command at its primitives. On false the pool had
// no room and the body is unchanged, so its control stream address is not set.
bool BlitDispatchContext::emitFast2DControlStream(ZVKFastRenderCommandRec& body,
                                                  ISPPFEncoderGen2::PrimitiveBlock::StreamWords primitives) {
    DataBufferAllocator& allocator = _context.allocator;
    if (!allocator.reserve(Pool::FastRenderStream, kControlBlockRoom)) return false;
    const BufferView block = allocator.take(Pool::FastRenderStream, kControlBlockAlignment, kControlBlockAlignment);
    std::array<uint8_t, 9> words{};
    // Nine bytes, lowest first: three of the control word, five of the address, then the end
    // marker. A control word of 0x123456 is stored as 56 34 12; bits above 24 in it, and above 40
    // in the address, are dropped.
    for (unsigned i = 0; i < 3; ++i) words[i] = static_cast<uint8_t>(primitives.control >> 8 * i);
    for (unsigned i = 0; i < 5; ++i) words[3 + i] = static_cast<uint8_t>(primitives.address >> 8 * i);
    words[8] = kControlStreamEnd;
    std::memcpy(block.cpuAddress, words.data(), words.size());
    body.controlStream = block.gpuAddress;
    return true;
}

void BlitDispatchContext::bindFast2DResources(NVXResource& destination, NVXResource* source,
                                              const Framebuffer* framebuffer) {
    // A blit within one resource passes no source, so that resource is listed once, as the written
    // one. A framebuffer made of the driver's own textures is dropped here, which makes the
    // destination itself get listed.
    listBlitResources(destination, source == &destination ? nullptr : source,
                      framebuffer && holdsAttachmentResources(*framebuffer) ? framebuffer : nullptr,
                      {kFragmentRead, kFragmentReadWrite, kFragmentRead});
}

void BlitDispatchContext::listBlitResources(NVXResource& written, NVXResource* read, const Framebuffer* framebuffer,
                                            StageUsages usages) {
    if (read) {
        _context.addToAPIList(read);
        // Set by resolveCounters around its copy: the source then holds counter samples and is
        // listed with that usage alone, without the sparse walk or the resource group binding.
        if (resolvingCounters) {
            listBlitResource(read->kervoResource(), kCounterData);
        } else {
            forEachSparseResource(*read, [&](KervoNuvraResource& r) { listBlitResource(r, usages.read); });
            _context.resourceGroupUsage.setAndBindResource(read->kervoResource()._res, usages.read);
            listBlitResource(read->kervoResource(), usages.read);
        }
    }
    // The framebuffer stands in for the written resource, which is not listed separately in this
    // branch; its attachments must therefore cover everything the command writes.
    if (framebuffer) {
        framebuffer->addAPIResources(_context.apiResourceList, _context.apiResourceList);
        framebuffer->addGPUResources(_context.kernelResourceList, _context.resourceGroupUsage,
                                     Framebuffer::kAttachmentResources);
    } else {
        _context.addToAPIList(&written);
        // The sparse resources behind the destination get a usage of their own, while the
        // destination itself is listed for reading and writing.
        forEachSparseResource(written, [&](KervoNuvraResource& r) { listBlitResource(r, usages.writtenSparse); });
        _context.resourceGroupUsage.setAndBindResource(written.kervoResource()._res, usages.readWrite);
        listBlitResource(written.kervoResource(), usages.readWrite);
    }
    // Done on every path, whichever of source, framebuffer or destination was listed above.
    bindTrackedProxyResource(usages.readWrite);
}

void BlitDispatchContext::bindTrackedProxyResource(uint32_t usage) {
    // Without a proxy resource there is nothing to list.
    if (KervoNuvraPooledResource* proxy = _context.proxyResource()) listBlitResource(*proxy, usage);
}

}  // namespace ZVK
