/*
 * Turns a message kind and its texts into one finished text and passes it to the Log in a single
 * write. Only the failed kind uses `second`; the others drop it.
 */
#include "platform/log.h"

namespace vael {

void logMessage(Log& log, Message message, const std::string& first, const std::string& second) {
  switch (message) {
    case Message::invalidTransaction: log.write("Invalid update transaction: " + first); return;
    case Message::status: log.write("Vael update: " + first); return;
    case Message::failed: log.write("Vael update failed in " + first + ": " + second); return;
    case Message::recoveryPending: log.write("Recovery remains pending: " + first); return;
    case Message::reopenFailed: log.write("Restored application could not reopen: " + first); return;
  }
}

}  // namespace vael
