#pragma once

#include <string>

#include <nuvra/device_queries.h>
#include <nuvra/object.h>
#include <nuvra/types.h>

class NVXError;

// One GPU: it answers what it can do and makes every other object. Any thread may call it.
class NVXDevice : public NVXDeviceQueries {
public:
    virtual std::string name() const = 0;
    virtual uint64_t registryID() const = 0;
    // The bytes of GPU memory that its resources, and the driver, hold now.
    virtual uint64_t currentAllocatedSize() const = 0;
    virtual uint64_t sparseTileSizeInBytesForSparsePageSize(NVXSparsePageSize) const = 0;
    // Gives back the memory in which the driver no longer keeps any code or data.
    virtual void shrinkHeaps() {}
};

enum class NVXFamilyMember { W9A, W9B, W9E };

inline constexpr char NVXDeviceErrorDomain[] = "NVXDeviceErrorDomain";
enum class NVXDeviceError : int64_t { DriverNotLoaded = 1, NoDeviceClass, CreationFailed };

// Loads the driver if need be and makes a new device for a GPU of that kind. Null, with an error, when either fails.
Ref<NVXDevice> NVXCreateDevice(NVXFamilyMember member = NVXFamilyMember::W9A, Ref<NVXError>* error = nullptr);
