/*
 * Looks up the log text and the code name of a load or save result in one table. Both public
 * functions use the same linear search and differ only in what they give for a code without a row.
 */
#include "hex/hex_result.h"

namespace kelvo {

namespace {
struct ResultRow {
  HexResult code;
  std::string_view name;
  std::string_view text;
};
// The views point at string literals, so what a look-up returns stays valid for the whole run. A
// new HexResult needs its own row here.
constexpr ResultRow kRows[] = {
    {HexResult::Ok, "Ok", " Ok!\r\n"},
    {HexResult::OpenError, "OpenError", " Error: opening file!\r\n"},
    {HexResult::CreateError, "CreateError", " Error: creating file!\r\n"},
    {HexResult::ReadError, "ReadError", " Error: reading file!\r\n"},
    {HexResult::WriteError, "WriteError", " Error: writing file!\r\n"},
    {HexResult::ShortLine, "ShortLine", " Warning: short line!\r\n"},
    {HexResult::LongLine, "LongLine", " Warning: long line!\r\n"},
    {HexResult::CheckSum, "CheckSum", " Warning: check sum!\r\n"},
    {HexResult::RecField, "RecField", " Warning: rec field!\r\n"},
    {HexResult::SmallBuffer, "SmallBuffer", " Warning: small buffer!\r\n"},
};

const ResultRow* Find(HexResult r) {
  for (const auto& row : kRows) {
    if (row.code == r) return &row;
  }
  return nullptr;
}
}  // namespace

// Gives an empty view for a code without a row, so appending it adds nothing.
std::string_view HexResultText(HexResult result) {
  const ResultRow* row = Find(result);
  return row ? row->text : std::string_view{};
}

std::string_view HexResultName(HexResult result) {
  const ResultRow* row = Find(result);
  return row ? row->name : std::string_view{"Unknown"};
}

}  // namespace kelvo
