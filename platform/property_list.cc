#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/error.h"

namespace vael {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<std::string> stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // plist_get_string_val asserts (aborting the process) on a string that
  // holds a NUL byte, which any archive's Info.plist can carry; the pointer
  // and length form reads such a string whole instead.
  std::uint64_t length = 0;
  const char* raw = plist_get_string_ptr(node, &length);
  if (!raw) return std::nullopt;
  return std::string(raw, length);
}

}  // namespace

std::optional<std::string> PropertyList::string(const std::string& key) const {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

PropertyList parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
    throw PlatformError(ErrorDomain::propertyList, 1, "property list is empty or too large");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root) throw PlatformError(ErrorDomain::propertyList, 2, "data is not a property list");

  // libplist asserts (aborting the process) when it hands out a key or a
  // string that holds a NUL byte, which a binary list or a character
  // reference can carry. Its XML writer copes, and shows such a byte as a
  // text shorter than its length: refuse the list before reading it.
  char* xml = nullptr;
  uint32_t xmlLength = 0;
  plist_to_xml(raw, &xml, &xmlLength);
  const bool clean = xml && std::strlen(xml) == xmlLength;
  std::free(xml);
  if (!clean) throw PlatformError(ErrorDomain::propertyList, 3, "property list holds a NUL character");

  PropertyList list;
  switch (plist_get_node_type(raw)) {
    case PLIST_DICT: list.root = PropertyList::Kind::dictionary; break;
    case PLIST_ARRAY: list.root = PropertyList::Kind::array; return list;
    case PLIST_STRING: list.root = PropertyList::Kind::string; return list;
    default: list.root = PropertyList::Kind::other; return list;
  }
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(raw, &iter);
  if (!iter) return list;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(raw, iter, &key, &value);
    if (!key) break;
    list.entries.emplace(key, stringValue(value));
    std::free(key);
  }
  std::free(iter);
  return list;
}

}  // namespace vael
