/*
 * Hashes a whole buffer with SHA-256 by re-initialising the calling thread's own OpenSSL context,
 * so that threads share only the algorithm object.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <memory>

#include "base/error.h"

namespace kavro {

namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

const EVP_MD* sha256_md() {
  // An implicit fetch on every init costs a provider look-up.
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // The fetched object is kept for the life of the process; the built-in one stands in when the
    // fetch returns null.
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* thread_md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) invariant_failed("EVP_MD_CTX_new failed");
  return ctx.get();
}

void sha256(std::string_view data, unsigned char out[32]) {
  // This is the same context that streamed digests on this thread use: a call in the middle of one
  // resets it.
  EVP_MD_CTX* ctx = thread_md_ctx();
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != 32)
    invariant_failed("SHA-256 failed");
}

}  // namespace kavro
