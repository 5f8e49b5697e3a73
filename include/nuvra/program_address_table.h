// What a profiler needs to turn a sampled program counter into a place in a program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nuvra/data.h>
#include <nuvra/types.h>

// The code of one program.
struct _NVXPipelineStateBinary {
    Ref<NVXData> binary;
    uint64_t uniqueIdentifier = 0;
    uint32_t debugIdentifier = 0;
};

// Where that code lies in GPU memory.
struct _NVXProgramAddressTableMappedBinary {
    NVXGPUAddress mappedAddress = 0;
    uint64_t mappedSize = 0;
    uint64_t binaryUniqueId = 0;
    std::string type;
};

using NVXMappedBinaries = std::vector<_NVXProgramAddressTableMappedBinary>;
using NVXBinariesByLabel = std::map<std::string, std::vector<_NVXPipelineStateBinary>>;

// The programs that one sampled encoder ran.
struct _NVXProgramAddressTable {
    NVXMappedBinaries encoderMappings;                     // for the pass as a whole
    std::vector<NVXMappedBinaries> perInvocationMappings;  // for each draw or dispatch
    NVXBinariesByLabel internalMappings;                   // the code of the driver's own programs
};
