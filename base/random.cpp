/*
 * Builds a version 4 UUID as text from sixteen bytes that RandomBytes supplies, overwriting only
 * the version and variant bits.
 */
#include "base/random.h"

#include <cstdint>
#include <cstdio>

namespace kelvo {

std::string RandomUuid() {
  uint8_t b[16];
  if (!RandomBytes(b, sizeof b)) return {};
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  // 32 hex digits, four hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace kelvo
