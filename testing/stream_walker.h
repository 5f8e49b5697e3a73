#pragma once

#include <map>
#include <span>
#include <string>
#include <type_traits>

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
    // The same, with a description that is made only for the complaint: a walk checks many addresses.
    template <class Describe>
    requires std::is_invocable_r_v<std::string, Describe>
    bool require(uint64_t address, uint64_t length, Describe&& describe) const {
        return isResident(address, length) || require(address, length, describe().c_str());
    }
    // The start of an array that the command indexes. One that holds no entries reads nothing, so it may begin at the
    // very end of its buffer.
    void requireArrayBase(uint64_t address, const char* what) const;
    // For addresses that the application gave, which are its own to make resident in the fourth generation.
    void requireUserMemory(uint64_t address, uint64_t length, const char* what) const;
    // Empty when the words cannot be reached.
    std::vector<uint32_t> read(uint64_t address, size_t wordCount, const char* what) const;
    // The same without a complaint.
    std::vector<uint32_t> peek(uint64_t address, size_t wordCount) const;
    // Into the caller's words, for the many small reads of a walk; false when they cannot be reached.
    bool peek(uint64_t address, std::span<uint32_t> words) const;
    // Whether the value lies in some GPU allocation, listed or not.
    bool namesMemory(uint64_t value) const;
    // Where the allocation that holds the address begins, as an offset back from the address; nothing outside any.
    std::optional<uint64_t> offsetInAllocation(uint64_t address) const;
    // Whether the command lists the allocation that the kernel knows under that ID.
    bool listsResource(uint32_t resourceID) const;
    // Whether the command may reach those bytes: what `require` asks, without a complaint.
    bool isResident(uint64_t address, uint64_t length) const;

private:
    const HxSubmission& _submission;
    std::map<uint64_t, Ref<HxAllocation>> _resident;  // a residency set may drop its members meanwhile
    std::vector<std::string>& _problems;
};

Stream walkComputeStream(const CommandMemory&, uint64_t start);
Stream walkVertexStream(const CommandMemory&, uint64_t start);
constexpr uint64_t kMemorylessAddress = 0xEEEE0000;  // memoryless attachments lie here, in no allocation

// What the image states that a state-load program loads describe: the textures that its shader reads, the
// attachments that a background program loads into the tile, or the colour targets that an end-of-tile program
// stores, whose words have a layout of their own.
enum class LoadedImageStates { Textures, Attachments, ColourTargets };
// Where an image state's memory lies: bits 4 to 39 of the address are bits 2 to 37 of its second word.
uint64_t imageStateAddress(const std::array<uint64_t, 3>& state);
// Where the pixel back-end words of a texture or a colour target write: the address divided by 16 is bits 0 to 35 of
// the second word.
uint64_t pixelBackEndAddress(const std::array<uint64_t, 3>& words);
// Where the second plane or the compression metadata of a texture or a colour target lies, in either form: the
// address divided by 16 is bits 0 to 35 of the third word when the second word's top bit extends the state. A linear
// array keeps its layer count and stride there instead. 0 when there is none.
uint64_t companionAddress(const std::array<uint64_t, 3>& words);
// Checks what the program loads from memory on the way, and what the image states that it loads name.
StateLoadProgram decodeStateLoadProgram(const CommandMemory&, uint64_t address,
                                        LoadedImageStates = LoadedImageStates::Textures);
// From the fragment part of a render command, or the body of a fast render command, which begins like one.
DepthStencilTargets decodeDepthStencil(const CommandMemory&, std::span<const uint8_t> fragmentPart);
// The same: the background and end-of-tile programs, and the attachments and colour targets that they name.
TilePrograms decodeTilePrograms(const CommandMemory&, std::span<const uint8_t> fragmentPart);
// From the fragment part of a render command: the programs that the kernel runs when it renders the command in parts.
TilePrograms decodeSplitPrograms(const CommandMemory&, std::span<const uint8_t> fragmentPart);
// The same: the memory that the kernel then reloads depth and stencil from, without the memoryless address.
std::vector<uint64_t> partialReloadBases(std::span<const uint8_t> fragmentPart);
// From the body of a fast render command: its control stream and the primitive block that it names.
FastRenderPass decodeFastRender(const CommandMemory&, std::span<const uint8_t> body);

}  // namespace Testing
