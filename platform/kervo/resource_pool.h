// The recycled buffers that commands write their streams and data into.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/recycling.h"
#include "kervo/resource.h"

// A buffer of a resource pool. It is exactly as large as the pool asked for, and holds whatever its last user left.
class KervoNuvraPooledResource : public KervoNuvraBareResource {
private:
    friend class KervoNuvraResourcePool;
    uint64_t _argsGeneration = 0;
    Platform::Giver _giver = 0;
};

// Hands out buffers that are all made from one record. Any thread may use it; it does not keep the device alive.
class KervoNuvraResourcePool : public NVXObject {
public:
    bool initWithDevice(KervoNuvraDevice&, const KervoResourceArgs&, NVXResourceOptions = NVXResourceOptions::None);

    KervoResourceArgs resourceArgs() const;
    // Buffers made from the old record are not handed out again.
    void setResourceArgs(const KervoResourceArgs&);

    // The newest buffer that this thread recycled, else the newest, else one that another thread keeps, else a new one.
    // Null when there is none to reuse and the kernel refuses a new one, or when a test has the kernel refuse the take.
    // The newest that a thread recycled waits in that thread's own place, so that a thread taking back its own buffer
    // touches nothing that other threads write.
    Ref<KervoNuvraPooledResource> takeResource();
    void recycle(Ref<KervoNuvraPooledResource>);
    // Releases the buffers that are not in use.
    void purge();

private:
    // A thread's own place: the buffer that it recycled last, on a line of its own. Threads beyond the number of
    // places share them.
    struct alignas(64) Place {
        std::mutex lock;
        Ref<KervoNuvraPooledResource> resource;
    };
    static constexpr size_t kPlaceCount = 16;

    Place& placeOfThisThread() { return _places[Platform::thisGiver() % kPlaceCount]; }
    void clearPlaces();

    KervoNuvraDevice* _device = nullptr;
    NVXResourceOptions _options = NVXResourceOptions::None;

    mutable std::mutex _lock;
    KervoResourceArgs _args;
    std::atomic<uint64_t> _argsGeneration = 0;         // written under the lock
    std::vector<Ref<KervoNuvraPooledResource>> _idle;  // oldest first; a place's buffer is newer than its thread's here
    std::array<Place, kPlaceCount> _places;
};
