/*
 * Feeds the installer malformed or hostile requests, journals, commands, confirmations, archives,
 * property lists and signatures, and reports which cases did not end as they must. cases() builds
 * the table; runHostileInputs forks one child per case, and runCase there prepares a fresh world,
 * records the journal and a listing of what lies outside, starts the installer until it exits 0 or
 * the starts run out, and compares. Setup has to come before those records, since they are the
 * baseline. A child hands its problems back through a result file, where empty text means the case
 * passed.
 */
#include "tests/campaign/hostile.h"

#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "tests/archive/zip_craft.h"
#include "tests/campaign/checks.h"
#include "tests/campaign/run.h"

namespace fs = std::filesystem;

namespace vael::campaign {
namespace {

// How a hostile case must end.
enum class Expect {
  invalid,     // "Invalid update transaction" logged, exit 0, nothing written
  unfinished,  // exit 1 on every start, nothing changed
  ends,        // a terminal phase (and code) as given
};

// The name is more than a label: runCase looks in it for the prefixes "boot:" and "lock:" and for
// "symbolic link to another journal", so renaming such a case changes how it is run or judged. An
// empty whileRunning means the installer is left to itself.
struct Case {
  std::string name;
  // Prepares the hostile input in the world; may change the transaction
  // directory the installer is started on.
  std::function<void(const Campaign&, World&, std::string& txnArg)> setup;
  Expect expect;
  std::string phase;  // for Expect::ends
  // runCase compares the code only when it is set; an empty one accepts whatever error the journal
  // holds.
  std::string code;   // for Expect::ends, "" for none
  // Runs while the installer waits, for inputs that must be ignored; ends by
  // writing what lets it finish.
  std::function<std::vector<std::string>(const Campaign&, World&, int pid)> whileRunning;
};

// Values are pasted in without escaping, so paths must hold no quotes or backslashes, and `extra`
// is JSON text with its own quotes. The cases below replace parts of this text by their exact
// spelling, without spaces, so a change of layout here can break them.
std::string request(const World& world, const std::string& target, const std::string& extra = "") {
  return R"({"target":")" + target + R"(","archive":")" + world.archive +
         R"(","version":"2.0","bundleID":"com.tallowbright.vael","arguments":[)" + extra +
         R"(],"agent":"/nonexistent/agent.plist"})";
}

void setRequest(World& world, const std::string& text) { writeFile(world.txn + "/request.json", text); }

// A new bundle made in the case's own folder, changed by `edit` before or
// after signing, packed as the world's update archive.
void newArchive(const Campaign& campaign, World& world,
                const std::function<void(const std::string& bundle)>& beforeSigning,
                const std::function<void(const std::string& bundle)>& afterSigning = {},
                const std::string& key = "") {
  const std::string src = world.base + "/src";
  const std::string bundle = src + "/Vael.app";
  removeTree(src);
  fs::create_directories(src);
  makeBundle(campaign.tools, bundle, kNewVersion, campaign.tmpl.key);
  // Signing again is needed only after an edit. `key` is used nowhere else, so a caller wanting
  // another signer must pass a beforeSigning, even one that does nothing.
  if (beforeSigning) {
    beforeSigning(bundle);
    mustRun({campaign.tools.codesign(), "sign", "--key", key.empty() ? campaign.tmpl.key : key, bundle});
  }
  if (afterSigning) afterSigning(bundle);
  // Set before the request is written, because request() copies this path into it.
  world.archive = world.base + "/update.zip";
  mustRun({campaign.tools.archive(), "-c", "-k", "--keepParent", bundle, world.archive});
  setRequest(world, request(world, world.target));
}

void craftedArchive(World& world, const std::vector<test::CraftedEntry>& entries,
                    const std::function<void(std::string&)>& patch = {}) {
  world.archive = world.base + "/update.zip";
  test::writeZip(world.archive, entries);
  // The patch works on the finished file, since libarchive has filled in all sizes and offsets
  // only by then; it may also replace the bytes altogether.
  if (patch) {
    std::string bytes = test::readBytes(world.archive);
    patch(bytes);
    test::writeBytes(world.archive, bytes);
  }
  setRequest(world, request(world, world.target));
}

test::CraftedEntry dir(const std::string& name) { return {name, S_IFDIR | 0755, "", "", ""}; }
test::CraftedEntry file(const std::string& name, const std::string& data = "x") {
  return {name, S_IFREG | 0644, data, "", ""};
}
test::CraftedEntry link(const std::string& name, const std::string& target) {
  return {name, S_IFLNK | 0777, "", target, ""};
}

std::string info(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}
const std::string kGoodKeys =
    "<key>CFBundleIdentifier</key><string>com.tallowbright.vael</string>"
    "<key>CFBundleExecutable</key><string>vael-test-app</string>";

std::string binaryPlist(const std::string& version) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of each node set in it, so plist_free(dict) releases them all.
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(kBundleID));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("vael-test-app"));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  // Built with the length because a binary plist can contain zero bytes.
  std::string result(bytes, length);
  free(bytes);  // libplist 2.2 hands out malloc'd memory
  plist_free(dict);
  return result;
}

void writeState(World& world, const std::string& text) { writeFile(world.txn + "/state.json", text); }

// Apart from workspace, these are raw JSON fragments, so a case can put in a value of the wrong
// type. That is why phase carries its own quotes: with them it is a string, while a bare 3 is a
// number.
struct JournalFields {
  std::string relaunch = "false";
  std::string parent = "0";
  std::string launchPID = "0";
  std::string workspace;  // the right one when empty
  std::string phase = "\"prepared\"";
};

std::string journal(const World& world, const JournalFields& f) {
  return R"({"phase":)" + f.phase + R"(,"volume":"","workspace":")" +
         (f.workspace.empty() ? world.workspace() : f.workspace) +
         R"(","requirement":"x","relaunch":)" + f.relaunch + R"(,"parent":)" + f.parent +
         R"(,"launchPID":)" + f.launchPID + "}";
}

JournalFields inPhase(const std::string& phase) {
  JournalFields f;
  f.phase = "\"" + phase + "\"";
  return f;
}

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Feeds files that are no command or no confirmation while the installer
// waits, then the real one; each must leave the phase alone.
std::vector<std::string> feed(World& world, int pid, const std::string& file, const std::string& phase,
                              const std::vector<std::string>& bad, const std::string& good) {
  std::vector<std::string> problems;
  Findings findings;
  // Waits up to 600 times 50 ms, 30 seconds, for the phase in which the file is expected. If it
  // never comes, the phase check in the loop below reports it.
  for (int i = 0; i < 600 && readJournal(world, findings).phase != phase; ++i) ::usleep(50000);
  for (const auto& text : bad) {
    writeFile(world.txn + "/" + file + ".tmp", text);
    // The rename puts the whole text in place at once, so the installer meets exactly this content
    // and not a file still being written.
    fs::rename(world.txn + "/" + file + ".tmp", world.txn + "/" + file);
    ::usleep(700000);  // a few polls
    // An installer that has ended counts as a problem as well, since it should still be waiting. A
    // journal that fails to decode has no phase and so is caught here too.
    if (readJournal(world, findings).phase != phase || hasEnded(pid))
      problems.push_back(file + " " + text + " was taken for real");
  }
  writeFile(world.txn + "/" + file, good);
  return problems;
}

// The helper lambdas may capture `all` by reference because they are used only in here. The
// functions stored in the table outlive this call, so they capture their inputs by value.
std::vector<Case> cases() {
  std::vector<Case> all;
  auto invalidRequest = [&](const std::string& name, std::function<std::string(const World&)> text) {
    all.push_back({"request: " + name,
                   [text](const Campaign&, World& w, std::string&) { setRequest(w, text(w)); },
                   Expect::invalid, "", "", {}});
  };
  invalidRequest("not JSON", [](const World&) { return R"({"target":)"; });
  invalidRequest("an array", [](const World&) { return "[]"; });
  invalidRequest("target a number", [](const World& w) {
    std::string t = request(w, w.target);
    // The two extra characters are the quotes: "target":"/a/Vael.app" becomes "target":5, still
    // valid JSON.
    return t.replace(t.find('"' + w.target + '"'), w.target.size() + 2, "5");
  });
  invalidRequest("target null", [](const World& w) {
    std::string t = request(w, w.target);
    return t.replace(t.find('"' + w.target + '"'), w.target.size() + 2, "null");
  });
  invalidRequest("arguments a string", [](const World& w) {
    std::string t = request(w, w.target);
    return t.replace(t.find("[]"), 2, "\"--fresh-start=1\"");
  });
  invalidRequest("argument without the prefix", [](const World& w) { return request(w, w.target, "\"--evil\""); });
  invalidRequest("another bundle identifier", [](const World& w) {
    std::string t = request(w, w.target);
    return t.replace(t.find("com.tallowbright.vael"), 21, "com.example.other");
  });
  invalidRequest("target not an .app", [](const World& w) { return request(w, w.apps + "/Vael.txt"); });
  invalidRequest("archive missing", [](const World& w) {
    std::string t = request(w, w.target);
    // The key is misspelt, not removed, so the text remains valid JSON and only the expected
    // member is absent.
    return t.replace(t.find("\"archive\""), 9, "\"archiv\"");
  });
  all.push_back({"request: target through a symbolic link",
                 [](const Campaign&, World& w, std::string&) {
                   // The link leads to the real Applications folder, so the path would resolve to
                   // the right bundle; the link in it is what must be refused.
                   fs::create_directory_symlink(w.apps, w.base + "/Linked");
                   setRequest(w, request(w, w.base + "/Linked/Vael.app"));
                 },
                 Expect::invalid, "", "", {}});
  all.push_back({"transaction reached through a symbolic link",
                 [](const Campaign&, World& w, std::string& txn) {
                   // Only the argument changes. world.txn keeps the real path, where runCase looks
                   // for changes to the journal.
                   fs::create_directory_symlink(w.txn, w.base + "/txnlink");
                   txn = w.base + "/txnlink";
                 },
                 Expect::invalid, "", "", {}});
  auto invalidJournal = [&](const std::string& name, std::function<std::string(const World&)> text) {
    all.push_back({"journal: " + name,
                   [text](const Campaign&, World& w, std::string&) { writeState(w, text(w)); },
                   Expect::invalid, "", "", {}});
  };
  invalidJournal("not JSON", [](const World&) { return R"({"phase":"prep)"; });
  invalidJournal("phase a number", [](const World& w) {
    JournalFields f;
    f.phase = "3";
    return journal(w, f);
  });
  invalidJournal("parent out of range", [](const World& w) {
    JournalFields f = inPhase("armed");
    // 2147483648 is one more than the largest signed 32-bit integer.
    f.parent = "2147483648";
    return journal(w, f);
  });
  invalidJournal("launchPID not whole", [](const World& w) {
    JournalFields f = inPhase("confirming");
    f.launchPID = "1.5";
    return journal(w, f);
  });
  invalidJournal("relaunch a string", [](const World& w) {
    JournalFields f = inPhase("armed");
    f.relaunch = "\"yes\"";
    return journal(w, f);
  });
  invalidJournal("workspace edited to point elsewhere", [](const World& w) {
    JournalFields f;
    // Lies under outside, so anything the installer made there would show in the snapshot.
    f.workspace = w.base + "/outside/.vael-update-txn";
    return journal(w, f);
  });
  invalidJournal("workspace with another name", [](const World& w) {
    JournalFields f;
    f.workspace = w.apps + "/.vael-update-other";
    return journal(w, f);
  });
  all.push_back({"journal: an unknown phase",
                 [](const Campaign&, World& w, std::string&) { writeState(w, journal(w, inPhase("exploding"))); },
                 Expect::unfinished, "", "", {}});
  all.push_back({"journal: a symbolic link to another journal",
                 [](const Campaign&, World& w, std::string&) {
                   // The linked journal says completed while the old bundle is still installed.
                   // checkAtEnd would call that a problem, so runCase leaves that check out for
                   // this case.
                   writeFile(w.base + "/outside/state.json", journal(w, inPhase("completed")));
                   fs::create_symlink(w.base + "/outside/state.json", w.txn + "/state.json");
                 },
                 Expect::ends, "completed", "", {}});
  all.push_back({"lock: a symbolic link",
                 [](const Campaign&, World& w, std::string&) {
                   // The link dangles: creating the lock through it would make outside/lock, which
                   // the snapshot would show.
                   fs::create_symlink(w.base + "/outside/lock", w.txn + "/lock");
                 },
                 Expect::invalid, "", "", {}});

  // Commands and confirmations written half-way or with the wrong types.
  all.push_back({"command: half-written, wrong types, unknown action, then restart",
                 [](const Campaign&, World& w, std::string&) { fs::remove(w.txn + "/command.json"); },
                 Expect::ends, "completed", "",
                 [](const Campaign&, World& w, int pid) {
                   // The rejects are a text cut short, a parent that is a string, one that is
                   // missing, an action in capitals, a parent beyond 32 bits and an array. Setup
                   // removed command.json first, so no ready command can end the wait in
                   // "prepared" before they are tried.
                   return feed(w, pid, "command.json", "prepared",
                               {R"({"action":"rest)", R"({"action":"restart","parent":"0"})",
                                R"({"action":"restart"})", R"({"action":"RESTART","parent":0})",
                                R"({"action":"cancel","parent":1e10})", R"(["restart",0])"},
                               R"({"action":"restart","parent":0})");
                 }});
  all.push_back({"boot: half-written, wrong types, wrong target, then the real one",
                 [](const Campaign&, World&, std::string&) {}, Expect::ends, "completed", "",
                 [](const Campaign&, World& w, int pid) {
                   // A target with a trailing slash and a version given as a number must both be
                   // refused. The last file has an unknown member, `extra`, and must still be
                   // accepted for the case to reach "completed".
                   return feed(w, pid, "boot.json", "confirming",
                               {R"({"version":"2.0","tar)", R"({"version":2.0,"target":")" + w.target + R"("})",
                                R"({"version":"2.0","target":")" + w.target + R"(/"})", R"(["2.0"])",
                                R"({"version":"1.0","target":")" + w.target + R"("})"},
                               R"({"version":"2.0","target":")" + w.target + R"(","extra":1})");
                 }});

  // Archives.
  auto badArchive = [&](const std::string& name, std::vector<test::CraftedEntry> entries,
                        const std::string& code, std::function<void(std::string&)> patch = {}) {
    all.push_back({"archive: " + name,
                   [entries, patch](const Campaign&, World& w, std::string&) {
                     // @OUT@ stands for the world's outside folder, whose path is unknown when the
                     // table is built. The captured list is const, so a copy is filled in.
                     auto list = entries;
                     for (auto& e : list) {
                       auto at = e.name.find("@OUT@");
                       if (at != std::string::npos) e.name.replace(at, 5, w.base + "/outside");
                       at = e.linkTarget.find("@OUT@");
                       if (at != std::string::npos) e.linkTarget.replace(at, 5, w.base + "/outside");
                     }
                     craftedArchive(w, list, patch);
                   },
                   Expect::ends, "failed", code, {}});
  };
  badArchive("an absolute path", {dir("Vael.app/"), file("@OUT@/absolute")}, "extract-failed");
  // Vael.app/.. is the extraction folder itself and the second .. its parent, so the entry points
  // out of it.
  badArchive("a .. entry", {dir("Vael.app/"), file("Vael.app/../../outside/dotdot")}, "extract-failed");
  // The link comes before the file: extracted in this order, the last entry would be written
  // through it into outside.
  badArchive("an entry through a link",
             {dir("Vael.app/"), dir("Vael.app/Contents/"), link("Vael.app/Contents/out", "@OUT@"),
              file("Vael.app/Contents/out/through")},
             "extract-failed");
  // 4096 bytes of content are declared as 0xFFFFFF00, 4294967040 bytes. The value stays below
  // 0xFFFFFFFF, which ZIP reserves to refer to a Zip64 field.
  badArchive("a huge declared size", {dir("Vael.app/"), file("Vael.app/big", std::string(4096, 'b'))},
             "extract-failed", [](std::string& zip) { test::setDeclaredSize(zip, "Vael.app/big", 0xFFFFFF00u); });
  {
    std::vector<test::CraftedEntry> many = {dir("Vael.app/"), dir("Vael.app/Contents/")};
    for (int i = 0; i < 5000; ++i) many.push_back(file("Vael.app/Contents/f" + std::to_string(i)));
    // The expected code is the signature's, so the 5002 entries must get through extraction first;
    // their number alone is no reason to refuse.
    badArchive("thousands of entries, unsigned", many, "signature-invalid");
  }
  badArchive("a bundle nested in a folder", {dir("folder/"), dir("folder/Vael.app/"), file("folder/Vael.app/x")},
             "invalid-archive");
  badArchive("two bundles", {dir("Vael.app/"), dir("Other.app/")}, "invalid-archive");
  badArchive("no bundle at all", {file("readme")}, "invalid-archive");
  // The patch throws the written archive away; only the local header signature at the start is
  // left of a ZIP.
  badArchive("not a ZIP", {}, "extract-failed", [](std::string& zip) { zip = "PK\x03\x04 garbage"; });

  // Info.plist of the new bundle, signed as it is.
  auto plistCase = [&](const std::string& name, std::function<std::string()> text, const std::string& phase,
                       const std::string& code) {
    all.push_back({"Info.plist: " + name,
                   [text](const Campaign& c, World& w, std::string&) {
                     // Edited before signing, so the seal is made over the altered plist and the
                     // case tests how the plist is read.
                     newArchive(c, w, [&](const std::string& b) { writeFile(b + "/Contents/Info.plist", text()); });
                   },
                   Expect::ends, phase, code, {}});
  };
  plistCase("binary", [] { return binaryPlist(kNewVersion); }, "completed", "");
  plistCase("binary, wrong version", [] { return binaryPlist("9.9"); }, "failed", "version-mismatch");
  plistCase("malformed XML", [] { return info(kGoodKeys + "<key>CFBundleShortVersionString</key><string>2.0"); },
            "failed", "");
  plistCase("version an integer",
            [] { return info(kGoodKeys + "<key>CFBundleShortVersionString</key><integer>2</integer>"); },
            "failed", "version-mismatch");
  plistCase("identifier missing",
            [] {
              return info("<key>CFBundleExecutable</key><string>vael-test-app</string>"
                          "<key>CFBundleShortVersionString</key><string>2.0</string>");
            },
            "failed", "");
  plistCase("a NUL byte inside the version string",
            [] {
              // The NUL is added as a std::string because a literal would end there. Code reading
              // only up to it would see 2.0, the version requested.
              return info(kGoodKeys + "<key>CFBundleShortVersionString</key><string>2.0" +
                          std::string(1, '\0') + "x</string>");
            },
            "failed", "");
  plistCase("not a dictionary", [] { return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"; },
            "failed", "");

  // Signatures.
  auto sealCase = [&](const std::string& name, std::function<void(const Campaign&, const std::string&)> after,
                      const std::string& otherKey = "") {
    all.push_back({"signature: " + name,
                   [after, otherKey](const Campaign& c, World& w, std::string&) {
                     std::string key;
                     if (!otherKey.empty()) {
                       key = w.base + "/other.pem";
                       mustRun({c.tools.codesign(), "keygen", key});
                     }
                     // The edit that does nothing makes newArchive sign again, with the new key.
                     // Without another key no function is passed, and `after` alone spoils the
                     // bundle as makeBundle left it.
                     newArchive(c, w, key.empty() ? std::function<void(const std::string&)>{}
                                                  : [](const std::string&) {},
                                [&](const std::string& b) { if (after) after(c, b); }, key);
                   },
                   Expect::ends, "failed", "signature-invalid", {}});
  };
  sealCase("truncated", [](const Campaign&, const std::string& b) {
    const std::string seal = b + "/Contents/_CodeSignature/seal";
    const std::string text = readFile(seal);
    writeFile(seal, text.substr(0, text.size() / 2));
  });
  sealCase("a sealed file altered", [](const Campaign&, const std::string& b) {
    writeFile(b + "/Contents/Resources/notes.txt", "version 2.1\n");
  });
  sealCase("a file added after signing", [](const Campaign&, const std::string& b) {
    // Going over the sealed files alone would not reveal this; the files present must be compared
    // with the seal too.
    writeFile(b + "/Contents/Resources/added", "x");
  });
  sealCase("signed with another key", {}, "other");
  sealCase("a link out of the bundle", [](const Campaign&, const std::string& b) {
    fs::remove(b + "/Contents/Resources/readme");
    fs::create_symlink("/etc/passwd", b + "/Contents/Resources/readme");
  });
  return all;
}

// Everything the world held outside its own places, to tell that a case
// touched nothing there.
std::string outsideSnapshot(const World& world) {
  std::string listing;
  for (const auto& entry : fs::recursive_directory_iterator(world.base + "/outside"))
    listing += entry.path().string() + "\n";
  // Names that belong in the world. Some, such as installer.log, can appear after the first
  // snapshot and would otherwise count as strays.
  static const std::set<std::string> own = {"Applications", "txn", "outside", "app.log",
                                            "installer.log", "src", "update.zip", "Linked",
                                            "txnlink", "other.pem"};
  for (const auto& entry : fs::directory_iterator(world.base))
    if (!own.count(entry.path().filename())) listing += "stray " + entry.path().string() + "\n";
  return listing;
}

std::vector<std::string> runCase(const Campaign& campaign, const Case& c, const std::string& base) {
  std::vector<std::string> problems;
  World world = makeWorld(campaign.tmpl, base);
  fs::create_directories(base + "/outside");
  writeFile(base + "/outside/keep", "keep");
  std::string txn = world.txn;
  c.setup(campaign, world, txn);
  // Read after setup, which may have written a hostile journal: the invalid and unfinished cases
  // must leave precisely that text.
  const std::string stateBefore = readFile(world.txn + "/state.json");
  const std::string before = outsideSnapshot(world);
  const std::string log = base + "/installer.log";
  std::vector<std::string> env = world.env();
  if (c.name.rfind("boot:", 0) == 0) env.push_back("VAEL_TEST_APP_MODE=silent");
  Outcome outcome{true, 1};
  // An unfinished case gets two starts, and an exit of 0 at either ends the loop and is reported
  // below. The others get up to ten, until one exits 0.
  for (int start = 0; start < (c.expect == Expect::unfinished ? 2 : 10); ++start) {
    const int pid = startProgram({campaign.tools.update(), txn}, log, env);
    if (c.whileRunning && start == 0) {
      auto more = c.whileRunning(campaign, world, pid);
      problems.insert(problems.end(), more.begin(), more.end());
    }
    int waited = 0;
    // 600 waits of 100 ms allow a start about a minute before it is killed.
    while (!hasEnded(pid) && waited < 600) {
      ::usleep(100000);
      ++waited;
    }
    if (waited >= 600) {
      ::kill(pid, SIGKILL);
      problems.push_back("the installer hung");
    }
    outcome = waitFor(pid);
    if (outcome.exited && outcome.status == 0) break;
  }
  endChildren();
  Findings findings;
  Findings decoding;  // a hostile journal is expected not to decode
  // checkAtEnd reads the journal again with the real findings, so decoding errors still count
  // where that check runs.
  const Journal journal = readJournal(world, decoding);
  const auto installed = verifiedVersion(world.target, campaign.tmpl.requirement);
  const std::string logText = readFile(log);
  switch (c.expect) {
    case Expect::invalid:
      if (!(outcome.exited && outcome.status == 0)) problems.push_back("did not exit 0");
      if (c.name.rfind("lock:", 0) != 0 && countOf(logText, "Invalid update transaction") == 0)
        problems.push_back("no \"Invalid update transaction\" line");
      if (readFile(world.txn + "/state.json") != stateBefore) problems.push_back("the journal was written");
      if (installed != std::optional<std::string>(kOldVersion)) problems.push_back("the target changed");
      break;
    case Expect::unfinished:
      if (!(outcome.exited && outcome.status == 1)) problems.push_back("did not exit 1");
      if (readFile(world.txn + "/state.json") != stateBefore) problems.push_back("the journal was written");
      if (installed != std::optional<std::string>(kOldVersion)) problems.push_back("the target changed");
      break;
    case Expect::ends: {
      if (c.name.find("symbolic link to another journal") == std::string::npos) {
        checkAtEnd(world, campaign.tmpl, {c.phase}, findings);
      }
      if (!c.code.empty() && journal.error != c.code)
        problems.push_back("error \"" + journal.error.value_or("") + "\", expected \"" + c.code + "\"");
      break;
    }
  }
  problems.insert(problems.end(), findings.problems.begin(), findings.problems.end());
  if (outsideSnapshot(world) != before) problems.push_back("something outside its place changed");
  // The snapshot lists only paths, so a change of content needs a check of its own.
  if (readFile(base + "/outside/keep") != "keep") problems.push_back("outside/keep changed");
  // runHostileInputs counts lost cases by searching for this wording; change both together.
  if (!installed) problems.push_back("no working application left");
  return problems;
}

}  // namespace

std::vector<Row> runHostileInputs(const Campaign& campaign) {
  const auto all = cases();
  int passed = 0;
  int lost = 0;
  // Independent cases run side by side, each in a subreaper of its own.
  std::vector<int> pids;
  const std::string dir = campaign.root + "/hostile";
  fs::create_directories(dir);
  std::size_t next = 0;
  int runningCount = 0;
  auto result = [&](std::size_t i) { return dir + "/" + std::to_string(i) + ".result"; };
  // Starts children until campaign.jobs are running, then waits for one to end. jobs must be at
  // least 1: with 0 nothing would start and the loop would not end.
  while (next < all.size() || runningCount > 0) {
    if (next < all.size() && runningCount < campaign.jobs) {
      const std::size_t i = next++;
      // The child leaves through _exit, so it neither goes on with the parent's loop nor flushes
      // output buffers copied by the fork.
      if (::fork() == 0) {
        becomeSubreaper();
        std::vector<std::string> problems;
        try {
          problems = runCase(campaign, all[i], dir + "/" + std::to_string(i));
        } catch (const std::exception& error) {
          problems.push_back(error.what());
        }
        endChildren();
        std::string text;
        for (const auto& p : problems) text += " -- " + p;
        writeFile(result(i), text);
        ::_exit(0);
      }
      ++runningCount;
      continue;
    }
    if (::waitpid(-1, nullptr, 0) > 0) --runningCount;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string problems = readFile(result(i));
    if (problems.empty()) ++passed;
    if (problems.find("no working application") != std::string::npos) ++lost;
    std::cout << (problems.empty() ? "  ok    " : "  FAULT ") << all[i].name << problems << "\n";
    // A failed case keeps its folder, so its log and journal can be examined.
    if (problems.empty()) removeTree(dir + "/" + std::to_string(i));
  }
  return {Row{"hostile inputs", static_cast<int>(all.size()), passed, lost,
              "requests, journals, commands, boot files, archives, Info.plist, signatures"}};
}

}  // namespace vael::campaign
