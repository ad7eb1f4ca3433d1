// The phase driver, the journal writer and the failure path.
#include "engine/installer.h"
#include "records/phases.h"
#include "platform/error.h"
#include "storage/storage.h"

namespace vael {

void Installer::execute() {
  if (isOneOf(state_.phase, terminalPhases)) return;
  if (state_.phase == phase::preparing) prepare();
  if (state_.phase == phase::prepared) arm();
  if (state_.phase == phase::replacing || state_.phase == phase::rollingBack) {
    if (!state_.error) {
      state_.error = code::installerInterrupted;
      state_.errorPhase = state_.phase;
    }
    save(phase::rollingBack);
    recover();
    return;
  }
  if (state_.phase == phase::armed) commit();
  if (state_.phase == phase::installed || state_.phase == phase::confirming) confirm();
}

void Installer::save(const std::optional<std::string>& phase) {
  if (phase) state_.phase = *phase;
  durable(services_.files, encodeState(state_), stateURL_);
  status(state_.phase);
}

void Installer::status(const std::string& text) {
  if (lastStatus_ == text) return;
  lastStatus_ = text;
  logMessage(services_.log, Message::status, text);
}

void Installer::fail(std::exception_ptr error) {
  logMessage(services_.log, Message::failed, state_.phase, describe(error));
  if (!state_.error) {
    state_.error = errorCode(error);
    state_.errorPhase = state_.phase;
  }
  try {
    // "completed" and "rolled-back" are in memory here only when their own
    // save failed, after the swap began: the journal on disk still says the
    // bundles are being handled, so this is a failure after the swap and is
    // rolled back, never recorded as "failed".
    if (isOneOf(state_.phase, rollbackPhases) || state_.phase == phase::completed ||
        state_.phase == phase::rolledBack) {
      save(phase::rollingBack);
      if (runningTarget()) return;
      recover();
    } else {
      save(phase::failed);
    }
  } catch (...) {
    logMessage(services_.log, Message::recoveryPending, describe(std::current_exception()));
    try {
      save(phase::rollingBack);
    } catch (...) {
    }
  }
}

}  // namespace vael
