// The signposts that tie a pipeline's label to its program variants.
#pragma once

#include <nuvra/object.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/lock.h"

class NVXComputePipelineState;
class NVXDevice;
class NVXRenderPipelineState;

namespace ZVK {

// How tools know a variant. The defaults stand for a stage that has none.
struct VariantIdentity {
    uint32_t id = 0xFFFFFFFF;
    uint64_t uniqueID = 0xFFFFFFFF;
    std::string_view requestHash;
};

struct RenderStageIdentities {
    VariantIdentity vertex, fragment, tile, mesh, object;
};

// The two occasions differ in the spacing of the format.
enum class LabelOccasion { Creation, Replay };

// Both do nothing while signposts are off.
void emitComputePipelineLabel(LabelOccasion, std::string_view label, const VariantIdentity& variant);
void emitRenderPipelineLabel(LabelOccasion, std::string_view label, const RenderStageIdentities& stages);

class LabelledPipeline {
public:
    // Calls the emitter of its kind, if it has a label.
    virtual void emitLabelSignpost(LabelOccasion) const = 0;

protected:
    ~LabelledPipeline() = default;
};

// The pipelines whose labels are replayed when signposts are switched on. It keeps none of them alive.
class LabelledPipelineTable {
public:
    // `Pipeline` is a counted object and a `LabelledPipeline`.
    template <class Pipeline>
    void add(Pipeline& pipeline) {
        add({&pipeline, &pipeline});
    }

    void replay();

private:
    struct Entry {
        Weak<NVXObject> object;
        const LabelledPipeline* pipeline;
    };

    void add(Entry entry);

    Platform::UnfairLock _lock;
    std::vector<Entry> _entries;
};

// What the device object does with every pipeline of this driver that it, a compiler or an archive makes: keeps it
// for the replay when it has a label. A null pipeline is ignored.
void storeRenderPipelineState(NVXDevice&, const Ref<NVXRenderPipelineState>&);
void storeComputePipelineState(NVXDevice&, const Ref<NVXComputePipelineState>&);

}  // namespace ZVK
