// Every copy that reaches a sparse texture, through its tail or through a view, from a texture or a buffer, lists the
// heap's pages and page queue in each command that holds one of its launches, and again where a short list moved a
// launch into a fresh command: written where a copy through a view writes the sparse side, read otherwise (the tail's
// program only reads them). The same six copies hold for every encoder that hosts blits.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include <nuvra/buffer.h>
#include <nuvra/heap.h>
#include <nuvra/texture.h>

#include "command/zvka_resource_usage.h"
#include "resources/zvka_sparse_texture_heap.h"
#include "testing/submission.h"

namespace Testing {

// What the copies reach. `sparse` lies in `heap` and keeps its tail past level 0, at level 7; `wide` is one level of
// 16 x 16 blocks of the same format; `block` is one block in a chain that no view reaches; `rows` holds 64 x 64 texels
// at 128 bytes a row.
struct SparseCopyTextures {
    NVXHeap* heap;
    NVXTexture* sparse;
    NVXTexture* wide;
    NVXTexture* block;
    NVXBuffer* rows;
};

// How a fixture runs one command buffer: `encode` fills a fresh encoder, which the runner ends and commits.
template <class Encoder>
struct SparseCopyRunner {
    std::function<void(uint32_t entries)> shrinkResourceList;
    std::function<Submission(const std::function<void(Encoder&)>& encode)> run;
    uint32_t fullResourceList;
};

template <class Encoder>
void expectEachCommandThatCopiesListsTheHeapResources(const SparseCopyTextures& t,
                                                      const SparseCopyRunner<Encoder>& runner) {
    namespace ResourceUsage = ZVK::ResourceUsage;
    const auto& sparseHeap = *static_cast<ZVK::SparseTextureHeap*>(t.heap);
    const uint64_t pages = sparseHeap.sparsePagesResource()._res.gpuAddress;
    const uint64_t queue = sparseHeap.sparseQueueResource()._res.gpuAddress;
    const struct {
        const char* copy;
        std::function<void(Encoder&)> encode;
        uint32_t usage;  // of the pages and the queue
    } copies[] = {
        {"from the tail",
         [&](Encoder& e) {
             e.copyFromTexture(t.sparse, 0, 7, {0, 0, 0}, {2, 2, 1}, t.block, 0, 0, {0, 0, 0});
         },
         ResourceUsage::kRead},
        {"into the tail",
         [&](Encoder& e) {
             e.copyFromTexture(t.block, 0, 0, {0, 0, 0}, {2, 2, 1}, t.sparse, 0, 7, {0, 0, 0});
         },
         ResourceUsage::kRead},
        {"from a view",
         [&](Encoder& e) {
             e.copyFromTexture(t.sparse, 0, 0, {0, 0, 0}, {16, 16, 1}, t.wide, 0, 0, {0, 0, 0});
         },
         ResourceUsage::kRead},
        {"into a view",
         [&](Encoder& e) {
             e.copyFromTexture(t.wide, 0, 0, {0, 0, 0}, {16, 16, 1}, t.sparse, 0, 0, {0, 0, 0});
         },
         ResourceUsage::kReadWrite},
        {"from a buffer",
         [&](Encoder& e) {
             e.copyFromBuffer(t.rows, 0, 128, 128 * 16, {64, 64, 1}, t.sparse, 0, 0, {0, 0, 0});
         },
         ResourceUsage::kReadWrite},
        {"into a buffer",
         [&](Encoder& e) {
             e.copyFromTexture(t.sparse, 0, 0, {0, 0, 0}, {64, 64, 1}, t.rows, 0, 128, 128 * 16);
         },
         ResourceUsage::kRead},
    };
    for (const auto& test : copies) {
        size_t launches = 0;
        for (uint32_t entries = 1; entries <= 40; ++entries) {
            SCOPED_TRACE(testing::Message() << test.copy << ", " << entries << " entries");
            runner.shrinkResourceList(entries);
            // Two of each, so that one may move to the command after the other's.
            const Submission submission = runner.run([&](Encoder& encoder) {
                test.encode(encoder);
                test.encode(encoder);
            });
            EXPECT_THAT(submission.problems, testing::IsEmpty());
            for (const Command& command : submission.commands) {
                if (command.isSkipped || command.stream.launches.empty()) continue;
                launches += command.stream.launches.size();
                EXPECT_EQ(command.usageOf(pages), test.usage);
                EXPECT_EQ(command.usageOf(queue), test.usage);
            }
        }
        runner.shrinkResourceList(runner.fullResourceList);
        EXPECT_GT(launches, 0u) << test.copy;
    }
}

}  // namespace Testing
