#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvo::test {

// The records among the lines of a text (a --log file, or stderr with --progress json), parsed;
// other lines (progress records, messages) are passed over. A line that is no JSON fails the
// test.
std::vector<nlohmann::json> Records(const std::string& text);

// Checks every line of a record file against docs/record.schema.json: "" when all are valid,
// else what is wrong with each.
std::string SchemaErrors(const std::string& path);

}  // namespace kelvo::test
