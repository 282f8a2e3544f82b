/*
 * Escapes quotes, backslashes and bytes below 0x20 for JSON; other bytes, those of UTF-8 included,
 * pass unchanged.
 */
#pragma once

#include <cstdio>
#include <string>

namespace kelvo::cli {

// text as a JSON string, quotes included.
inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace kelvo::cli
