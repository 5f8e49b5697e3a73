// A program key is all the state for which a function is specialised. It is a value: caches compare and copy it, and
// each compile request carries it as driver key data.
#pragma once

#include <nuvra/data.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "compiler/stream_tokens.h"
#include "support/zvks_bytes.h"

namespace Platform {
class Sha256;
}

namespace ZVK {

enum class DriverShaderCompilationMode { OnDemand, Precompiled };

// The operating system that an offline compile is for.
struct ZVCTargetOS {
    uint64_t version = 0;
    uint64_t mask = 0;
};

// Writes driver key data: the token, the records, the terminator.
class KeyStream {
public:
    explicit KeyStream(_ZVCStreamToken);

    template <class Body>
    requires std::has_unique_object_representations_v<Body>
    void addRecord(_ZVCRecordType type, const Body& body) { addBytes(type, bytesOf(body)); }

    // An empty string has no record.
    void addString(_ZVCRecordType, std::string_view);

    Ref<NVXData> finish() &&;

private:
    void addBytes(_ZVCRecordType, std::span<const uint8_t> body);
    void addWord(uint32_t);

    std::vector<uint8_t> _bytes;
};

// What a key does unless its class has an operation of the same name. Keys are always used by their own type.
template <_ZVCStreamToken Token, DriverShaderCompilationMode Mode = DriverShaderCompilationMode::OnDemand>
struct ProgramKey {
    static constexpr _ZVCStreamToken streamType = Token;

    void addToSerializeStream(KeyStream&) const {}
    void addToDigest(Platform::Sha256&) const {}
    // Replaces state that the target does not support. False when there is no replacement.
    bool legalizeStateForTargetOS(const ZVCTargetOS&) { return true; }

    bool isPrecompiledToPipelineCache() const { return Mode == DriverShaderCompilationMode::Precompiled; }
    bool isPrecompiledToBinaryArchive() const { return false; }
    bool getSupportIndirectCommandBuffers() const { return false; }
};

// The key's driver key data.
template <class Key>
Ref<NVXData> serialize(const Key& key) {
    KeyStream stream(Key::streamType);
    key.addToSerializeStream(stream);
    return std::move(stream).finish();
}

}  // namespace ZVK
