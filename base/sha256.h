#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvo {

// The SHA-256 of the bytes, from the system's kept library; false when it failed.
bool Sha256(const uint8_t* data, size_t size, uint8_t digest[32]);

// The same in lower-case hex; empty when it failed.
inline std::string Sha256Hex(const uint8_t* data, size_t size) {
  uint8_t digest[32];
  if (!Sha256(data, size, digest)) return {};
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

template <typename Bytes>
std::string Sha256Hex(const Bytes& bytes) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace kelvo
