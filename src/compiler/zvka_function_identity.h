// The identifier by which archives match a function with one that was compiled offline from the same pipeline script.
#pragma once

#include <nuvra/data.h>

#include <optional>
#include <vector>

#include "base/digest.h"

namespace ZVK {

// The attributes and layouts that a render or compute script really uses. Nothing when it uses none.
std::optional<std::vector<uint8_t>> GetSerializedVertexFormat(const NVXData& pipelineScript);

template <class Key>
Platform::Digest functionIdentity(const Key& key, const NVXData& pipelineScript) {
    Platform::Sha256 digest;
    key.addToDigest(digest);
    if (const auto vertexFormat = GetSerializedVertexFormat(pipelineScript)) digest.update(*vertexFormat);
    return digest.finish();
}

}  // namespace ZVK
