/*
 * Places a compile reply's sections in device heaps and announces the resulting code to tools. A
 * program first copies what names it out of the reply, then places its sections, and last builds
 * the announcement from both, since the event info points into the identity's strings and carries
 * the placed code's address and size. The registry pointer is what ties an announcement's
 * construction to its destruction.
 */
#include "programs/zvka_program_placement.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"
#include "device/core/zvka_device.h"
#include "device/core/zvka_variant_events.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

// A section with a size but no bytes still gets a block: 256 bytes with null data become 256 zero
// bytes, while an empty section gets none.
Heap::Allocation place(Heap& heap, const ZVCDeserializedReply::Section& section) {
    if (!section) return {};
    return section.data ? heap.allocateCopyOf(section.bytes()) : heap.allocateZeroed(section.size);
}

// Common data starts zeroed, whatever bytes a reply carries for it.
Heap::Allocation placeZeroed(Heap& heap, const ZVCDeserializedReply::Section& section) {
    return section ? heap.allocateZeroed(section.size) : Heap::Allocation();
}

// Gives an empty allocation when either the source or the heap is absent, so callers need not test
// for sections that were never placed.
Heap::Allocation copyOf(const Heap::Allocation& source, Heap* heap) {
    return source && heap ? heap->allocateCopyOf(source.bytes()) : Heap::Allocation();
}

void emitFunctionCompiled(const FunctionCompiledEventInfo& info) {
    if (!signpostsEnabled(SignpostLog::ShaderTimeline)) return;
    emitSignpost(SignpostLog::ShaderTimeline, "FunctionCompiled", {.tabs = 8},
                 {{"Name", info.name},
                  {"Label", info.label},
                  {"Type", info.type},
                  {"ID", info.id},
                  {"UniqueID", info.uniqueID},
                  {"RequestHash", info.requestHash},
                  {"Addr", info.address},
                  {"Size", SignpostField::Size{info.size}}});
}

}  // namespace

ProgramIdentity::ProgramIdentity(const ZVCDeserializedReply& reply, std::string_view label)
    : functionID(reply.functionInfo().functionId()),
      name(orEmpty(reply.functionInfo().name())),
      type(orEmpty(reply.functionInfo().type())),
      label(label),
      requestHash(orEmpty(reply.functionInfo().requestHash())),
      reportsCompileEvent(reply.functionInfo().reportsCompileEvent()) {}

ProgramPlacement::ProgramPlacement(W9X::HeapSet& heaps, const ZVCDeserializedReply& reply,
                                   bool forIndirectCommandBuffers, Sections sections)
    : code(place(heaps.codeHeap(forIndirectCommandBuffers), reply.section(ZVCSection::Text))),
      constants(place(heaps.generic, reply.section(ZVCSection::TextConst))) {
    // The two sections left out stay default allocations, which the copy constructor carries over
    // as empty.
    if (sections == Sections::CodeAndConstants) return;
    strings = place(heaps.generic, reply.section(ZVCSection::TextCString));
    common = placeZeroed(heaps.generic, reply.section(ZVCSection::DataCommon));
}

ProgramPlacement::ProgramPlacement(const ProgramPlacement& source)
    : code(copyOf(source.code, source.code.heap())),
      constants(copyOf(source.constants, source.code.heap())),
      strings(copyOf(source.strings, source.code.heap())),
      common(copyOf(source.common, source.code.heap())) {}

// Members would otherwise be destroyed in reverse, with the common data first and the code last.
ProgramPlacement::~ProgramPlacement() {
    code = {};
    constants = {};
    strings = {};
    common = {};
}

ProgramAnnouncement::ProgramAnnouncement(Device& device, const ProgramIdentity& identity, uint64_t uniqueIdentifier,
                                         const BufferView& code) {
    // Returning here leaves the registry null, which the destructor takes to mean that there is
    // nothing to withdraw.
    if (!identity.reportsCompileEvent && !device.settings().isInternalBuild) return;
    const FunctionCompiledEventInfo info{
        .name = identity.name.c_str(),
        .label = identity.label.c_str(),
        .type = identity.type.c_str(),
        .requestHash = identity.requestHash.c_str(),
        .id = identity.functionID,
        .uniqueID = uniqueIdentifier,
        .address = code.gpuAddress,
        .size = code.size,
        .replayAlways = identity.reportsCompileEvent,
    };
    emitFunctionCompiled(info);
    _registry = &device.variantEvents();
    // The entry is keyed by this object's address, so the object must stay where it was built
    // until its destructor removes the entry.
    _registry->registerVariantEventInfo(this, info);
}

ProgramAnnouncement::~ProgramAnnouncement() {
    if (_registry) _registry->unregisterVariantEventInfo(this);
}

}  // namespace ZVK
