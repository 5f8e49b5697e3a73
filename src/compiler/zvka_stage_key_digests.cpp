// What each stage key adds to a function's identity: the fields that differ from the pipeline script's defaults, each
// behind the id of its script field. Archives are keyed by these bytes, so order, widths and oddities must all stay.
#include "base/digest.h"
#include "compiler/zvka_compile_options.h"
#include "compiler/zvka_stage_keys.h"
#include "schemas/pipeline_script_generated.h"

namespace ZVK {
namespace {

// For state that the script has no field for.
constexpr uint16_t kFirstMarker = 0x8000;
// What a marker means depends on the stage. The first stands for mesh shader use in a fragment
// key, for an analysis run in a mesh key and for the threadgroup counts in an object key.
constexpr uint16_t kSecondMarker = 0x8001;

// Writes an entry as a 16-bit id and then the value at the width of `Stored`. No count or length
// is added, so a changed width shifts all that follows and gives the function another identity.
class DigestItems {
public:
    explicit DigestItems(Platform::Sha256& digest) : _digest(digest) {}

    // `std::type_identity_t` keeps `Stored` from being deduced, so the caller has to name the
    // width. Otherwise it would silently follow the type of the argument.
    template <class Stored>
    void add(uint16_t field, const std::type_identity_t<Stored>& value) {
        _digest.updateValue(field);
        _digest.updateValue(value);
    }

    // The comparison uses the full 64 bits, and narrowing comes after it. A value equal to the
    // default leaves no trace, not even its id, so the default is as much a part of the format as
    // the width.
    template <class Stored = uint32_t>
    void addIfChanged(uint16_t field, uint64_t value, uint64_t defaultValue = 0) {
        if (value != defaultValue) add<Stored>(field, static_cast<Stored>(value));
    }

    // `Function` is the script's fragment or tile table.
    template <class Function>
    void addRenderTargets(const _ZVCDrawBufferState& ds) {
        // The same id stands before the encoded words and before the one-byte mask of enabled
        // attachments. With no attachment enabled neither is written, whatever the words hold.
        if (ds.enabledBits() != 0) add<decltype(ds.encoded)>(Function::VT_COLORATTACHMENTS, ds.encoded);
        addIfChanged<uint8_t>(Function::VT_COLORATTACHMENTS, ds.enabledBits());
        // The two defaults differ. With both counts at 1 only the colour count is written; with
        // both at 4, both are.
        addIfChanged<uint8_t>(Function::VT_RASTERSAMPLECOUNT, ds.sampleCount(), 1);
        addIfChanged<uint8_t>(Function::VT_COLORSAMPLECOUNT, ds.colorSampleCount());
    }

    // `Function` is the script's mesh or object table.
    template <class Function, class Key>
    void addThreadgroupStage(const Key& key) {
        const auto& cs = key.cs;
        addIfChanged<uint8_t>(Function::VT_SUPPORTINDIRECTCOMMANDBUFFERS, key.supportIndirectCommandBuffers);
        // Mesh and object keys carry this in the common options word, while the other stages read
        // it from their own flags.
        addIfChanged(Function::VT_SUPPORTADDINGBINARYFUNCTIONS,
                     _ZVCCommonContextStateZVP::kMayLinkBinaryFunctions.get(cs.common));
        addIfChanged<uint64_t>(Function::VT_MUTABLEBUFFERS, cs.mutableBuffers);
        addIfChanged(Function::VT_NEEDSCUSTOMBORDERCOLORSAMPLERS, cs.kCustomBorderColor.get(cs.flags));
        // A count of 1 adds nothing, and a count of 2 adds the id and a 32-bit 2.
        addIfChanged(Function::VT_MAXVERTEXAMPLIFICATIONCOUNT, cs.kMaxVertexAmplificationCount.get(cs.flags), 1);
        addIfChanged(Function::VT_MAXTOTALTHREADSPERTHREADGROUP, cs.maxTotalThreadsPerThreadgroup);
        addIfChanged(Function::VT_PAYLOADMEMORYLENGTH, cs.payloadMemoryLength);
    }

    void addVaryings(const VertexProgramVaryings& varyings) {
        // The strings go in without ids and without a test for a default. The callers pass their
        // `fv`, of which only the semantics and types count here.
        _digest.update(varyings.varying_semantics);
        _digest.update(varyings.varying_types);
    }

private:
    Platform::Sha256& _digest;
};

}  // namespace

void ComputeProgramKey::addToDigest(Platform::Sha256& digest) const {
    using Function = NVXScript::ComputeFunction;
    DigestItems items(digest);
    // Takes eight bytes, where the entries below take four or one.
    items.addIfChanged<uint64_t>(Function::VT_MUTABLEBUFFERS, cs.mutableBuffers);
    items.addIfChanged(Function::VT_MAXTOTALTHREADSPERTHREADGROUP, cs.maxTotalThreadsPerThreadgroup);
    items.addIfChanged(Function::VT_THREADGROUPSIZEISMULTIPLEOFTHREADEXECUTIONWIDTH,
                       cs.kWGSizeMultipleOfSIMDWidth.get(cs.flags));
    items.addIfChanged(Function::VT_NEEDSCUSTOMBORDERCOLORSAMPLERS, cs.kCustomBorderColor.get(cs.flags));
    items.addIfChanged<uint8_t>(Function::VT_SUPPORTINDIRECTCOMMANDBUFFERS, supportIndirectCommandBuffers);
    items.addIfChanged(Function::VT_SUPPORTADDINGBINARYFUNCTIONS, cs.kSupportExternalVisibleFunctions.get(cs.flags));
}

void TileProgramKey::addToDigest(Platform::Sha256& digest) const {
    using Function = NVXScript::TileFunction;
    DigestItems items(digest);
    // The write masks go in as 64 bits behind the id that `addRenderTargets` uses again at the
    // end. Only position and width tell these entries apart.
    items.addIfChanged<uint64_t>(Function::VT_COLORATTACHMENTS, cs.colorMaskState);
    items.addIfChanged(Function::VT_THREADGROUPSIZEMATCHESTILESIZE, ts.kDispatchSizeMatchesTileSize.get(ts.flags));
    items.addIfChanged(Function::VT_MAXTOTALTHREADSPERTHREADGROUP, ts.maxTotalThreadsPerThreadgroup);
    items.addIfChanged<uint64_t>(Function::VT_MUTABLEBUFFERS, cs.mutableBuffers);
    items.addIfChanged(Function::VT_SUPPORTADDINGBINARYFUNCTIONS, cs.kSupportExternalVisibleFunctions.get(cs.flags));
    items.addRenderTargets<Function>(ds);
}

void FragmentProgramKey::addToDigest(Platform::Sha256& digest) const {
    using Function = NVXScript::FragmentFunction;
    using Raster = _ZVCFragmentState;
    // The codes of the script's default logic operation and alpha test, although both are off by default.
    constexpr uint32_t kDefaultLogicOpState = 1, kDefaultAlphaTestFunc = 1;
    // The script's default sample mask has 64 bits set, which is not the API's mask of all samples.
    constexpr bool kDefaultSampleCoverage = true;

    DigestItems items(digest);
    // An attachment with a blend word gives two entries under the same id, first its index and
    // then the word: attachment 2 gives id, 2, id, word. A zero word, as is left for an attachment
    // without a pixel format, gives none.
    for (uint32_t attachment = 0; attachment < kMaxDrawBuffers; ++attachment) {
        if (cs.blendState[attachment] == 0) continue;
        items.add<uint32_t>(Function::VT_COLORATTACHMENTS, attachment);
        items.add<uint32_t>(Function::VT_COLORATTACHMENTS, cs.blendState[attachment]);
    }
    items.addIfChanged<uint64_t>(Function::VT_COLORATTACHMENTS, cs.colorMaskState);
    // The field stays 0 while the logic operation is off, and that differs from the default of 1.
    // A pipeline without a logic operation therefore adds an entry holding 0, and a field of 1
    // adds none. The alpha test below works the same way.
    items.addIfChanged(Function::VT_LOGICOPERATION, Raster::kLogicOpState.get(cs.fragmentState), kDefaultLogicOpState);
    items.addIfChanged(Function::VT_ALPHATESTFUNCTION, Raster::kAlphaTestFunc.get(cs.fragmentState),
                       kDefaultAlphaTestFunc);
    items.addIfChanged(Function::VT_ALPHATOCOVERAGEENABLED, Raster::kAlphaToCoverage.get(cs.fragmentState));
    items.addIfChanged(Function::VT_ALPHATOONEENABLED, Raster::kAlphaToOne.get(cs.fragmentState));
    // A pipeline that covers all samples has this bit clear, so it is the one that adds an entry;
    // one with partial coverage matches the default and adds none.
    items.addIfChanged(Function::VT_SAMPLECOVERAGE, Raster::kSampleCoverage.get(cs.fragmentState),
                       kDefaultSampleCoverage);
    items.addIfChanged<uint64_t>(Function::VT_MUTABLEBUFFERS, cs.mutableBuffers);
    items.addIfChanged<uint8_t>(Function::VT_SUPPORTINDIRECTCOMMANDBUFFERS, supportIndirectCommandBuffers);
    items.addIfChanged(Function::VT_NEEDSCUSTOMBORDERCOLORSAMPLERS, cs.kCustomBorderColor.get(cs.flags));
    items.addIfChanged(Function::VT_SUPPORTADDINGBINARYFUNCTIONS, cs.kSupportExternalVisibleFunctions.get(cs.flags));
    items.addRenderTargets<Function>(ds);
    items.addIfChanged(kFirstMarker, cs.kUsesMeshShader.get(cs.flags));
}

void VertexProgramKey::addToDigest(Platform::Sha256& digest) const {
    using Function = NVXScript::VertexFunction;
    DigestItems items(digest);
    // Writes flag fields as 64 bits, although the threadgroup stages write the same kind of field,
    // such as the amplification count, as 32.
    const auto addFlagsField = [&](uint16_t field, auto bits, uint64_t defaultValue = 0) {
        items.addIfChanged<uint64_t>(field, bits.get(cs.flags), defaultValue);
    };
    addFlagsField(Function::VT_TESSELLATIONFACTORSTEPFUNCTION, cs.kStepFunction);
    addFlagsField(Function::VT_TESSELLATIONPARTITIONMODE, cs.kPartitionMode);
    items.addIfChanged<uint64_t>(Function::VT_MUTABLEBUFFERS, cs.mutableBuffers);
    // Four bytes here, but one byte in the other stages that write this field.
    items.addIfChanged(Function::VT_SUPPORTINDIRECTCOMMANDBUFFERS, supportIndirectCommandBuffers);
    addFlagsField(Function::VT_VERTEXAMPLIFICATIONMODE, cs.kVertexAmplificationMode);
    addFlagsField(Function::VT_MAXVERTEXAMPLIFICATIONCOUNT, cs.kMaxVertexAmplificationCount, 1);
    addFlagsField(Function::VT_NEEDSCUSTOMBORDERCOLORSAMPLERS, cs.kCustomBorderColor);
    // The bit is set for rasterized points alone, so the entry appears for those and is absent for
    // other topologies, rasterized or not.
    addFlagsField(Function::VT_RASTERIZATIONENABLED, cs.kAddDefaultPointSize);
    addFlagsField(Function::VT_TESSELLATIONFACTORFORMAT, cs.kTessFactorFormat);
    addFlagsField(Function::VT_SUPPORTADDINGBINARYFUNCTIONS, cs.kSupportExternalVisibleFunctions);
    items.addVaryings(fv);
}

void MeshProgramKey::addToDigest(Platform::Sha256& digest) const {
    DigestItems items(digest);
    items.addThreadgroupStage<NVXScript::MeshFunction>(*this);
    // Sets the key of an analysis run apart from that of the mesh function proper.
    items.addIfChanged(kFirstMarker, cs.kRunAnalysis.get(cs.flags));
    items.addIfChanged(kSecondMarker, cs.kNoObjectShader.get(cs.flags));
    items.addVaryings(fv);
}

void ObjectProgramKey::addToDigest(Platform::Sha256& digest) const {
    DigestItems items(digest);
    items.addThreadgroupStage<NVXScript::ObjectFunction>(*this);
    // The grid position decides whether either marker is written. With it, the first holds 0 or 1
    // for the threadgroup counts and is written even when it is 0, and the second holds 1.
    if (cs.kMeshNeedsOSGridPosition.get(cs.flags)) {
        items.add<uint32_t>(kFirstMarker, cs.kMeshNeedsTGCounts.get(cs.flags));
        items.add<uint32_t>(kSecondMarker, 1);
    }
}

}  // namespace ZVK
