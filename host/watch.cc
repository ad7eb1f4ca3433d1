/*
 * Polls a transaction's journal until it reaches a terminal phase, and renders a journal as text
 * or JSON. Changes are found by comparing whole Journal values, with a missing journal as a state
 * of its own.
 */
#include "host/watch.h"

#include <nlohmann/json.hpp>

namespace vael {

Journal watchJournal(FileSystem& files, const std::string& directory,
                     const std::function<void(const std::optional<Journal>&)>& onChange,
                     const std::function<void()>& pause) {
  std::optional<Journal> shown = readJournal(files, directory);
  onChange(shown);
  while (!shown || !isTerminalPhase(shown->phase)) {
    pause();
    // A state that comes and goes within one pause is not reported. A journal that disappears is
    // reported as nullopt and polling goes on, so the loop ends only with a value in `shown`.
    std::optional<Journal> now = readJournal(files, directory);
    if (now == shown) continue;
    shown = std::move(now);
    onChange(shown);
  }
  return *shown;
}

std::string describeJournal(const std::optional<Journal>& journal) {
  if (!journal) return "not started";
  std::string line = journal->phase;
  if (journal->error) {
    line += ": " + *journal->error;
    if (journal->errorPhase) line += " (in " + *journal->errorPhase + ")";
  }
  return line;
}

std::string journalJson(const std::optional<Journal>& journal) {
  nlohmann::json object = nlohmann::json::object();
  object["phase"] = journal ? nlohmann::json(journal->phase) : nlohmann::json(nullptr);
  if (journal && journal->error) object["error"] = *journal->error;
  if (journal && journal->errorPhase) object["errorPhase"] = *journal->errorPhase;
  return object.dump();
}

}  // namespace vael
