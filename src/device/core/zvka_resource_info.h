// What the driver tells the kernel about a new resource, and what it tells tools about a live one.
#pragma once

#include <nuvra/resource.h>

#include <cstdint>

#include "kervo/resource_args.h"
#include "support/zvks_bits.h"

class KervoNuvraResource;

namespace ZVK {

using ZVKNewTextureDataStruc = KervoResourceArgs;

// The fields of the creation record's driver word that resources other than textures set.
struct ResourceDriverWord {
    // How the GPU uses memory that the driver keeps for itself.
    enum class MemoryClass : uint32_t { Data = 1, Scratch = 3, Code = 7 };

    static constexpr BitField<27, 4> kMemoryClass{};
    static constexpr BitField<35> kDriverInternal{};
    static constexpr BitField<36> kUntracked{};
    static constexpr BitField<37> kCounterSampleBuffer{};
    static constexpr BitField<49> kPlacementSparse{};
};

// Shared buffers of private memory are ones that the driver can fill.
constexpr NVXResourceOptions suballocationOptions(NVXResourceOptions options) {
    return storageModeOf(options) == NVXStorageMode::Private ? options | NVXResourceOptions::CPUInitialized : options;
}

// The first packed field of the buffer and heap signposts: the device, and the resource's two attribute bytes.
uint64_t packedResourceInfo(const KervoNuvraResource&);

}  // namespace ZVK
