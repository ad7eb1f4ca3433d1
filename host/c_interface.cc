// The C interface over the toolkit: every exception stops here.
#include <cstring>
#include <functional>

#include "host/confirmation.h"
#include "host/housekeeping.h"
#include "host/installer_start.h"
#include "host/places.h"
#include "host/transactions.h"
#include "host/vael_host.h"
#include "platform/error.h"
#include "platform/linux/posix_file_system.h"

namespace {

using namespace vael;

// The text is cut to fit: with a size of 4, "refused" arrives as "ref" and a terminating NUL. A
// null buffer or a size of zero writes nothing, so a caller may decline the message.
void copyOut(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Like copyOut, but a text that does not fit is an error, never cut.
void copyWhole(const std::string& text, char* buffer, size_t size) {
  // The terminating NUL needs a byte too, hence >=: a 16-byte buffer takes at most 15 characters.
  if (buffer == nullptr || text.size() >= size)
    throw PlatformError(ErrorDomain::other, 0, "the buffer is too small for " + text);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// Constructing a std::string from null is undefined, so a null C string becomes an empty one here
// and meets the ordinary checks; createTransaction, for one, refuses an empty target.
std::string text(const char* value) { return value ? value : ""; }

// Each entry point below runs its body through this, because an exception must not unwind into a C
// caller. The call's own result passes through unchanged, which lets some functions return a count
// or a yes/no instead of VAEL_HOST_OK.
int guarded(char* message, size_t messageSize, const std::function<int()>& call) {
  try {
    const int result = call();
    // Success empties the message, so text from an earlier failure in the same buffer is not
    // mistaken for a new one.
    copyOut("", message, messageSize);
    return result;
  } catch (const PlatformError& e) {
    copyOut(e.what(), message, messageSize);
    // Only a PlatformError can be a refusal; the other two handlers fall through to
    // VAEL_HOST_ERROR at the end.
    return isRefusal(e) ? VAEL_HOST_REFUSED : VAEL_HOST_ERROR;
  } catch (const std::exception& e) {
    copyOut(e.what(), message, messageSize);
  } catch (...) {
    copyOut("unknown error", message, messageSize);
  }
  return VAEL_HOST_ERROR;
}

}  // namespace

extern "C" {

int vael_host_create(const char* target, const char* archive, const char* version,
                     const char* bundle_id, const char* const* arguments, size_t argument_count,
                     char* directory, size_t directory_size, char* message, size_t message_size) {
  return guarded(message, message_size, [&] {
    UpdateOrder order{text(target), text(archive), text(version), text(bundle_id), {}};
    // With a count of zero the array is never read, so it may then be null. A null element becomes
    // an empty argument.
    for (size_t i = 0; i < argument_count; ++i) order.arguments.push_back(text(arguments[i]));
    PosixFileSystem files;
    const std::string made = createTransaction(files, placesFromEnvironment(), order);
    try {
      // The directory is the caller's only handle on the transaction, so a buffer too small for it
      // undoes the creation instead of returning a cut path.
      copyWhole(made, directory, directory_size);
    } catch (...) {
      // A transaction the caller cannot name would block its target for good.
      files.removeTree(made);
      // Passes the original error on to guarded, which puts it into the message.
      throw;
    }
    return VAEL_HOST_OK;
  });
}

int vael_host_send_command(const char* directory, const char* action, int parent, char* message,
                           size_t message_size) {
  return guarded(message, message_size, [&] {
    PosixFileSystem files;
    sendCommand(files, text(directory), text(action), parent);
    return VAEL_HOST_OK;
  });
}

int vael_host_read_journal(const char* directory, vael_host_journal* journal, char* message,
                           size_t message_size) {
  return guarded(message, message_size, [&] {
    PosixFileSystem files;
    const auto read = readJournal(files, text(directory));
    // The record is built in a zeroed local and handed over whole, so a field that does not fit
    // leaves the caller's record untouched. When there is no journal yet, started is false and the
    // texts stay empty.
    vael_host_journal out{};
    out.started = read.has_value();
    if (read) {
      out.terminal = isTerminalPhase(read->phase);
      copyWhole(read->phase, out.phase, sizeof out.phase);
      copyWhole(read->error.value_or(""), out.error, sizeof out.error);
      copyWhole(read->errorPhase.value_or(""), out.error_phase, sizeof out.error_phase);
    }
    if (journal == nullptr) throw PlatformError(ErrorDomain::other, 0, "no journal record given");
    *journal = out;
    return VAEL_HOST_OK;
  });
}

int vael_host_start(const char* directory, const char* installer, char* message,
                    size_t message_size) {
  return guarded(message, message_size, [&] {
    PosixFileSystem files;
    // The empty second option makes startInstaller look for the supervisor beside the installer.
    startInstaller(files, placesFromEnvironment(), text(directory), {text(installer), ""});
    return VAEL_HOST_OK;
  });
}

int vael_host_confirm_start(int argc, const char* const* argv, const char* version, char* message,
                            size_t message_size) {
  return guarded(message, message_size, [&] {
    const auto bundle = ownBundle();
    if (!bundle) throw PlatformError(ErrorDomain::other, 0, "this program runs from no .app bundle");
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(text(argv[i]));
    PosixFileSystem files;
    // The result is the number of transactions confirmed. Zero is an ordinary outcome of a start
    // with no update waiting.
    return static_cast<int>(
        confirmStart(files, placesFromEnvironment(), arguments, text(version), *bundle).size());
  });
}

int vael_host_remove_if_finished(const char* directory, char* message, size_t message_size) {
  return guarded(message, message_size, [&] {
    PosixFileSystem files;
    // 1 means the transaction was removed, 0 that it was left in place. The journal is not handed
    // to the C caller, so the report does nothing.
    return removeIfFinished(files, placesFromEnvironment(), text(directory), [](const Journal&) {})
               ? 1
               : 0;
  });
}

}  // extern "C"
