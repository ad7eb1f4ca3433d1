#include "host/agent_files.h"

#include <stdlib.h>

#include "platform/error.h"
#include "platform/paths.h"

namespace vael {
namespace {

void checkPrintable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      throw PlatformError(ErrorDomain::other, 0, "a control character cannot go into a unit or entry: " + text);
}

// A systemd word in double quotes: backslash and quote escaped, "%" doubled
// against specifier expansion and, in a command's arguments (not its
// program, which systemd does not expand), "$" doubled against variable
// expansion.
std::string unitQuoted(const std::string& text, bool expanded) {
  checkPrintable(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && expanded) out += '$';
    out += c;
  }
  return out + "\"";
}

// A desktop-entry Exec argument: quoted, with '"', '`', '$' and '\' escaped
// inside the quotes, then every '\' escaped again for the string value, and
// "%" doubled against field codes.
std::string execQuoted(const std::string& text) {
  checkPrintable(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Free text of a unit line (specifiers expanded) or of an entry value
// (backslash escapes read).
std::string plainText(const std::string& text, char special) {
  checkPrintable(text);
  std::string out;
  for (char c : text) {
    if (c == special) out += special;
    out += c;
  }
  return out;
}

}  // namespace

EnvironmentEntries sessionEnvironment() {
  EnvironmentEntries entries;
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME"})
    if (const char* value = getenv(name); value != nullptr && value[0] != '\0')
      entries.emplace_back(name, value);
  return entries;
}

std::string unitText(const std::string& installer, const std::string& directory,
                     const EnvironmentEntries& environment) {
  if (installer.find_first_of("\"'\\") != std::string::npos)
    throw PlatformError(ErrorDomain::other, 0,
                        "systemd runs no program whose path holds a quote or a backslash: " + installer);
  std::string text =
      "[Unit]\n"
      "Description=Vael update installer for transaction " + plainText(lastComponent(directory), '%') + "\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=" + unitQuoted(installer, false) + " " + unitQuoted(directory, true) + "\n"
      "Restart=on-failure\n"
      "RestartPreventExitStatus=2\n"
      "RestartSec=" + std::to_string(kRestartSeconds) + "\n"
      "KillMode=process\n";
  for (const auto& [name, value] : environment)
    text += "Environment=" + unitQuoted(name + "=" + value, false) + "\n";
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

std::string autostartText(const std::string& supervisor, const std::string& installer,
                          const std::string& directory) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vael update " + plainText(lastComponent(directory), '\\') + "\n"
         "NoDisplay=true\n"
         "Exec=" + execQuoted(supervisor) + " supervise " + execQuoted(directory) + " --installer " +
         execQuoted(installer) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace vael
