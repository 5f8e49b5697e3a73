#include "programs/zvka_execute_indirect_program.h"

#include "support/zvks_failure.h"

namespace ZVK {

bool setupExecuteIndirectESL(ProgramVariantESLState&, const VariantSource&, const ExecuteIndirectOptions&) {
    ZVK_TODO("the execute-indirect program");
}

}  // namespace ZVK
