/*
 * Sets up function tables in memory of their own, in a range of a primary buffer, or as an alias
 * of another table.
 */
#include "kervo/function_table.h"

#include "kernel/allocation.h"

bool KervoNuvraVisibleFunctionTable::initWithDevice(KervoNuvraDevice& device, uint64_t length,
                                                    NVXResourceOptions options, uint64_t sysMemSize,
                                                    const KervoResourceArgs& args) {
    // The table may be shorter than its memory: a length of 100 in 128 is accepted, and 100 is the
    // length recorded.
    if (length > sysMemSize || !allocate(device, options, {.size = sysMemSize}, args)) return false;
    _length = _res.length = length;
    return true;
}

bool KervoNuvraVisibleFunctionTable::initWithPrimaryBuffer(KervoSubResource& range) {
    occupyPrimaryBuffer(range);
    _length = range.size;
    return true;
}

bool KervoNuvraIntersectionFunctionTable::initWithVisibleFunctionTable(KervoNuvraVisibleFunctionTable& table) {
    _visibleFunctionTable = &table;
    alias(table);
    // Length and kind are copied from the aliased table once, at initialisation.
    _res.length = table.length();
    _res.kind = table._res.kind;
    return true;
}
