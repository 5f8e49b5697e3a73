// Blits under a resource list too short for them: a blit that no fresh command can hold is lost, and the commands
// lost so stay few, on the classic blit encoder's back ends and on the fourth-generation compute encoder.
#include <nuvra/blit_encoder.h>
#include <nuvra/command_queue.h>
#include <nuvra/tensor.h>

#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "command/zvka_data_buffer_pools.h"
#include "resources/zvka_texture.h"
#include "tests/encoders/blit/paged_texture.h"
#include "tests/encoders/common/outgrown_image_states.h"
#include "tests/encoders/compute/compute_fixture.h"

namespace {

using Buffers = std::vector<Ref<NVXBuffer>>;

// What a frame of calls left in its submission.
struct Outcome {
    size_t skipped = 0, reports = 0, blits = 0, dispatches = 0;  // reports of lost work; launches that run
    size_t ran = 0;                                              // commands that run
};

const Testing::Size3 kDispatchGrid{3 * 32, 1, 1};

class BlitLoss : public Testing::ComputeFixture {
protected:
    // Every submission checks itself: what runs reaches only listed memory, and the first command that runs carries
    // the first-command mark (a fourth-generation command buffer, which no object owns, marks every command).
    static Outcome outcomeOf(const Testing::Submission& submission, const std::string& said, bool fourthGeneration) {
        EXPECT_THAT(submission.problems, testing::IsEmpty());
        Outcome outcome;
        bool seenRunning = false;
        for (const Testing::Command& command : submission.commands) {
            if (command.isSkipped) {
                ++outcome.skipped;
                continue;
            }
            EXPECT_EQ(command.isFirst, fourthGeneration || !seenRunning);
            seenRunning = true;
            ++outcome.ran;
            for (const Testing::Launch& launch : command.stream.launches)
                ++(launch.grid == kDispatchGrid ? outcome.dispatches : outcome.blits);
        }
        for (size_t at = said.find("the command is skipped"); at != std::string::npos;
             at = said.find("the command is skipped", at + 1))
            ++outcome.reports;
        return outcome;
    }

    // `call` encodes one call: a blit of one launch, or a dispatch and then such a blit.
    template <class Encoder>
    struct Kind {
        const char* name;
        bool dispatches;
        std::function<void(Encoder&, Buffers&)> call;
    };
    template <class Encoder>
    static std::vector<Kind<Encoder>> kinds(NVXBuffer& one, const std::function<Ref<NVXBuffer>()>& newBuffer) {
        const auto fresh = [newBuffer](Buffers& keep) { return keep.emplace_back(newBuffer()).get(); };
        return {
            {"fills of one buffer", false,
             [&one](Encoder& e, Buffers&) {
                 e.fillBuffer(&one, {16, 64}, 0x5A);
             }},
            {"fills of a new buffer each", false,
             [fresh](Encoder& e, Buffers& keep) {
                 e.fillBuffer(fresh(keep), {16, 64}, 0x5A);
             }},
            {"copies into a new buffer each", false,
             [&one, fresh](Encoder& e, Buffers& keep) { e.copyFromBuffer(&one, 0, fresh(keep), 0, 64); }},
            {"copies within one buffer", false,
             [&one](Encoder& e, Buffers&) { e.copyFromBuffer(&one, 0, &one, 4096, 64); }},
        };
    }

    Outcome encodeClassic(const Kind<NVXBlitCommandEncoder>& kind, int calls) {
        Buffers keep;
        const auto commandBuffer = queue()->commandBuffer();
        testing::internal::CaptureStderr();
        const auto encoder = commandBuffer->blitCommandEncoder();
        for (int i = 0; i < calls; ++i) kind.call(*encoder, keep);
        encoder->endEncoding();
        const Testing::Submission submission = commit(commandBuffer);
        return outcomeOf(submission, testing::internal::GetCapturedStderr(), false);
    }
    // The profilers' encoder runs each launch on a copy of its kernel.
    Outcome encodeNext(const Kind<NVX4ComputeCommandEncoder>& kind, NVXComputePipelineState& kernel, int calls,
                       bool sampled = false) {
        Buffers keep;
        const auto allocator = device().newCommandAllocator();
        const auto commandBuffer = device().newCommandBuffer();
        commandBuffer->beginCommandBufferWithAllocator(allocator.get());
        testing::internal::CaptureStderr();
        const auto encoder =
            sampled ? commandBuffer->sampledComputeCommandEncoder() : commandBuffer->computeCommandEncoder();
        if (kind.dispatches) encoder->setComputePipelineState(&kernel);
        for (int i = 0; i < calls; ++i) kind.call(*encoder, keep);
        if (sampled) {
            (void)dynamic_cast<NVXProgramAddressTableSource&>(*encoder).endEncodingAndRetrieveProgramAddressTable();
        } else {
            encoder->endEncoding();
        }
        commandBuffer->endCommandBuffer();
        device().newNVX4CommandQueue()->commit(std::array{commandBuffer.get()});
        const Testing::Submission submission = takeSubmission();
        return outcomeOf(submission, testing::internal::GetCapturedStderr(), true);
    }

    // 40 calls against 2. Where 2 lose all that they encode, 40 give as many skipped commands and reports. A dispatch
    // that 2 calls run, 40 run each time: it is never lost with a blit after it. Where blits run, each lost one is one
    // skipped command, and reported.
    template <class Encoder>
    static void expectBounded(const Kind<Encoder>& kind, const Outcome& two, const Outcome& forty) {
        if (kind.dispatches) {
            EXPECT_EQ(forty.dispatches, two.dispatches == 2 ? 40u : 0u);
        }
        if (two.blits == 0 && two.dispatches == 0) {
            EXPECT_EQ(forty.skipped, two.skipped);
            EXPECT_EQ(forty.reports, two.reports);
        } else {
            EXPECT_EQ(forty.blits + forty.reports, 40u);
            EXPECT_EQ(forty.skipped, forty.reports);
        }
    }

    // Region copies from one texture into a new one each: a classic encoder takes them on its compute-shader back end
    // only, the legacy one draws each in a command of its own.
    template <class Encoder>
    Kind<Encoder> regionCopies() {
        NVXTextureDescriptor descriptor;
        descriptor.pixelFormat = NVXPixelFormat::RGBA8Unorm;
        descriptor.width = descriptor.height = 64;
        descriptor.resourceOptions = NVXResourceOptions::StorageModePrivate;
        descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
        if (!_source) _source = device().newTextureWithDescriptor(descriptor);
        return {"region copies into a new texture each", false, [this, descriptor](Encoder& e, Buffers&) {
                    NVXTexture* const destination =
                        _textures.emplace_back(device().newTextureWithDescriptor(descriptor)).get();
                    e.copyFromTexture(_source.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, destination, 0, 0, {8, 8, 0});
                }};
    }

    // A frame of `calls`, one each, on the fourth-generation compute encoder or on the classic blit encoder.
    template <class Calls>
    Outcome encodeOn(bool fourthGeneration, NVXComputePipelineState& kernel, const Calls& calls) {
        if (fourthGeneration) return encodeNext({"", false, calls}, kernel, 1);
        return encodeClassic({"", false, calls}, 1);
    }
    // `encode(lost, last)` encodes `lost` blits, then the last blit if asked: after 4 that fresh commands lose, the
    // last runs as it does alone. True where those were lost and the last runs alone.
    template <class Encode>
    static bool expectTheLastToRunAsAlone(const Encode& encode) {
        const Outcome alone = encode(0, true), between = encode(4, false), both = encode(4, true);
        EXPECT_EQ(both.blits - between.blits, alone.blits);
        return alone.blits != 0 && between.skipped != 0;
    }
    // Compute-shader blits on the classic encoder: read once in a process, and the harness starts each test afresh.
    static void enableComputeShaderBlits() {
        auto setting = makeRef<NVXDictionary>();
        setting->set("EnableVSLBlit", NVXValue(1));
        Platform::settings().mainBundle.info["ZVKDriverSetting"] = NVXValue(setting);
    }

    void sweepClassic(bool withTextures) {
        const Ref<NVXBuffer> one = newBuffer();
        auto classic = kinds<NVXBlitCommandEncoder>(*one, [this] { return newBuffer(); });
        if (withTextures) classic.push_back(regionCopies<NVXBlitCommandEncoder>());
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            shrinkResourceList(entries);
            _textures.clear();
            for (const auto& kind : classic) {
                SCOPED_TRACE(testing::Message() << "classic, " << kind.name << ", " << entries << " entries");
                expectBounded(kind, encodeClassic(kind, 2), encodeClassic(kind, 40));
            }
        }
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    }

    // The shortest list, up to 40 entries, in which one blit of each kind runs, on the classic encoder and on the
    // fourth-generation one, plain and sampled; 0 where none does.
    std::vector<uint32_t> shortestLists(bool withTextures) {
        const Ref<NVXBuffer> one = newBuffer();
        const auto kernel = pipeline({.name = "k"});
        auto classic = kinds<NVXBlitCommandEncoder>(*one, [this] { return newBuffer(); });
        auto next = kinds<NVX4ComputeCommandEncoder>(*one, [this] { return newBuffer(); });
        if (withTextures) {
            classic.push_back(regionCopies<NVXBlitCommandEncoder>());
            next.push_back(regionCopies<NVX4ComputeCommandEncoder>());
        }
        std::vector<uint32_t> shortest;
        const auto sweep = [&](const auto& runs) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                shrinkResourceList(entries);
                if (runs()) return shortest.push_back(entries);
            }
            shortest.push_back(0);
        };
        for (const auto& kind : classic) sweep([&] { return encodeClassic(kind, 1).blits == 1; });
        for (const bool sampled : {false, true}) {
            for (const auto& kind : next) sweep([&] { return encodeNext(kind, *kernel, 1, sampled).blits == 1; });
        }
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        return shortest;
    }
    // The blits' launches do not read the device's state tables: once the image states have outgrown the buffer that
    // they share with the pipelines' table, a blit still runs in as short a list, and reaches only listed memory.
    void expectShortestListsUnchangedByManyTextures(bool withTextures) {
        const std::vector<uint32_t> before = shortestLists(withTextures);
        EXPECT_THAT(before, testing::Each(testing::Ne(0u)));
        const auto live = Testing::texturesThatOutgrowTheImageStates(device());
        _textures.clear();
        EXPECT_EQ(shortestLists(withTextures), before);
    }

    Ref<NVXTexture> _source;
    std::vector<Ref<NVXTexture>> _textures;  // the destinations of the frames at one list size
};

// Blits that no fresh command holds, one after another, begin a command for the first two of them only: on the
// classic encoder's legacy back end, whose fresh commands are lost as they open at the shortest lists and lose the
// blit's own buffers at longer ones, and on the fourth-generation compute encoder, whose launch moves to a fresh
// command and lists the blit's table behind it, buffers and textures alike, also on the profilers' encoder. There a
// dispatch between blits runs in a command of its own.
TEST_F(BlitLoss, BlitsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    sweepClassic(false);
    const Ref<NVXBuffer> one = newBuffer();
    const auto kernel = pipeline({.name = "k"});
    auto next = kinds<NVX4ComputeCommandEncoder>(*one, [this] { return newBuffer(); });
    const auto fresh = [this](Buffers& keep) { return keep.emplace_back(newBuffer()).get(); };
    next.push_back(
        {"a dispatch, then a fill of a new buffer", true, [fresh](NVX4ComputeCommandEncoder& e, Buffers& keep) {
             e.dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
             e.fillBuffer(fresh(keep), {16, 64}, 0x5A);
         }});
    next.push_back(
        {"a dispatch, then a copy into a new buffer", true, [&one, fresh](NVX4ComputeCommandEncoder& e, Buffers& keep) {
             e.dispatchThreadgroups({3, 1, 1}, {32, 1, 1});
             e.copyFromBuffer(one.get(), 0, fresh(keep), 0, 64);
         }});
    next.push_back(regionCopies<NVX4ComputeCommandEncoder>());
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        _textures.clear();
        for (const bool sampled : {false, true}) {
            for (const auto& kind : next) {
                SCOPED_TRACE(testing::Message() << "fourth generation" << (sampled ? ", sampled, " : ", ") << kind.name
                                                << ", " << entries << " entries");
                expectBounded(kind, encodeNext(kind, *kernel, 2, sampled), encodeNext(kind, *kernel, 40, sampled));
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Tensor copies, whose argument blocks outgrow the first buffer of their pool within 40 copies: where a fresh command
// holds two copies, it holds each of 40, also the one whose block needs the pool's next buffer. The classic encoder
// runs them on its compute-shader back end, whose slots keep what the copy before bound: the restart for that buffer
// must not list it again.
TEST_F(BlitLoss, TensorCopiesThatAFreshCommandHoldsRunWhereTheirArgumentPoolGrows) {
    const auto newTensor = [&] {
        return device().newTensorWithDescriptor({.dimensions = {16, 16}, .dataType = NVXDataType::Float}, nullptr);
    };
    const Ref<NVXTensor> source = newTensor(), destination = newTensor();
    ASSERT_TRUE(source && destination);
    const Kind<NVXBlitCommandEncoder> copies{
        "tensor copies", false, [&](NVXBlitCommandEncoder& e, Buffers&) {
            e.copyFromTensor(source.get(), {{0, 0}, {4, 8}}, destination.get(), {{0, 0}, {4, 8}});
        }};
    bool seenRunning = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        SCOPED_TRACE(testing::Message() << entries << " entries");
        const Outcome two = encodeClassic(copies, 2);
        if (two.blits != 2) continue;
        seenRunning = true;
        const Outcome forty = encodeClassic(copies, 40);
        EXPECT_EQ(forty.blits, 40u);
        EXPECT_EQ(forty.reports, 0u);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenRunning);
}

// Copies between buffers that no fresh command holds leave a copy within one buffer, which names fewer resources, to
// run as it would alone, on either encoder.
TEST_F(BlitLoss, ACopyWithinOneBufferGetsAFreshCommandAfterCopiesBetweenBuffersThatNoneHolds) {
    const Ref<NVXBuffer> one = newBuffer();
    const auto kernel = pipeline({.name = "k"});
    const auto classicKinds = kinds<NVXBlitCommandEncoder>(*one, [this] { return newBuffer(); });
    const auto nextKinds = kinds<NVX4ComputeCommandEncoder>(*one, [this] { return newBuffer(); });
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        const auto expectRunsAsAlone = [&](const char* encoder, const auto& encode) {
            SCOPED_TRACE(testing::Message() << encoder << ", " << entries << " entries");
            const size_t alone = encode(0, true), between = encode(4, false), both = encode(4, true);
            EXPECT_EQ(both - between, alone);
            seenLost = seenLost || (alone != 0 && between == 0);
        };
        expectRunsAsAlone("classic", [&](int copies, bool withWithin) {
            return encodeClassic({"", false,
                                  [&](NVXBlitCommandEncoder& e, Buffers& keep) {
                                      for (int i = 0; i < copies; ++i) classicKinds[2].call(e, keep);
                                      if (withWithin) classicKinds[3].call(e, keep);
                                  }},
                                 1)
                .blits;
        });
        expectRunsAsAlone("fourth generation", [&](int copies, bool withWithin) {
            return encodeNext({"", false,
                               [&](NVX4ComputeCommandEncoder& e, Buffers& keep) {
                                   for (int i = 0; i < copies; ++i) nextKinds[2].call(e, keep);
                                   if (withWithin) nextKinds[3].call(e, keep);
                               }},
                              *kernel, 1)
                .blits;
        });
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

// The classic encoder's compute-shader back end keeps its blits' buffers in the context's slots, which a fresh
// command lists as it opens, but lists the textures of a blit behind its launch, as the fourth generation does.
TEST_F(BlitLoss, OnTheComputeShaderBackEndBlitsThatNoFreshCommandHoldsBeginNoCommandForEach) {
    enableComputeShaderBlits();
    sweepClassic(true);
}

// Blits on the legacy back end and on the fourth-generation compute encoder, plain and sampled, run in as short a list
// with 1,400 textures alive as on a fresh device.
TEST_F(BlitLoss, ABlitRunsInAsShortAListWhenTheImageStatesHaveOutgrownTheirFirstBuffer) {
    expectShortestListsUnchangedByManyTextures(true);
}

// The same on the classic encoder's compute-shader back end, whose blits are launches of the compute context.
TEST_F(BlitLoss, OnTheComputeShaderBackEndABlitRunsInAsShortAListWhenTheImageStatesHaveOutgrownTheirFirstBuffer) {
    enableComputeShaderBlits();
    expectShortestListsUnchangedByManyTextures(true);
}

// Blits of a sparse texture list the heap's page and queue buffers as well: a copy between buffers, which needs
// fewer entries, still gets a fresh command after they are lost, and runs as it would alone: after copies into such a
// texture, fills of it and copies out of it on the legacy back end, of one texture or of a new one each.
TEST_F(BlitLoss, ACopyBetweenBuffersGetsAFreshCommandAfterBlitsOfASparseTextureThatNoneHolds) {
    const Ref<NVXBuffer> one = newBuffer();
    const Testing::PagedTexture paged = Testing::newPagedTexture(device());
    std::vector<Testing::PagedTexture> pagedTextures;
    const auto newPaged = [&] { return pagedTextures.emplace_back(Testing::newPagedTexture(device())).texture.get(); };
    const uint32_t texel = 0x11223344;
    const auto copyInto = [&](NVXBlitCommandEncoder& e, NVXTexture* texture) {
        e.copyFromBuffer(one.get(), 0, 64, 0, {16, 16, 1}, texture, 0, 0, {0, 0, 0}, NVXBlitOption::None);
    };
    const auto fill = [&](NVXBlitCommandEncoder& e, NVXTexture* texture) {
        e.fillTexture(texture, 0, 0, {{0, 0, 0}, {16, 16, 1}}, &texel, 4);
    };
    const std::function<void(NVXBlitCommandEncoder&)> intoSparse[] = {
        [&](NVXBlitCommandEncoder& e) { copyInto(e, paged.texture.get()); },
        [&](NVXBlitCommandEncoder& e) { copyInto(e, newPaged()); },
        [&](NVXBlitCommandEncoder& e) { fill(e, paged.texture.get()); },
        [&](NVXBlitCommandEncoder& e) { fill(e, newPaged()); },
        [&](NVXBlitCommandEncoder& e) {
            e.copyFromTexture(paged.texture.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, one.get(), 8192, 64, 0,
                              NVXBlitOption::None);
        },
        [&](NVXBlitCommandEncoder& e) {
            e.copyFromTexture(newPaged(), 0, 0, {0, 0, 0}, {16, 16, 1}, one.get(), 8192, 64, 0, NVXBlitOption::None);
        },
    };
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (size_t kind = 0; kind < std::size(intoSparse); ++kind) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << entries << " entries");
            const bool lost = expectTheLastToRunAsAlone([&](int lost, bool withCopy) {
                return encodeClassic({"", false,
                                      [&](NVXBlitCommandEncoder& e, Buffers& keep) {
                                          for (int i = 0; i < lost; ++i) intoSparse[kind](e);
                                          if (withCopy)
                                              e.copyFromBuffer(one.get(), 0, keep.emplace_back(newBuffer()).get(), 0,
                                                               64);
                                      }},
                                     1);
            });
            seenLost = seenLost || lost;
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

// On the compute-shader path a blit of a sparse texture lists the heap's page and queue buffers behind its launch too:
// a blit of the same kernel into or out of a plain texture, which needs fewer entries, still gets a fresh command
// after they are lost, and runs as it would alone, on the fourth-generation compute encoder and on the classic
// encoder's compute-shader back end, after blits of one sparse texture or of a new one each.
TEST_F(BlitLoss, OnTheComputeShaderPathABlitOfAPlainTextureGetsAFreshCommandAfterBlitsOfASparseOneThatNoneHolds) {
    const Ref<NVXBuffer> one = newBuffer();
    const auto kernel = pipeline({.name = "k"});
    const Testing::PagedTexture paged = Testing::newPagedTexture(device());
    std::vector<Testing::PagedTexture> pagedTextures;
    std::vector<Ref<NVXTexture>> plainTextures;
    NVXTextureDescriptor plain;
    plain.pixelFormat = NVXPixelFormat::RGBA8Unorm;
    plain.width = plain.height = 512;
    plain.resourceOptions = NVXResourceOptions::StorageModePrivate;
    enum Texture { OneSparse, NewSparse, Plain };
    const auto texture = [&](Texture kind) -> NVXTexture* {
        if (kind == OneSparse) return paged.texture.get();
        if (kind == NewSparse) return pagedTextures.emplace_back(Testing::newPagedTexture(device())).texture.get();
        return plainTextures.emplace_back(device().newTextureWithDescriptor(plain)).get();
    };
    // A copy from a buffer into the texture, or from the texture into a buffer, on either encoder.
    const auto blit = [&](auto& e, bool into, Texture kind) {
        if (into) {
            e.copyFromBuffer(one.get(), 0, 2048, 0, {16, 16, 1}, texture(kind), 0, 0, {0, 0, 0}, NVXBlitOption::None);
        } else {
            e.copyFromTexture(texture(kind), 0, 0, {0, 0, 0}, {16, 16, 1}, one.get(), 8192, 64, 0, NVXBlitOption::None);
        }
    };
    enableComputeShaderBlits();
    bool seenLost = false;
    for (const bool fourthGeneration : {true, false}) {
        for (const bool into : {true, false}) {
            for (const Texture sparse : {OneSparse, NewSparse}) {
                for (uint32_t entries = 1; entries <= 40; ++entries) {
                    SCOPED_TRACE(testing::Message()
                                 << (fourthGeneration ? "fourth generation" : "classic") << ", "
                                 << (into ? "into" : "out of") << " a sparse texture"
                                 << (sparse == NewSparse ? " each" : "") << ", " << entries << " entries");
                    shrinkResourceList(entries);
                    const bool lost = expectTheLastToRunAsAlone([&](int lost, bool withPlain) {
                        return encodeOn(fourthGeneration, *kernel, [&](auto& e, Buffers&) {
                            for (int i = 0; i < lost; ++i) blit(e, into, sparse);
                            if (withPlain) blit(e, into, Plain);
                        });
                    });
                    seenLost = seenLost || lost;
                }
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

// Resources of one heap share its allocation, which the list takes one entry for: a copy between two textures of one
// sparse heap, or between two buffers of one heap, needs fewer entries than copies out of a sparse texture into a
// plain one each, or from a buffer into a new one each; after those are lost it still gets a fresh command, and runs
// as it would alone, on either encoder's compute-shader path.
TEST_F(BlitLoss, OnTheComputeShaderPathACopyWithinOneHeapGetsAFreshCommandAfterCopiesThatNoneHolds) {
    const Ref<NVXBuffer> one = newBuffer();
    const auto kernel = pipeline({.name = "k"});
    std::vector<Testing::PagedTexture> pagedTextures;
    std::vector<Ref<NVXHeap>> heaps;
    std::vector<Ref<NVXTexture>> textures;
    const NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                          .width = 512,
                                          .height = 512,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate};
    const auto newPaged = [&]() -> const Testing::PagedTexture& {
        return pagedTextures.emplace_back(Testing::newPagedTexture(device()));
    };
    const auto copyTexture = [](auto& e, NVXTexture* source, NVXTexture* destination) {
        e.copyFromTexture(source, 0, 0, {0, 0, 0}, {16, 16, 1}, destination, 0, 0, {0, 0, 0});
    };
    enableComputeShaderBlits();
    bool seenLost = false;
    for (const bool fourthGeneration : {true, false}) {
        for (const bool textureCopies : {true, false}) {
            for (uint32_t entries = 1; entries <= 40; ++entries) {
                SCOPED_TRACE(testing::Message()
                             << (fourthGeneration ? "fourth generation" : "classic") << ", "
                             << (textureCopies ? "textures" : "buffers") << ", " << entries << " entries");
                shrinkResourceList(entries);
                const bool lost = expectTheLastToRunAsAlone([&](int lost, bool withinHeap) {
                    return encodeOn(fourthGeneration, *kernel, [&](auto& e, Buffers& keep) {
                        for (int i = 0; i < lost; ++i) {
                            if (textureCopies) {
                                copyTexture(e, newPaged().texture.get(),
                                            textures.emplace_back(device().newTextureWithDescriptor(descriptor)).get());
                            } else {
                                e.copyFromBuffer(one.get(), 0, keep.emplace_back(newBuffer()).get(), 0, 64);
                            }
                        }
                        if (!withinHeap) return;
                        if (textureCopies) {
                            const Testing::PagedTexture& paged = newPaged();
                            copyTexture(e, paged.texture.get(),
                                        textures.emplace_back(paged.heap->newTextureWithDescriptor(descriptor)).get());
                            return;
                        }
                        NVXHeap& heap = *heaps.emplace_back(device().newHeapWithDescriptor({.size = 1024 * 1024}));
                        const auto newHeapBuffer = [&] {
                            return keep
                                .emplace_back(heap.newBufferWithLength(4096, NVXResourceOptions::StorageModePrivate))
                                .get();
                        };
                        NVXBuffer* const source = newHeapBuffer();
                        e.copyFromBuffer(source, 0, newHeapBuffer(), 0, 64);
                    });
                });
                seenLost = seenLost || lost;
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}
}  // namespace

namespace {

// A compressed texture's fill runs two kernels by turns, the headers' and the texels': fills of a new texture each
// that no fresh command holds begin commands for the first two fills only, as one-kernel blits do, on the
// fourth-generation compute encoder, plain and for the profilers, and on the classic encoder's compute-shader back end.
class CompressedFillLoss : public BlitLoss {
protected:
    template <class Encoder>
    Kind<Encoder> compressedFills() {
        // Large enough for an allocation each, and compressed.
        const NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                              .width = 256,
                                              .height = 256,
                                              .resourceOptions = NVXResourceOptions::StorageModePrivate};
        return {"compressed fills of a new texture each", false, [this, descriptor](Encoder& e, Buffers&) {
                    static constexpr uint32_t kTexel = 0x11223344;
                    NVXTexture* const texture =
                        _textures.emplace_back(device().newTextureWithDescriptor(descriptor)).get();
                    e.fillTexture(texture, 0, 0, {{0, 0, 0}, {16, 16, 1}}, &kTexel, 4);
                }};
    }
    // Where 2 fills lose all that they encode, 40 give as many skipped commands and reports.
    static void expectBoundedFills(const Outcome& two, const Outcome& forty, bool& seenLost) {
        if (two.blits != 0) return;
        seenLost = seenLost || two.skipped != 0;
        EXPECT_EQ(forty.skipped, two.skipped);
        EXPECT_EQ(forty.reports, two.reports);
        EXPECT_EQ(forty.blits, 0u);
    }
};

TEST_F(CompressedFillLoss, FillsThatNoFreshCommandHoldsBeginNoCommandForEachOnTheFourthGeneration) {
    const auto kernel = pipeline({.name = "k"});
    const Kind<NVX4ComputeCommandEncoder> fills = compressedFills<NVX4ComputeCommandEncoder>();
    {
        _textures.clear();
        const Outcome alone = encodeNext(fills, *kernel, 1);
        ASSERT_EQ(ZVKTexture::implOf(*_textures.back()).compressionMetadata != nullptr, true);
        ASSERT_GE(alone.blits, 2u) << "a compressed fill runs a kernel for its headers and one for its texels";
    }
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        for (const bool sampled : {false, true}) {
            SCOPED_TRACE(testing::Message() << (sampled ? "sampled, " : "") << entries << " entries");
            _textures.clear();
            const Outcome two = encodeNext(fills, *kernel, 2, sampled);
            const Outcome forty = encodeNext(fills, *kernel, 40, sampled);
            expectBoundedFills(two, forty, seenLost);
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

TEST_F(CompressedFillLoss, FillsThatNoFreshCommandHoldsBeginNoCommandForEachOnTheComputeShaderBackEnd) {
    enableComputeShaderBlits();
    const Kind<NVXBlitCommandEncoder> fills = compressedFills<NVXBlitCommandEncoder>();
    bool seenLost = false;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        shrinkResourceList(entries);
        SCOPED_TRACE(testing::Message() << entries << " entries");
        _textures.clear();
        const Outcome two = encodeClassic(fills, 2);
        const Outcome forty = encodeClassic(fills, 40);
        expectBoundedFills(two, forty, seenLost);
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_TRUE(seenLost);
}

// A fill that a fresh command of its own holds runs, also where the command before it took the pool's last room: its
// argument blocks then belong in the fresh command's pool buffer, not in the one the ended command lists. At 18
// entries every fifth fill of a new texture moves so, and would otherwise find no entry left for its texture; at 17,
// where no fill runs, the lost ones would otherwise skip one command more for 40 fills than for 2.
TEST_F(CompressedFillLoss, AFillThatAFreshCommandHoldsRunsWhereThePoolMovesUnderIt) {
    const auto kernel = pipeline({.name = "k"});
    const NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                          .width = 256,
                                          .height = 256,
                                          .resourceOptions = NVXResourceOptions::StorageModePrivate};
    static constexpr uint32_t kTexel = 0x11223344;
    const Kind<NVX4ComputeCommandEncoder> fills{
        "unaligned compressed fills of a new texture each", false,
        [this, descriptor](NVX4ComputeCommandEncoder& e, Buffers&) {
            NVXTexture* const texture = _textures.emplace_back(device().newTextureWithDescriptor(descriptor)).get();
            e.fillTexture(texture, 0, 0, {{8, 8, 0}, {40, 40, 1}}, &kTexel, 4);
        }};
    for (const uint32_t entries : {17u, 18u}) {
        for (const bool sampled : {false, true}) {
            SCOPED_TRACE(testing::Message() << entries << " entries" << (sampled ? ", sampled" : ""));
            shrinkResourceList(entries);
            _textures.clear();
            const Outcome two = encodeNext(fills, *kernel, 2, sampled);
            _textures.clear();
            const Outcome forty = encodeNext(fills, *kernel, 40, sampled);
            if (entries == 18) {
                ASSERT_EQ(std::tuple(two.blits, two.skipped, two.reports), std::tuple(8u, 0u, 0u))
                    << "each fill runs alone";
                EXPECT_EQ(std::tuple(forty.blits, forty.skipped, forty.reports), std::tuple(160u, 0u, 0u));
            } else {
                ASSERT_EQ(two.blits, 0u) << "no fill runs";
                EXPECT_EQ(std::tuple(forty.blits, forty.skipped, forty.reports),
                          std::tuple(0u, two.skipped, two.reports));
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The same on the classic encoder's compute-shader back end, whose fresh command lists again the buffers bound to its
// slots: a mipmap generation of a new texture each, which a fresh command of its own holds, runs whole in every list
// that holds one alone (at 16 entries a level's launch moves where the pool does).
TEST_F(CompressedFillLoss, OnTheComputeShaderBackEndMipmapsThatAFreshCommandHoldsRunWhereThePoolMovesUnderThem) {
    enableComputeShaderBlits();
    NVXTextureDescriptor descriptor{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                    .width = 64,
                                    .height = 64,
                                    .mipmapLevelCount = 7,
                                    .resourceOptions = NVXResourceOptions::StorageModePrivate};
    descriptor.usage = NVXTextureUsage::ShaderRead | NVXTextureUsage::RenderTarget;
    const Kind<NVXBlitCommandEncoder> mipmaps{
        "mipmaps of a new texture each", false, [this, descriptor](NVXBlitCommandEncoder& e, Buffers&) {
            e.generateMipmapsForTexture(_textures.emplace_back(device().newTextureWithDescriptor(descriptor)).get());
        }};
    uint32_t heldAlone = 0;
    for (uint32_t entries = 1; entries <= 40; ++entries) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        shrinkResourceList(entries);
        _textures.clear();
        const Outcome alone = encodeClassic(mipmaps, 1);
        if (alone.skipped != 0) continue;
        ASSERT_EQ(alone.blits, 6u) << "one launch for each level below the first";
        ++heldAlone;
        const Outcome forty = encodeClassic(mipmaps, 40);
        EXPECT_EQ(std::tuple(forty.blits, forty.skipped, forty.reports), std::tuple(240u, 0u, 0u));
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(heldAlone, 0u);
}

// A texture that every fresh command lists as it opens costs it no entry: after fills that no fresh command holds, a
// fill of such a texture still runs as it does alone, compressed or not, on both encoders.
TEST_F(CompressedFillLoss, AFillThatAFreshCommandHoldsRunsAfterFillsThatNoneHolds) {
    enableComputeShaderBlits();
    const auto kernel = pipeline({.name = "k"});
    static constexpr uint32_t kTexel = 0x11223344;
    int seen = 0;
    for (const bool compressed : {true, false}) {
        NVXTextureDescriptor big{.pixelFormat = NVXPixelFormat::RGBA8Unorm,
                                 .width = 256,
                                 .height = 256,
                                 .resourceOptions = NVXResourceOptions::StorageModePrivate};
        if (!compressed) big.compressionType = NVXTextureCompressionType::Disabled;
        NVXTextureDescriptor small = big;
        small.width = small.height = 16;
        const Ref<NVXTexture> smallTexture = device().newTextureWithDescriptor(small);
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            shrinkResourceList(entries);
            for (int encoder = 0; encoder < 3; ++encoder) {
                SCOPED_TRACE(testing::Message() << (compressed ? "compressed, " : "") << "encoder " << encoder << ", "
                                                << entries << " entries");
                _textures.clear();
                const auto body = [&](auto& e, int lost, bool withLast) {
                    for (int i = 0; i < lost; ++i) {
                        NVXTexture* const t = _textures.emplace_back(device().newTextureWithDescriptor(big)).get();
                        e.fillTexture(t, 0, 0, {{0, 0, 0}, {16, 16, 1}}, &kTexel, 4);
                    }
                    if (withLast) e.fillTexture(smallTexture.get(), 0, 0, {{0, 0, 0}, {16, 16, 1}}, &kTexel, 4);
                };
                seen += expectTheLastToRunAsAlone([&](int lost, bool withLast) {
                    if (encoder == 2)
                        return encodeClassic(
                            {"", false, [&](NVXBlitCommandEncoder& e, Buffers&) { body(e, lost, withLast); }}, 1);
                    return encodeNext(
                        {"", false, [&](NVX4ComputeCommandEncoder& e, Buffers&) { body(e, lost, withLast); }}, *kernel,
                        1, encoder == 1);
                });
            }
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
    EXPECT_GT(seen, 0);
}

}  // namespace

namespace {

// A buffer fill in three pieces, or an unaligned copy, whose argument blocks lie in a pool buffer that runs out under
// it, runs as it does alone on the shortest list that holds it, on the classic encoder's compute-shader back end: the
// launch that moves to a fresh command reads its blocks from that command's pool buffer, which it lists already, where
// the bindings that the fresh command lists again as it opens would otherwise take an entry for the buffer of the
// command before.
TEST_F(BlitLoss, OnTheComputeShaderBackEndABufferBlitRunsWholeWhereItsPoolBufferRunsOutUnderIt) {
    enableComputeShaderBlits();
    const Ref<NVXBuffer> one = newBuffer();
    const auto fresh = [this](Buffers& keep) { return keep.emplace_back(newBuffer()).get(); };
    const std::vector<Kind<NVXBlitCommandEncoder>> blits{
        // Head, body and tail: 13 bytes, 5 units of 16, 7 bytes.
        {"a fill in three pieces", false,
         [fresh](NVXBlitCommandEncoder& e, Buffers& keep) {
             e.fillBuffer(fresh(keep), {3, 100}, 0x5A);
         }},
        {"an unaligned copy", false,
         [&one, fresh](NVXBlitCommandEncoder& e, Buffers& keep) {
             e.copyFromBuffer(one.get(), 2, fresh(keep), 7, 100);
         }},
    };
    for (const auto& kind : blits) {
        uint32_t entries = 1;
        size_t alone = 0;
        for (; entries <= 40 && alone == 0; entries += alone == 0) {
            shrinkResourceList(entries);
            alone = encodeClassic(kind, 1).blits;
        }
        ASSERT_LE(entries, 40u) << kind.name << " runs alone";
        size_t moved = 0;
        // The first buffer of the argument pool handed over with this much room.
        for (uint64_t free = 0; free <= 1024; free += 4) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << entries << " entries, " << free << " bytes free");
            narrowPoolClassBuffer(ZVK::toUnderlying(ZVK::Pool::ShaderData), free);
            const Outcome outcome = encodeClassic(kind, 1);
            narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            EXPECT_EQ(std::tuple(outcome.blits, outcome.reports), std::tuple(alone, size_t{0}));
            moved += outcome.ran + outcome.skipped > 1;
        }
        EXPECT_GT(moved, 0u) << kind.name << ": some moves to a fresh command";
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// The same where the pool runs out as a later argument block of a buffer blit is taken, also after an earlier blit has
// left the blit kernel bound: the fresh command lists the slots again as it opens, and the launch reads its blocks from
// that command's pool buffer, so the command needs no entry for the buffer of the one that ended.
TEST_F(BlitLoss, OnTheComputeShaderBackEndASecondBufferBlitRunsWholeWhereItsPoolBufferRunsOutUnderIt) {
    enableComputeShaderBlits();
    const Ref<NVXBuffer> one = newBuffer();
    const auto fresh = [this](Buffers& keep) { return keep.emplace_back(newBuffer()).get(); };
    const std::vector<Kind<NVXBlitCommandEncoder>> blits{
        {"fills in three pieces", false,
         [fresh](NVXBlitCommandEncoder& e, Buffers& keep) {
             e.fillBuffer(fresh(keep), {3, 100}, 0x5A);
         }},
        // Units of 4: head, body and tail.
        {"copies in three pieces", false,
         [&one, fresh](NVXBlitCommandEncoder& e, Buffers& keep) {
             e.copyFromBuffer(one.get(), 3, fresh(keep), 7, 100);
         }},
    };
    for (const int calls : {1, 2}) {
        for (const auto& kind : blits) {
            uint32_t entries = 1;
            size_t alone = 0;
            for (; entries <= 40 && alone == 0; entries += alone == 0) {
                shrinkResourceList(entries);
                const Outcome outcome = encodeClassic(kind, calls);
                alone = outcome.skipped == 0 ? outcome.blits : 0;
            }
            ASSERT_LE(entries, 40u) << kind.name << " run alone";
            ASSERT_EQ(alone, 3u * calls);
            size_t moved = 0;
            for (uint64_t free = 0; free <= 1024; free += 4) {
                SCOPED_TRACE(testing::Message()
                             << calls << " " << kind.name << ", " << entries << " entries, " << free << " bytes free");
                narrowPoolClassBuffer(ZVK::toUnderlying(ZVK::Pool::ShaderData), free);
                const Outcome outcome = encodeClassic(kind, calls);
                narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
                EXPECT_EQ(std::tuple(outcome.blits, outcome.reports), std::tuple(alone, size_t{0}));
                moved += outcome.ran + outcome.skipped > 1;
            }
            EXPECT_GT(moved, 0u) << kind.name << ": some moves to a fresh command";
        }
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Buffer blits that read or write what an earlier one wrote order themselves behind it with a barrier, written after
// their buffers are bound: where the barrier's room runs out and the pool cannot grow, the launch goes to a fresh
// command, which lists every buffer that the launch reads, the pattern block of a fill included, and nothing is lost,
// on the classic encoder's compute-shader back end.
TEST_F(BlitLoss, OnTheComputeShaderBackEndABufferBlitWhoseBarrierMovesItToAFreshCommandRunsWhole) {
    enableComputeShaderBlits();
    const Ref<NVXBuffer> one = newBuffer();
    const Kind<NVXBlitCommandEncoder> dependent{
        "dependent blits", false, [this, &one](NVXBlitCommandEncoder& e, Buffers& keep) {
            NVXBuffer* const middle = keep.emplace_back(newBuffer()).get();
            NVXBuffer* const last = keep.emplace_back(newBuffer()).get();
            e.fillBuffer(middle, {0, 256}, 0x5A);
            e.copyFromBuffer(middle, 0, last, 0, 256);       // reads what the fill wrote
            e.copyFromBuffer(one.get(), 3, middle, 7, 100);  // writes what the copy read
            e.fillBuffer(one.get(), {3, 100}, 0x11);         // writes what the copy read
        }};
    const uint32_t streamPool = ZVK::toUnderlying(ZVK::Pool::ComputeStream);
    for (const uint32_t entries : {24u, 48u}) {
        shrinkResourceList(entries);
        const Outcome alone = encodeClassic(dependent, 1);
        ASSERT_EQ(std::tuple(alone.blits, alone.ran, alone.skipped), std::tuple(size_t{8}, size_t{1}, size_t{0}))
            << "the copy from an odd offset goes in three pieces";
        size_t moved = 0;
        // The stream's first buffer handed over with this much room, and no second one, which puts the end of the
        // room at each of the stream's barriers in turn.
        for (uint64_t free = 0; free <= 1024; free += 4) {
            SCOPED_TRACE(testing::Message() << entries << " entries, " << free << " bytes free");
            narrowPoolClassBuffer(streamPool, free);
            failPoolClassBuffer(streamPool, 2);
            const Outcome outcome = encodeClassic(dependent, 1);
            narrowPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
            EXPECT_EQ(std::tuple(outcome.blits, outcome.reports), std::tuple(alone.blits, size_t{0}));
            moved += outcome.ran > 1;
        }
        EXPECT_GT(moved, 0u) << entries << " entries: some move to a fresh command";
    }
    shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
}

// Every blit of the legacy back end lists the encoder's tracked proxy buffer. A refused proxy buffer fails the list of
// the command that asked for it: the blit goes on in a fresh command that makes the proxy again, or, where every such
// buffer is refused, each blit is reported lost and nothing runs without it.
TEST_F(BlitLoss, ALegacyBlitWhoseProxyBufferIsRefusedRunsInAFreshCommandOrIsReportedLost) {
    const Ref<NVXBuffer> one = newBuffer();
    auto legacy = kinds<NVXBlitCommandEncoder>(*one, [this] { return newBuffer(); });
    legacy.push_back(regionCopies<NVXBlitCommandEncoder>());
    constexpr int kCalls = 3;
    const uint32_t proxyPool = ZVK::toUnderlying(ZVK::Pool::Proxy);
    for (const auto& kind : legacy) {
        SCOPED_TRACE(kind.name);
        const Outcome plain = encodeClassic(kind, kCalls);
        ASSERT_EQ(std::tuple(plain.blits, plain.reports), std::tuple(size_t{kCalls}, size_t{0}));
        failPoolClassBuffer(proxyPool, 1);
        const Outcome refusedOnce = encodeClassic(kind, kCalls);
        failPoolClassBuffer(proxyPool, 1, 1000);
        const Outcome refused = encodeClassic(kind, kCalls);
        failPoolClassBuffer(HxKernel::kNoPoolClass, 0);
        EXPECT_EQ(std::tuple(refusedOnce.blits, refusedOnce.reports), std::tuple(size_t{kCalls}, size_t{0}));
        EXPECT_EQ(std::tuple(refused.blits, refused.ran, refused.reports),
                  std::tuple(size_t{0}, size_t{0}, size_t{kCalls}));
    }
}

}  // namespace

namespace {

// A copy within one buffer closer than the bounce buffer's size goes through that buffer, which a fresh command lists
// only once a copy takes it: it counts among what the copy names. After such copies that fresh commands lose, a blit
// that names as many, but needs one entry fewer, still gets a fresh command and runs as it would alone.
class StagedCopyLoss : public BlitLoss {
protected:
    void expectBlitsAfterLostStagedCopiesToRunAsAlone(bool withFourthGeneration) {
        const Ref<NVXBuffer> one = newBuffer();
        const auto kernel = pipeline({.name = "k"});
        const auto stagedCopy = [this](auto& e, Buffers& keep) {
            NVXBuffer* const buffer = keep.emplace_back(newBuffer()).get();
            e.copyFromBuffer(buffer, 0, buffer, 16, 256);
        };
        const std::function<void(NVXBlitCommandEncoder&, Buffers&)> classicLast[] = {
            [this](NVXBlitCommandEncoder& e, Buffers& keep) {
                e.fillBuffer(keep.emplace_back(newBuffer()).get(), {16, 64}, 0x5A);
            },
            [&](NVXBlitCommandEncoder& e, Buffers&) {
                e.fillBuffer(one.get(), {16, 64}, 0x5A);
            },
            [&](NVXBlitCommandEncoder& e, Buffers&) { e.copyFromBuffer(one.get(), 0, one.get(), 4096, 64); },
        };
        const std::function<void(NVX4ComputeCommandEncoder&, Buffers&)> nextLast[] = {
            [this](NVX4ComputeCommandEncoder& e, Buffers& keep) {
                e.fillBuffer(keep.emplace_back(newBuffer()).get(), {16, 64}, 0x5A);
            },
            [&](NVX4ComputeCommandEncoder& e, Buffers&) {
                e.fillBuffer(one.get(), {16, 64}, 0x5A);
            },
            [&](NVX4ComputeCommandEncoder& e, Buffers&) { e.copyFromBuffer(one.get(), 0, one.get(), 4096, 64); },
        };
        bool seenLost = false;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            shrinkResourceList(entries);
            for (size_t last = 0; last < std::size(classicLast); ++last) {
                SCOPED_TRACE(testing::Message() << "classic, last blit " << last << ", " << entries << " entries");
                seenLost |= expectTheLastToRunAsAlone([&](int lost, bool withLast) {
                    return encodeClassic({"", false,
                                          [&](NVXBlitCommandEncoder& e, Buffers& keep) {
                                              for (int i = 0; i < lost; ++i) stagedCopy(e, keep);
                                              if (withLast) classicLast[last](e, keep);
                                          }},
                                         1);
                });
                if (!withFourthGeneration) continue;
                SCOPED_TRACE("fourth generation");
                seenLost |= expectTheLastToRunAsAlone([&](int lost, bool withLast) {
                    return encodeNext({"", false,
                                       [&](NVX4ComputeCommandEncoder& e, Buffers& keep) {
                                           for (int i = 0; i < lost; ++i) stagedCopy(e, keep);
                                           if (withLast) nextLast[last](e, keep);
                                       }},
                                      *kernel, 1);
                });
            }
        }
        shrinkResourceList(HxKernel::kDefaultResourceListCapacity);
        EXPECT_TRUE(seenLost);
    }
};

TEST_F(StagedCopyLoss, ABlitAfterLostStagedCopiesRunsAsAlone) { expectBlitsAfterLostStagedCopiesToRunAsAlone(true); }

TEST_F(StagedCopyLoss, OnTheComputeShaderBackEndABlitAfterLostStagedCopiesRunsAsAlone) {
    enableComputeShaderBlits();
    expectBlitsAfterLostStagedCopiesToRunAsAlone(false);
}

}  // namespace
