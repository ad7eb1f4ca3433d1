#pragma once
// Extended attributes in the AppleDouble form that ZIP archives of application
// bundles carry them in ("__MACOSX/DIR/._NAME" members). All numbers in the
// form are big-endian. Layout written and read:
//   header: magic 0x00051607, version 0x00020000, 16 filler bytes, entry count
//   entry table: {id, offset, length} per entry; id 9 = Finder info, 2 = resource fork
//   Finder info entry: 32 bytes of Finder info, 2 bytes padding, then an
//   attribute block: "ATTR", tag, total size, data start, data length,
//   3 reserved words, flags, count, then per attribute {offset, length,
//   flags, name length, NUL-terminated name} aligned to 4 bytes, then the values.
// The Finder info and the resource fork travel as the attributes named below.
#include <string>
#include <vector>

namespace vael {

struct Attribute {
  std::string name;   // without any namespace prefix
  std::string value;
  bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

inline const std::string kFinderInfoAttribute = "com.apple.FinderInfo";
inline const std::string kResourceForkAttribute = "com.apple.ResourceFork";

// The AppleDouble form of `attributes`. Throws PlatformError (domain other)
// for a name that does not fit the form (empty, over 254 bytes, or with NUL).
std::string encodeAppleDouble(const Attributes& attributes);

// The attributes held in `data`. Throws PlatformError (domain other) when
// `data` is not a well-formed AppleDouble file: every offset and length is
// checked against its size.
Attributes decodeAppleDouble(const std::string& data);

}  // namespace vael
