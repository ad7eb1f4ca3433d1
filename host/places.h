#pragma once
// Where the host's toolkit keeps transactions and the files that start the
// installer. Every path here is absolute; the toolkit never looks them up in
// the environment itself except through placesFromEnvironment.
#include <string>

#include "records/request_rules.h"

namespace vael {

struct HostPlaces {
  // $XDG_STATE_HOME/vael/transactions, with every symbolic link resolved so
  // that the installer, which refuses a transaction reached through a link,
  // accepts it.
  std::string transactions;
  // $XDG_CONFIG_HOME/systemd/user: the folder of the per-user agent's unit.
  std::string units;
  // $XDG_CONFIG_HOME/autostart: where the supervisor's login entry goes when
  // no user manager runs.
  std::string autostart;
};

// From $XDG_STATE_HOME (default $HOME/.local/state) and $XDG_CONFIG_HOME
// (default $HOME/.config); a relative value is ignored, as the XDG rules say.
// Throws PlatformError (domain other) when neither those nor a home folder
// can be found. Creates nothing.
HostPlaces placesFromEnvironment();

// The unit that starts the installer for the transaction named `name`.
std::string unitName(const std::string& name);
std::string unitPath(const HostPlaces& places, const std::string& name);
// The link that `systemctl --user enable` makes for that unit.
std::string enablementLink(const HostPlaces& places, const std::string& name);
// The supervisor's login entry for that transaction.
std::string autostartPath(const HostPlaces& places, const std::string& name);

}  // namespace vael
