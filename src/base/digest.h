// SHA-256 through OpenSSL, with the algorithm fetched once and one digest
// context per thread: ids, deletion-filter keys and file trailers are hashed
// on hot paths.
#pragma once

#include <openssl/types.h>

#include <string_view>

namespace kavro {

const EVP_MD* sha256_md();
// This thread's context, for digests streamed in pieces.
EVP_MD_CTX* thread_md_ctx();
// The digest of `data` into out[0..32).
void sha256(std::string_view data, unsigned char out[32]);

}  // namespace kavro
