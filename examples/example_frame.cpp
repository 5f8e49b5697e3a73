/*
 * Makes the resources that both example programs draw with, then checks the commands that reached
 * the kernel against what was encoded. A caller runs createDevice, prepare, its own encoding and
 * report, and calls finish once the Frame is gone. The Frame joins the two halves: the checks
 * search the commands for the GPU addresses of its buffers, so it must still be alive in report. A
 * failed check goes through fail, which prints a line and gives false, and that false stops the
 * caller's chain of steps.
 */
#include "examples/example_frame.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Example {
namespace {

using Testing::CommandKind;
using Testing::DrawKind;

constexpr uint32_t kWritten = 2 | 8;  // the kernel's usage bits for a resource that the GPU writes

struct Member {
    const char* name;
    NVXFamilyMember member;
};
// The usage line in createDevice spells these names out again, so a new entry has to be added
// there too.
constexpr Member kMembers[] = {
    {"W9A", NVXFamilyMember::W9A}, {"W9B", NVXFamilyMember::W9B}, {"W9E", NVXFamilyMember::W9E}};

// A gradient with a checkerboard over it: smooth enough to compress, sharp enough to show a lost pixel.
std::vector<uint8_t> image() {
    std::vector<uint8_t> pixels(kSide * kSide * 4);
    for (uint64_t y = 0; y < kSide; ++y) {
        for (uint64_t x = 0; x < kSide; ++x) {
            uint8_t* pixel = &pixels[(y * kSide + x) * 4];
            // Red and green hold the coordinates themselves, which fit a byte only because kSide
            // is 256; a larger side would wrap around and repeat the gradient.
            pixel[0] = static_cast<uint8_t>(x);
            pixel[1] = static_cast<uint8_t>(y);
            // Squares of 32 pixels: (40, 10) gives 1 + 0, odd, so 0xF0, and (40, 40) gives 1 + 1,
            // even, so 0x10.
            pixel[2] = (x / 32 + y / 32) % 2 ? 0xF0 : 0x10;
            pixel[3] = 0xFF;
        }
    }
    return pixels;
}

// Smaller buffers share their GPU allocation with others, and then a command that lists one lists them all. A page
// each keeps them apart, so that the resource lists show which one a command uses.
Ref<NVXBuffer> newBuffer(NVXDevice& device, const void* bytes, uint64_t length) {
    constexpr uint64_t kPage = 16384;
    Ref<NVXBuffer> buffer = device.newBufferWithLength(std::max(length, kPage), NVXResourceOptions{});
    // Copies `length` bytes only; the rest of the page is not written here. A failed allocation is
    // handed on as null, which prepare tests for.
    if (buffer) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

bool writeAndReadBack(NVXTexture& picture) {
    const std::vector<uint8_t> written = image();
    const NVXRegion whole{{}, {kSide, kSide, 1}};
    constexpr uint64_t kBytesPerRow = kSide * 4;
    picture.replaceRegion(whole, 0, 0, written.data(), kBytesPerRow, 0);
    std::vector<uint8_t> read(written.size());
    picture.getBytes(read.data(), kBytesPerRow, 0, whole, 0, 0);

    const auto differ = std::ranges::mismatch(written, read);
    // Both vectors have the same size, so reaching the end of the first means that every byte
    // agrees.
    if (differ.in1 != written.end()) {
        // From byte to pixel: byte 1030 lies in pixel 257, which is column 1 of row 1.
        const size_t pixel = (differ.in1 - written.begin()) / 4;
        return fail("pixel (" + std::to_string(pixel % kSide) + ", " + std::to_string(pixel / kSide) +
                    ") came back different");
    }
    std::printf("  picture: %llu x %llu RGBA8Unorm, %llu levels, compressed losslessly\n",
                static_cast<unsigned long long>(kSide), static_cast<unsigned long long>(kSide),
                static_cast<unsigned long long>(picture.mipmapLevelCount()));
    std::printf("  %llu pixels written and read back: equal\n", static_cast<unsigned long long>(kSide * kSide));
    return true;
}

bool isOurLaunch(const Testing::Launch& launch) {
    return launch.grid == Testing::Size3{kGrid.width, kGrid.height, 1} &&
           launch.threadgroup == Testing::Size3{kGroup.width, kGroup.height, 1};
}

// The address is that of the first index the draw reads, with any offset into the buffer already
// added, and two bytes an index stands for UInt16.
bool isIndexedDraw(const Testing::Draw& draw, uint64_t indexBuffer, uint64_t count, uint32_t instances) {
    constexpr uint32_t kTriangles = 6;
    return draw.kind == DrawKind::Indexed && draw.primitiveCode == kTriangles && draw.count == count &&
           draw.instanceCount == instances && draw.bufferAddress == indexBuffer && draw.indexBytes == 2;
}

// Whether the command lists the buffer, and as written if it should be. In the fourth generation no command lists the
// application's memory: a residency set of the command buffer holds it for the whole submission.
bool lists(const Testing::Submission& submission, const Testing::Command& command, const NVXBuffer& buffer,
           bool written, const Expected& expected) {
    const uint64_t address = buffer.gpuAddress();
    if (expected.isFourthGeneration) {
        // `command` and `written` play no part here: it is enough that some residency set of the
        // submission contains the address.
        return std::ranges::any_of(submission.raw.residencySets, [&](const auto& set) {
            return std::ranges::any_of(set, [&](const auto& allocation) { return allocation->contains(address); });
        });
    }
    const std::optional<uint32_t> usage = command.usageOf(address);
    // Tests whether there is a usage, not its value, so a buffer listed with usage 0 still counts
    // as read. For a written buffer either bit of kWritten will do.
    return usage && (!written || (*usage & kWritten));
}

// `what` completes the sentence "the kernel received ..." and so describes the fault, not the
// expectation.
bool expect(bool holds, const char* what) { return holds || fail(std::string("the kernel received ") + what); }

// The frame is one command buffer, so one submission: the dispatch, then the render pass, then the mipmaps.
bool checkCommands(const std::vector<Testing::Submission>& submissions, const Expected& expected) {
    // Comes first because the next line takes element 0.
    if (!expect(submissions.size() == 1, "other than one submission")) return false;
    const Testing::Submission& submission = submissions[0];
    if (!expect(submission.problems.empty(), "commands that the decoder finds fault with")) return false;
    const Frame& frame = expected.frame;
    const std::vector<Testing::Command>& commands = submission.commands;

    const auto dispatch = std::ranges::find_if(commands, [](const Testing::Command& command) {
        return command.kind == CommandKind::Compute && std::ranges::count_if(command.stream.launches, isOurLaunch) == 1;
    });
    // The search finds a command with exactly one such launch; the count over the whole submission
    // then rules out a second one in another command. If this fails, the || skips the next check,
    // which dereferences `dispatch`.
    if (!expect(dispatch != commands.end() && std::ranges::count_if(submission.launches(), isOurLaunch) == 1,
                "the dispatch other than once") ||
        !expect(lists(submission, *dispatch, *frame.vertices, false, expected) &&
                    lists(submission, *dispatch, *frame.results, true, expected),
                "the dispatch without its buffers"))
        return false;

    // Starts from the dispatch rather than from the beginning, so a render pass ahead of it does
    // not count. This is how the order of the frame is checked.
    const auto render = std::find_if(
        dispatch, commands.end(), [](const Testing::Command& command) { return command.kind == CommandKind::Render; });
    if (!expect(render != commands.end(), "no render pass after the dispatch")) return false;
    const std::vector<Testing::Draw>& draws = render->stream.draws;
    const uint64_t indices = frame.indices->gpuAddress();
    // The size is tested before the elements are used. The second draw must start 12 bytes into
    // the index buffer, past the six 2-byte indices of the square.
    if (!expect(draws.size() == 2 && isIndexedDraw(draws[0], indices, kSquareIndices, 1) &&
                    isIndexedDraw(draws[1], indices + kTriangleOffset, kTriangleIndices, kTriangleInstances),
                "a render pass without the two indexed draws") ||
        !expect(lists(submission, *render, *frame.vertices, false, expected) &&
                    lists(submission, *render, *frame.indices, false, expected),
                "the draws without their buffers"))
        return false;

    // The classic blit draws the levels in passes of its own, the first into level 1; the fourth generation launches
    // a grid for each level below the first.
    const auto mipmaps = std::find_if(render + 1, commands.end(), [&](const Testing::Command& command) {
        if (command.isSkipped) return false;
        if (!expected.isFourthGeneration) {
            // Level 1 of a 256 x 256 picture covers 128 x 128. Only this first pass is looked for,
            // not those of the smaller levels.
            constexpr std::array<uint32_t, 4> kLevelOne{0, 0, kSide / 2, kSide / 2};
            return command.kind == CommandKind::FastRender && command.fastRender &&
                   command.fastRender->renderArea == kLevelOne;
        }
        // Nine levels make eight launches. As the search begins after the render pass, the frame's
        // own dispatch cannot be taken for this work.
        return command.kind == CommandKind::Compute &&
               command.stream.launches.size() == frame.picture->mipmapLevelCount() - 1;
    });
    return expect(mipmaps != commands.end(), "no work for the mipmaps after the render pass");
}

}  // namespace

// The header's extern declarations give these three constants external linkage; a namespace-scope
// const would otherwise be private to its source file. The indices are the binding slots that each
// example must fill: buffer 0 with the vertices, buffer 1 with the results, texture 0 with the
// picture.
const NVXFunctionDescription kShade{
    .name = "shade", .buffers = {{.index = 0}, {.index = 1, .written = true}}, .textures = {{.index = 0}}};
const NVXFunctionDescription kVertex{
    .name = "vertex", .type = NVXFunctionType::Vertex, .buffers = {{.index = 0}}, .outputs = {{{"uv"}}}};
const NVXFunctionDescription kFragment{
    .name = "fragment", .type = NVXFunctionType::Fragment, .textures = {{.index = 0}}, .fragment = {{{"uv"}}}};

bool fail(const std::string& problem) {
    std::fprintf(stderr, "FAILED: %s\n", problem.c_str());
    return false;
}

NVXDevice* createDevice(Testing::DeviceHarness& harness, int argc, char** argv) {
    // The argument count is tested first, so argv[1] is read only when it exists. Extra arguments
    // match nothing and lead to the usage line.
    const auto named = [&](const Member& member) { return argc == 2 && std::strcmp(member.name, argv[1]) == 0; };
    const Member* member = std::ranges::find_if(kMembers, named);
    if (member == std::end(kMembers)) {
        std::fprintf(stderr, "usage: %s W9A|W9B|W9E\n", argc > 0 ? argv[0] : "example");
        return nullptr;
    }
    Ref<NVXError> error;
    // A plain pointer, which Frame stores as it is: neither takes a reference to the device.
    NVXDevice* device = harness.createDevice(member->member, &error);
    if (!device) {
        fail(std::string("no device: ") + (error ? error->localizedDescription() : "no reason given"));
        return nullptr;
    }
    std::printf("%s: %s\n", member->name, device->name().c_str());
    return device;
}

bool prepare(Frame& frame) {
    NVXDevice& device = *frame.device;
    // Nine levels are the full chain from 256 down to 1, so this count has to follow kSide. No
    // pixel format is given for either texture, so both rely on the descriptor's default.
    frame.picture =
        device.newTextureWithDescriptor({.width = kSide,
                                         .height = kSide,
                                         .mipmapLevelCount = 9,
                                         .usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget});
    frame.target = device.newTextureWithDescriptor({.width = kSide,
                                                    .height = kSide,
                                                    .resourceOptions = NVXResourceOptions::StorageModePrivate,
                                                    .usage = NVXTextureUsage::RenderTarget});
    // Four corners of two floats each. Indices 0 to 5 make the square from two triangles, and the
    // last three make the single triangle that is drawn instanced.
    const float vertices[] = {-1, -1, 1, -1, 1, 1, -1, 1};
    const uint16_t indices[] = {0, 1, 2, 2, 3, 0, 0, 1, 3};
    // Ties the array to the constants in the header: nine indices of two bytes, 18 in all. The
    // fourth-generation example passes this size as the limit of its index reads.
    static_assert(sizeof indices == kIndexBytes);
    frame.vertices = newBuffer(device, vertices, sizeof vertices);
    frame.indices = newBuffer(device, indices, sizeof indices);
    // Four bytes for each of the 65536 threads in the grid. The memory can be private because the
    // examples never read it on the CPU.
    frame.results = device.newBufferWithLength(kSide * kSide * 4, NVXResourceOptions::StorageModePrivate);
    if (!frame.picture || !frame.target || !frame.vertices || !frame.indices || !frame.results)
        return fail("no memory for the frame");
    // 1 says that the texture is compressed; anything else gives the reasons why not.
    if (frame.picture->compressionFeedback() != 1) return fail("the picture is not compressed");
    return writeAndReadBack(*frame.picture);
}

bool report(Testing::DeviceHarness& harness, const Expected& expected) {
    const std::vector<Testing::Submission> submissions = harness.takeSubmissions();
    std::printf("the kernel received %zu submission%s:\n", submissions.size(), submissions.size() == 1 ? "" : "s");
    // Listed before the check, so that a failing run still shows what arrived.
    for (const Testing::Submission& submission : submissions) std::fputs(Testing::listing(submission).c_str(), stdout);
    if (!checkCommands(submissions, expected)) return false;
    std::printf("the dispatch, both draws and the mipmaps are there as encoded, with their resources %s\n",
                expected.isFourthGeneration ? "resident" : "listed");
    return true;
}

bool finish(Testing::DeviceHarness& harness) {
    bool good = true;
    // No early exit: every problem is printed, and a single one makes the result false.
    for (const std::string& problem : harness.finish()) good = fail(problem);
    return good;
}

}  // namespace Example
