#pragma once

#include <string>

namespace kelvo::page {

// The page's token file, a secret: only a file of this user's that nobody else may read is
// taken, never through a link (or, on Windows, a reparse point), and a new one is made so, never
// over a file that appeared meanwhile.
enum class TokenFile { Read, Missing, Refused };
// Read: text holds the file's first bytes (up to 1 KiB); Refused: why says so.
TokenFile ReadTokenFile(const std::string& file, std::string& text, std::string& why);
// Makes the file with text, readable by this user alone: false with why.
bool MakeTokenFile(const std::string& file, const std::string& text, std::string& why);

}  // namespace kelvo::page
