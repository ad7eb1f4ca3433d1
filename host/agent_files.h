#pragma once
// The texts of the files that start the installer: the systemd user unit and,
// where no user manager runs, the supervisor's XDG autostart entry. Paths and
// values are quoted so that no character in them can change what is run.
#include <string>
#include <utility>
#include <vector>

namespace vael {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// Seconds between an installer's exit with status 1 (or its death by a
// signal) and its next start, so that a rollback waiting for the application
// does not spin.
inline constexpr int kRestartSeconds = 5;

// The variables a relaunched application needs to reach the desktop session
// (DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS), and
// XDG_CONFIG_HOME, from which the installer finds the unit folder it removes
// its unit from; each one only when set in this process.
EnvironmentEntries sessionEnvironment();

// The unit: started again after a failure or a signal, not after status 0 or
// 2 (usage); never rate-limited; only the installer is stopped with the unit,
// so the relaunched application outlives it; enabled into default.target so
// that it runs again after a reboot. Throws PlatformError (domain other) when
// a path or value holds a control character, which no unit line can carry,
// or the installer's path a quote or a backslash, which systemd refuses in a
// program's name.
std::string unitText(const std::string& installer, const std::string& directory,
                     const EnvironmentEntries& environment);

// The autostart entry that runs `supervisor supervise DIRECTORY --installer
// INSTALLER` at login. Throws like unitText.
std::string autostartText(const std::string& supervisor, const std::string& installer,
                          const std::string& directory);

}  // namespace vael
