#pragma once
// Every platform service the engine uses, passed in by the caller. Only the
// program's main wires the real ones; tests pass fakes. Nothing is owned here.
#include <string>

#include "platform/child_processes.h"
#include "platform/clock.h"
#include "platform/code_signing.h"
#include "platform/file_system.h"
#include "platform/launcher.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/processes.h"

namespace vael {

struct Services {
  FileSystem& files;
  CodeSigning& signing;
  Processes& processes;
  Launcher& launcher;
  MainQueue& mainQueue;
  Clock& clock;
  ChildProcesses& children;
  Log& log;
  // The archive tool run to extract the update: vael-archive beside the
  // installer's own executable.
  std::string archiveTool;
  // The folder of the per-user agent's files; the installer removes its own
  // agent file from there at the end.
  std::string agentDirectory;
};

}  // namespace vael
