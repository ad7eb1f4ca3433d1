/*
 * Times the updater's operations against ordinary command-line tools and returns each comparison
 * as rows. prepareFixture comes first: it builds, signs and packs the two versions that the figure
 * functions then read through the Fixture. Each figure function gathers both sides run by run in a
 * Series, which row reduces to statistics, and check turns a failed step into an exception so that
 * no figure comes from it. Scratch files have fixed names below the fixture's root, so two figure
 * functions must not work on the same root at once.
 */
#include "bench/figures.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/codesign/seal_code_signing.h"
#include "platform/linux/posix_file_system.h"
#include "storage/storage.h"
#include "verify/verify.h"

namespace vael::bench {
namespace {

// Must equal the identifier that makeBundle writes into Info.plist, since it goes into the
// installer's request and into verify.
constexpr const char* kIdentifier = "com.tallowbright.vael";

// Built on first use and kept until the program ends, so the reference stays valid for every
// caller.
PosixFileSystem& files() {
  static PosixFileSystem instance;
  return instance;
}

BundleServices services() {
  static SealCodeSigning signing;
  return {signing, files()};
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// lstat does not follow links, so a dangling link counts as present. Any error counts as absent.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeIfPresent(const std::string& path) {
  if (present(path)) files().removeTree(path);
}

void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0)
    throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
}

// The stream does not throw by itself; the check after flush catches a failed open as well as a
// failed write.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out.flush()), "cannot write " + path);
}

// A missing file reads as an empty string. Callers rely on parsing to reject it: phaseOf then
// reports no phase, and startedAt throws.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nothing dirty left from earlier work when a timed run starts.
void settle() { ::sync(); }

struct Series {
  std::vector<double> ours, theirs;
};

// summarize needs at least one value, so the fixture's runs must be 1 or more.
Row row(std::string figure, std::string peer, std::string unit, const Series& series) {
  return {std::move(figure), std::move(peer), std::move(unit), summarize(series.ours), summarize(series.theirs)};
}

// Null-separated names survive spaces and newlines. Batches of 64 let xargs spread the work over
// the processors: 1000 files make 16 sha256sum calls. The digests are discarded, as only the cost
// of reading and hashing matters.
std::string hashPipeline(const std::string& tree) {
  return "find " + shellQuoted(tree) + " -type f -print0 | xargs -0 -n 64 -P\"$(nproc)\" sha256sum > /dev/null";
}

template <typename Work>
double timed(Work work) {
  const double started = monotonicSeconds();
  work();
  return monotonicSeconds() - started;
}

// ---- an installation and a transaction for the installer ----

struct Installation {
  std::string applications, target, transaction;
};

// Puts version 1.0 in place and requests 2.0. Leftovers of the previous run go first:
// makeDirectory refuses existing directories, and an old state.json or started.ns would be taken
// for this run's result.
Installation freshInstallation(const Fixture& f, const std::string& name) {
  Installation i{f.root + "/" + name, f.root + "/" + name + "/Vael.app", f.root + "/" + name + "-txn"};
  removeIfPresent(i.applications);
  removeIfPresent(i.transaction);
  makeDirectory(i.applications);
  makeDirectory(i.transaction);
  files().copyTree(f.pristine, i.target);
  nlohmann::json request = {{"target", i.target},
                            {"archive", f.archive},
                            {"version", "2.0"},
                            {"bundleID", kIdentifier},
                            {"arguments", {"--fresh-start=1"}},
                            {"agent", "/nonexistent"}};
  writeText(i.transaction + "/request.json", request.dump());
  return i;
}

// gapFigures passes the process whose exit starts the gap; updateFigures has no such process and
// passes 0.
void writeCommand(const Installation& i, pid_t parent) {
  writeText(i.transaction + "/command.json",
            nlohmann::json{{"action", "restart"}, {"parent", parent}}.dump());
}

std::string phaseOf(const Installation& i) {
  try {
    return nlohmann::json::parse(readText(i.transaction + "/state.json")).at("phase").get<std::string>();
  } catch (...) {
    return {};  // not written yet, or being replaced
  }
}

// Asks for both exit status 0 and the phase "completed", and puts the whole state file into the
// message when either is missing.
void expectCompleted(const Installation& i, const ProcessResult& result) {
  const std::string phase = phaseOf(i);
  check(result.status == 0 && phase == "completed",
        "the installer ended with status " + std::to_string(result.status) + " in phase \"" + phase +
            "\": " + readText(i.transaction + "/state.json"));
}

// The stamp comes from CLOCK_REALTIME in the launched application, so it may only be compared with
// realtimeNanoseconds, not with monotonicSeconds.
long long startedAt(const std::string& directory) {
  return std::stoll(readText(directory + "/started.ns"));
}

// WNOWAIT only looks and leaves the process to be reaped by waitProcess, which would otherwise
// find no child and lose its status. With WNOHANG, waitid also returns 0 while the process still
// runs; si_pid then stays 0, hence the comparison.
bool exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Callback for nftw: a nonzero result stops the walk and becomes nftw's own result, which the
// callers check. Directories and links are skipped, so only file contents are flushed one by one.
int syncEachFile(const char* path, const struct stat* st, int type, FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int flushed = ::fsync(fd);
  ::close(fd);
  return flushed;
}

// Runs `command` through vael_rss_probe, so that maxRssMiB is the command's
// own peak and not the driver's resident set it was forked with.
ProcessResult probed(const Fixture& f, std::vector<std::string> command, bool quiet = true) {
  const std::string report = f.root + "/rss.txt";
  // The probe passes on the command's exit status, so result.status is still the command's.
  // result.seconds includes starting the probe, on both sides alike.
  command.insert(command.begin(), {f.bin + "/vael_rss_probe", report});
  ProcessResult result = runProcess(command, quiet);
  // The report is in KiB: 51200 becomes 50 MiB. An empty report makes stol throw.
  result.maxRssMiB = static_cast<double>(std::stol(readText(report))) / 1024.0;
  return result;
}

}  // namespace

// The order matters: the copy gets its version before either bundle is signed, and packing follows
// signing so that the archive holds the signed bundle. The directories below root must not exist
// yet.
Fixture prepareFixture(const std::string& bin, const std::string& root, const BundleShape& shape, int runs) {
  Fixture f;
  f.bin = bin;
  f.root = root;
  f.runs = runs;
  f.source = root + "/src/Vael.app";
  f.pristine = root + "/pristine/Vael.app";
  f.archive = root + "/update.zip";
  makeDirectory(root + "/src");
  makeDirectory(root + "/pristine");
  f.census = makeBundle(f.source, shape, "2.0", bin + "/vael_bench_app");
  files().copyTree(f.source, f.pristine);
  setVersion(f.pristine, "1.0");
  const std::string key = root + "/key.pem";
  runProcess({bin + "/vael-codesign", "keygen", key});
  // One key signs both versions, which is what lets them share a requirement. Standard error stays
  // open here so that the tool's own message can be seen.
  for (const auto& bundle : {f.source, f.pristine})
    check(runProcess({bin + "/vael-codesign", "sign", "--key", key, bundle}, false).status == 0, "cannot sign " + bundle);
  // --keepParent makes Vael.app the top entry of the archive; extractionFigures and the shell
  // update look for it there.
  check(runProcess({bin + "/vael-archive", "-c", "-k", "--keepParent", f.source, f.archive}, false).status == 0,
        "cannot pack " + f.source);
  f.requirement = requirementFor(services(), f.pristine);
  // gapFigures checks the old and the new bundle against this one requirement, so a difference
  // must stop the benchmark here.
  check(f.requirement == requirementFor(services(), f.source), "the two versions are signed differently");
  return f;
}

std::vector<Row> verifyFigures(const Fixture& f) {
  Series time, memory;
  for (int run = 0; run < f.runs; ++run) {
    settle();
    time.ours.push_back(timed([&] { verify(services(), f.source, f.requirement, kIdentifier, "2.0"); }));
    settle();
    ProcessResult peer = runShell(hashPipeline(f.source));
    time.theirs.push_back(peer.seconds);
    // Memory comes from separate runs, so the probe does not add to the times above. Our side uses
    // the command-line tool, because an in-process peak would include the driver's own memory.
    memory.theirs.push_back(probed(f, {"/bin/sh", "-c", hashPipeline(f.source)}).maxRssMiB);
    ProcessResult tool = probed(f, {f.bin + "/vael-codesign", "verify", "--requirement", f.requirement, f.source});
    check(tool.status == 0, "vael-codesign verify refused " + f.source);
    memory.ours.push_back(tool.maxRssMiB);
  }
  return {row("verify (in-process)", "find -print0, xargs -P sha256sum", "s", time),
          row("verify peak RSS (vael-codesign verify)", "find -print0, xargs -P sha256sum", "MiB", memory)};
}

std::vector<Row> extractionFigures(const Fixture& f) {
  const std::string into = f.root + "/extracted";
  Series time, memory;
  // Each extraction starts in an empty directory, and its numbers are stored only after the status
  // and the extracted Info.plist have been checked.
  auto once = [&](const std::vector<std::string>& command, std::vector<double>& seconds, std::vector<double>& rss) {
    removeIfPresent(into);
    makeDirectory(into);
    settle();
    ProcessResult result = probed(f, command, false);
    check(result.status == 0, command[0] + " failed on " + f.archive);
    check(present(into + "/Vael.app/Contents/Info.plist"), command[0] + " left no bundle");
    seconds.push_back(result.seconds);
    rss.push_back(result.maxRssMiB);
  };
  // The two tools alternate within a run, so a slow drift of the machine touches both sides.
  for (int run = 0; run < f.runs; ++run) {
    once({f.bin + "/vael-archive", "-x", "-k", f.archive, into}, time.ours, memory.ours);
    once({"bsdtar", "-xf", f.archive, "-C", into}, time.theirs, memory.theirs);
  }
  removeIfPresent(into);
  return {row("extraction (vael-archive -x -k)", "bsdtar -xf", "s", time),
          row("extraction peak RSS", "bsdtar -xf", "MiB", memory)};
}

std::vector<Row> copyFigures(const Fixture& f) {
  const std::string to = f.root + "/copy.app";
  // The destination must be absent: cp would otherwise put the source inside it, as
  // copy.app/Vael.app.
  auto copyByTool = [&] { check(runProcess({"cp", "-a", f.source, to}).status == 0, "cp -a failed"); };
  auto flushByLoop = [&] { check(::nftw(to.c_str(), syncEachFile, 64, FTW_PHYS) == 0, "fsync loop failed"); };
  // Preparation flushes the staged copy right after making it, so the pair
  // is measured too: the copy starts the write-back that the flush waits for.
  Series copy, staged;
  for (int run = 0; run < f.runs; ++run) {
    removeIfPresent(to);
    settle();
    // The clock may stop while data is still only in the page cache. The removal and settle that
    // follow deal with it outside any timing.
    copy.ours.push_back(timed([&] { files().copyTree(f.source, to); }));
    removeIfPresent(to);
    settle();
    copy.theirs.push_back(timed(copyByTool));
    removeIfPresent(to);
    settle();
    staged.ours.push_back(timed([&] {
      files().copyTree(f.source, to);
      syncTree(files(), to);
    }));
    removeIfPresent(to);
    settle();
    staged.theirs.push_back(timed([&] {
      copyByTool();
      flushByLoop();
    }));
  }
  removeIfPresent(to);
  return {row("staging copy (copyTree)", "cp -a", "s", copy),
          row("staging copy, then syncTree", "cp -a, then fsync loop (nftw)", "s", staged)};
}

std::vector<Row> syncFigures(const Fixture& f) {
  const std::string tree = f.root + "/flush.app";
  // A fresh copy before each flush, so that every method writes the same
  // amount of dirty data.
  auto once = [&](auto flush) {
    removeIfPresent(tree);
    settle();
    // No settle between this copy and the timed flush: the dirty pages it leaves are the work
    // being measured. The settle above clears only what the removal and earlier steps left.
    files().copyTree(f.source, tree);
    return timed(flush);
  };
  Series loop, whole;
  for (int run = 0; run < f.runs; ++run) {
    // syncTree is timed anew for each peer, so each pair is measured close together.
    loop.ours.push_back(once([&] { syncTree(files(), tree); }));
    loop.theirs.push_back(once([&] { check(::nftw(tree.c_str(), syncEachFile, 64, FTW_PHYS) == 0, "fsync loop failed"); }));
    whole.ours.push_back(once([&] { syncTree(files(), tree); }));
    whole.theirs.push_back(once([&] { check(runProcess({"sync", "-f", tree}).status == 0, "sync -f failed"); }));
  }
  removeIfPresent(tree);
  return {row("syncTree after a fresh copy", "fsync loop (nftw)", "s", loop),
          row("syncTree after a fresh copy", "sync -f", "s", whole)};
}

std::vector<Row> updateFigures(const Fixture& f) {
  Series time, memory;
  for (int run = 0; run < f.runs; ++run) {
    Installation ours = freshInstallation(f, "Applications");
    writeCommand(ours, 0);
    settle();
    ProcessResult result = probed(f, {f.bin + "/vael-update", ours.transaction});
    expectCompleted(ours, result);
    time.ours.push_back(result.seconds);
    memory.ours.push_back(result.maxRssMiB);

    // Installs 1.0 again, since the run above has replaced it with 2.0.
    Installation theirs = freshInstallation(f, "Applications");
    // Lies beside the target, so both moves of the bundle stay in one directory tree and are plain
    // renames.
    const std::string workspace = theirs.applications + "/.peer-workspace";
    const std::string expanded = theirs.transaction + "/extracted";
    makeDirectory(workspace);
    makeDirectory(expanded);
    settle();
    // set -e ends the script at the first failing step. The sync stands before the two moves, so
    // the new bundle's data is written out before it takes the target's name.
    ProcessResult peer = probed(f, {"/bin/sh", "-c", "set -e; bsdtar -xf " + shellQuoted(f.archive) + " -C " + shellQuoted(expanded) + "; " +
                                  hashPipeline(expanded + "/Vael.app") + "; cp -a " + shellQuoted(expanded + "/Vael.app") +
                                  " " + shellQuoted(workspace + "/new.app") + "; " + hashPipeline(workspace + "/new.app") +
                                  "; sync; mv " + shellQuoted(theirs.target) + " " + shellQuoted(workspace + "/old.app") +
                                  "; mv " + shellQuoted(workspace + "/new.app") + " " + shellQuoted(theirs.target)});
    check(peer.status == 0, "the shell update failed");
    check(present(theirs.target + "/Contents/Info.plist"), "the shell update left no bundle");
    time.theirs.push_back(peer.seconds);
    memory.theirs.push_back(peer.maxRssMiB);
  }
  // Reached only when every run succeeded; after an exception the trees stay until the next
  // freshInstallation removes them.
  removeIfPresent(f.root + "/Applications");
  removeIfPresent(f.root + "/Applications-txn");
  return {row("whole update to \"completed\" (vael-update)", "bsdtar, 2x sha256sum, cp -a, sync, 2x mv", "s", time),
          row("installer peak RSS (with the children it reaps)", "that shell pipeline", "MiB", memory)};
}

std::vector<Row> gapFigures(const Fixture& f) {
  Series gap;
  for (int run = 0; run < f.runs; ++run) {
    Installation ours = freshInstallation(f, "Applications");
    // Plays the running application; it is killed below, long before the 1000 seconds are over.
    const pid_t host = startProcess({"sleep", "1000"});
    writeCommand(ours, host);
    const double started = monotonicSeconds();
    const pid_t installer = startProcess({f.bin + "/vael-update", ours.transaction});
    while (phaseOf(ours) != "armed") {
      // An installer that ends before arming is reported with its status and state. The host is
      // killed first, so that an exception leaves no sleeping process behind.
      if (exited(installer)) {
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
        expectCompleted(ours, waitProcess(installer, started));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Writes out what the installer produced before arming, so that it does not burden the gap.
    settle();
    // The host quits at any moment of the installer's 0.25 s poll: spread the
    // moments evenly over the period, so the median carries the poll's mean.
    const double phase = std::fmod(0.5 + run * 0.6180339887, 1.0);
    // Run 0 has phase 0.5 and waits 125 ms, run 1 has 0.118 and waits about 30 ms, run 2 has 0.736
    // and waits about 184 ms.
    std::this_thread::sleep_for(std::chrono::duration<double>(phase * 0.25));
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    // Taken after the host has been reaped, so the gap starts when the process is really gone.
    const long long hostGone = realtimeNanoseconds();
    expectCompleted(ours, waitProcess(installer, started));
    // Ends at the moment the new version noted as its start, not at the installer's exit. A
    // difference of 350000000 ns becomes 0.35 s.
    gap.ours.push_back(static_cast<double>(startedAt(ours.transaction) - hostGone) * 1e-9);

    // The same work bare: two verifications, two renames, one verification,
    // the launch.
    Installation bare = freshInstallation(f, "Applications");
    const std::string workspace = bare.applications + "/.bare-workspace";
    makeDirectory(workspace);
    // Staging and flushing are done before the clock starts, so only the steps listed above are
    // counted.
    files().copyTree(f.source, workspace + "/new.app");
    syncTree(files(), workspace + "/new.app");
    settle();
    const long long begun = realtimeNanoseconds();
    verify(services(), workspace + "/new.app", f.requirement, kIdentifier, "2.0");
    verify(services(), bare.target, f.requirement, kIdentifier, "1.0");
    // The old bundle has to move away first, because rename cannot replace a directory that is not
    // empty.
    check(::rename(bare.target.c_str(), (workspace + "/old.app").c_str()) == 0, "rename failed");
    check(::rename((workspace + "/new.app").c_str(), bare.target.c_str()) == 0, "rename failed");
    verify(services(), bare.target, f.requirement, kIdentifier, "2.0");
    // runProcess waits for the application to exit, so started.ns is complete when it is read
    // below.
    ProcessResult app = runProcess({bare.target + "/Contents/MacOS/app", "--fresh-start=1",
                                    "--vael-update=" + bare.transaction});
    check(app.status == 0, "the application did not start");
    gap.theirs.push_back(static_cast<double>(startedAt(bare.transaction) - begun) * 1e-9);
  }
  removeIfPresent(f.root + "/Applications");
  removeIfPresent(f.root + "/Applications-txn");
  return {row("user's gap: host exit to new version running", "bare: 2 verify, 2 rename, verify, launch", "s", gap)};
}

}  // namespace vael::bench
