#pragma once

#include "device/core/zvka_mempool_template.h"

namespace ZVK {

// The tables of the image-state pool.
constexpr size_t kImageReadTable = 0;
constexpr size_t kImageWriteTable = 1;
constexpr size_t kImageExtraTable = 2;

constexpr MempoolLayout kImageStatePoolLayout{.initialCount = 16, .entryBytes = {24, 24, 8}, .maxSparseCount = 1 << 27};
constexpr MempoolLayout kSamplerStatePoolLayout{.initialCount = 1024, .entryBytes = {8}, .growable = false};
constexpr MempoolLayout kAccelerationStructurePoolLayout{.initialCount = 16, .entryBytes = {8}};
constexpr MempoolLayout kTensorStatePoolLayout{.initialCount = 16, .entryBytes = {256}, .shadowBytes = 8};
// Each entry holds its object's GPU address. A cloned pipeline has a pool of this kind too.
constexpr MempoolLayout kIndirectionPoolLayout{.initialCount = 32, .entryBytes = {8}};

// The device core's index pools.
struct StatePools {
    explicit StatePools(KervoNuvraDevice& device)
        : imageStates(device, kImageStatePoolLayout, epoch),
          samplerStates(device, kSamplerStatePoolLayout, epoch),
          accelerationStructures(device, kAccelerationStructurePoolLayout, epoch),
          tensorStates(device, kTensorStatePoolLayout, epoch),
          pipelines(device, kIndirectionPoolLayout, epoch),
          indirectCommandBuffers(device, kIndirectionPoolLayout, epoch),
          functionTables(device, kIndirectionPoolLayout, epoch) {}

    [[nodiscard]] bool growToInitialCounts() {
        return imageStates.growToInitialCount() && samplerStates.growToInitialCount() &&
               accelerationStructures.growToInitialCount() && tensorStates.growToInitialCount() &&
               pipelines.growToInitialCount() && indirectCommandBuffers.growToInitialCount() &&
               functionTables.growToInitialCount();
    }

    // Encoders register the tables again when this has moved. Cloned pipelines' pools share it.
    Epoch epoch;
    Mempool imageStates;
    Mempool samplerStates;
    Mempool accelerationStructures;
    Mempool tensorStates;
    Mempool pipelines;
    Mempool indirectCommandBuffers;
    Mempool functionTables;

    // Two kinds of function table share a pool, which takes one reservation only: their indices are gathered, and
    // reserved together when the first table is made.
    void addFunctionTableReservations(std::span<const uint64_t> indices) {
        _functionTableReservations.insert(_functionTableReservations.end(), indices.begin(), indices.end());
    }
    void applyFunctionTableReservations() {
        _functionTablesReserved.run([this] {
            if (!_functionTableReservations.empty())
                functionTables.reserve(std::exchange(_functionTableReservations, {}));
        });
    }

private:
    std::vector<uint64_t> _functionTableReservations;
    Platform::Once _functionTablesReserved;
};

}  // namespace ZVK
