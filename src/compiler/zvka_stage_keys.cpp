/*
 * Writes stage keys to a key stream as typed records, reduces linked code to hashes and fits
 * fragment keys to a target's compiler. In each stream the context state comes first, followed by
 * the draw buffer and tile states or the varyings where the stage has them.
 * `legalizeStateForTargetOS` changes the draw buffer words in place, so it affects only what is
 * serialized after it.
 */
#include "compiler/zvka_stage_keys.h"

#include "hardware/zvka_texture_format.h"

namespace ZVK {
namespace {

// Hashes are combined by exclusive or, so the order of the functions does not matter. An empty
// list adds neither hash nor separator; the separator's value, 0 or 1, then tells which list a
// lone hash came from.
void appendCombinedHash(std::vector<NVXUINT256_t>& hashes, const NVXFunctions& functions, uint8_t separator) {
    if (functions.empty()) return;
    NVXUINT256_t combined{};
    for (const Ref<NVXFunction>& function : functions) {
        for (size_t byte = 0; byte < combined.size(); ++byte) combined[byte] ^= function->bitCodeHash()[byte];
    }
    hashes.push_back(combined);
    hashes.emplace_back().fill(separator);
}

// Fragment keys pass `vv`, vertex and mesh keys `fv`. Both records are added even when the strings
// are empty.
void addVaryings(KeyStream& stream, const VertexProgramVaryings& varyings) {
    stream.addString(_ZVCRecordType::VaryingSemantics, varyings.varying_semantics);
    stream.addString(_ZVCRecordType::VaryingTypes, varyings.varying_types);
}

// Whether the target's compiler knows the two newest render-target formats.
bool knowsAllRenderTargetFormats(const ZVCTargetOS& target) {
    constexpr uint64_t kFirstVersions = 0x01000A0011000E00;
    // The mask picks the same part out of the constant and the target's version, so that like is
    // compared with like.
    const uint64_t firstVersion = kFirstVersions & target.mask;
    return (target.version & target.mask) >= firstVersion;
}

}  // namespace

LinkedCodeIdentities::LinkedCodeIdentities(const NVXDynamicLibraries& libraries, const NVXLinkedFunctions& linked) {
    // Unlike the functions below, libraries keep their order and one entry each.
    for (const Ref<NVXDynamicLibrary>& library : libraries) dynamic_libraries_hash.push_back(library->libraryUUID());
    appendCombinedHash(visible_functions_hash, linked.functions, 0);
    appendCombinedHash(visible_functions_hash, linked.privateFunctions, 1);
}

void ComputeProgramKey::addToSerializeStream(KeyStream& stream) const {
    stream.addRecord(_ZVCRecordType::ComputeState, cs);
}

void TileProgramKey::addToSerializeStream(KeyStream& stream) const {
    stream.addRecord(_ZVCRecordType::FragmentState, cs);
    stream.addRecord(_ZVCRecordType::DrawBufferState, ds);
    stream.addRecord(_ZVCRecordType::TileState, ts);
}

void FragmentProgramKey::addToSerializeStream(KeyStream& stream) const {
    stream.addRecord(_ZVCRecordType::FragmentState, cs);
    stream.addRecord(_ZVCRecordType::DrawBufferState, ds);
    addVaryings(stream, vv);
}

bool FragmentProgramKey::legalizeStateForTargetOS(const ZVCTargetOS& target) {
    if (knowsAllRenderTargetFormats(target)) return true;
    for (uint32_t& word : ds.encoded) {
        const uint32_t format = ZVCDrawBuffer::kPBESourceFormat.get(word);
        // This format has no substitute here, so the key is refused. Earlier words may already
        // have been rewritten by then.
        if (format == ZVCDrawBuffer::kUnspecifiedFormat) return false;
        if (format == toUnderlying(eZVKTextureFormatEncoding::SRGBXR10)) {
            ZVCDrawBuffer::kPBESourceFormat.set(word, eZVKTextureFormatEncoding::XR10);
        }
    }
    return true;
}

void ObjectProgramKey::addToSerializeStream(KeyStream& stream) const {
    stream.addRecord(_ZVCRecordType::ObjectState, cs);
}

void VertexProgramKey::addToSerializeStream(KeyStream& stream) const {
    stream.addRecord(_ZVCRecordType::VertexState, cs);
    addVaryings(stream, fv);
}

void MeshProgramKey::addToSerializeStream(KeyStream& stream) const {
    stream.addRecord(_ZVCRecordType::MeshState, cs);
    addVaryings(stream, fv);
}

}  // namespace ZVK
