#pragma once
// The benchmark's figures for one generated bundle: each runs our code and
// the tool a user would otherwise use alternately, in the same run, on warm
// caches for both sides alike (nothing here can drop the page cache without
// disturbing other users of the machine). Every timed run is preceded by an
// untimed sync(2), so no side pays for the other's dirty pages. Every
// function throws std::runtime_error (or the library's error) when a run does
// not do its work: a wrong figure is worse than none.
#include <string>
#include <vector>

#include "bench/bundle_maker.h"
#include "bench/measure.h"

namespace vael::bench {

struct Row {
  std::string figure;
  std::string peer;
  std::string unit;  // "s" or "MiB"
  Stats ours;
  Stats theirs;
};

struct Fixture {
  std::string bin;          // the release build's bin/ directory
  std::string root;         // this bundle's scratch directory
  std::string source;       // the new version 2.0, signed
  std::string pristine;     // the installed version 1.0, signed
  std::string archive;      // the ZIP of `source`
  std::string requirement;  // the designated requirement of both
  BundleCensus census;
  int runs = 5;
};

// Generates, signs and packs both versions below `root` (which must exist).
Fixture prepareFixture(const std::string& bin, const std::string& root, const BundleShape& shape, int runs);

std::vector<Row> verifyFigures(const Fixture& fixture);
std::vector<Row> extractionFigures(const Fixture& fixture);
std::vector<Row> copyFigures(const Fixture& fixture);
std::vector<Row> syncFigures(const Fixture& fixture);
std::vector<Row> updateFigures(const Fixture& fixture);
std::vector<Row> gapFigures(const Fixture& fixture);

}  // namespace vael::bench
