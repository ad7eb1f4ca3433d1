/*
 * Stores each part's figures as tab-separated lines and rebuilds one table from them. writeRows
 * replaces the rows file of one part; writeSummary then reads the files of the known parts, adds
 * up the lost runs and both saves and returns the text. The files are the only state the two
 * share, so separate processes can contribute.
 */
#include "tests/campaign/summary.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace vael::campaign {

namespace {
// Sets the table's order and the file names looked up; rows of a part not listed here stay out of
// the table.
const char* kOrder[] = {"kill", "power", "errors", "volumes", "hostile", "fuzz"};
}

void writeRows(const std::string& dir, const std::string& part, const std::vector<Row>& rows) {
  fs::create_directories(dir);
  const std::string path = dir + "/" + part + ".rows";
  {
    std::ofstream out(path + ".tmp");
    for (const auto& row : rows)
      out << row.what << '\t' << row.tried << '\t' << row.good << '\t' << row.lost << '\t'
          << row.note << '\n';
  }
  // The inner block has closed the stream by now, so the rename publishes flushed rows.
  fs::rename(path + ".tmp", path);
}

std::string writeSummary(const std::string& dir) {
  std::ostringstream table;
  char line[256];
  std::snprintf(line, sizeof line, "%-34s %7s %7s %6s  %s\n", "campaign", "tried", "ok", "lost",
                "note");
  table << line;
  int lost = 0;
  for (const char* part : kOrder) {
    std::ifstream in(dir + "/" + part + ".rows");
    std::string text;
    // A part without a rows file yields no lines and is passed over.
    while (std::getline(in, text)) {
      std::istringstream fields(text);
      Row row;
      std::string number;
      std::getline(fields, row.what, '\t');
      std::getline(fields, number, '\t');
      // Throws if the field is not a number.
      row.tried = std::stoi(number);
      std::getline(fields, number, '\t');
      row.good = std::stoi(number);
      std::getline(fields, number, '\t');
      row.lost = std::stoi(number);
      std::getline(fields, row.note);
      lost += row.lost;
      std::snprintf(line, sizeof line, "%-34s %7d %7d %6d  %s\n", row.what.c_str(), row.tried,
                    row.good, row.lost, row.note.c_str());
      table << line;
    }
  }
  table << "runs that lost the application: " << lost << "\n";
  const std::string path = dir + "/campaign-summary.txt";
  {
    // The pid keeps summaries written by parallel processes from sharing a temporary file.
    std::ofstream out(path + ".tmp." + std::to_string(::getpid()));
    out << table.str();
  }
  fs::rename(path + ".tmp." + std::to_string(::getpid()), path);
  return table.str();
}

}  // namespace vael::campaign
