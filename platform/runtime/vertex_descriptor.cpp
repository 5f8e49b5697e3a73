#include <nuvra/vertex_descriptor.h>

#include <iterator>

uint32_t NVXAttributeFormatSize(NVXAttributeFormat format) {
    // The unpacked formats come in runs of one to four components of a type.
    constexpr uint8_t kComponentBytesOfRun[] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 4, 4, 4};
    static_assert(std::size(kComponentBytesOfRun) * 4 == rawValue(NVXAttributeFormat::UInt4));

    if (format == NVXAttributeFormat::Invalid || format > NVXAttributeFormat::FloatRGB9E5) return 0;
    if (format > NVXAttributeFormat::UInt4) return 4;
    const uint64_t index = rawValue(format) - 1;
    return kComponentBytesOfRun[index / 4] * (index % 4 + 1);
}
