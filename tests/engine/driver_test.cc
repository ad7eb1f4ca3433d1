/*
 * Covers what decides how a run ends: execute, which goes on from the journal's phase; fail, which
 * records an error and rolls back where needed; save; and the mapping from exceptions to error
 * codes. journalAt writes a journal at a chosen phase, and a new installer then loads it, as after
 * a restart of the process. An error already recorded is kept when later ones come. The phase on
 * disk is what a later start goes by.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "records/phases.h"
#include "platform/error.h"
#include "records/failure.h"
#include "storage/storage.h"
#include "tests/support/faulty_file_system.h"
#include "tests/engine/world.h"

namespace vael::testing {
namespace {

template <typename E>
std::exception_ptr error(E e) {
  return std::make_exception_ptr(e);
}

TEST(ErrorCode, FollowsTheCauseThenTheNumber) {
  const auto posix = [](int n) { return PlatformError(ErrorDomain::posix, n, "x"); };
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* code;
  };
  // The cause is looked at first: ENOSPC with a "launch-failed" cause gives "launch-failed", not
  // "disk-full". Numbers count only in the posix domain, so EACCES from json ends as
  // "filesystem-error".
  const Case cases[] = {
      {"own failure", error(Failure("journal-sync")), "journal-sync"},
      {"no space", error(posix(ENOSPC)), "disk-full"},
      {"not permitted", error(posix(EPERM)), "access-denied"},
      {"denied", error(posix(EACCES)), "access-denied"},
      {"other number", error(posix(EXDEV)), "filesystem-error"},
      {"other domain, same number", error(PlatformError(ErrorDomain::json, EACCES, "x")), "filesystem-error"},
      {"cause denied", error(PlatformError(ErrorDomain::other, 5, "x", error(posix(EACCES)))), "access-denied"},
      {"cause is a failure", error(PlatformError(ErrorDomain::posix, ENOSPC, "x", error(Failure("launch-failed")))), "launch-failed"},
      {"foreign exception", error(std::runtime_error("x")), "filesystem-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorCode(c.error), c.code);
  }
}

// A world whose journal is already at `phase`, with the swap done as far as
// the phase says.
State journalAt(World& w, const std::string& phase, std::optional<std::string> error = std::nullopt) {
  // Supplies the workspace path, which a later construction compares with its own. No bundle is
  // moved here: 1.0 stays at the target without a backup, so a rollback has only to check it.
  Installer installer = w.installer();
  State s = installer.state();
  s.phase = phase;
  s.volume = volumeID(w.files, w.root + "/Applications");
  // The fake signing compares this text with the bundle's seal, and recover succeeds only if they
  // match.
  s.requirement = kRequirement;
  s.originalVersion = "1.0";
  s.error = error;
  if (error) s.errorPhase = "confirming";
  w.writeFile(w.directory + "/state.json", encodeState(s));
  return s;
}

TEST(Execute, TerminalJournalDoesNothing) {
  World w;
  journalAt(w, "failed");
  const std::string before = w.read(w.directory + "/state.json");
  Installer installer = w.installer();
  installer.execute();
  EXPECT_EQ(w.read(w.directory + "/state.json"), before);
  EXPECT_TRUE(w.log.lines.empty());
}

TEST(Execute, InterruptedReplacingRecordsTheInterruptionAndRollsBack) {
  World w;
  journalAt(w, "replacing");
  Installer installer = w.installer();
  // A journal found at "replacing" means that an earlier run stopped amid the moves. execute does
  // not resume the swap; it saves the interruption and goes back.
  installer.execute();
  const State s = w.journal();
  EXPECT_EQ(s.phase, "rolled-back");
  EXPECT_EQ(s.error, "installer-interrupted");
  EXPECT_EQ(s.errorPhase, "replacing");
  EXPECT_EQ(w.installedVersion(), "1.0");
  EXPECT_EQ(w.log.count("Vael update: rolling-back"), 1);
}

TEST(Execute, RollingBackKeepsTheEarlierError) {
  World w;
  journalAt(w, "rolling-back", "launch-unconfirmed");
  Installer installer = w.installer();
  installer.execute();
  EXPECT_EQ(w.journal().error, "launch-unconfirmed");
  EXPECT_EQ(w.journal().errorPhase, "confirming");
  EXPECT_EQ(w.journal().phase, "rolled-back");
}

TEST(Execute, AFailedSaveOfRolledBackIsRolledBackAgain) {
  World w;
  journalAt(w, "replacing");
  FaultyFileSystem files(w.files);
  const Services faulty = w.servicesWith(files);
  // The first write is the "rolling-back" save, the second the "rolled-back" one.
  files.fail({.call = FsCall::writeFileAtomically, .path = "state.json", .error = EIO, .nth = 2});
  Installer installer(faulty, w.directory);
  try {
    installer.execute();
    FAIL() << "the save of rolled-back did not fail";
  } catch (...) {
    // Memory already says "rolled-back" while the disk says "rolling-back", so fail must not take
    // the phase in memory for the end. EIO does not replace the first error,
    // "installer-interrupted".
    installer.fail(std::current_exception());
  }
  EXPECT_EQ(w.journal().phase, "rolled-back");
  EXPECT_EQ(w.journal().error, "installer-interrupted");
  EXPECT_EQ(w.installedVersion(), "1.0");
}

TEST(Execute, UnknownPhaseIsLeftAlone) {
  World w;
  journalAt(w, "sideways");
  Installer installer = w.installer();
  installer.execute();
  EXPECT_EQ(w.journal().phase, "sideways");
}

TEST(Fail, BeforeTheSwapEndsFailedWithThePhase) {
  World w;
  journalAt(w, "prepared");
  Installer installer = w.installer();
  // Nothing has been replaced at "prepared", so the run ends as "failed", with no rollback.
  installer.fail(error(Failure("signature-invalid")));
  EXPECT_EQ(w.journal().phase, "failed");
  EXPECT_EQ(w.journal().error, "signature-invalid");
  EXPECT_EQ(w.journal().errorPhase, "prepared");
  EXPECT_TRUE(w.log.contains("Vael update failed in prepared: Failure(code: \"signature-invalid\")"));
}

TEST(Fail, WhileTheApplicationRunsPostponesTheRollback) {
  World w;
  journalAt(w, "confirming");
  w.processes.running = {std::nullopt, w.target};
  Installer installer = w.installer();
  installer.fail(error(Failure("launch-unconfirmed")));
  // The journal stays at "rolling-back", from which a later execute can go on once the application
  // has quit.
  EXPECT_EQ(w.journal().phase, "rolling-back");
  EXPECT_EQ(w.journal().error, "launch-unconfirmed");
  EXPECT_EQ(w.signing.checks, 0) << "recover must not run";
}

TEST(Fail, KeepsTheFirstErrorAndRecordsPendingRecovery) {
  World w;
  journalAt(w, "installed", "launch-failed");
  // Nothing at the backup and a broken bundle in place: recovery cannot finish.
  w.writeFile(w.target + "/Contents/_seal", "other");
  Installer installer = w.installer();
  installer.fail(error(PlatformError::posix(ENOSPC, "write", "/x")));
  // The phase stays open so that another start can try again, and "disk-full" is not recorded over
  // "launch-failed".
  EXPECT_EQ(w.journal().phase, "rolling-back");
  EXPECT_EQ(w.journal().error, "launch-failed");
  EXPECT_TRUE(w.log.contains("Recovery remains pending: Failure(code: \"signature-invalid\")"));
}

TEST(Save, LogsEachNewStatusOnceAndNothingWhenTheWriteFails) {
  World w;
  Installer installer = w.installer();
  installer.save("preparing");
  installer.save("preparing");
  EXPECT_EQ(w.log.count("Vael update: preparing"), 1);
  EXPECT_EQ(w.journal().phase, "preparing");

  // The journal's folder is gone: the write fails, memory holds the new phase.
  World v;
  Installer broken = v.installer();
  // Removed only after construction, which needs the request in this folder. The log line depends
  // on the write, so a status that was not saved is not announced.
  std::filesystem::remove_all(v.directory);
  EXPECT_THROW(broken.save("prepared"), PlatformError);
  EXPECT_EQ(broken.state().phase, "prepared");
  EXPECT_TRUE(v.log.lines.empty());
}

}  // namespace
}  // namespace vael::testing
