#include "programs/zvka_program_bindings.h"

#include "compiler/metadata.h"
#include "compiler/zvka_compile_reply.h"

namespace ZVK {
namespace {

using ZVCMetadata::orEmpty;

std::vector<BindingRecord> copyOf(const flatbuffers::Vector<flatbuffers::Offset<ZVCCodeGenerator::Binding>>* list) {
    std::vector<BindingRecord> records;
    records.reserve(orEmpty(list).size());
    for (const auto* binding : orEmpty(list)) {
        records.push_back({binding->kind(), {binding->code()}, binding->index(), binding->written()});
    }
    return records;
}

}  // namespace

const ZVCCodeGenerator::ShaderInfo& shaderInfoOf(const ZVCDeserializedReply& reply, ReplyFunction function) {
    if (function != ReplyFunction::DeferredAttributes) return reply.shaderInfo(function == ReplyFunction::Auxiliary);
    return orEmpty(orEmpty(reply.getBackendMetadataFBPtr("zvc.deferred_attributes@md")).shader());
}

uint32_t entryOffsetOf(const ZVCDeserializedReply& reply, ReplyFunction function) {
    if (function != ReplyFunction::Auxiliary) return reply.functionInfo().entryOffset();
    return reply.findSymbol(ZVCSection::Text, kPassthroughVertexSymbol).value_or(0);
}

ProgramBindingsAndDMAList::ProgramBindingsAndDMAList(const ZVCDeserializedReply& reply, ReplyFunction function) {
    const auto& shader = shaderInfoOf(reply, function);
    textures = copyOf(shader.textures());
    samplers = copyOf(shader.samplers());
    buffers = copyOf(shader.buffers());
    driverArguments = copyOf(shader.driverArguments());
    driverArgumentBytes = shader.driverArgumentBytes();
    globalBindings = {{{shader.globalBufferMask()}},
                      {{shader.globalTextureMaskLow(), shader.globalTextureMaskHigh()}},
                      {{shader.globalSamplerMask()}},
                      {{shader.globalThreadgroupBufferMask()}}};
    for (const auto* range : orEmpty(shader.loadRanges())) {
        loadRanges.push_back({range->kind(), range->selector(), range->count(), range->destination(), range->start()});
    }
}

}  // namespace ZVK
