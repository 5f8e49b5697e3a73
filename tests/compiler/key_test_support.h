/*
 * Turns a program key into 32-bit words, either the whole serialized stream or the body of one
 * record, for tests to compare.
 */
#pragma once

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "compiler/key_data.h"
#include "compiler/zvka_program_key.h"

using Words = std::vector<uint32_t>;

template <class Key>
Words streamOf(const Key& key) {
    const Ref<NVXData> data = ZVK::serialize(key);
    // The copy below relies on a serialized size that is a multiple of four.
    Words words(data->size() / 4);
    std::memcpy(words.data(), data->data(), data->size());
    return words;
}

// A record's body as the compiler reads it.
template <class Key>
Words recordOf(const Key& key, _ZVCRecordType type) {
    const auto parsed = Platform::CompilerCore::KeyData::parse(ZVK::serialize(key)->bytes());
    const auto body = parsed.value().record(type);
    return {body.begin(), body.end()};
}
