#include "hex/hex_result.h"

namespace kelvo {

namespace {
struct ResultRow {
  HexResult code;
  std::string_view name;
  std::string_view text;
};
constexpr ResultRow kRows[] = {
    {Ok, "Ok", " Ok!\r\n"},
    {OpenError, "OpenError", " Error: opening file!\r\n"},
    {CreateError, "CreateError", " Error: creating file!\r\n"},
    {ReadError, "ReadError", " Error: reading file!\r\n"},
    {WriteError, "WriteError", " Error: writing file!\r\n"},
    {ShortLine, "ShortLine", " Warning: short line!\r\n"},
    {LongLine, "LongLine", " Warning: long line!\r\n"},
    {CheckSum, "CheckSum", " Warning: check sum!\r\n"},
    {RecField, "RecField", " Warning: rec field!\r\n"},
    {SmallBuffer, "SmallBuffer", " Warning: small buffer!\r\n"},
};

const ResultRow* Find(HexResult r) {
  for (const auto& row : kRows) {
    if (row.code == r) return &row;
  }
  return nullptr;
}
}  // namespace

std::string_view HexResultText(HexResult result) {
  const ResultRow* row = Find(result);
  return row ? row->text : std::string_view{};
}

std::string_view HexResultName(HexResult result) {
  const ResultRow* row = Find(result);
  return row ? row->name : std::string_view{"Unknown"};
}

}  // namespace kelvo
