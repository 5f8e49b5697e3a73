#include "encoders/common/zvka_program_emission.h"

#include <cstring>

#include "encoders/common/zvka_context_common.h"
#include "indirect/zvka_argument_table.h"
#include "kervo/resource.h"

namespace ZVK {
namespace {

// Programs address the driver words from their third on.
constexpr uint64_t kUniformRegionBias = 8;

void tell(void* field, uint64_t address) {
    if (field) storeUnaligned(field, address);
}

uint8_t* copyWords(uint8_t* destination, GatherSource source, std::span<const uint32_t> indices) {
    for (uint32_t index : indices) {
        storeUnaligned(destination, source.at<uint64_t>(index));
        destination += sizeof(uint64_t);
    }
    return destination;
}

// Before any gathering, which may copy these fields.
void storeSelfAddresses(const ArgumentGatherPlan& plan, const SelfAddressFields& fields, uint64_t block) {
    if (plan.hasGlobalTextures) {
        tell(fields.readTextures, block + plan.sizes.readTexturesOffset);
        tell(fields.writtenTextures, block + plan.sizes.writtenTexturesOffset);
    }
    if (plan.hasGlobalSamplers) tell(fields.samplers, block + plan.sizes.samplersOffset);
    if (plan.driverArgumentWords) tell(fields.uniformRegion, block + plan.driverWordsOffset() + kUniformRegionBias);
    if (plan.globalTable.hasBindingWords()) tell(fields.globalBindingTable, block + plan.bindingWordsOffset());
}

void addBindingPositions(const ArgumentGatherPlan& plan, uint8_t* block) {
    for (const auto& [word, bits] : plan.bindingPositions) {
        uint8_t* const place = block + sizeof(uint32_t) * word;
        storeUnaligned(place, loadUnaligned<uint32_t>(place) | bits);
    }
}

// The states of the textures and samplers that the program indexes at run time. A texture's state is three words
// that lie together from the first that the list names; words short of a whole state are left as they are. The
// samplers follow all the texture words, where the table was told their region begins.
void gatherIndexedStates(const ArgumentGatherPlan& plan, const ProgramTables& tables, uint8_t* destination) {
    constexpr uint32_t kStateWords = 3;
    const std::span<const uint32_t> words = plan.driverSlotOffsets;
    const uint32_t textureWords = plan.sizes.globalTextureWords;
    if (plan.hasGlobalTextures) {
        const GatherSource textures = tables[GatherSegment::Textures];
        const size_t states = std::min<size_t>(textureWords / kStateWords, words.size() / kStateWords);
        for (size_t state = 0; state < states; ++state) {
            const uint32_t first = words[kStateWords * state];
            for (uint32_t i = 0; i < kStateWords; ++i) {
                // An index that wraps has no source.
                const uint32_t index = first + i < first ? DriverArgumentOffset::kNoSource : first + i;
                storeUnaligned(destination + sizeof(uint64_t) * (kStateWords * state + i),
                               textures.at<uint64_t>(index));
            }
        }
        destination += sizeof(uint64_t) * textureWords;
    }
    if (plan.hasGlobalSamplers && textureWords < words.size()) {
        const size_t samplerWords = std::min<size_t>(plan.sizes.globalSamplerWords, words.size() - textureWords);
        copyWords(destination, tables[GatherSegment::Samplers], words.subspan(textureWords, samplerWords));
    }
}

void gatherBindingWords(const GlobalBindingTableInfo& table, const ProgramTables& tables, uint8_t* destination) {
    for (uint32_t word = 0; word < table.copyWords; ++word, destination += sizeof(uint32_t)) {
        storeUnaligned(destination, tables.argumentTable.at<uint32_t>(table.copyStart + word));
    }
    table.gatherer.gatherArguments<uint32_t>(destination, tables.segments);
}

}  // namespace

ProgramTables::ProgramTables(GatherSource driverTable, GatherSource ownArgumentTable, const SelfAddressFields& fields)
    : argumentTable(ownArgumentTable), selfAddresses(fields) {
    segments.fill(ownArgumentTable);
    (*this)[GatherSegment::Driver] = driverTable;
}

void ProgramTables::setArgumentTable(const UserArgumentColumns& table) {
    argumentTable = {&table, sizeof table};
    segments = {(*this)[GatherSegment::Driver],           GatherSource::of(table.bufferAddresses),
                GatherSource::of(table.textures),         GatherSource::of(table.samplers),
                GatherSource::of(table.attributeStrides), GatherSource::of(table.secondAddresses),
                GatherSource::of(table.bufferBounds)};
}

void ProgramTables::setArgumentTable(const ArgumentTable* table) {
    segments = {(*this)[GatherSegment::Driver]};
    if (table) {
        const auto region = [table](uint32_t start, uint32_t end) {
            return GatherSource(table->data() + start, end - start);
        };
        const ArgumentTable::Regions& at = table->regions;
        (*this)[GatherSegment::Buffers] = region(0, sizeof(uint64_t) * table->bufferCount);
        (*this)[GatherSegment::Textures] = region(at.textures, at.samplers);
        (*this)[GatherSegment::Samplers] = region(at.samplers, at.attributeStrides);
        (*this)[GatherSegment::BufferStrides] = region(at.attributeStrides, at.end);
    }
    // Such a table has no CPU addresses, and what follows its buffers must not be taken for them.
    argumentTable = (*this)[GatherSegment::Buffers];
}

void gatherArgumentBlock(const ArgumentGatherPlan& plan, const ProgramTables& tables, const BufferView& block) {
    storeSelfAddresses(plan, tables.selfAddresses, block.gpuAddress);

    // Constants end the 64-bit words; when they are all of them, nothing is gathered in front of them.
    const size_t constants = std::min<size_t>(plan.constants.size(), plan.argumentWords);
    if (plan.argumentWords != constants) {
        uint8_t* const gatheredEnd = plan.arguments.gatherArguments<uint64_t>(block.cpuAddress, tables.segments);
        addBindingPositions(plan, block.cpuAddress);
        if (!plan.driverSlotOffsets.empty()) gatherIndexedStates(plan, tables, gatheredEnd);
    }
    if (constants) {
        std::memcpy(block.cpuAddress + sizeof(uint64_t) * (plan.argumentWords - constants), plan.constants.data(),
                    sizeof(uint64_t) * constants);
    }
    plan.driverArguments.gatherArguments<uint32_t>(block.cpuAddress + plan.driverWordsOffset(), tables.segments);

    const GlobalBindingTableInfo& global = plan.globalTable;
    if (!global.samplerWords.empty()) {
        copyWords(block.cpuAddress + plan.globalTableOffset(), tables[GatherSegment::Samplers], global.samplerWords);
    }
    if (global.hasBindingWords()) gatherBindingWords(global, tables, block.cpuAddress + plan.bindingWordsOffset());
}

void ProgramEmitter::loadLinkedSamplers(const EmittedProgram& program, const PlacedProgram& placed) {
    const ArgumentGatherPlan& plan = program.plan;
    const auto samplers = static_cast<uint32_t>(plan.globalTable.samplerWords.size() / (plan.wideSamplers ? 3 : 1));
    program.state.encoder.fillLinkPlaceholder(placed.stateLoad.cpuAddress, samplers,
                                              placed.argumentBlock.gpuAddress + plan.globalTableOffset());
}

void listProgramResources(ContextCommon& common, const ProgramVariantESLState& state) {
    state.forEachUniqueResource(
        [&](KervoNuvraBareResource& resource) { common.addToKernelList(resource, ResourceUsage::kDriverInternal); });
}

}  // namespace ZVK
