/*
 * Computes the digest with Nettle in one init, update and digest pass; it always returns true.
 */
#include <nettle/sha2.h>

#include "base/sha256.h"

namespace kelvo {

bool Sha256(const uint8_t* data, size_t size, uint8_t digest[32]) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, size, data);
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  return true;
}

}  // namespace kelvo
