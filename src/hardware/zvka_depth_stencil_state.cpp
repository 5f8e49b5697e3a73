/*
 * Turns an API depth-stencil descriptor into a packed 64-bit key, and the key into control words
 * for the hardware. The key is built first, and both the load and store needs and the hardware
 * words are derived from it alone, so equal keys give equal words. The templates run once for the
 * front face and once for the back, each with its own fields of the key.
 */
#include "hardware/zvka_depth_stencil_state.h"

#include <nuvra/depth_stencil.h>

#include "hardware/zvka_isp_words.h"

namespace ZVK {
namespace {

using Key = DepthStencilStateDescriptorGen2;

constexpr uint32_t kAlways = rawValue(NVXCompareFunction::Always);

// Never and Always give the same result whatever is stored, so they need no load.
bool dependsOnStoredValue(uint32_t compareFunction) {
    return compareFunction != rawValue(NVXCompareFunction::Never) && compareFunction != kAlways;
}

// Keep is 0, so any nonzero operation counts as a write, even one that the compare function can
// never reach.
template <class Face>
bool writesStencil(uint64_t key) {
    static_assert(rawValue(NVXStencilOperation::Keep) == 0);
    return Face::kWriteMask.get(key) && (Face::kFailOperation.get(key) || Face::kPassDepthFailOperation.get(key) ||
                                         Face::kPassDepthPassOperation.get(key));
}

template <class Face>
bool testsStencil(uint64_t key) {
    // With a read mask of 0 both sides of the comparison are masked to zero, so the stored value
    // cannot matter.
    return Face::kReadMask.get(key) && dependsOnStoredValue(Face::kCompareFunction.get(key));
}

template <class Face>
uint64_t faceKey(const NVXStencilDescriptor& face) {
    const uint64_t key = Face::kCompareFunction(face.stencilCompareFunction) |
                         Face::kFailOperation(face.stencilFailureOperation) |
                         Face::kPassDepthFailOperation(face.depthFailureOperation) |
                         Face::kPassDepthPassOperation(face.depthStencilPassOperation) |
                         Face::kReadMask(face.readMask) | Face::kWriteMask(face.writeMask);
    // Never enables the face although it reads nothing stored, because it still rejects fragments.
    return key | Face::kEnabled(Face::kCompareFunction.get(key) != kAlways || writesStencil<Face>(key));
}

// What is written in part has to be loaded too.
uint16_t loadStoreNeeds(uint64_t key) {
    // A depth write with compare Always therefore reports both a read and a write, while Less
    // without writes reports a read alone.
    const bool depthWrites = Key::kDepthWriteEnabled.get(key);
    const bool stencilWrites = writesStencil<Key::FrontFace>(key) || writesStencil<Key::BackFace>(key);
    const bool stencilTests = testsStencil<Key::FrontFace>(key) || testsStencil<Key::BackFace>(key);
    return static_cast<uint16_t>(
        Key::kReadsDepth(depthWrites || dependsOnStoredValue(Key::kDepthCompareFunc.get(key))) |
        Key::kWritesDepth(depthWrites) | Key::kReadsStencil(stencilWrites || stencilTests) |
        Key::kWritesStencil(stencilWrites));
}

template <class Face>
uint32_t stencilWord(uint64_t key) {
    using Word = _ZvkPppStateFrgFaceStencil;
    // A disabled face must pass everything, as the other face may have turned the stencil test on
    // for both.
    if (!Face::kEnabled.get(key)) return Word::kScmpmode(kAlways);
    return Word::kScmpmode(Face::kCompareFunction.get(key)) | Word::kSop1(Face::kFailOperation.get(key)) |
           Word::kSop2(Face::kPassDepthFailOperation.get(key)) | Word::kSop3(Face::kPassDepthPassOperation.get(key)) |
           Word::kScmpmask(Face::kReadMask.get(key)) | Word::kSwmask(Face::kWriteMask.get(key));
}

uint32_t commonControlWord(uint64_t key) {
    using Word = _ZvkPppStateFrgCommonCtl;
    const bool usesStencil = Key::FrontFace::kEnabled.get(key) || Key::BackFace::kEnabled.get(key);
    return Word::kFaceStencilPres(usesStencil) | Word::kTwoSided(usesStencil);
}

uint32_t faceControlWord(uint64_t key) {
    using Word = _ZvkPppStateFrgFaceCtl;
    return Word::kDcmpmode(Key::kDepthCompareFunc.get(key)) | Word::kDwritedisable(!Key::kDepthWriteEnabled.get(key));
}

}  // namespace

Key Key::from(const NVXDepthStencilDescriptor& api) {
    const uint64_t key = faceKey<FrontFace>(api.frontFaceStencil) | faceKey<BackFace>(api.backFaceStencil) |
                         kDepthCompareFunc(api.depthCompareFunction) | kDepthWriteEnabled(api.depthWriteEnabled);
    return {.dword = key, .label = api.label, .load_store_needs = loadStoreNeeds(key)};
}

// The words are computed from desc because key has been moved from, so desc must be declared ahead
// of them.
DepthStencilState::DepthStencilState(DepthStencilStateDescriptorGen2 key)
    : desc(std::move(key)),
      depthstencil_isp_bits{commonControlWord(desc.dword), faceControlWord(desc.dword)},
      stencil_isp_bits{stencilWord<Key::FrontFace>(desc.dword), stencilWord<Key::BackFace>(desc.dword)} {}

}  // namespace ZVK
