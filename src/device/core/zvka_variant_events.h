// Remembers where live program variants lie, for tools that attach after they were compiled.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/lock.h"
#include "device/core/zvka_signpost.h"

namespace ZVK {

// The strings belong to the variant, which unregisters before it lets them go.
struct FunctionCompiledEventInfo {
    const char* name = "";
    const char* label = "";
    const char* type = "";
    const char* requestHash = "";
    uint32_t id = 0;
    uint64_t uniqueID = 0;
    uint64_t address = 0;
    uint64_t size = 0;
    bool replayAlways = false;  // else only on internal builds
};

// Owned by the device core. It replays its entries as "FunctionCompiled" signposts when those are switched on.
class VariantEventRegistry {
public:
    explicit VariantEventRegistry(bool isInternalBuild);
    ~VariantEventRegistry();

    // A full registry refuses, and says so once in the process.
    void registerVariantEventInfo(const void* variant, const FunctionCompiledEventInfo& info);
    void unregisterVariantEventInfo(const void* variant);

private:
    void replay();

    const bool _isInternalBuild;
    Platform::UnfairLock _lock;
    std::unordered_map<const void*, FunctionCompiledEventInfo> _entries;
    const SignpostEnablementCallback _callback;
};

}  // namespace ZVK
