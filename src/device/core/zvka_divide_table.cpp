// The table with which kernels divide by 1 to 1,024 through a multiplication and a shift.
#include <bit>

#include "device/core/zvka_device.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_bytes.h"

namespace ZVK::W9X {
namespace {

struct DivideEntry {
    uint32_t multiplier, shift;
};

constexpr uint32_t kLargestDivisor = 1024;

constexpr DivideEntry entryFor(uint32_t divisor) {
    const uint32_t shift = divisor == 1 ? 0 : static_cast<uint32_t>(std::bit_width(divisor - 1)) - 1;
    return {static_cast<uint32_t>(((uint64_t{1} << (32 + shift)) - 1) / divisor), shift};
}

}  // namespace

ZVKBuffer* Device::createFastIntegerDivideBufferIfNeeded() {
    _divideBufferCreation.run([this] {
        auto buffer = makeRef<ZVKBuffer>();
        if (!buffer->initUntrackedInternalBufferWithDevice(_object, kLargestDivisor * sizeof(DivideEntry),
                                                           NVXResourceOptions::None, InternalBufferType::DivideTable)) {
            return;
        }
        buffer->setOwnedByDevice();
        for (uint32_t i = 0; i < kLargestDivisor; ++i) {
            storeUnaligned(buffer->cpuAddress() + i * sizeof(DivideEntry), entryFor(i + 1));
        }
        _divideBuffer = std::move(buffer);
        _publishedDivideBuffer.store(_divideBuffer.get(), std::memory_order_release);
    });
    return fastIntegerDivideBuffer();
}

}  // namespace ZVK::W9X
