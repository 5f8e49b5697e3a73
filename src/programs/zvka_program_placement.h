// What every placed program has, be it a variant or not: a name, memory, and an entry for tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/core/zvka_heap.h"

class ZVCDeserializedReply;

namespace ZVK {

class VariantEventRegistry;
namespace W9X {
class Device;
}

struct ProgramIdentity {
    ProgramIdentity(const ZVCDeserializedReply&, std::string_view label);

    uint32_t functionID;
    std::string name, type, label, requestHash;
    bool reportsCompileEvent;
};

// A reply's sections in the device's heaps. An empty section has no block.
struct ProgramPlacement {
    enum class Sections : bool { All, CodeAndConstants };

    ProgramPlacement(W9X::HeapSet&, const ZVCDeserializedReply&, bool forIndirectCommandBuffers = false,
                     Sections = Sections::All);
    // New blocks with the same bytes, all in the heap that holds the source's code, wherever the source keeps the
    // other sections.
    ProgramPlacement(const ProgramPlacement& source);
    // Returns the blocks in the order they were placed.
    ~ProgramPlacement();

    uint32_t allocatedBytes() const {
        return uint32_t(code.size() + constants.size() + strings.size() + common.size());
    }

    Heap::Allocation code, constants, strings, common;
};

// Tells tools of a program, if it or the system asks for that, for as long as this object lives.
class ProgramAnnouncement {
public:
    ProgramAnnouncement() = default;  // silent
    // The identity must outlive it.
    ProgramAnnouncement(W9X::Device&, const ProgramIdentity&, uint64_t uniqueIdentifier, const BufferView& code);
    ProgramAnnouncement(const ProgramAnnouncement&) = delete;
    ~ProgramAnnouncement();

private:
    VariantEventRegistry* _registry = nullptr;
};

}  // namespace ZVK
