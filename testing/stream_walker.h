#pragma once

#include <map>
#include <span>
#include <string>

#include "kernel/allocation.h"
#include "testing/stream.h"

struct HxSegment;
struct HxSubmission;

namespace Testing {

// The memory that one command may reach: what its resource list and the residency sets name. Notes every other access.
class CommandMemory {
public:
    CommandMemory(const HxSubmission&, const HxSegment&, std::vector<std::string>& problems);

    void complain(const std::string& problem) const;

    bool require(uint64_t address, uint64_t length, const char* what) const;
    // For addresses that the application gave, which are its own to make resident in the fourth generation.
    void requireUserMemory(uint64_t address, uint64_t length, const char* what) const;
    // Empty when the words cannot be reached.
    std::vector<uint32_t> read(uint64_t address, size_t wordCount, const char* what) const;
    // The same without a complaint.
    std::vector<uint32_t> peek(uint64_t address, size_t wordCount) const;
    // Whether the value lies in some GPU allocation, listed or not.
    bool namesMemory(uint64_t value) const;
    // Where the allocation that holds the address begins, as an offset back from the address; nothing outside any.
    std::optional<uint64_t> offsetInAllocation(uint64_t address) const;
    // Whether the command lists the allocation that the kernel knows under that ID.
    bool listsResource(uint32_t resourceID) const;

private:
    bool isResident(uint64_t address, uint64_t length) const;

    const HxSubmission& _submission;
    std::map<uint64_t, Ref<HxAllocation>> _resident;  // a residency set may drop its members meanwhile
    std::vector<std::string>& _problems;
};

Stream walkComputeStream(const CommandMemory&, uint64_t start);
Stream walkVertexStream(const CommandMemory&, uint64_t start);
// Checks what the program loads from memory on the way.
StateLoadProgram decodeStateLoadProgram(const CommandMemory&, uint64_t address);
// From the fragment part of a render command, or the body of a fast render command, which begins like one.
DepthStencilTargets decodeDepthStencil(const CommandMemory&, std::span<const uint8_t> fragmentPart);
// The same: the background and end-of-tile programs, and the attachments and colour targets that they name.
TilePrograms decodeTilePrograms(const CommandMemory&, std::span<const uint8_t> fragmentPart);
// From the body of a fast render command: its control stream and the primitive block that it names.
FastRenderPass decodeFastRender(const CommandMemory&, std::span<const uint8_t> body);

}  // namespace Testing
