// What the kernel receives when a command buffer is committed.
#pragma once

#include <span>
#include <vector>

#include "kernel/allocation.h"
#include "kernel/command_records.h"
#include "kernel/resource_group.h"

// An allocation, or a residency set whose members the command may reach as well.
struct HxListedResource {
    Ref<HxAllocation> allocation;  // null for a residency set
    uint32_t usage;
    Ref<HxResourceGroup> residencySet;

    uint32_t resourceID() const { return allocation ? allocation->resourceID() : residencySet->resourceID(); }
};

// One hardware command, or a run of commands for the kernel itself, in a submission's command bytes.
struct HxSegment {
    uint32_t offset, size;
    uint32_t sidebandOffset;  // added to the sideband offsets in the command
    bool isKernelCommands;
    std::vector<HxListedResource> resources;
};

// The record that goes with a command buffer into the kernel.
struct HxCommandBufferArgs {
    uint64_t commandBufferTraceID;
    uint64_t queueTraceID;
    uint64_t protectionOptions;
    uint32_t priority;
    uint32_t priorityOffset;
    uint64_t reserved[2];
    uint32_t deadlineNamespaceID;
    uint32_t unused;
    uint64_t deadline;
};
static_assert(offsetof(HxCommandBufferArgs, deadlineNamespaceID) == 48 &&
              offsetof(HxCommandBufferArgs, deadline) == 56);

// A copy keeps the listed and resident allocations alive, but pool buffers are written again once the command buffer
// has gone: read the streams while it lives, or in the observer.
struct HxSubmission {
    Ref<HxAddressSpace> addressSpace;
    HxCommandBufferArgs args{};
    uint64_t queueFlags = 0;  // the last word of the queue's creation record
    std::vector<uint8_t> commands;
    std::vector<uint8_t> sideband;
    std::vector<HxSegment> segments;
    // The members of each residency set of the command buffer and of its queue, resident for every command. Sets that
    // an encoder used are listed in its commands' resources instead.
    std::vector<std::vector<Ref<HxAllocation>>> residencySets;
    // Where the GPU would report each encoder's progress. Writable until the command buffer completes.
    std::span<uint8_t> debugBuffer;
};
