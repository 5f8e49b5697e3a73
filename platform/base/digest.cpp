/*
 * Computes SHA-256 through OpenSSL's EVP functions. Any failure there ends the process, so callers
 * have no error to handle. The one-call form runs the same class over a single span.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include "base/crash.h"

namespace Platform {
namespace {

EVP_MD_CTX* contextOf(void* context) { return static_cast<EVP_MD_CTX*>(context); }

void check(bool succeeded) {
    if (!succeeded) crash("SHA-256 is not available");
}

}  // namespace

Sha256::Sha256() : _context(EVP_MD_CTX_new(), [](void* context) { EVP_MD_CTX_free(contextOf(context)); }) {
    // The context is tested first, since allocating it can fail and the set-up needs one.
    check(_context && EVP_DigestInit_ex(contextOf(_context.get()), EVP_sha256(), nullptr));
}

void Sha256::update(const void* bytes, size_t size) { check(EVP_DigestUpdate(contextOf(_context.get()), bytes, size)); }

Digest Sha256::finish() {
    Digest digest;
    check(EVP_DigestFinal_ex(contextOf(_context.get()), digest.data(), nullptr));
    return digest;
}

Digest sha256(std::span<const uint8_t> bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

std::string hexadecimal(std::span<const uint8_t> bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    // The high half of the byte comes first: 0xAF gives "af".
    for (uint8_t byte : bytes) text.append({kDigits[byte >> 4], kDigits[byte & 15]});
    return text;
}

}  // namespace Platform
