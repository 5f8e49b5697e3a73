// Damaged compiler replies, archive files and compressed texture memory. The driver refuses what it cannot use or
// makes do with it, and never reads or writes outside what it was given; the address sanitizer watches that.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "kervo/resource.h"
#include "runtime/compiler_control.h"
#include "tests/system/whole_driver.h"

namespace {

using namespace WholeDriver;
using Bytes = std::vector<uint8_t>;

// The damage done to a block of bytes: cut short, one byte changed, or a stretch overwritten with noise.
struct Damage {
    enum Kind { Cut, Flip, Noise } kind;
    size_t at;
    size_t length = 1;
    uint32_t seed = 0;

    Bytes applied(Bytes bytes) const {
        if (kind == Cut) {
            bytes.resize(std::min(at, bytes.size()));
            return bytes;
        }
        std::mt19937 random(seed);
        for (size_t i = at; i < std::min(at + length, bytes.size()); ++i) {
            bytes[i] =
                kind == Flip ? bytes[i] ^ static_cast<uint8_t>(1u << (seed % 8)) : static_cast<uint8_t>(random());
        }
        return bytes;
    }
    std::string describe() const {
        const char* names[] = {"cut at ", "flip at ", "noise at "};
        return names[kind] + std::to_string(at) + " length " + std::to_string(length) + " seed " + std::to_string(seed);
    }
};

// Every byte of the first `head` changed, cuts throughout, and noise over stretches of every part.
std::vector<Damage> damagesOf(size_t size, size_t head) {
    std::vector<Damage> damages;
    for (size_t at = 0; at < std::min(head, size); ++at)
        damages.push_back({Damage::Flip, at, 1, static_cast<uint32_t>(at)});
    for (size_t part = 0; part < 24; ++part) {
        const size_t at = size * part / 24;
        damages.push_back({Damage::Cut, at});
        damages.push_back({Damage::Noise, at, 1 + size / 48, static_cast<uint32_t>(part)});
        damages.push_back({Damage::Flip, at + size / 48, 1, static_cast<uint32_t>(part * 7)});
    }
    damages.push_back({Damage::Cut, size - 1});
    return damages;
}

class DamagedInputs : public Testing::DeviceFixture {
protected:
    DamagedInputs() { std::filesystem::create_directories(_folder); }
    ~DamagedInputs() override { std::filesystem::remove_all(_folder); }

    // When the pipeline was made, it is used once, so that its binary's contents are read.
    void dispatchWith(const Ref<NVXComputePipelineState>& pipeline) {
        const Ref<NVXBuffer> buffer = device().newBufferWithLength(65536, {});
        const Ref<NVXCommandBuffer> commandBuffer = queue()->commandBuffer();
        const Ref<NVXComputeCommandEncoder> encoder = commandBuffer->computeCommandEncoder();
        encoder->setComputePipelineState(pipeline.get());
        for (uint64_t index = 0; index < 3; ++index) encoder->setBuffer(buffer.get(), 0, ~0ull, index);
        encoder->dispatchThreads({100, 1, 1}, {32, 1, 1});
        encoder->endEncoding();
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
    }

    NVXCommandQueue* queue() {
        if (!_queue) _queue = device().newCommandQueue();
        return _queue.get();
    }

    std::string path(const std::string& name) const { return _folder / name; }

    Ref<NVXCommandQueue> _queue;

private:
    const std::filesystem::path _folder = testing::TempDir() + "damaged-" + std::to_string(getpid());
};

TEST_F(DamagedInputs, CompileRepliesAreRefusedOrUsedWithinTheirBytes) {
    // The size of a good reply, from a kernel that is compiled untouched.
    size_t size = 0;
    compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
        if (request.functionName == "good" && reply.binary) size = reply.binary->size();
    });
    ASSERT_TRUE(newComputePipeline(device(), "good"));
    ASSERT_GT(size, 0u);

    const std::vector<Damage> damages = damagesOf(size, 96);
    size_t refused = 0;
    for (size_t index = 0; index < damages.size(); ++index) {
        const Damage& damage = damages[index];
        SCOPED_TRACE(damage.describe());
        // A name of its own, so that no cache answers in place of the compiler.
        const std::string name = "damaged" + std::to_string(index);
        compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
            if (request.functionName == name && reply.binary)
                reply.binary =
                    makeRef<NVXData>(damage.applied({reply.binary->bytes().begin(), reply.binary->bytes().end()}));
        });
        Ref<NVXError> error;
        const Ref<NVXComputePipelineState> pipeline = newComputePipeline(device(), name.c_str(), &error);
        if (pipeline) {
            dispatchWith(pipeline);
        } else {
            EXPECT_TRUE(error);
            ++refused;
        }
    }
    // The damage reached the driver, which saw through much of it.
    EXPECT_GT(refused, damages.size() / 4);
    // Replies with no binary, or an empty one, and reflection that is damaged.
    const std::function<void(NVXBinaryRequestReply&)> others[] = {
        [](NVXBinaryRequestReply& reply) { reply.binary = nullptr; },
        [](NVXBinaryRequestReply& reply) { reply.binary = makeRef<NVXData>(Bytes{}); },
        [](NVXBinaryRequestReply& reply) {
            reply.reflection = makeRef<NVXData>(Bytes{1, 2, 3});
        },
        [](NVXBinaryRequestReply& reply) { reply.reflection = makeRef<NVXData>(Bytes(4096, 0xFF)); },
    };
    for (size_t index = 0; index < std::size(others); ++index) {
        SCOPED_TRACE("other damage " + std::to_string(index));
        const std::string name = "other" + std::to_string(index);
        compiler().intercept([&](const Platform::CompilerRequest& request, NVXBinaryRequestReply& reply) {
            if (request.functionName == name) others[index](reply);
        });
        Ref<NVXError> error;
        NVXComputePipelineDescriptor descriptor;
        descriptor.computeFunction = newFunction(device(), {.name = name, .buffers = {{0}, {1}, {2}}});
        const Ref<NVXComputePipelineState> pipeline = device().newComputePipelineStateWithDescriptor(
            &descriptor, NVXPipelineOption::BindingInfo, nullptr, &error);
        if (pipeline) {
            dispatchWith(pipeline);
        } else {
            EXPECT_TRUE(error);
        }
    }
    compiler().intercept(nullptr);
    takeProblems();  // a binary taken as it came may well describe odd programs
}

TEST_F(DamagedInputs, ArchiveFilesAreRefusedOrReadWithinTheirBytes) {
    const std::string good = path("good.archive");
    {
        const Ref<NVXBinaryArchive> archive = device().newBinaryArchiveWithDescriptor({}, nullptr);
        ASSERT_TRUE(archive);
        NVXComputePipelineDescriptor compute;
        compute.computeFunction = newFunction(device(), {.name = "archived", .buffers = {{0}, {1}, {2}}});
        Ref<NVXError> error;
        ASSERT_TRUE(archive->addComputePipelineFunctionsWithDescriptor(&compute, &error));
        ASSERT_TRUE(archive->serializeToURL(good, &error)) << error->localizedDescription();
    }
    std::ifstream in(good, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(bytes.size(), 64u);

    const std::string damagedPath = path("damaged.archive");
    const std::vector<Damage> damages = damagesOf(bytes.size(), 128);
    size_t refused = 0;
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.describe());
        const Bytes damaged = damage.applied(bytes);
        std::ofstream(damagedPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
        Ref<NVXError> error;
        const Ref<NVXBinaryArchive> archive = device().newBinaryArchiveWithDescriptor({damagedPath}, &error);
        if (!archive) {
            EXPECT_TRUE(error);
            ++refused;
            continue;
        }
        NVXComputePipelineDescriptor compute;
        compute.computeFunction = newFunction(device(), {.name = "archived", .buffers = {{0}, {1}, {2}}});
        compute.binaryArchives = {archive};
        const Ref<NVXComputePipelineState> pipeline = device().newComputePipelineStateWithDescriptor(
            &compute, NVXPipelineOption::FailOnBinaryArchiveMiss, nullptr, &error);
        if (pipeline) dispatchWith(pipeline);
        // An archive that was read can be written out again.
        archive->serializeToURL(path("again.archive"), nullptr);
    }
    EXPECT_GT(refused, damages.size() / 4);
    takeProblems();
}

// The compressed layouts, lossless and lossy.
const NVXTextureDescriptor kCompressedTextures[] = {
    {.width = 64, .height = 64},
    {.pixelFormat = NVXPixelFormat::RGBA16Float, .width = 40, .height = 24, .mipmapLevelCount = 3},
    {.width = 80, .height = 48, .compressionType = NVXTextureCompressionType::Lossy},
    {.width = 64,
     .height = 32,
     .compressionType = NVXTextureCompressionType::Lossy,
     .compressionFootprint = NVXTextureCompressionFootprint::Half},
};

constexpr uint64_t kPixelBytes[] = {4, 8, 4, 4};

TEST_F(DamagedInputs, CompressedTextureMemoryIsDecodedWithinItsBytes) {
    for (size_t which = 0; which < std::size(kCompressedTextures); ++which) {
        const NVXTextureDescriptor& descriptor = kCompressedTextures[which];
        SCOPED_TRACE("texture " + std::to_string(which));
        const Ref<NVXTextureLayout> layout = device().newTextureLayoutWithDescriptor(descriptor, false);
        ASSERT_TRUE(layout);
        // Compressed, so the damage lands in headers and coded subblocks: the metadata plane, or the lossy footprint,
        // makes the memory another size than that of the same texture stored plainly.
        NVXTextureDescriptor plain = descriptor;
        plain.allowGPUOptimizedContents = false;
        const Ref<NVXTextureLayout> plainLayout = device().newTextureLayoutWithDescriptor(plain, false);
        ASSERT_TRUE(plainLayout);
        ASSERT_NE(layout->size(), plainLayout->size());
        const uint64_t rowBytes = descriptor.width * kPixelBytes[which];
        Bytes pixels(rowBytes * descriptor.height);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 / 13);

        // Memory of exactly the layout's size, so that a read beyond it is caught.
        Bytes memory(layout->size());
        layout->initializeTextureMemory(memory.data());
        layout->copyFromLinearBytes(pixels.data(), {.bytesPerRow = rowBytes}, memory.data(), 0, 0,
                                    NVXRegionMake2D(0, 0, descriptor.width, descriptor.height));
        layout->finalizeTextureMemory(memory.data());
        {
            Bytes back(pixels.size());
            layout->copyFromTextureMemory(memory.data(), 0, 0,
                                          NVXRegionMake2D(0, 0, descriptor.width, descriptor.height), back.data(),
                                          {.bytesPerRow = rowBytes});
            const bool lossless = descriptor.compressionType == NVXTextureCompressionType::Lossless;
            ASSERT_TRUE(!lossless || back == pixels) << "the undamaged memory does not read back";
        }
        for (const Damage& damage : damagesOf(memory.size(), 0)) {
            if (damage.kind == Damage::Cut) continue;
            SCOPED_TRACE(damage.describe());
            const Bytes damaged = damage.applied(memory);
            for (uint64_t level = 0; level < descriptor.mipmapLevelCount; ++level) {
                const uint64_t width = std::max<uint64_t>(1, descriptor.width >> level);
                const uint64_t height = std::max<uint64_t>(1, descriptor.height >> level);
                Bytes back(width * kPixelBytes[which] * height);
                layout->copyFromTextureMemory(damaged.data(), 0, level, NVXRegionMake2D(0, 0, width, height),
                                              back.data(), {.bytesPerRow = width * kPixelBytes[which]});
            }
        }
        // Headers that all claim the most, over pixels of noise.
        Bytes worst(memory.size(), 0xFF);
        Bytes back(pixels.size());
        layout->copyFromTextureMemory(worst.data(), 0, 0, NVXRegionMake2D(0, 0, descriptor.width, descriptor.height),
                                      back.data(), {.bytesPerRow = rowBytes});
    }
}

TEST_F(DamagedInputs, ADevicesCompressedTextureReadsBackWhateverItsMemoryHolds) {
    std::mt19937 random(5);
    for (size_t which = 0; which < std::size(kCompressedTextures); ++which) {
        const NVXTextureDescriptor& descriptor = kCompressedTextures[which];
        SCOPED_TRACE("texture " + std::to_string(which));
        const Ref<NVXTexture> texture = device().newTextureWithDescriptor(descriptor);
        ASSERT_TRUE(texture);
        ASSERT_EQ(texture->compressionFeedback(), 1u);
        const KervoResourceRecord& memory = texture->kervoResource()._res;
        uint8_t* const bytes = memory.mappedCPUAddress;
        ASSERT_NE(bytes, nullptr);
        for (int round = 0; round < 8; ++round) {
            // Noise everywhere, then only over the first bytes, where the headers of small textures lie.
            const uint64_t length =
                round % 2 ? std::min<uint64_t>(512, memory.info.resourceSize) : memory.info.resourceSize;
            for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(random());
            for (uint64_t level = 0; level < descriptor.mipmapLevelCount; ++level) {
                const uint64_t width = std::max<uint64_t>(1, descriptor.width >> level);
                const uint64_t height = std::max<uint64_t>(1, descriptor.height >> level);
                Bytes back(width * kPixelBytes[which] * height);
                texture->getBytes(back.data(), width * kPixelBytes[which], 0, NVXRegionMake2D(0, 0, width, height),
                                  level, 0);
            }
        }
    }
}

}  // namespace
