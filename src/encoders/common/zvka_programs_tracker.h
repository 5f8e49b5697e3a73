#pragma once

#include <nuvra/program_address_table.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "hardware/zvka_state_load_encoder.h"
#include "support/zvks_buffer_view.h"

namespace ZVK {

namespace W9X {
class Device;
}

// The state-load programs that an encoder has emitted, for profilers. Only encoders that capture addresses have one.
struct StateLoaderProgramsTracker {
    struct Entry {
        ProgramVariantType kind;
        BufferView program;
        uint32_t functionID;
    };

    void append(ProgramVariantType kind, const BufferView& program, uint32_t functionID) {
        entries.push_back({kind, program, functionID});
    }

    // Publishes the entries, each with a copy of its bytes and a new identifier, and forgets them. Without a `label`
    // each gets that of its kind.
    void appendProgramAddressTables(W9X::Device&, NVXMappedBinaries&, NVXBinariesByLabel&, std::string_view label = {});

    std::vector<Entry> entries;
};

}  // namespace ZVK
