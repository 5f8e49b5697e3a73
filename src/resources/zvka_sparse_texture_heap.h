#pragma once

#include <nuvra/heap.h>
#include <nuvra/texture.h>

#include "kervo/device_child.h"

namespace ZVK {

// What a sparse texture knows of the heap whose pages it maps. The heap may go first, so textures refer to it weakly.
class SparseTextureHeap : public KervoObject<NVXHeap> {
public:
    // Commands that use one of the heap's textures need both.
    virtual KervoNuvraResource& sparsePagesResource() const = 0;
    virtual KervoNuvraResource& sparseQueueResource() const = 0;
    virtual uint64_t sparsePageQueueAddress() const = 0;

    // Called, from any thread, by each of the heap's textures and their views as it goes.
    virtual void removeTexture(NVXTexture&) = 0;
};

}  // namespace ZVK
