/*
 * Works out, while a driver program's variant is being built, a code for each 32-bit argument word
 * that the compiled program reads, and stores the list in the variant's plan. The first
 * constructor merely bundles its arguments into a `VariantSource`; the second attaches the state
 * load to the reply, fills the list and, where the layout asks for it, finalises it.
 */
#include "programs/zvka_driver_variant.h"

namespace ZVK {

std::vector<uint32_t> driverArgumentCodes(std::span<const DriverValue> values, const ZVCDeserializedReply& reply) {
    const DriverValueTable table{.values = values, .hasBindingValues = false};
    const ProgramBindingsAndDMAList bindings(reply);
    std::vector<uint32_t> codes(bindings.driverArgumentWords());
    for (const BindingRecord& record : bindings.driverArguments) {
        table.writeGatherEntries({static_cast<uint8_t>(record.kind), record.code.word, record.index}, codes);
    }
    return codes;
}

DriverProgramVariant::DriverProgramVariant(const DriverProgramLayout& layout, W9X::Device& device,
                                           const ZVCDeserializedReply& reply)
    : DriverProgramVariant(layout, {device, reply, ProgramBindingRemap(reply)}) {}

DriverProgramVariant::DriverProgramVariant(const DriverProgramLayout& layout, const VariantSource& source)
    : ProgramVariant(layout.table, source), _stateLoad(layout.table, source, code()) {
    attach(_stateLoad, source.reply);
    _plan.driverArguments.entries = driverArgumentCodes(layout.values, source.reply);
    // Finalising works on the plan, so the codes have to be in it by now.
    if (layout.finalizesDriverArguments) _plan.finalizeDriverArguments(layout.table);
}

SpillParamsCommon DriverProgramVariant::computeSpillParams() const {
    return SpillInfoGen2::getSpillParams(figures().spillBytes, figures().threadInvariantSpillBytes,
                                         figures().temporaryRegisterCount);
}

}  // namespace ZVK
