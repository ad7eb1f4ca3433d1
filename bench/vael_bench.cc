// vael_bench: every speed figure of the installer beside the tool a user
// would otherwise use, measured in the same run (see figures.h).
//   vael_bench --bin DIR [--quick] [--runs N] [--out FILE] [--scratch DIR] [--keep] [--only NAME]
// --quick: the small bundle only, three runs each. --keep leaves the scratch
// directories (generated bundles, archive, key) in place for profiling;
// --only NAME measures one group of figures (verify, extraction, copy, sync,
// update, gap). The table goes to
// standard output and, with --out, to FILE.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "platform/linux/posix_file_system.h"

namespace {

using vael::bench::Row;

// parse fills this in and section only reads it. An empty bin is refused, so it is the one option
// a caller has to give.
struct Options {
  std::string bin;
  std::string out;
  std::string scratch = "/var/tmp";
  bool quick = false;
  bool keep = false;  // leave the scratch directories for a closer look
  std::string only;   // one group of figures, by name
  int runs = 5;
};

int usage() {
  std::cerr << "usage: vael_bench --bin DIR [--quick] [--runs N] [--out FILE] [--scratch DIR] [--keep]\n"
               "       [--only verify|extraction|copy|sync|update|gap]\n";
  return 2;
}

// Returns false for an unknown option, an option without its value, an empty bin or fewer than one
// run; main then prints the usage and exits with 2.
bool parse(int argc, char** argv, Options& options) {
  bool runsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. When no argument is left it returns false, the remaining comparisons fail
    // as well, and the chain ends in the final return false.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string runs;
    if (a == "--quick") options.quick = true;
    else if (a == "--keep") options.keep = true;
    else if (a == "--only" && value(options.only)) continue;
    else if (a == "--bin" && value(options.bin)) continue;
    else if (a == "--out" && value(options.out)) continue;
    else if (a == "--scratch" && value(options.scratch)) continue;
    else if (a == "--runs" && value(runs)) options.runs = std::stoi(runs), runsGiven = true;
    else return false;
  }
  // Decided after the loop so that the order of options does not matter: --quick --runs 7 and
  // --runs 7 --quick both keep 7, while --quick alone lowers the default of 5 to 3.
  if (options.quick && !runsGiven) options.runs = 3;
  return !options.bin.empty() && options.runs >= 1;
}

// Any unit other than "MiB" is taken as seconds: 0.25 becomes "250.0 ms" and 1.5 becomes "1.50 s".
// A "MiB" value must already be in MiB, since nothing is converted here.
std::string amount(double value, const std::string& unit) {
  char text[32];
  if (unit == "MiB") std::snprintf(text, sizeof text, "%.1f MiB", value);
  else if (value < 1) std::snprintf(text, sizeof text, "%.1f ms", value * 1000);
  else std::snprintf(text, sizeof text, "%.2f s", value);
  return text;
}

// Each end picks its own scale, so one range can read "900.0 ms .. 1.20 s".
std::string spread(const vael::bench::Stats& s, const std::string& unit) {
  return amount(s.min, unit) + " .. " + amount(s.max, unit);
}

std::string table(const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "| figure | vael | min .. max | peer | peer figure | min .. max | ratio vael/peer |\n"
      << "|---|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    char ratio[32];
    // Below 1 the vael figure is the smaller one: 0.5 s against 2 s gives 0.25. A peer median of
    // zero prints 0.00 instead of being divided by.
    std::snprintf(ratio, sizeof ratio, "%.2f", r.theirs.median > 0 ? r.ours.median / r.theirs.median : 0.0);
    out << "| " << r.figure << " | " << amount(r.ours.median, r.unit) << " | " << spread(r.ours, r.unit) << " | "
        << r.peer << " | " << amount(r.theirs.median, r.unit) << " | " << spread(r.theirs, r.unit) << " | "
        << ratio << " |\n";
  }
  return out.str();
}

// Counts the CPUs in this process's affinity mask, which can be fewer than those online, for
// instance under taskset. Zero means the call failed.
unsigned usableCores() {
  cpu_set_t set;
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

// Builds one bundle in a fresh directory, runs the selected figures on it and returns them as a
// Markdown section. Unless --keep was given, the directory is removed on success and on failure
// alike.
std::string section(const Options& options, const std::string& name, const vael::bench::BundleShape& shape) {
  char pattern[] = "vael-bench-XXXXXX";
  std::string root = options.scratch + "/" + pattern;
  // mkdtemp replaces the six X in place, so from here on root holds the real path.
  if (!::mkdtemp(root.data())) throw std::runtime_error("cannot create a directory in " + options.scratch);
  std::ostringstream out;
  try {
    std::cerr << "vael_bench: preparing the " << name << " bundle in " << root << "\n";
    auto fixture = vael::bench::prepareFixture(options.bin, root, shape, options.runs);
    char heading[200];
    std::snprintf(heading, sizeof heading, "%s bundle: %.1f MiB in %llu files and %llu symbolic links, %d runs each",
                  name.c_str(), static_cast<double>(fixture.census.bytes) / (1 << 20),
                  static_cast<unsigned long long>(fixture.census.files),
                  static_cast<unsigned long long>(fixture.census.links), options.runs);
    std::vector<Row> rows;
    using Figure = std::function<std::vector<Row>(const vael::bench::Fixture&)>;
    const std::pair<const char*, Figure> figures[] = {
        {"verify", vael::bench::verifyFigures}, {"extraction", vael::bench::extractionFigures},
        {"copy", vael::bench::copyFigures},     {"sync", vael::bench::syncFigures},
        {"update", vael::bench::updateFigures}, {"gap", vael::bench::gapFigures}};
    for (const auto& [figureName, figure] : figures) {
      if (!options.only.empty() && options.only != figureName) continue;
      for (Row& r : figure(fixture)) {
        std::cerr << "vael_bench: " << r.figure << " / " << r.peer << " done\n";
        rows.push_back(std::move(r));
      }
    }
    out << "### " << heading << "\n\n" << table(rows) << "\n";
  } catch (...) {
    // The fixture belongs to the try block, so it is already destroyed when its directory is
    // removed.
    if (!options.keep) vael::PosixFileSystem().removeTree(root);
    throw;
  }
  if (!options.keep) vael::PosixFileSystem().removeTree(root);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) return usage();
  try {
    // Collected in memory first, so a failure in a later section leaves standard output empty
    // instead of holding half a report.
    std::ostringstream report;
    report << "Cores: " << std::thread::hardware_concurrency() << " online, " << usableCores()
           << " usable by the benchmark. Warm page cache for both sides alike; every timed run starts after an"
              " untimed sync(2). Medians of "
           << options.runs << " runs.\n\n";
    report << section(options, "Small", {.directories = 20, .filesPerDirectory = 14, .smallMax = 20 << 10,
                                         .largeFiles = 1, .largeSize = 2 << 20});
    if (!options.quick)
      report << section(options, "Large", {.directories = 100, .filesPerDirectory = 99, .smallMax = 33 << 10,
                                           .largeFiles = 8, .largeSize = 16 << 20});
    // Printed before the file is opened, so an unwritable --out path does not cost the
    // measurements.
    std::cout << report.str() << std::flush;
    if (!options.out.empty()) {
      std::ofstream file(options.out, std::ios::trunc);
      file << report.str();
      // A failed open or write leaves the stream in a failed state that flush does not clear, so
      // this one test covers all three steps.
      if (!file.flush()) throw std::runtime_error("cannot write " + options.out);
    }
  } catch (const std::exception& e) {
    std::cerr << "vael_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
