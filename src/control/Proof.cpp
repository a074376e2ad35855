/*
 * Derives the proof by feeding the fixed prefix and then the password into one SHA-256 digest and
 * writing its first half in hex behind a slash.
 */
#include "control/Proof.h"

#include <openssl/evp.h>

#include <memory>

#include "base/Fail.h"
#include "base/Text.h"

namespace vantry {
namespace {

constexpr size_t kProofBytes = 16;  // of the 32-byte digest

}  // namespace

std::string cablePath(std::string_view password) {
    static_assert(kProofPrefix.size() == 15);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The chain stops at the first step that fails, so a null context is never used and md is read
    // only after the digest was written.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kProofPrefix.data(), kProofPrefix.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len < kProofBytes)
        throw Fail("sha-256 unavailable");
    return "/" + hexLower(std::string_view(reinterpret_cast<const char*>(md), kProofBytes));
}

}  // namespace vantry
