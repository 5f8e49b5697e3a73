/*
 * Keeps the instrumentation data of a stage variant, finalizes the variant at the end of its
 * construction unless its state load awaits linking, and expands driver argument records into the
 * gather entries of its plan.
 */
#include "programs/zvka_stage_variant.h"

namespace ZVK {

StageProgramVariant::StageProgramVariant(const ArgumentTableLayout& layout, const VariantSource& source,
                                         Ref<NVXData> instrumentationData)
    : ProgramVariant(layout, source), _instrumentationData(std::move(instrumentationData)) {}

void StageProgramVariant::finalizeUnlessAwaitingLink() {
    if (!stateLoad().awaitsLinking()) finalize();
}

void StageProgramVariant::planDriverArguments(const DriverValueTable& values, const ProgramBindingRemap& remap,
                                              const ProgramBindingsAndDMAList& bindings, uint32_t sampleCount) {
    // finalizeDriverArguments follows the loop, so the plan has the entries of all records when it
    // runs.
    for (const BindingRecord& record : bindings.driverArguments) {
        values.writeGatherEntries({static_cast<uint8_t>(record.kind), record.code.word, record.index},
                                  _plan.driverArguments.entries, sampleCount);
    }
    finalizeDriverArguments(remap, bindings);
}

}  // namespace ZVK
