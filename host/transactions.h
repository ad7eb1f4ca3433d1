#pragma once
// Transactions as the host sees them: creating one, sending the host's
// command, reading the journal. Every file is written with `durable`
// (temporary file, flush, rename, directory flush), in the records' own JSON
// form, so the installer reads exactly what the host meant.
#include <optional>
#include <string>
#include <vector>

#include "host/places.h"
#include "platform/file_system.h"

namespace vael {

// What a host orders. `target` and `archive` must be absolute paths already
// in standard form (the relaunched application confirms with the target's
// exact text); the other rules are the installer's own.
struct UpdateOrder {
  std::string target;
  std::string archive;
  std::string version;
  std::string bundleID;
  std::vector<std::string> arguments;
};

// The journal's parts a progress display needs.
struct Journal {
  std::string phase;
  std::optional<std::string> error;
  std::optional<std::string> errorPhase;

  bool operator==(const Journal&) const = default;
};

// A refusal: PlatformError in the `other` domain whose message begins with
// "refused: " and names the rule broken.
[[noreturn]] void refuse(const std::string& rule);
bool isRefusal(const PlatformError& error);

bool isTerminalPhase(const std::string& phase);

// Makes `path` and its missing parents, each new one with mode 0700.
void makeFolders(const std::string& path);

// Makes a new transaction directory below places.transactions (mode 0700,
// parents made as needed) and writes its request.json, whose `agent` names
// the unit that startInstaller will write. Returns the directory's path.
// Refuses (see refuse) a request that breaks a rule, and one whose target
// has another transaction that is not terminal yet; concurrent calls are
// serialized by a lock file in places.transactions. Other failures throw
// PlatformError or Failure from the storage layer.
std::string createTransaction(FileSystem& files, const HostPlaces& places, const UpdateOrder& order);

// Writes command.json. `action` is "cancel", "restart" or "quit"; "restart"
// and "quit" are refused unless the journal says "prepared", so a host never
// quits for an update that could still fail in preparation.
void sendCommand(FileSystem& files, const std::string& directory, const std::string& action,
                 int parent);

// The journal, or nullopt while the installer has not written one yet.
// Throws the read or decoding error of an existing but unusable state.json.
std::optional<Journal> readJournal(FileSystem& files, const std::string& directory);

// The transaction directories below places.transactions (none when it does
// not exist).
std::vector<std::string> transactionDirectories(FileSystem& files, const HostPlaces& places);

// The request's target of a transaction, or nullopt when its request.json
// cannot be read or decoded.
std::optional<std::string> requestTarget(FileSystem& files, const std::string& directory);

}  // namespace vael
