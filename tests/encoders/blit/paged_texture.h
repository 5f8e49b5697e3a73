// A sparse texture whose pages a table of its own maps, for the tests of the requests that map them.
#pragma once

#include <nuvra/device.h>
#include <nuvra/heap.h>

namespace Testing {

// A 512 x 512 RGBA8 texture, and the sparse heap of 16 KiB pages that it lies in.
struct PagedTexture {
    Ref<NVXHeap> heap;
    Ref<NVXTexture> texture;
};

inline PagedTexture newPagedTexture(NVXDevice& device) {
    PagedTexture paged{device.newHeapWithDescriptor(
        {.type = NVXHeapType::Sparse, .size = 1024 * 1024, .sparsePageSize = NVXSparsePageSize::Size16})};
    paged.texture = paged.heap->newTextureWithDescriptor({.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                                          .width = 512,
                                                          .height = 512,
                                                          .resourceOptions = NVXResourceOptions::StorageModePrivate});
    return paged;
}

}  // namespace Testing
