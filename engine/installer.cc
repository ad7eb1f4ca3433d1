/*
 * Sets up a run from its transaction directory and derives the paths the phases share. The
 * constructor checks the request, then resumes from a saved journal or starts a new one in memory.
 * The staged and backup bundles both hang off the workspace path in that state.
 */
#include "engine/installer.h"

#include "records/phases.h"
#include "platform/paths.h"
#include "records/failure.h"
#include "records/request_rules.h"

namespace vael {

Installer::Installer(const Services& services, std::string directory)
    : services_(services), directory_(std::move(directory)) {
  FileSystem& files = services_.files;
  request_ = decodeRequest(files.readFile(joinPath(directory_, "request.json")));
  target_ = standardizePath(request_.target, files.currentDirectory());
  stateURL_ = joinPath(directory_, "state.json");

  // Every rule throws the same code and none has a side effect, so the order
  // among them cannot be observed.
  if (brokenRequestRule(request_, target_, files) || files.resolveLinks(directory_) != directory_)
    throw Failure(code::invalidRequest);

  if (files.exists(stateURL_)) {
    state_ = decodeState(files.readFile(stateURL_));
  } else {
    state_.phase = phase::preparing;
    state_.workspace = joinPath(parentPath(target_), kWorkspacePrefix + lastComponent(directory_));
  }
  // A loaded journal is checked as well, because its workspace path is later removed and moved
  // into. It must lie beside the target: for /opt/A.app and transaction t1, that is /opt/ plus the
  // prefix and t1.
  if (parentPath(state_.workspace) != parentPath(target_)) throw Failure(code::invalidRequest);
  if (lastComponent(state_.workspace) != kWorkspacePrefix + lastComponent(directory_))
    throw Failure(code::invalidRequest);
}

std::string Installer::workspace() const { return state_.workspace; }
std::string Installer::staged() const { return joinPath(workspace(), "new.app"); }
std::string Installer::backup() const { return joinPath(workspace(), "old.app"); }
std::string Installer::commandURL() const { return joinPath(directory_, "command.json"); }

}  // namespace vael
