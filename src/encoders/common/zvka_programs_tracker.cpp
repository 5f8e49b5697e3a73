/*
 * Turns the state-load programs that an encoder has collected into the address mappings and
 * labelled binaries that a profiler reads. Entries gather through `append` and leave together in
 * one pass, each named by the caller's label or, where that is empty, by its kind.
 */
#include "encoders/common/zvka_programs_tracker.h"

#include "device/core/zvka_device.h"

namespace ZVK {
namespace {

std::string_view labelOf(ProgramVariantType kind) {
    // Indexed by the value of the kind, so the order here has to follow the enumerators: value 8
    // gives "compute-sl".
    static constexpr std::string_view kLabels[] = {"vertex-sl",
                                                   "fragment-sl",
                                                   "tile-vertex-sl",
                                                   "tile-sl",
                                                   "object-sl",
                                                   "object-sw-sl",
                                                   "mesh-sl",
                                                   "mesh-sw-sl",
                                                   "compute-sl",
                                                   "bgo-sl",
                                                   "eot-sl",
                                                   "eot-sw-sl",
                                                   "intersection-sl",
                                                   "blit-vertex-sl",
                                                   "blit-fragment-sl",
                                                   "blit-compute-sl",
                                                   "blit-vertex-fast-clear-sl",
                                                   "clear-visibility-sl",
                                                   "passthrough-vertex-sl",
                                                   "dummy-feedback-fragment-sl",
                                                   "das-sl"};
    // A value of 21 or more lies past the last label and gives an empty string.
    return toUnderlying(kind) < std::size(kLabels) ? kLabels[toUnderlying(kind)] : "";
}

}  // namespace

void StateLoaderProgramsTracker::appendProgramAddressTables(Device& device, NVXMappedBinaries& mappings,
                                                            NVXBinariesByLabel& binaries, std::string_view label) {
    for (const auto& [kind, program, functionID] : entries) {
        const std::string type(label.empty() ? labelOf(kind) : label);
        // The mapping and the binary carry the same identifier, which is what ties an address
        // range to its bytes.
        const uint64_t identifier = device.nextUniqueIdentifier();
        mappings.push_back({program.gpuAddress, program.size, identifier, type});
        // The bytes are read here, not in `append`, so a program's CPU address has to stay
        // readable until this call.
        binaries[type].push_back({makeRef<NVXData>(program.cpuAddress, program.size), identifier, functionID});
    }
    // Without this, a second call would publish the same programs again under new identifiers.
    entries.clear();
}

}  // namespace ZVK
