#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/printable.h"

namespace kelvo::production {

// text as a JSON string, quotes included. Bytes that are no UTF-8 (a file name is any bytes on
// Linux) become U+FFFD, so the record stays valid JSON whatever it names.
inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const size_t n = Utf8Length(text);
    const char c = text[0];
    if (n == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out + "\"";
}

// text as a JSON string, or null when it is empty (a field that names nothing).
inline std::string JsonStringOrNull(std::string_view text) {
  return text.empty() ? std::string("null") : JsonString(text);
}

}  // namespace kelvo::production
