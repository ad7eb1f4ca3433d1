#pragma once
// The campaign's figures. Each part writes its rows to DIR/<part>.rows; the
// table is rebuilt from every rows file present, so parts that run as
// separate tests (in parallel) end up in one table.
#include <string>
#include <vector>

namespace vael::campaign {

struct Row {
  std::string what;  // e.g. "kill points"
  int tried = 0;
  int good = 0;      // recovered / matched / passed
  int lost = 0;      // runs that lost the application
  std::string note;
};

void writeRows(const std::string& dir, const std::string& part, const std::vector<Row>& rows);
// Writes DIR/campaign-summary.txt from all rows files and returns its text.
std::string writeSummary(const std::string& dir);

}  // namespace vael::campaign
