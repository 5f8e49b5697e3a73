#pragma once

#include <vector>

#include "hardware/zvka_spill.h"
#include "hardware/zvka_vertex_output_control.h"
#include "programs/zvka_driver_variant.h"
#include "programs/zvka_vertex_record.h"

namespace ZVK {

// Each has its tables in zvka_driver_draw_tables.h.
enum class DriverVertexKind { Blit, FastClear, TileDispatch, ClearVisibility, Passthrough };

// A vertex program that the driver draws with, outside any pipeline.
class DriverVertexProgramVariant final : public DriverProgramVariant {
public:
    struct Output {
        bool isBuiltin;
        uint32_t componentCount, location;
        int32_t interpolation;
    };

    DriverVertexProgramVariant(W9X::Device&, const ZVCDeserializedReply&, DriverVertexKind);

    const VDMEncoderGen4::VsStateToken& token() const { return _token; }
    const VertexOutputControl& outputControl() const { return _outputControl; }
    const VertexRecord& vertexRecord() const { return _record; }
    const SpillParamsCommon& spillParams() const { return _spillParams; }
    // Empty but for the blit and pass-through programs, which alone have varyings.
    const std::vector<Output>& outputs() const { return _outputs; }

private:
    struct Kind;

    DriverVertexProgramVariant(const Kind&, const VariantSource&);

    const VertexRecord _record;
    const SpillParamsCommon _spillParams;
    VDMEncoderGen4::VsStateToken _token;
    VertexOutputControl _outputControl;
    std::vector<Output> _outputs;
};

namespace W9X {
using BlitVertexProgramVariant = DriverVertexProgramVariant;
using BlitVertexFastClearProgramVariant = DriverVertexProgramVariant;
using TileDispatchVertexProgramVariant = DriverVertexProgramVariant;
using ClearVisibilityVertexProgramVariant = DriverVertexProgramVariant;
using PassthroughVertexProgramVariant = DriverVertexProgramVariant;
}  // namespace W9X

}  // namespace ZVK
