/*
 * Tells waiting transactions that the application has started, by writing boot.json into their
 * directories. The running bundle's path, with links resolved, is compared as text with the target
 * in each request.json. An argument naming a directory selects that one transaction, and its
 * errors reach the caller; without it the transactions folder is searched, and entries that cannot
 * be used are passed over.
 */
#include "host/confirmation.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/transactions.h"
#include "records/records.h"
#include "platform/linux/posix_processes.h"
#include "platform/paths.h"
#include "storage/storage.h"

namespace vael {

std::optional<std::string> ownBundle() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long path silently and adds no NUL. A result that fills the buffer may be cut,
  // so 4096 bytes are rejected and 4095 accepted.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return bundleOfProgram(std::string_view(buffer, static_cast<size_t>(n)));
}

void writeBoot(FileSystem& files, const std::string& directory, const std::string& version,
               const std::string& target) {
  nlohmann::json boot = {{"version", version}, {"target", target}};
  durable(files, boot.dump(), joinPath(directory, "boot.json"));
}

std::vector<std::string> confirmStart(FileSystem& files, const HostPlaces& places,
                                      const std::vector<std::string>& arguments,
                                      const std::string& version, const std::string& bundle) {
  const std::string self = files.resolveLinks(standardizePath(bundle, files.currentDirectory()));
  std::optional<std::string> given;
  for (const auto& argument : arguments)
    if (argument.starts_with(kUpdateArgument)) given = argument.substr(std::string(kUpdateArgument).size());

  if (given) {
    const std::string directory = standardizePath(*given, files.currentDirectory());
    const Request request = decodeRequest(files.readFile(joinPath(directory, "request.json")));
    // The comparison is exact, so a request whose target was written through a symbolic link does
    // not match the resolved path.
    if (request.target != self)
      refuse("this application runs from " + self + ", not from the transaction's target " +
             request.target);
    // The journal's phase is not consulted on this path; the argument alone decides which
    // transaction is confirmed.
    writeBoot(files, directory, version, request.target);
    return {directory};
  }

  std::vector<std::string> confirmed;
  for (const auto& directory : transactionDirectories(files, places)) {
    const auto target = requestTarget(files, directory);
    if (!target || *target != self) continue;
    try {
      const auto journal = readJournal(files, directory);
      // A transaction without a journal, or in another phase, is not waiting for this start and
      // gets no boot.json.
      if (!journal || (journal->phase != "installed" && journal->phase != "confirming")) continue;
      writeBoot(files, directory, version, *target);
      confirmed.push_back(directory);
    } catch (...) {
      // One unusable transaction must not keep the others unconfirmed.
    }
  }
  return confirmed;
}

}  // namespace vael
