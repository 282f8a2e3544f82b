/*
 * Sends each text out at once and also keeps it, so the record can carry all of them.
 */
#include "production/notes.h"

namespace kelvo::production {

void Notes::Say(const std::string& text) {
  if (out) out(text);
  lines.push_back(text);
}

std::string Notes::Joined() const {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

}  // namespace kelvo::production
