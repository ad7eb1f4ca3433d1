#pragma once
// The records exchanged with the host and their JSON form.
//
// Decoding: the text must be one JSON object; required members present with
// their JSON type (null refused); optional members absent or null read as
// absent; a Boolean is true or false only; a 32-bit integer is a whole number
// in range (5, 5.0 and 5e0 alike; 1.5 and 2147483648 fail); unknown members
// are ignored; names are exact. Every decode error is a PlatformError in the
// json domain whose text names the member.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vael {

struct Request {
  std::string target;
  std::string archive;
  std::string version;
  std::string bundleID;
  std::vector<std::string> arguments;
  std::string agent;
};

struct State {
  std::string phase;
  std::string volume;
  std::string workspace;
  std::string requirement;
  std::optional<std::string> error;
  std::optional<std::string> errorPhase;
  std::optional<std::string> originalVersion;
  bool relaunch = false;
  int parent = 0;
  int launchPID = 0;

  bool operator==(const State&) const = default;
};

struct Command {
  std::string action;
  int parent = 0;
};

Request decodeRequest(std::string_view text);
State decodeState(std::string_view text);
Command decodeCommand(std::string_view text);

// Compact JSON, members in field order, absent optionals left out.
std::string encodeState(const State& state);
// The writers a host uses; they follow the same rules.
std::string encodeRequest(const Request& request);
std::string encodeCommand(const Command& command);

}  // namespace vael
