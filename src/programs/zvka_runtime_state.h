#pragma once

#include <cstdint>
#include <memory>

#include "device/core/zvka_heap.h"
#include "programs/zvka_link_info.h"

namespace ZVK::DynamicLoader {

struct GlobalBindingTableLayout : GlobalBindingMasks {
    // The entry point's own; global samplers are numbered after them.
    uint32_t sampler_state_registers_count = 0;
};

// What one pipeline stage needs once it is linked. The pipeline holds it by value and seeds it from the stage's
// variant; the loader completes it. A copy shares the two tables.
struct RuntimeState : FunctionFlags {
    static constexpr uint32_t kMaxThreadsPerThreadgroup = 1024;

    // 0 without a table.
    uint64_t gotAddress() const { return got ? got->gpuAddress() : 0; }
    uint64_t globalConstructorsAddress() const { return global_constructors ? global_constructors->gpuAddress() : 0; }

    // For each thread: its thread-local variables and its call stack.
    uint32_t stackBytes() const { return tls_alloc_size + total_spill_buffer_bytes; }

    std::shared_ptr<Heap::Allocation> got;  // the global offset table
    std::shared_ptr<Heap::Allocation> global_constructors;

    uint32_t max_temporary_register_count = 0;
    uint32_t mxu_operand_gpr_bytes = 0;
    uint32_t mxu_accumulator_gpr_bytes = 0;

    // "Base" is the entry point's own share, "per function" that of one call level, "total" the whole call tree.
    uint32_t total_spill_buffer_bytes = 0;
    uint32_t base_spill_buffer_bytes = 0;
    uint32_t entry_function_group_non_main_spill_buffer_bytes = 0;
    uint32_t total_ipr_buffer_bytes = 0;
    uint32_t base_ipr_buffer_bytes = 0;
    uint32_t max_call_stack_depth = 0;
    uint32_t max_spill_per_function_bytes = 0;
    uint32_t max_spill_per_stateless_pso_function_bytes = 0;
    uint32_t max_ipr_per_function_bytes = 0;

    uint32_t tls_alloc_size = 0;
    uint32_t total_tls_size = 0;
    uint32_t global_constructor_count = 0;  // really the modules with thread-local variables
    uint32_t ray_ifb_payload_variants = 0;
    bool uses_dpg = false;
    uint64_t got_size = 0;
    uint32_t max_lm_spill_size = 0;
    uint32_t max_sgpr_lm_size = 0;
    uint32_t entry_spill_buffer_bytes = 0;
    uint32_t entry_ipr_bytes = 0;
    uint32_t max_tptg_from_dylibs = kMaxThreadsPerThreadgroup;
    bool allocate_from_ei_heap = false;  // the tables lie in the heap for indirect command buffers
    GlobalBindingTableLayout global_binding_table_layout;
};

}  // namespace ZVK::DynamicLoader
