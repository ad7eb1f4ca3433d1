/*
 * Converts the installer's requests, states and commands between JSON text and structs. Each
 * decoder parses the text into an object, then pulls out its members through typed helpers that
 * throw PlatformError on the first one missing or of the wrong type, so no half-filled record is
 * returned. Members the decoders do not ask for are ignored. The encoders build an ordered
 * document under the same member names and pass it to dump, so a member added to one side must be
 * added to the other.
 */
#include "records/records.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace vael {
namespace {

using nlohmann::json;

// Being [[noreturn]] lets int32 end in a call to this without returning a value.
[[noreturn]] void reject(const std::string& what) {
  throw PlatformError(ErrorDomain::json, 1, "cannot decode record: " + what);
}

json parseObject(std::string_view text, const char* record) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw PlatformError(ErrorDomain::json, 2, std::string("cannot decode ") + record + ": " + e.what());
  }
  // The parser accepts any JSON value, such as a bare array or number, but the member lookups need
  // an object.
  if (!doc.is_object()) reject(std::string(record) + " is not a JSON object");
  return doc;
}

// Treats an explicit null like an absent member. The pointer refers into `doc`, so it must not
// outlive it.
const json* member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& required(const json& doc, const char* name) {
  const json* value = member(doc, name);
  if (!value) reject(std::string("member \"") + name + "\" is missing");
  return *value;
}

std::string text(const json& doc, const char* name) {
  const json& value = required(doc, name);
  if (!value.is_string()) reject(std::string("member \"") + name + "\" is not a string");
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const json& doc, const char* name) {
  const json* value = member(doc, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) reject(std::string("member \"") + name + "\" is not a string");
  return value->get<std::string>();
}

bool boolean(const json& doc, const char* name) {
  const json& value = required(doc, name);
  if (!value.is_boolean()) reject(std::string("member \"") + name + "\" is not a Boolean");
  return value.get<bool>();
}

int int32(const json& doc, const char* name) {
  const json& value = required(doc, name);
  const std::string bad = std::string("member \"") + name + "\" is not a 32-bit integer";
  // is_number_integer is also true for unsigned values, so this case has to come first:
  // 18446744073709551615 read as a signed 64-bit number would turn into -1 and pass the range
  // check.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > INT32_MAX) reject(bad);
    return static_cast<int>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) reject(bad);
    return static_cast<int>(v);
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    // Whole numbers written as floats are accepted: 1e3 gives 1000, while 1.5 is refused. The
    // range is checked before the cast because converting a double that does not fit an int is
    // undefined.
    if (!std::isfinite(v) || std::floor(v) != v || v < INT32_MIN || v > INT32_MAX) reject(bad);
    return static_cast<int>(v);
  }
  reject(bad);
}

std::vector<std::string> textList(const json& doc, const char* name) {
  const json& value = required(doc, name);
  if (!value.is_array()) reject(std::string("member \"") + name + "\" is not an array");
  std::vector<std::string> out;
  // An empty array is valid and gives an empty list; order and duplicates are kept.
  for (const auto& element : value) {
    if (!element.is_string()) reject(std::string("member \"") + name + "\" holds a non-string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::string dump(const nlohmann::ordered_json& doc) {
  try {
    // Serializing throws when a string is not valid UTF-8, which a Linux path may well be; the
    // catch turns that into the same error type that decoding uses.
    return doc.dump();
  } catch (const json::exception& e) {
    throw PlatformError(ErrorDomain::json, 3, std::string("cannot encode record: ") + e.what());
  }
}

}  // namespace

Request decodeRequest(std::string_view input) {
  json doc = parseObject(input, "request");
  Request r;
  r.target = text(doc, "target");
  r.archive = text(doc, "archive");
  r.version = text(doc, "version");
  r.bundleID = text(doc, "bundleID");
  r.arguments = textList(doc, "arguments");
  r.agent = text(doc, "agent");
  return r;
}

State decodeState(std::string_view input) {
  json doc = parseObject(input, "state");
  State s;
  s.phase = text(doc, "phase");
  s.volume = text(doc, "volume");
  s.workspace = text(doc, "workspace");
  s.requirement = text(doc, "requirement");
  s.error = optionalText(doc, "error");
  s.errorPhase = optionalText(doc, "errorPhase");
  s.originalVersion = optionalText(doc, "originalVersion");
  s.relaunch = boolean(doc, "relaunch");
  s.parent = int32(doc, "parent");
  s.launchPID = int32(doc, "launchPID");
  return s;
}

Command decodeCommand(std::string_view input) {
  json doc = parseObject(input, "command");
  Command c;
  c.action = text(doc, "action");
  c.parent = int32(doc, "parent");
  return c;
}

std::string encodeState(const State& s) {
  // The ordered variant writes members in the order they are added here, where plain json would
  // sort them by name.
  nlohmann::ordered_json doc;
  doc["phase"] = s.phase;
  doc["volume"] = s.volume;
  doc["workspace"] = s.workspace;
  doc["requirement"] = s.requirement;
  // Unset optionals are left out rather than written as null; optionalText reads either form back
  // as nullopt.
  if (s.error) doc["error"] = *s.error;
  if (s.errorPhase) doc["errorPhase"] = *s.errorPhase;
  if (s.originalVersion) doc["originalVersion"] = *s.originalVersion;
  doc["relaunch"] = s.relaunch;
  doc["parent"] = s.parent;
  doc["launchPID"] = s.launchPID;
  return dump(doc);
}

std::string encodeRequest(const Request& r) {
  nlohmann::ordered_json doc;
  doc["target"] = r.target;
  doc["archive"] = r.archive;
  doc["version"] = r.version;
  doc["bundleID"] = r.bundleID;
  doc["arguments"] = r.arguments;
  doc["agent"] = r.agent;
  return dump(doc);
}

std::string encodeCommand(const Command& c) {
  nlohmann::ordered_json doc;
  doc["action"] = c.action;
  doc["parent"] = c.parent;
  return dump(doc);
}

}  // namespace vael
