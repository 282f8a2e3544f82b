/*
 * Computes the digest with Windows CNG: each call opens a SHA-256 provider, hashes in one step and
 * closes the provider again whether or not the hashing worked.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "base/sha256.h"

namespace kelvo {

bool Sha256(const uint8_t* data, size_t size, uint8_t digest[32]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    return false;
  }
  const bool ok = BCryptHash(algorithm, nullptr, 0, const_cast<uint8_t*>(data),
                             static_cast<ULONG>(size), digest, 32) == 0;
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace kelvo
