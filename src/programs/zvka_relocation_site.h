// Access to relocation sites. Their offsets come from the compiler, so one that lies outside its section is passed
// over.
#pragma once

#include "support/zvks_bits.h"
#include "support/zvks_buffer_view.h"
#include "support/zvks_bytes.h"
#include "support/zvks_math.h"

namespace ZVK::DynamicLoader {

// Null unless all `length` bytes lie in the section.
inline uint8_t* siteIn(const BufferView& section, int64_t offset, uint64_t length) {
    return rangeFits(uint64_t(offset), length, section.size) ? section.cpuAddress + offset : nullptr;
}

template <class Field>
void writeSite(const BufferView& section, int64_t offset, Field value) {
    if (uint8_t* site = siteIn(section, offset, sizeof value)) storeUnaligned(site, value);
}

template <class Field, class Change>
void changeSite(const BufferView& section, int64_t offset, Change&& change) {
    if (uint8_t* site = siteIn(section, offset, sizeof(Field))) {
        storeUnaligned<Field>(site, change(loadUnaligned<Field>(site)));
    }
}

}  // namespace ZVK::DynamicLoader
