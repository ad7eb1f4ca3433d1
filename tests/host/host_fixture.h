#pragma once
// A scratch home for the host's toolkit: state and config folders, a target
// bundle folder, and helpers to play the installer's part in the journal.

#include <filesystem>
#include <fstream>
#include <string>

#include "host/places.h"
#include "host/transactions.h"
#include "platform/linux/posix_file_system.h"
#include "records/records.h"
#include "tests/support/scratch_dir.h"

namespace vael::testing {

struct HostScratch {
  HostScratch() {
    root = scratch.path();
    places = {root + "/state/vael/transactions", root + "/config/systemd/user", root + "/config/autostart"};
    target = root + "/Applications/Vael.app";
    std::filesystem::create_directories(target + "/Contents/MacOS");
  }

  UpdateOrder order() const {
    return {target, root + "/update.zip", "2.0", "com.tallowbright.vael", {}};
  }
  std::string create() { return createTransaction(files, places, order()); }

  // Writes state.json as the installer would, in `phase`.
  void journal(const std::string& directory, const std::string& phase,
               std::optional<std::string> error = std::nullopt) {
    State state{phase, "", root + "/Applications/.vael-update-x", "", error,
                error ? std::optional<std::string>("preparing") : std::nullopt};
    write(directory + "/state.json", encodeState(state));
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& path) { return files.readFile(path); }
  static bool present(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
  }

  PosixFileSystem files;
  ScratchDir scratch;  // root, removed when the object goes
  std::string root, target;
  HostPlaces places;
};

// The message of the refusal `f` throws, or "" when it throws none.
template <typename F>
std::string refusalOf(F f) {
  try {
    f();
  } catch (const PlatformError& e) {
    if (isRefusal(e)) return e.message();
    throw;
  }
  return "";
}

}  // namespace vael::testing
