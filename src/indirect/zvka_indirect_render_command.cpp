/*
 * Encodes one render command in place and decodes it for the getters. Setting a pipeline writes
 * the stage state, the vertex launch words and jumps in the command's own programs, then links
 * them from the draw record. A draw edits the primitive bits in that state, fills its arguments,
 * blanks the unused bytes of the draw record and stores the draw word's record last. Where a
 * buffer inherits its pipeline, the pipeline setter does nothing and the draw itself writes a
 * short stage state. A null or unusable pipeline empties the whole draw record, an earlier draw
 * included, so the draw has to be encoded again after it.
 */
#include <nuvra/buffer.h>
#include <nuvra/error.h>
#include <nuvra/pipeline_state.h>

#include <algorithm>
#include <bit>
#include <optional>

#include "hardware/zvka_fragment_shader_words.h"
#include "hardware/zvka_indirect_render_pipeline_record.h"
#include "hardware/zvka_ppp_pipeline_words.h"
#include "hardware/zvka_state_load_words.h"
#include "hardware/zvka_tessellation_state.h"
#include "hardware/zvka_vertex_output_control.h"
#include "hardware/zvka_vertex_stream_words.h"
#include "indirect/zvka_indirect_commands.h"
#include "pipelines/zvka_render_pipeline.h"
#include "pipelines/zvka_render_pipeline_object.h"
#include "programs/zvka_fragment_variant.h"
#include "programs/zvka_state_load_state.h"
#include "programs/zvka_vertex_record.h"
#include "programs/zvka_vertex_variant.h"
#include "resources/zvka_buffer.h"
#include "support/zvks_bytes.h"
#include "support/zvks_half.h"

namespace ZVK {
namespace {

using RL = RenderCommandLayout;
using namespace VDMEncoderGen4;
using enum NVXIndirectCommandType;

// Stands in the vertex arguments where a patch draw has no index buffer. getCommandType() compares
// against it to tell plain patch draws from indexed ones, so writer and reader must share the
// value.
constexpr uint64_t kNoPatchIndexBuffer = 0x1EEEE1111;
constexpr uint32_t kDrawStateBytes = 20;  // what the pipeline setter writes there
// Fills a linked program after its jump, two bytes at a time.
constexpr uint16_t kLinkedProgramFiller = 0x0088;

// Links of a draw record to its stage state. The four kinds that point into records drop the low two address bits.
enum class LinkKind : uint32_t { StateLow = 0x200, StateHigh = 0x300, FragmentState = 0x500, VertexState = 0xD00 };

// Clears the low two bits, which these links cannot carry: 0x1003 is linked as 0x1000. The records
// linked here must therefore start on 4-byte boundaries.
constexpr WordPair stateLink(LinkKind kind, uint64_t address) {
    return withAddress(static_cast<uint32_t>(kind), address & ~uint64_t{3});
}

// What a primitive type sets in the primitive-processor state: the object type of both faces, and whether the
// primitive has no area.
struct PrimitiveClass {
    // Fits the four bits of kObjectType.
    uint8_t objectType;
    bool isTriangle;
};
// Indexed by the raw number of the primitive type, so the order matters: entry 0 is {4, false} and
// entry 3 is {0, true}. The draws check that number against the tables of control words, not
// against this one, so this table must be at least as long as those.
constexpr PrimitiveClass kPrimitiveClasses[] = {{4, false}, {1, false}, {1, false}, {0, true}, {0, true},
                                                {1, false}, {0, true},  {0, true},  {0, true}, {4, false}};
constexpr uint32_t kTriangle = 3;

constexpr BitField<28, 4> kObjectType{};
constexpr BitField<18, 2> kFaceArea{};
constexpr BitField<23> kStateWord6Clear{};
constexpr BitField<26> kLineOrPoint{};
// Clears the object type in bits 28 to 31 and the area field in bits 18 and 19, the same bits that
// kObjectType and kFaceArea cover.
constexpr uint32_t kFaceMask = 0x0FF3FFFF;

// The draw word's hardware code back to the primitive type.
uint32_t decodePrimitive(uint32_t control) {
    // The codes are not in the order of the types, hence the table: code 6 is type 3 and code 9 is
    // type 4. An unlisted code, as an empty record may hold, gives 0.
    switch (DrawControl::kPrimitive.get(control)) {
        case 1: return 1;
        case 3: return 2;
        case 5: return 5;
        case 6: return 3;
        case 9: return 4;
        case 11: return 6;
        default: return 0;
    }
}

uint32_t low32Of(uint64_t value) { return static_cast<uint32_t>(value); }

// The state-load program of a stage that a command's own program branches to; 0 when the stage has none.
uint64_t commandProgramOf(const ExecuteIndirectState& state) { return state ? state.program.gpuAddress() : 0; }

std::array<uint32_t, 3> words(NVXSize size) { return {low32Of(size.width), low32Of(size.height), low32Of(size.depth)}; }

// Reads three consecutive 32-bit axes, the form in which words() stores a size.
NVXSize sizeOf(const uint8_t* words) {
    const auto axes = loadUnaligned<std::array<uint32_t, 3>>(words);
    return {axes[0], axes[1], axes[2]};
}

// The whole offset is added: a buffer may be longer than 4 GiB, and its low 32 bits alone would point 4 GiB short.
uint64_t bufferAddress(const NVXBuffer* buffer, uint64_t offset) {
    return (buffer ? buffer->gpuAddress() : 0) + offset;
}

// The last 4-byte word that the GPU may read from the address at the offset on, counted from the word that holds the
// first byte, so that no read reaches past the buffer's end; none when no byte lies at or after the offset.
std::optional<uint32_t> lastWordFrom(const NVXBuffer& buffer, uint64_t offset) {
    const uint64_t bytes = bytesFromWordAt(buffer.length(), offset);
    // An empty result makes the draws fall back to drawNothing() instead of computing a bound from
    // 0 bytes.
    if (bytes == 0) return std::nullopt;
    return lastReadableWord(bytes);
}

}  // namespace
}  // namespace ZVK

using namespace ZVK;
using Command = ZVKW9XFamilyIndirectRenderCommand;

// Reached from the setters and getters for state that an indirect render command does not carry.
void Command::unsupported() { throw NVXException("APINotSupported", "API is not supported"); }

bool Command::allows(NVXIndirectCommandType type) const { return hasAny(_buffer->shape().types, type); }

uint32_t Command::drawWordAt(uint32_t word) const { return loadUnaligned<uint32_t>(drawWord() + 4 * word); }

uint64_t Command::vertexArgument(uint32_t byte) const {
    // The getters can run on a buffer made without vertex arguments, so the region is tested here
    // and not by each caller.
    return has(RL::kVertexArguments) ? loadUnaligned<uint64_t>(at(RL::kVertexArguments) + byte) : 0;
}

// A buffer that inherits the pipeline has no records for one.
void Command::setRenderPipelineState(const NVXRenderPipelineState* object) {
    // Returns before the bookkeeping is written, so the call leaves no name behind either.
    if (inheritsPipeline()) return;
    // No pipeline leaves the command nameless and unlinked, drawing nothing.
    if (!object) {
        // Zero is also the name that reset() leaves.
        storeUnaligned(at(RL::kBookkeeping), uint64_t{0});
        return emptyDrawRecord();
    }
    const RenderPipeline& pipeline = ZVKW9XFamilyRenderPipeline::implOf(*object);
    // With rasterisation discarded, the fragment stage is left out entirely, even if the pipeline
    // has a variant for it.
    const bool rasterizes = !_ZvkPppStatePppCtrlPso::kRasterizerDiscard.get(pipeline.cull_state.ctl);
    const FragmentProgramVariant* fragment = rasterizes ? pipeline.fragment_variant : nullptr;
    const VertexProgramVariant* vertex = pipeline.hardware_vertex_variant;

    // The number that getPipelineStateUniqueIdentifier() returns. Without support for indirect
    // commands it is the pipeline's CPU address, used as a plain number: the command neither
    // follows it nor keeps the pipeline alive.
    const uint64_t bookkeeping = pipeline.supports_indirect_command_buffers
                                     ? pipeline.ei_state.pipeline_state_gpu_address
                                     : reinterpret_cast<uintptr_t>(&pipeline);
    storeUnaligned(at(RL::kBookkeeping), bookkeeping);
    // A pipeline made without support for indirect commands has no programs that a command can call: linking it
    // would branch to address 0. The command keeps its name but is left unlinked and draws nothing, so that no
    // earlier pipeline of it runs either.
    const uint64_t vertexProgram = vertex ? commandProgramOf(vertex->stateLoad().executeIndirect) : 0;
    const uint64_t fragmentProgram = fragment ? commandProgramOf(fragment->stateLoad().executeIndirect) : 0;
    // A stage that the pipeline lacks does not count against it; only a stage that is present but
    // has no program to jump to does.
    const bool linkable = (!vertex || vertexProgram) && (!fragment || fragmentProgram);
    // Must come before the tessellation state is written, since that state lies in the draw record
    // and would be wiped with it.
    if (!linkable) emptyDrawRecord();
    // Runs for an unlinked pipeline too, so the patch type and factor settings are recorded either
    // way.
    if (vertex && vertex->tessellation().isPostTessellation()) writeTessellation(pipeline, vertex->tessellation());
    if (!linkable) return;
    writeStageState(pipeline, fragment, vertex);

    uint8_t* record = at(RL::kDrawRecords);
    const uint64_t state = addressOf(RL::kStageStates);
    // The draw record begins with two links of 8 bytes each: the fragment state at the start of
    // the stage state record, and the vertex state 20 bytes in, where the fragment shader words
    // end.
    if (fragment) {
        storeUnaligned(record, stateLink(LinkKind::FragmentState, state));
    } else {
        // Without a fragment stage, the first link is blanked so that the fragment state of an
        // earlier pipeline is not loaded.
        storeUnaligned(record, std::array<uint32_t, 2>{kEmptyDrawWord, kEmptyDrawWord});
    }
    storeUnaligned(record + 8, stateLink(LinkKind::VertexState, state + 20));

    if (vertex) {
        // The layout may reserve less room for the state than the five launch words need; writing
        // them then would run into the draw word.
        if (layout().drawStateBytes >= kDrawStateBytes) writeDrawState(*vertex, rasterizes);
        // Safe to jump to, because linkable has ruled out a vertex stage whose program address is
        // 0.
        branchTo(RL::kVertexPrograms, layout().vertexBranch, vertexProgram);
        writePipelineRecord(RL::kVertexPipelines, pipeline.runtimeState(RenderStage::Vertex));
    }
    if (fragment) {
        branchTo(RL::kFragmentPrograms, layout().fragmentBranch, fragmentProgram);
        writePipelineRecord(RL::kFragmentPipelines, pipeline.runtimeState(RenderStage::Fragment));
    }
}

void Command::writeTessellation(const RenderPipeline& pipeline, const TessellationInfo& function) {
    if (has(RL::kTessellation)) {
        uint8_t& flags = *at(RL::kTessellation);
        // Packs the patch type into bit 0, the step function into bits 1 and 2 and the factor
        // format into bit 3. Values of 1, 2 and 1 give 1 | 4 | 8 = 0xD. The upper four bits of the
        // byte are kept.
        const uint32_t nibble = (function.patchType & 1) | ((pipeline.tess_factor_step_function * 2) & 6) |
                                ((pipeline.tess_factor_format * 8) & 8);
        flags = static_cast<uint8_t>((flags & 0xF0) | nibble);
    }
    // The tessellation state follows the 20 bytes of launch words, and is written only where the
    // layout has room for both.
    if (layout().drawStateBytes >= kDrawStateBytes + sizeof(TessellationStateRecord)) {
        storeUnaligned(drawState() + kDrawStateBytes,
                       TessellationStateRecord::from(pipeline, function.patchType, function.flag));
    }
}

// The primitive-processor state of the command. A draw adds the object type of its primitives to the face words.
void Command::writeStageState(const RenderPipeline& pipeline, const FragmentProgramVariant* fragment,
                              const VertexProgramVariant* vertex) {
    using Header = _ZvkPppStateHeader;
    uint8_t* state = at(RL::kStageStates);
    const ISPTokenIndirect& isp = pipeline.isp_state;
    const CullTokenIndirect& cull = pipeline.cull_state;
    if (fragment) {
        // The variant's prepared words get two addresses: this command's own fragment program and
        // the start of the pipeline's varying table. They take the first 20 bytes of the record.
        const FragmentShaderWords words = fragment->stateLoad().ei_fragment_shader_words.withAddresses(
            addressOf(RL::kFragmentPrograms), pipeline.varyingTable().regionAddress(0));
        storeUnaligned(state, words);
    }
    // Stay at 0 when the pipeline has no vertex variant, so the words below are written in that
    // case too and nothing of an earlier pipeline remains in them.
    std::array<uint32_t, VertexRecord::kWords> varyings{};
    VertexOutputControl outputs;
    if (vertex) {
        varyings = loadUnaligned<decltype(varyings)>(vertex->vertexRecord().allocation().cpuAddress());
        outputs = vertex->outputControl();
    }
    const uint32_t fragmentBits = fragment ? fragment->function().renderStateBits & FragmentRenderStateBits::kMask : 0;
    // Takes the face word from the pipeline but keeps the four object-type bits already in the
    // buffer, which belong to the draw. A pipeline set after a draw therefore does not lose them.
    const auto face = [&](uint32_t byte, uint32_t word) {
        const uint32_t objectType = loadUnaligned<uint32_t>(state + byte) & kObjectType.kMask;
        storeUnaligned(state + byte, (word & ~kObjectType.kMask) | objectType);
    };
    // Word 5 of the record merges the header bits of three sources: the vertex record, the cull
    // state and the depth and stencil state. The amplification bit is cleared after the first two
    // are joined.
    storeUnaligned(
        state + 20,
        Header::kPresVsAmplifyCtrl.with(
            varyings[0] | cull.header | Header::kPresOutselects(true) | Header::kPresVsOutputSize(true), false) |
            isp.header);
    // Byte 24 is word 6, which a later draw edits again in encodeCommonDraw().
    storeUnaligned(state + 24, _ZvkPppStateFrgCommonCtlPso::kUscEsl2.with(isp.ctl, true));
    face(28, isp.fa);
    face(32, isp.ba);
    storeUnaligned(state + 36, cull.w_clamp);
    // Joins the outputs that the geometry stage selects with the state bits of the fragment
    // function; without a fragment stage the latter are 0.
    storeUnaligned(state + 40, (outputs.selects & VertexOutputControl::kGeometryStageMask) | fragmentBits);
    storeUnaligned(state + 44, std::array{varyings[1], varyings[2]});
    storeUnaligned(state + 52, cull.ctl);
    storeUnaligned(state + 56, isp.vis_query_tag_flush);
    storeUnaligned(state + 60, outputs.sizes);
    // The last two words end the record at byte 72.
    storeUnaligned(state + 64, std::array{varyings[3], varyings[4]});
}

// The vertex stage's launch words, of the set for rasterising or not, pointing at the command's own program.
void Command::writeDrawState(const VertexProgramVariant& vertex, bool rasterizes) {
    using VertexState = IndirectRenderPipelineRecord::VertexState;
    // The bool serves as the index: entry 0 is used without rasterisation and entry 1 with it.
    const VsStateToken& token = vertex.stateLoad().indirectTokens[rasterizes];
    // The third word combines the low half of the program's address, cut to a multiple of 64, with
    // bits from the variant's token and fixed bits below it. Together the five words fill
    // kDrawStateBytes.
    const uint32_t words[] = {VertexState::kHasAmplificationWord.with(token.header, false), token.resources,
                              (low32Of(addressOf(RL::kVertexPrograms)) & ~uint32_t{63}) |
                                  (token.program & VertexState::kKeptProgramBits) | VertexState::kSetProgramBits,
                              token.outputs, token.selection};
    storeUnaligned(drawState(), words);
}

// The command's program ends in a call of the stage's own; the rest of it is filler.
void Command::branchTo(Region programs, uint32_t offset, uint64_t program) {
    // Does nothing when the buffer lacks the region or the jump would not fit before the end of
    // the program.
    if (!has(programs) || offset + sizeof(ESLWord::jump(0)) > RL::kProgramBytes) return;
    uint8_t* record = at(programs);
    storeUnaligned(record + offset, ESLWord::jump(program));
    // The loop variable hides the method at() inside the loop, so the record's address is taken
    // beforehand.
    for (uint32_t at = offset + sizeof(ESLWord::jump(0)); at + 2 <= RL::kProgramBytes; at += 2) {
        storeUnaligned(record + at, kLinkedProgramFiller);
    }
}

// This family keeps no per-shader configuration tables: their address is 0.
void Command::writePipelineRecord(Region records, const DynamicLoader::RuntimeState& runtime) {
    if (!has(records)) return;
    storeUnaligned(at(records), std::array<uint64_t, 3>{runtime.gotAddress(), runtime.globalConstructorsAddress(), 0});
}

void Command::setTableEntry(Region table, uint32_t count, const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    // An index past the table is ignored without an error, as is a table that the buffer was made
    // without.
    if (!has(table) || index >= count) return;
    storeUnaligned(at(table) + 8 * index, bufferAddress(buffer, offset));
}

void Command::setStride(uint64_t index, uint32_t stride) {
    if (has(RL::kAttributeStrides) && index < layout().vertexBuffers) {
        storeUnaligned(at(RL::kAttributeStrides) + 4 * index, stride);
    }
}

void Command::setVertexBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    setTableEntry(RL::kVertexBuffers, layout().vertexBuffers, buffer, offset, index);
    // Overwrites an earlier stride with the marker, so that it does not apply to the new buffer.
    setStride(index, kNoAttributeStride);
}

void Command::setVertexBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t attributeStride, uint64_t index) {
    setTableEntry(RL::kVertexBuffers, layout().vertexBuffers, buffer, offset, index);
    setStride(index, low32Of(attributeStride));
}

void Command::setFragmentBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    setTableEntry(RL::kFragmentBuffers, layout().fragmentBuffers, buffer, offset, index);
}

void Command::setObjectBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    setTableEntry(RL::kObjectBuffers, layout().objectBuffers, buffer, offset, index);
}

void Command::setMeshBuffer(const NVXBuffer* buffer, uint64_t offset, uint64_t index) {
    setTableEntry(RL::kMeshBuffers, layout().meshBuffers, buffer, offset, index);
}

void Command::setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index) {
    if (!has(RL::kObjectMemory) || index >= RL::kObjectMemorySlots) return;
    uint8_t* lengths = at(RL::kObjectMemory);
    // Word 0 of the region is the base offset, so the length of index 0 goes into word 1.
    storeUnaligned(lengths + 4 * (index + 1), low32Of(length));
    uint32_t offset = loadUnaligned<uint32_t>(lengths);
    // Each offset is the base plus the lengths of the earlier indices. With a base of 16 and
    // lengths of 32 and 8, indices 0, 1 and 2 start at 16, 48 and 56. Recomputing the whole list
    // lets lengths be set in any order.
    for (uint32_t k = 0; k < RL::kObjectMemorySlots; ++k) {
        if (k > 0) offset += loadUnaligned<uint32_t>(lengths + 4 * k);
        storeUnaligned(at(RL::kObjectOffsets) + 4 * k, offset);
    }
}

void Command::setToolsDispatchBufferSPI(uint64_t value, uint64_t index, NVXRenderStages stages) {
    // The index counts 64-bit words, so the bound is the size in bytes divided by 8.
    if (index >= RL::kDriverArgumentBytes / 8) return;
    const std::pair<NVXRenderStages, Region> records[] = {{NVXRenderStages::Vertex, RL::kVertexArguments},
                                                          {NVXRenderStages::Fragment, RL::kFragmentArguments},
                                                          {NVXRenderStages::Object, RL::kObjectArguments},
                                                          {NVXRenderStages::Mesh, RL::kMeshArguments}};
    // The stages are a mask and may name several at once: each named stage whose arguments the
    // buffer has gets the same value.
    for (const auto& [stage, record] : records) {
        if ((rawValue(stages) & rawValue(stage)) && has(record)) storeUnaligned(at(record) + 8 * index, value);
    }
}

// The primitive type's bits in the face words and word 6 of a full stage state record.
void Command::encodeCommonDraw(uint32_t primitive) {
    if (inheritsPipeline()) return encodeCommonDrawInherited(primitive);
    // The caller has checked the number; it is used here as an index without a test.
    const PrimitiveClass type = kPrimitiveClasses[primitive];
    uint8_t* state = at(RL::kStageStates);
    uint32_t word6 = kStateWord6Clear.with(loadUnaligned<uint32_t>(state + 24), false);
    if (!type.isTriangle) word6 = kLineOrPoint.with(word6, true);
    storeUnaligned(state + 24, word6);
    // Bytes 28 and 32 are the words of the two faces, and both get the same object type. For type
    // 0 its value 4 goes into the top four bits.
    for (const uint32_t byte : {28u, 32u}) {
        uint32_t face = kObjectType.with(loadUnaligned<uint32_t>(state + byte), type.objectType);
        // Clears the area field for triangles. For other primitives it stays as the pipeline set
        // it.
        if (type.isTriangle) face = kFaceArea.with(face, 0);
        storeUnaligned(state + byte, face);
    }
}

// A command that inherits the pipeline carries a short stage state record of its own.
void Command::writeInheritedStageState() {
    // The two links cover the short record in halves: its first 8 bytes, and what starts at byte
    // 8.
    const uint64_t state = addressOf(RL::kStageStates);
    uint8_t* record = at(RL::kDrawRecords);
    storeUnaligned(record, stateLink(LinkKind::StateLow, state));
    storeUnaligned(record + 8, stateLink(LinkKind::StateHigh, state + 8));
    const uint64_t fragmentProgram = low32Of(addressOf(RL::kFragmentPrograms)) & ~uint32_t{63};
    uint8_t* stageState = at(RL::kStageStates);
    // The constant is the first word and the program's address, cut to a multiple of 64, the
    // second, as the low and high half of one 64-bit store.
    storeUnaligned(stageState, uint64_t{0x00100000} | fragmentProgram << 32);
    // Stored as 64 bits, this puts 72 into the word at byte 8 and 0 into the one at byte 12. With
    // the store after it, both face words, at bytes 12 and 16, are 0 before the caller adds its
    // bits.
    storeUnaligned(stageState + 8, uint64_t{72});
    storeUnaligned(stageState + 16, uint32_t{0});
}

void Command::encodeCommonDrawInherited(uint32_t primitive) {
    // Has to come first, because it resets the face words that the loop below edits.
    writeInheritedStageState();
    const uint64_t vertexProgram = low32Of(addressOf(RL::kVertexPrograms)) & ~uint32_t{63};
    // Two words instead of the five that a command with its own pipeline has, which is why later
    // state words start at byte 8 and not at 20.
    storeUnaligned(drawState(), uint64_t{0x40000040} | vertexProgram << 32);
    const PrimitiveClass type = kPrimitiveClasses[primitive];
    uint8_t* stageState = at(RL::kStageStates);
    for (const uint32_t byte : {12u, 16u}) {
        uint32_t face = kObjectType.with(loadUnaligned<uint32_t>(stageState + byte), type.objectType);
        if (type.isTriangle) face = kFaceArea.with(face, 0);
        storeUnaligned(stageState + byte, face);
    }
}

void Command::encodeCommonDrawMeshInherited() {
    // Writes the same short state as the other draws, after which the object type and the area
    // bits are masked out of both faces.
    writeInheritedStageState();
    uint8_t* stageState = at(RL::kStageStates);
    for (const uint32_t byte : {12u, 16u})
        storeUnaligned(stageState + byte, loadUnaligned<uint32_t>(stageState + byte) & kFaceMask);
}

void Command::writeDrawBase(uint64_t vertexStart, uint64_t baseInstance) {
    uint8_t* arguments = at(RL::kVertexArguments);
    const uint64_t base = addressOf(RL::kDrawBases);
    // Arguments 1 and 2 are pointers to the two values stored in the draw base record: the start
    // at its beginning and the base instance 8 bytes on.
    storeUnaligned(arguments + 8, base);
    storeUnaligned(arguments + 16, base + 8);
    // The base instance is kept by value as well, and this copy is the one that drawArguments()
    // and drawIndexedArguments() read.
    storeUnaligned(arguments + 24, baseInstance);
    storeUnaligned(at(RL::kDrawBases), std::array<uint64_t, 2>{vertexStart, baseInstance});
}

// The bytes of the draw record that the draw leaves unused hold empty words. The last word is never written.
void Command::fill(DrawKind kind) {
    const bool p = inheritsPipeline();
    uint32_t stateBytes = 1, wordBytes = 1;
    switch (kind) {
        // An inherited pipeline has 8 bytes of state words where a command's own has 20. The draw
        // word's record is four 32-bit words.
        case DrawKind::Plain: stateBytes = p ? 8 : 20, wordBytes = 16; break;
        // Eight more state bytes hold the restart word, and the record has six words.
        case DrawKind::Indexed: stateBytes = p ? 16 : 28, wordBytes = 24; break;
        // The state ends with the 8 bytes of the factor scale, and the record has eight words.
        case DrawKind::Patch: stateBytes = p ? 16 : 40, wordBytes = 32; break;
        case DrawKind::Mesh: break;
    }
    uint8_t* record = at(RL::kDrawRecords);
    const uint32_t stateEnd = layout().drawStateOffset() + stateBytes, wordEnd = layout().drawWordOffset() + wordBytes;
    // The comparison keeps the unsigned difference from wrapping round to a huge length when the
    // state already reaches the draw word. The same holds for the end of the record below.
    if (stateEnd < layout().drawWordOffset())
        fillWords(record + stateEnd, layout().drawWordOffset() - stateEnd, kEmptyDrawWord);
    if (wordEnd < layout().lastWordOffset())
        fillWords(record + wordEnd, layout().lastWordOffset() - wordEnd, kEmptyDrawWord);
}

// A draw whose buffer is missing would read from address 0 with no bound (its last word being 0 - 1), one whose
// offset lies at or past its buffer's end would read only outside it, one with a count, start or base past the record's
// 32-bit words would draw what the low bits name, and one of a primitive type without a control word has no word to
// write. The command then draws nothing, as one that has not drawn, and no earlier draw of it runs either.
void Command::drawNothing() {
    // Blanks from the draw word up to the last word. The links and the state before it stay, so a
    // valid draw can follow without setting the pipeline again.
    fillWords(drawWord(), layout().lastWordOffset() - layout().drawWordOffset(), kEmptyDrawWord);
}

void Command::drawPrimitives(NVXPrimitiveType type, uint64_t vertexStart, uint64_t vertexCount, uint64_t instanceCount,
                             uint64_t baseInstance) {
    const auto primitive = static_cast<uint32_t>(type);
    // A type that the buffer was not made for leaves the command as it is, whereas a bad argument
    // below empties its draw.
    if (!allows(Draw)) return;
    // Must precede encodeCommonDraw(), which uses the number as an index and writes to the buffer.
    if (primitive >= PrimitiveTypeToVDMCTRLTypeNonIndexedDraw.size() ||
        !fitsWords({vertexStart, vertexCount, instanceCount, baseInstance}))
        return drawNothing();
    encodeCommonDraw(primitive);
    writeDrawBase(vertexStart, baseInstance);
    fill(DrawKind::Plain);
    // Restart is off, as it has no meaning without indices. The words after the control are the
    // vertex count, the instance count and the first vertex, which is the order drawArguments()
    // decodes.
    const DirectDrawRecord draw{DrawControl::kRestart.with(PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[primitive], 0),
                                low32Of(vertexCount), low32Of(instanceCount), low32Of(vertexStart)};
    storeUnaligned(drawWord(), draw);
}

void Command::drawIndexedPrimitives(NVXPrimitiveType type, uint64_t indexCount, NVXIndexType indexType,
                                    const NVXBuffer* indexBuffer, uint64_t indexBufferOffset, uint64_t instanceCount,
                                    int64_t baseVertex, uint64_t baseInstance) {
    const auto primitive = static_cast<uint32_t>(type);
    if (!allows(DrawIndexed)) return;
    // Taken before anything is written, because a missing buffer or an offset at its end must lead
    // to drawNothing().
    const std::optional<uint32_t> lastWord = indexBuffer ? lastWordFrom(*indexBuffer, indexBufferOffset) : std::nullopt;
    // The comparison with its own 32-bit form lets negative bases through but stops those that do
    // not fit: -5 passes, 2147483648 does not.
    if (primitive >= PrimitiveTypeToVDMCTRLTypeIndexedDraw.size() || !lastWord ||
        !fitsWords({indexCount, instanceCount, baseInstance}) || baseVertex != static_cast<int32_t>(baseVertex))
        return drawNothing();
    encodeCommonDraw(primitive);
    // A negative base is sign-extended here, so -5 is stored as 0xFFFFFFFFFFFFFFFB and reads
    // correctly as a signed 64-bit value.
    writeDrawBase(static_cast<uint64_t>(baseVertex), baseInstance);
    const bool wide = indexType == NVXIndexType::UInt32;
    // The upper half is the restart index, the largest value of the index type: 0xFFFFFFFF for
    // 32-bit indices and 0xFFFF otherwise.
    const uint64_t restartWord = wide ? 0xFFFFFFFF40000001 : 0x0000FFFF40000001;
    // Goes right behind the vertex launch words, which take 20 bytes, or 8 with an inherited
    // pipeline.
    storeUnaligned(drawState() + (inheritsPipeline() ? 8 : 20), restartWord);
    fill(DrawKind::Indexed);
    // Unlike the encoder's draws, only strips restart.
    const uint64_t indices = bufferAddress(indexBuffer, indexBufferOffset);
    // The control word carries the high bits of the index address along with the primitive, the
    // index width and the restart flag. Its low bits follow as the next word, and the last
    // readable word ends the record.
    const IndexedDrawRecord draw{indexedControl(PrimitiveTypeToVDMCTRLTypeIndexedDraw[primitive], wide,
                                                primitive == 2 || primitive == 4, indices),
                                 low32Of(indexCount), low32Of(instanceCount),
                                 low32Of(static_cast<uint64_t>(baseVertex)), *lastWord};
    storeUnaligned(drawWord(), draw);
}

void Command::drawPatches(const PatchDraw& draw) {
    if (allows(DrawPatches)) drawPatches(draw, false);
}

void Command::drawIndexedPatches(const PatchDraw& draw) {
    if (allows(DrawIndexedPatches)) drawPatches(draw, true);
}

void Command::drawPatches(const PatchDraw& draw, bool indexed) {
    // The factors are read for each patch draw, so a missing buffer rules the draw out, while the
    // two index buffers are optional.
    const std::optional<uint32_t> lastFactorWord =
        draw.tessellationFactorBuffer
            ? lastWordFrom(*draw.tessellationFactorBuffer, draw.tessellationFactorBufferOffset)
            : std::nullopt;
    if (!lastFactorWord || !fitsWords({draw.controlPointsPerPatch, draw.patchStart, draw.patchCount, draw.instanceCount,
                                       draw.baseInstance}))
        return drawNothing();
    uint8_t* arguments = at(RL::kVertexArguments);
    // An indexed draw without a control point buffer gets the marker as well and then reads back
    // as DrawPatches.
    const uint64_t controlPoints = indexed && draw.controlPointIndexBuffer
                                       ? bufferAddress(draw.controlPointIndexBuffer, draw.controlPointIndexBufferOffset)
                                       : kNoPatchIndexBuffer;
    storeUnaligned(arguments + 40, controlPoints);
    storeUnaligned(arguments + 32, draw.patchIndexBuffer
                                       ? bufferAddress(draw.patchIndexBuffer, draw.patchIndexBufferOffset)
                                       : kNoPatchIndexBuffer);
    // Patches have no primitive type of their own here and are classed as triangles.
    encodeCommonDraw(kTriangle);
    // The start is 0 because the first patch travels in the draw words instead.
    writeDrawBase(0, draw.baseInstance);
    // The flag tells whether patch indices exist. It and the control point count share one 64-bit
    // argument, so the getter takes the count from the upper half.
    storeUnaligned(arguments + 120, uint32_t{draw.patchIndexBuffer != nullptr});
    storeUnaligned(arguments + 124, low32Of(draw.controlPointsPerPatch));

    const uint16_t scale = halfFromFloat(draw.tessellationFactorBufferScale);
    // The state word below is not decoded again; getTessellationFactorArguments() reads the scale
    // from this copy.
    if (has(RL::kTessellation)) storeUnaligned(at(RL::kTessellation) + 4, scale);
    // The scale is the upper half: a scale of 1.0 is 0x3C00 as a half float. At byte 32 the word
    // leaves the launch words and the tessellation state before it intact.
    storeUnaligned(drawState() + (inheritsPipeline() ? 8 : 32), uint64_t{0x40000080} | uint64_t{scale} << 32);
    fill(DrawKind::Patch);

    const uint64_t factors = bufferAddress(draw.tessellationFactorBuffer, draw.tessellationFactorBufferOffset);
    // The top three bits of the constant are 5, by which getCommandType() recognises a patch draw.
    // The stride is stored in 32-bit words and cut to 19 bits, so 16 bytes become 4.
    const uint32_t words[] = {0xB2F00C00 | kAddressHigh(high32(factors)),
                              low32Of(factors),
                              low32Of(draw.patchCount),
                              low32Of(draw.instanceCount),
                              low32Of(draw.patchStart),
                              low32Of(draw.baseInstance),
                              low32Of(draw.tessellationFactorBufferInstanceStride / 4) & 0x7FFFF,
                              *lastFactorWord};
    storeUnaligned(drawWord(), words);
}

// A mesh draw with an axis past its dispatch word draws nothing: the dispatch record is left empty, as in a command
// that has never drawn, so that neither the low bits nor an earlier draw of the command run. Only a buffer that holds
// draws can have one in the draw word; in one of mesh draws only, that byte is no mesh draw's to write.
void Command::writeMeshDispatch(NVXSize grid, NVXSize perObject, NVXSize perMesh, NVXSize groups, uint8_t kind) {
    uint8_t* dispatch = at(RL::kMeshDispatches);
    if (!fitsWords(grid) || !fitsWords(perObject) || !fitsWords(perMesh)) {
        // Clears the whole share of this command, the kind byte included, so that no part of an
        // earlier dispatch survives.
        std::fill_n(dispatch, _records.stride(RL::kMeshDispatches), uint8_t{0});
        if (layout().draws) drawNothing();
        return;
    }
    if (inheritsPipeline()) encodeCommonDrawMeshInherited();
    // Four triples of 12 bytes each: the grid as given, the object threadgroup, the mesh
    // threadgroup and the grid in threadgroups. The kind follows at byte 51.
    storeUnaligned(dispatch, words(grid));
    storeUnaligned(dispatch + 12, words(perObject));
    storeUnaligned(dispatch + 24, words(perMesh));
    storeUnaligned(dispatch + 36, words(groups));
    dispatch[51] = kind;
    const uint64_t address = addressOf(RL::kMeshDispatches);
    // Two object arguments point into the dispatch record, at the grid and at the object
    // threadgroup 12 bytes on, so they need no update when those values change.
    storeUnaligned(at(RL::kObjectArguments) + 72, address);
    storeUnaligned(at(RL::kObjectArguments) + 80, address + 12);
    fill(DrawKind::Mesh);
}

void Command::drawMeshThreadgroups(NVXSize threadgroupsPerGrid, NVXSize threadsPerObjectThreadgroup,
                                   NVXSize threadsPerMeshThreadgroup) {
    if (!allows(DrawMeshThreadgroups)) return;
    // The grid is already in threadgroups and is passed for both.
    writeMeshDispatch(threadgroupsPerGrid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup, threadgroupsPerGrid,
                      0);
}

// A zero extent of the mesh threadgroup gives 0 threadgroups on that axis.
void Command::drawMeshThreads(NVXSize threadsPerGrid, NVXSize, NVXSize threadsPerMeshThreadgroup) {
    if (!allows(DrawMeshThreads)) return;
    // Narrowed before the check, which is harmless: writeMeshDispatch() tests the original 64-bit
    // sizes and stores none of these quotients when one does not fit.
    const std::array<uint32_t, 3> threads = words(threadsPerGrid), perMesh = words(threadsPerMeshThreadgroup);
    std::array<uint32_t, 3> groups{};
    for (size_t axis = 0; axis < 3; ++axis) groups[axis] = perMesh[axis] ? threads[axis] / perMesh[axis] : 0;
    // The object threadgroup is recorded as 1 on each axis, and that is what the getters report
    // for it.
    writeMeshDispatch(threadsPerGrid, {1, 1, 1}, threadsPerMeshThreadgroup, {groups[0], groups[1], groups[2]}, 1);
}

void Command::reset() {
    const auto zero = [&](Region name) {
        if (has(name)) std::fill_n(at(name), _records.stride(name), uint8_t{0});
    };
    std::fill_n(at(RL::kBookkeeping), 8, uint8_t{0});
    // Clears what the application bound. The programs and the stage state keep their contents, but
    // after emptyDrawRecord() no link leads to them.
    for (const Region table :
         {RL::kFragmentBuffers, RL::kVertexBuffers, RL::kObjectBuffers, RL::kMeshBuffers, RL::kAttributeStrides}) {
        zero(table);
    }
    emptyDrawRecord();
}

// Without its links to the stage state and the programs, nothing of the command's pipeline runs.
void Command::emptyDrawRecord() { fillWords(at(RL::kDrawRecords), _records.stride(RL::kDrawRecords), kEmptyDrawWord); }

NVXIndirectCommandType Command::getCommandType() const {
    const uint32_t control = drawWordAt(0);
    // Bits 29 to 31 hold 3 for both plain and indexed draws, and bit 21 separates the two.
    if ((control & 0xE0200000) == 0x60000000) return Draw;
    if ((control & 0xE0200000) == 0x60200000) return DrawIndexed;
    // Patch draws are told apart by their arguments, since both forms write the same control bits.
    // An argument of 0 means that no patch draw was encoded.
    const uint64_t controlPoints = vertexArgument(40);
    if (controlPoints == 0 || (control >> 29) != 5) return None;
    return controlPoints == kNoPatchIndexBuffer ? DrawPatches : DrawIndexedPatches;
}

uint64_t Command::getPipelineStateUniqueIdentifier() const { return loadUnaligned<uint64_t>(at(RL::kBookkeeping)); }

NVXGPUAddress Command::getVertexBufferAddressAtIndex(uint64_t index) const {
    return has(RL::kVertexBuffers) && index < layout().vertexBuffers
               ? loadUnaligned<uint64_t>(at(RL::kVertexBuffers) + 8 * index)
               : 0;
}

NVXGPUAddress Command::getFragmentBufferAddressAtIndex(uint64_t index) const {
    return has(RL::kFragmentBuffers) && index < layout().fragmentBuffers
               ? loadUnaligned<uint64_t>(at(RL::kFragmentBuffers) + 8 * index)
               : 0;
}

NVXGPUAddress Command::getObjectBufferAddressAtIndex(uint64_t index) const {
    return has(RL::kObjectBuffers) && index < layout().objectBuffers
               ? loadUnaligned<uint64_t>(at(RL::kObjectBuffers) + 8 * index)
               : 0;
}

NVXGPUAddress Command::getMeshBufferAddressAtIndex(uint64_t index) const {
    return has(RL::kMeshBuffers) && index < layout().meshBuffers
               ? loadUnaligned<uint64_t>(at(RL::kMeshBuffers) + 8 * index)
               : 0;
}

int64_t Command::getVertexAttributeStrideAtIndex(uint64_t index) const {
    if (!has(RL::kAttributeStrides) || index >= layout().vertexBuffers) return -1;
    const uint32_t stride = loadUnaligned<uint32_t>(at(RL::kAttributeStrides) + 4 * index);
    // The marker comes back as -1, so that a stride of 0 remains distinguishable from none.
    return stride == kNoAttributeStride ? int64_t{-1} : int64_t{stride};
}

uint64_t Command::getObjectThreadgroupMemoryLengthAtIndex(uint64_t index) const {
    if (!has(RL::kObjectMemory) || index >= RL::kObjectMemorySlots) return 0;
    // Skips word 0, the base offset, just as the setter does.
    return loadUnaligned<uint32_t>(at(RL::kObjectMemory) + 4 * (index + 1));
}

NVXDrawArguments Command::drawArguments() const {
    // The record holds the count, the instances and then the start, while the result wants the
    // start first; hence words 3, 1 and 2.
    return {static_cast<NVXPrimitiveType>(decodePrimitive(drawWordAt(0))), drawWordAt(3), drawWordAt(1), drawWordAt(2),
            low32Of(vertexArgument(24))};
}

NVXDrawIndexedArguments Command::drawIndexedArguments() const {
    const uint32_t control = drawWordAt(0);
    // The index address is put together from the high bits in the control word and the low half in
    // word 1. The index type is kept one higher than its number, so a field of 1 decodes to 0.
    return {.primitiveType = static_cast<NVXPrimitiveType>(decodePrimitive(control)),
            .indexCount = drawWordAt(2),
            .indexType = int64_t{(control >> 17) & 3} - 1,
            .indexBuffer = uint64_t{kAddressHigh.get(control)} << 32 | drawWordAt(1),
            .instanceCount = drawWordAt(3),
            .baseVertex = static_cast<int32_t>(drawWordAt(4)),
            .baseInstance = low32Of(vertexArgument(24))};
}

NVXDrawPatchesArguments Command::drawPatchesArguments() const {
    // Reads the upper half of the argument at byte 120, which is the count stored at byte 124. A
    // draw without patch indices shows the marker as its patch index buffer.
    return {.controlPointsPerPatch = high32(vertexArgument(120)),
            .patchStart = drawWordAt(4),
            .patchCount = drawWordAt(2),
            .patchIndexBuffer = vertexArgument(32),
            .instanceCount = drawWordAt(3),
            .baseInstance = drawWordAt(5)};
}

NVXDrawPatchesArguments Command::drawIndexedPatchesArguments() const {
    // Both patch forms share one record, so only the control point address has to be added.
    NVXDrawPatchesArguments arguments = drawPatchesArguments();
    arguments.controlPointIndexBuffer = vertexArgument(40);
    return arguments;
}

NVXTessellationFactorArguments Command::getTessellationFactorArguments() const {
    const uint32_t control = drawWordAt(0);
    const float scale =
        has(RL::kTessellation) ? floatFromHalf(loadUnaligned<uint16_t>(at(RL::kTessellation) + 4)) : 0.0f;
    // Turns the stride back into bytes: a stored 4 gives 16. The mask is the 19-bit field shifted
    // left by two and drops the bits above it.
    return {uint64_t{kAddressHigh.get(control)} << 32 | drawWordAt(1), (drawWordAt(6) * 4) & 0x1FFFFC, scale};
}

NVXDrawMeshArguments Command::drawMeshThreadgroupsArguments() const {
    // A buffer made without mesh draws has no such record, and the answer is then zero throughout.
    if (!has(RL::kMeshDispatches)) return {};
    const uint8_t* dispatch = at(RL::kMeshDispatches);
    return {sizeOf(dispatch), sizeOf(dispatch + 12), sizeOf(dispatch + 24)};
}

// The grid in threads is not kept: it gives 0 on every axis.
NVXDrawMeshArguments Command::drawMeshThreadsArguments() const {
    if (!has(RL::kMeshDispatches)) return {};
    const uint8_t* dispatch = at(RL::kMeshDispatches);
    return {{0, 0, 0}, sizeOf(dispatch + 12), sizeOf(dispatch + 24)};
}
