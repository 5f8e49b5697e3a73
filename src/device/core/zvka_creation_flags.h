// The two option words that shader factories and encoders consult.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "support/zvks_bits.h"

namespace ZVK {

// Bit numbers of the device-creation flags. Most are workarounds for particular applications.
enum class CreationFlag : uint8_t {
    RuntimeKernelOption = 0,  // only the runtime sets it, and only the kernel reads it
    NoOutOfBoundsFault = 1,
    ShaderBufferBounds = 3,
    TrackedHeap = 4,
    ForceConsistentTileSize = 5,
    ComputeSplitDispatch = 6,
    FlatVaryingAnalysis = 7,
    CompatInvariant = 8,
    EnableFMAFold = 9,
    CompatDiscard = 10,
    EnableZLSStall = 11,
    CompatConcurrentDispatch = 12,
    CompatDepthSnapshot = 13,
    CompatSimdBarrier = 14,
    DisableConservativeDepth = 15,
    CompatLoadAction = 16,
    RuntimeAttachmentAction0 = 17,  // only the runtime sets these three
    RuntimeAttachmentAction1 = 18,
    RuntimeAttachmentAction2 = 19,
    CompatStoreAction = 20,
    ComputeProgramWorkaround = 21,
    VertexProgramWorkaround = 22,
    FragmentBufferWorkaround = 23,
    RelaxContextStoreTimeout = 24,
    ListedApplication = 25,  // nothing reads it
};

struct CreationFlags {
    // The flags from `CompatLoadAction` to `CompatStoreAction`, which the framebuffer takes as one value.
    static constexpr BitField<16, 5> kAttachmentActions{};

    uint64_t word = 0;

    static constexpr CreationFlags of(std::initializer_list<CreationFlag> flags) {
        CreationFlags result;
        for (CreationFlag flag : flags) result.set(flag, true);
        return result;
    }

    constexpr bool has(CreationFlag flag) const { return word & maskOf(flag); }
    constexpr void set(CreationFlag flag, bool on) { word = on ? word | maskOf(flag) : word & ~maskOf(flag); }

private:
    static constexpr uint64_t maskOf(CreationFlag flag) { return uint64_t{1} << toUnderlying(flag); }
};

// How shaders check their buffer accesses.
struct ShaderBufferBounds {
    static constexpr BitField<0> kChecking{};
    // These three mean something only while checking is on.
    static constexpr BitField<1> kOption1{};
    static constexpr BitField<2> kSecondMode{};
    static constexpr BitField<5> kOption5{};
    // No default turns these on.
    static constexpr BitField<3> kOption3{};
    static constexpr BitField<4> kOption4{};

    uint32_t settings = 0;

    constexpr bool isChecking() const { return kChecking.get(settings); }

    constexpr void setDefaultSettings(uint32_t requested) {
        settings = requested & ~(kOption3.kMask | kOption4.kMask);
        if (!isChecking()) settings &= ~(kOption1.kMask | kSecondMode.kMask | kOption5.kMask);
    }
};

}  // namespace ZVK
