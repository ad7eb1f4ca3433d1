/*
 * Checks the journal watcher against one table of installer steps, first by calling watchJournal
 * in this process, then by running `vael-txn watch` as a child. The test plays the installer in
 * both: it writes the next state.json when the watcher pauses or when a line has arrived. Nine
 * steps, less two that repeat the one before, plus the initial "not started", give eight reports.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/watch.h"
#include "tests/host/cli.h"
#include "tests/host/host_fixture.h"

namespace vael::testing {
namespace {

// The installer's journal through one update that rolled back, with reads
// that see no change between some steps.
struct Step {
  const char* phase;
  // Null when the step has no error, so it must be tested before a string is made from it.
  const char* error;
};
const Step kSteps[] = {{"preparing", nullptr}, {"prepared", nullptr},     {"prepared", nullptr},
                       {"armed", nullptr},     {"installed", nullptr},    {"confirming", nullptr},
                       {"rolling-back", "launch-unconfirmed"},            {"rolling-back", "launch-unconfirmed"},
                       {"rolled-back", "launch-unconfirmed"}};

TEST(Watch, ReportsEachChangeOnceUntilATerminalPhase) {
  HostScratch s;
  const std::string directory = s.create();
  size_t next = 0;
  std::vector<std::string> seen;
  const Journal last = watchJournal(
      s.files, directory, [&](const std::optional<Journal>& j) { seen.push_back(describeJournal(j)); },
      [&] {
        // Guards the table index, which would otherwise run past the end if the watcher kept
        // asking for steps.
        ASSERT_LT(next, std::size(kSteps)) << "watch went on after the terminal phase";
        const Step& step = kSteps[next++];
        s.journal(directory, step.phase, step.error ? std::optional<std::string>(step.error) : std::nullopt);
      });
  // The watcher took all nine steps, so it stopped neither before the terminal phase nor after it.
  EXPECT_EQ(next, std::size(kSteps));
  EXPECT_EQ(last.phase, "rolled-back");
  EXPECT_EQ(seen, (std::vector<std::string>{"not started", "preparing", "prepared", "armed", "installed",
                                            "confirming", "rolling-back: launch-unconfirmed (in preparing)",
                                            "rolled-back: launch-unconfirmed (in preparing)"}));
}

// vael-txn watch as a child: each phase is written only after the previous
// line arrived, so no change can slip between two polls.
TEST(Watch, CommandPrintsEveryPhaseThenClearsAway) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    HostScratch s;
    useScratchPlaces(s);
    const std::string directory = s.create();
    std::vector<std::string> arguments = {"watch", directory};
    if (json) arguments.push_back("--json");
    FILE* watch = ::popen(txnCommand(arguments).c_str(), "r");
    ASSERT_NE(watch, nullptr);
    std::vector<std::string> lines;
    char buffer[512];
    size_t next = 0;
    while (std::fgets(buffer, sizeof buffer, watch)) {
      lines.emplace_back(buffer, std::strlen(buffer) - 1);
      // Writing a repeated step would leave both sides waiting, as no line would come to trigger
      // the next write. After "prepared" arrives, `next` is 2; step 2 repeats step 1, so it moves
      // to 3 and "armed" is written.
      while (next < std::size(kSteps) && next > 0 && std::string(kSteps[next].phase) == kSteps[next - 1].phase &&
             (kSteps[next].error == nullptr) == (kSteps[next - 1].error == nullptr))
        ++next;  // no change: the watcher would print nothing
      if (next < std::size(kSteps)) {
        const Step& step = kSteps[next++];
        s.journal(directory, step.phase, step.error ? std::optional<std::string>(step.error) : std::nullopt);
      }
    }
    // pclose waits for the child to exit, so the clearing away is over before the directory is
    // checked. The status is 0 although the update rolled back.
    EXPECT_EQ(::pclose(watch), 0);
    ASSERT_EQ(lines.size(), 8u);
    if (json) {
      EXPECT_EQ(nlohmann::json::parse(lines[0]), nlohmann::json::parse(R"({"phase":null})"));
      EXPECT_EQ(nlohmann::json::parse(lines[7]),
                nlohmann::json::parse(
                    R"({"phase":"rolled-back","error":"launch-unconfirmed","errorPhase":"preparing"})"));
    } else {
      EXPECT_EQ(lines[1], "preparing");
      EXPECT_EQ(lines[7], "rolled-back: launch-unconfirmed (in preparing)");
    }
    EXPECT_FALSE(HostScratch::present(directory));
  }
}

}  // namespace
}  // namespace vael::testing
