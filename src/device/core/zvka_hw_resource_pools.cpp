#include "device/core/zvka_hw_resource_pools.h"

#include "base/settings.h"
#include "device/core/zvks_util.h"
#include "kervo/resource_pool.h"
#include "support/zvks_bits.h"
#include "support/zvks_failure.h"

namespace ZVK {
namespace {

static_assert(kDataBufferPoolCount == kKervoResourcePoolCount);

constexpr uint64_t poolSet(std::initializer_list<unsigned> pools) {
    uint64_t set = 0;
    for (unsigned pool : pools) set |= uint64_t{1} << pool;
    return set;
}

constexpr bool contains(uint64_t set, unsigned pool) { return set >> pool & 1; }

constexpr uint64_t kAlwaysCachedPools = poolSet({33});  // only the CPU uses it
constexpr uint64_t kCodeAperturePools = poolSet({5, 6, 14});

// What the kernel driver is told of a pool's use.
constexpr uint64_t kDefaultClassWord = 0x8000000;
constexpr struct {
    uint64_t word, pools;
} kClassWords[] = {
    {0x18000000, poolSet({8, 10, 11, 17, 18, 20, 28, 35, 36, 38, 39, 41, 42})},
    {0x48000000, poolSet({5, 6})},
    {0x28000000, poolSet({14})},
    {0x4808000000, poolSet({3, 19})},
    {0x4008000000, poolSet({22})},
};

uint64_t classWordOf(unsigned pool) {
    for (const auto& [word, pools] : kClassWords) {
        if (contains(pools, pool)) return word;
    }
    return kDefaultClassWord;
}

uint64_t protectionOptionsOf(unsigned pool) {
    if (pool < kFirstProtectedPool) return 0;
    return kProtectionOptions[(pool - kFirstProtectedPool) / kPoolsWithProtectedForms.size()];
}

uint64_t announceCachingMask(const char* source, uint64_t mask) {
    warn("%s forcing the following data buffer classes to use cacheable memory: 0x%016llX", source,
         static_cast<unsigned long long>(mask));
    return mask;
}

}  // namespace

uint64_t dataBufferCachingMask() {
    if (uint64_t mask = 0; findEnvVarNum("ZVK_DATA_BUFFER_CACHING_OVERRIDE", mask)) {
        return announceCachingMask("environment variable", mask);
    }
    if (const std::optional<int64_t> mask = Platform::integerPreference("dataBufferCachingOverride")) {
        return announceCachingMask("preference", static_cast<uint32_t>(*mask));
    }
    return ~uint64_t{0};
}

KervoResourceArgs resourcePoolArgs(unsigned pool, uint64_t size, uint64_t cachingMask) {
    KervoResourceArgs args{.data = KervoNewResourceData::linear(size), .driverWord = classWordOf(pool)};
    args.data.width = static_cast<uint16_t>(size);
    args.data.cacheMode = contains(cachingMask | kAlwaysCachedPools, pool) ? 0 : KervoNewResourceData::kWriteCombined;
    args.data.flags = contains(kCodeAperturePools, pool) ? KervoNewResourceData::kInAperture : 0;
    args.data.protectionOptions = protectionOptionsOf(pool);
    return args;
}

KervoResourcePools setupHWResourcePools(KervoNuvraDevice& device, const DataBufferParamsTable& params) {
    const uint64_t cachingMask = dataBufferCachingMask();
    KervoResourcePools pools;
    for (unsigned index = 0; index < kDataBufferPoolCount; ++index) {
        Ref<KervoNuvraResourcePool> pool = makeRef<KervoNuvraResourcePool>();
        if (pool->initWithDevice(device, resourcePoolArgs(index, params[index].size, cachingMask))) pools[index] = pool;
    }
    return pools;
}

}  // namespace ZVK
