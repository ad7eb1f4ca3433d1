// The AppleDouble form of extended attributes: its layout, and refusal of
// members whose offsets lead outside them.
#include <algorithm>
#include <gtest/gtest.h>

#include "platform/error.h"
#include "tools/archive/apple_double.h"

namespace vael {
namespace {

// Reads the four bytes from `at` as a big-endian number: 00 05 16 07 gives 0x00051607. The cast to
// unsigned char keeps a byte of 0x80 or more from sign-extending over the higher bits.
uint32_t be32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(AppleDouble, LaysOutFinderInfoAttributesAndResourceFork) {
  std::string info = "TEXTvael" + std::string(24, '\0');
  std::string data = encodeAppleDouble(
      {{"com.apple.quarantine", "q"}, {kFinderInfoAttribute, info}, {kResourceForkAttribute, "RSRC"}});
  EXPECT_EQ(be32(data, 0), 0x00051607u);
  EXPECT_EQ(be32(data, 4), 0x00020000u);
  // The two-byte entry count covers Finder info and the resource fork. The quarantine attribute
  // has no entry of its own: it lies inside the first one, after the 32 bytes of Finder info.
  EXPECT_EQ(data[24] * 256 + data[25], 2);
  EXPECT_EQ(be32(data, 26), 9u);   // Finder info entry first, at offset 50
  EXPECT_EQ(be32(data, 30), 50u);
  EXPECT_EQ(data.substr(50, 32), info);
  EXPECT_EQ(data.substr(84, 4), "ATTR");
  EXPECT_EQ(be32(data, 38), 2u);   // then the resource fork, at the end
  EXPECT_EQ(data.substr(be32(data, 42), be32(data, 46)), "RSRC");
  EXPECT_EQ(be32(data, 30) + be32(data, 34), be32(data, 42));
  uint32_t attrOffset = be32(data, 120), attrLength = be32(data, 124);
  // The name is read up to its NUL, so this also checks that the encoder terminates it.
  EXPECT_EQ(std::string(data.c_str() + 131), "com.apple.quarantine");
  EXPECT_EQ(data.substr(attrOffset, attrLength), "q");
}

TEST(AppleDouble, DecodesWhatItEncodes) {
  // The edges covered are no attributes at all, Finder info whose one nonzero byte is the last, a
  // value with a NUL in it, an empty value, a fork too long for a 16-bit length, and a 254-byte
  // name.
  Attributes cases[] = {
      {},
      {{"a", "1"}},
      {{kFinderInfoAttribute, std::string(31, '\0') + "x"}, {"b", std::string("\0\1\2", 3)}, {"c", ""}},
      {{kResourceForkAttribute, std::string(70000, 'r')}, {std::string(254, 'n'), std::string(5, 'v')}},
  };
  for (const auto& attributes : cases) {
    Attributes back = decodeAppleDouble(encodeAppleDouble(attributes));
    // Sorting both sides by name makes the comparison independent of the order in which decoding
    // returns the attributes.
    std::sort(back.begin(), back.end(), [](auto& a, auto& b) { return a.name < b.name; });
    Attributes expected = attributes;
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(back, expected);
  }
}

TEST(AppleDouble, RefusesMembersThatRunOutsideTheirData) {
  std::string good = encodeAppleDouble({{"name", "value"}});
  // Returns a copy of the good bytes with four of them replaced by `v`, high byte first, so a
  // patched case breaks one field alone. The offsets are those the layout test reads.
  auto patched = [&](size_t at, uint32_t v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
    return b;
  };
  std::string cases[] = {
      "",
      good.substr(0, 20),
      patched(0, 0x00051600),           // magic
      patched(34, 0xFFFFFF00),          // Finder info entry length
      patched(30, 0xFFFFFFF0),          // Finder info entry offset
      patched(120, 0x7FFFFFFF),         // attribute value offset
      patched(124, 0x00100000),         // attribute value length
      good.substr(0, good.size() - 2),  // value cut short
  };
  for (const auto& bad : cases) EXPECT_THROW(decodeAppleDouble(bad), PlatformError) << bad.size();
}

// Names may have 1 to 254 bytes: 255 is refused here, while 254 survives the round trip above.
TEST(AppleDouble, RefusesNamesTheFormCannotHold) {
  EXPECT_THROW(encodeAppleDouble({{"", "v"}}), PlatformError);
  EXPECT_THROW(encodeAppleDouble({{std::string(255, 'n'), "v"}}), PlatformError);
}

}  // namespace
}  // namespace vael
