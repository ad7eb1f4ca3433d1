#pragma once
// The property-list reader (XML and binary formats).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vael {

// What the installer needs of a property list: the kind of its root and, for
// a dictionary root, each key with its value when that value is a string.
struct PropertyList {
  enum class Kind { dictionary, array, string, other };
  Kind root = Kind::other;
  // For a dictionary root: key -> its string value, or nullopt when the value
  // is of another type.
  std::map<std::string, std::optional<std::string>> entries;

  // The string value of `key`, or nullopt when absent or not a string.
  std::optional<std::string> string(const std::string& key) const;
};

// Parses XML or binary property-list bytes. Throws PlatformError in the
// propertyList domain when the bytes are not a property list.
PropertyList parsePropertyList(std::string_view bytes);

}  // namespace vael
