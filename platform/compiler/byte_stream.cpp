/*
 * Wraps contents between a kind and a SHA-256 digest, and gives them back only if both agree.
 */
#include "compiler/byte_stream.h"

#include "base/digest.h"

namespace Platform {

std::vector<uint8_t> seal(std::string_view kind, std::span<const uint8_t> contents) {
    std::vector<uint8_t> file(kind.begin(), kind.end());
    file.insert(file.end(), contents.begin(), contents.end());
    const Digest digest = sha256(file);
    file.insert(file.end(), digest.begin(), digest.end());
    return file;
}

std::optional<std::span<const uint8_t>> unseal(std::string_view kind, std::span<const uint8_t> file) {
    // Has to come first, as the slices and the comparison below rely on this length.
    if (file.size() < kind.size() + sizeof(Digest)) return std::nullopt;
    const auto sealed = file.first(file.size() - sizeof(Digest));
    if (!std::equal(kind.begin(), kind.end(), sealed.begin())) return std::nullopt;
    if (!std::ranges::equal(sha256(sealed), file.last(sizeof(Digest)))) return std::nullopt;
    // A view into `file`, so the caller must keep those bytes alive.
    return sealed.subspan(kind.size());
}

}  // namespace Platform
