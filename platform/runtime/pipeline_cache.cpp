/*
 * Accepts a cache file only if its whole content is one line naming the expected chip variant, and
 * keeps a pipeline library's no-compile switch in the cache it holds.
 */
#include "runtime/pipeline_cache.h"

#include <algorithm>

#include "runtime/files.h"

bool NVXPipelineCache::initWithFilePath(const std::string& path, bool readOnly, const NVXTargetDeviceArch* deviceInfo) {
    if (!deviceInfo || !deviceInfo->variantName) return false;
    _readOnly = readOnly;
    const auto file = Platform::readFile(path);
    // An unreadable file, a missing newline or an extra byte fails.
    return file && std::ranges::equal(*file, "NVXPipelineCache " + std::string(deviceInfo->variantName) + "\n");
}

NVXPipelineLibrary::NVXPipelineLibrary() : _cache(makeRef<NVXPipelineCache>()) {}

void NVXPipelineLibrary::setDisableRunTimeCompilation(bool disable) { _cache->forbidsCompiling = disable; }

bool NVXPipelineLibrary::disableRunTimeCompilation() const { return _cache->forbidsCompiling; }
