/*
 * Gives tests two views of record output: parsed in-process, or checked by a Python script whose
 * output is the result.
 */
#include "tests/support/records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/support/files.h"

namespace kelvo::test {

std::vector<nlohmann::json> Records(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Searching back from position 0 matches only a prefix, so a record indented or with another
    // first key is skipped.
    if (line.rfind("{\"record\":", 0) != 0) continue;
    // Exceptions are off: a bad line yields a discarded value, and the lines after it are still
    // read.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << "not JSON: " << line;
    if (!record.is_discarded()) records.push_back(record);
  }
  return records;
}

std::string SchemaErrors(const std::string& path) {
  const std::string command = "/usr/bin/python3 " + SourceFile("tests/tools/validate_records.py") +
                              " " + SourceFile("docs/record.schema.json") + " '" + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "cannot run the schema check";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // Without this, a script that fails silently would return "", which means valid.
  if (status != 0 && out.empty())
    out = "the schema check failed with status " + std::to_string(status);
  return out;
}

}  // namespace kelvo::test
