#pragma once
// Following a transaction's journal for a progress display.
#include <functional>
#include <optional>
#include <string>

#include "host/transactions.h"
#include "platform/file_system.h"

namespace vael {

// How often the installer's journal is looked at, as the installer polls.
inline constexpr double kWatchInterval = 0.25;

// Calls `onChange` with the journal as it is now (nullopt before the
// installer wrote one), then again every time its phase, error or error phase
// changes, calling `pause` between two reads, until the phase is terminal;
// returns that last journal. Throws what readJournal throws.
Journal watchJournal(FileSystem& files, const std::string& directory,
                     const std::function<void(const std::optional<Journal>&)>& onChange,
                     const std::function<void()>& pause);

// One line for people: "prepared", "failed: signature-invalid (in preparing)",
// "not started".
std::string describeJournal(const std::optional<Journal>& journal);
// The same as one compact JSON object: {"phase": ..., "error": ...,
// "errorPhase": ...} with absent members left out; "phase" is null before the
// installer wrote a journal.
std::string journalJson(const std::optional<Journal>& journal);

}  // namespace vael
