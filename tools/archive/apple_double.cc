/*
 * Converts a list of extended attributes to one AppleDouble byte string and back. The encoder
 * works in two passes: it first measures the attribute table and the values, then fills a zeroed
 * buffer at the computed offsets and appends the resource fork. The decoder walks the entry table
 * through Reader, which checks each range before touching the data, and hands the tail of the
 * Finder info entry to the attribute block parser. Offsets count from the start of the whole
 * member in both directions.
 */
#include "tools/archive/apple_double.h"

#include <cstdint>

#include "tools/archive/entry_path.h"

namespace vael {
namespace {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kVersion = 0x00020000;
constexpr uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr uint32_t kFinderInfoId = 9;
constexpr uint32_t kResourceForkId = 2;
constexpr size_t kHeaderSize = 26;
constexpr size_t kEntrySize = 12;
constexpr size_t kFinderInfoSize = 32;
constexpr size_t kFinderInfoOffset = kHeaderSize + 2 * kEntrySize;           // 50
// The two padding bytes bring the block to 50 + 32 + 2 = 84, a multiple of four.
constexpr size_t kAttrHeaderOffset = kFinderInfoOffset + kFinderInfoSize + 2;  // 84
constexpr size_t kAttrHeaderSize = 36;
// Offset 4, length 4, flags 2 and name length 1 make 11 bytes before the name.
constexpr size_t kAttrEntryFixed = 11;

// Rounds up to a multiple of four: 134 becomes 136, and 136 stays.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

void put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v);
}

// Bounds-checked big-endian reads from an AppleDouble file.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  void need(uint64_t at, uint64_t length) const {
    // Subtracting instead of adding at and length keeps huge values from wrapping round. With 100
    // bytes, reading 20 at 90 is refused since just 10 remain, while an empty range at 100 passes.
    if (at > data_.size() || length > data_.size() - at) refuse("malformed AppleDouble member");
  }
  uint32_t u32(uint64_t at) const {
    need(at, 4);
    uint32_t v = 0;
    // The cast to unsigned char stops bytes from 0x80 up from being sign-extended over the higher
    // bits.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data_[at + i]);
    return v;
  }
  uint16_t u16(uint64_t at) const {
    need(at, 2);
    return static_cast<uint16_t>(static_cast<unsigned char>(data_[at]) << 8 |
                                 static_cast<unsigned char>(data_[at + 1]));
  }
  uint8_t u8(uint64_t at) const {
    need(at, 1);
    return static_cast<uint8_t>(data_[at]);
  }
  std::string bytes(uint64_t at, uint64_t length) const {
    need(at, length);
    return data_.substr(at, length);
  }

 private:
  const std::string& data_;
};

void readAttributeBlock(const Reader& in, uint64_t at, uint64_t end, Attributes& out) {
  // A missing or foreign block is no error, since the attributes are optional. The caller ensures
  // at <= end; otherwise the unsigned subtraction would wrap.
  if (end - at < kAttrHeaderSize || in.u32(at) != kAttrMagic) return;
  uint16_t count = in.u16(at + 34);
  uint64_t p = at + kAttrHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t offset = in.u32(p), length = in.u32(p + 4);
    uint8_t nameLength = in.u8(p + 10);
    std::string name = in.bytes(p + kAttrEntryFixed, nameLength);
    // The stored length includes the terminating NUL, so one is dropped; another NUL inside the
    // name is refused.
    if (!name.empty() && name.back() == '\0') name.pop_back();
    if (name.empty() || name.find('\0') != std::string::npos)
      refuse("malformed attribute name in AppleDouble member");
    out.push_back({name, in.bytes(offset, length)});
    p = align4(p + kAttrEntryFixed + nameLength);
  }
}

}  // namespace

std::string encodeAppleDouble(const Attributes& attributes) {
  std::string finderInfo(kFinderInfoSize, '\0'), resourceFork;
  std::vector<const Attribute*> others;
  for (const auto& a : attributes) {
    // Finder info of another size cannot fill the fixed 32-byte field, so it travels as an
    // ordinary attribute.
    if (a.name == kFinderInfoAttribute && a.value.size() == kFinderInfoSize) finderInfo = a.value;
    else if (a.name == kResourceForkAttribute) resourceFork = a.value;
    else others.push_back(&a);
  }
  size_t entriesEnd = kAttrHeaderOffset + kAttrHeaderSize;
  for (auto* a : others) {
    // The length byte also counts the NUL, so 254 + 1 = 255 is the most it can hold.
    if (a->name.empty() || a->name.size() > 254 || a->name.find('\0') != std::string::npos)
      refuse("attribute name does not fit an AppleDouble member: " + a->name);
    entriesEnd = align4(entriesEnd + kAttrEntryFixed + a->name.size() + 1);
  }
  size_t dataLength = 0;
  for (auto* a : others) dataLength += a->value.size();
  // Traced for one attribute "ab" with a 5-byte value: the table starts at 84 + 36 = 120, 120 + 11
  // + 2 + 1 = 134 is aligned to 136, and total is 141. The Finder info entry then spans 141 - 50 =
  // 91 bytes and the resource fork starts at 141.
  size_t total = entriesEnd + dataLength;

  std::string out(total, '\0');
  put32(out, 0, kMagic);
  put32(out, 4, kVersion);
  put16(out, 24, 2);
  put32(out, kHeaderSize, kFinderInfoId);
  put32(out, kHeaderSize + 4, kFinderInfoOffset);
  put32(out, kHeaderSize + 8, static_cast<uint32_t>(total - kFinderInfoOffset));
  put32(out, kHeaderSize + 12, kResourceForkId);
  put32(out, kHeaderSize + 16, static_cast<uint32_t>(total));
  put32(out, kHeaderSize + 20, static_cast<uint32_t>(resourceFork.size()));
  out.replace(kFinderInfoOffset, kFinderInfoSize, finderInfo);
  put32(out, kAttrHeaderOffset, kAttrMagic);
  put32(out, kAttrHeaderOffset + 8, static_cast<uint32_t>(total));
  put32(out, kAttrHeaderOffset + 12, static_cast<uint32_t>(entriesEnd));
  put32(out, kAttrHeaderOffset + 16, static_cast<uint32_t>(dataLength));
  put16(out, kAttrHeaderOffset + 34, static_cast<uint16_t>(others.size()));
  size_t entry = kAttrHeaderOffset + kAttrHeaderSize, data = entriesEnd;
  for (auto* a : others) {
    put32(out, entry, static_cast<uint32_t>(data));
    put32(out, entry + 4, static_cast<uint32_t>(a->value.size()));
    out[entry + 10] = static_cast<char>(a->name.size() + 1);
    out.replace(entry + kAttrEntryFixed, a->name.size(), a->name);
    out.replace(data, a->value.size(), a->value);
    // Has to advance exactly as the measuring loop did, or the table would run into the values.
    entry = align4(entry + kAttrEntryFixed + a->name.size() + 1);
    data += a->value.size();
  }
  return out + resourceFork;
}

Attributes decodeAppleDouble(const std::string& data) {
  Reader in(data);
  if (in.u32(0) != kMagic) refuse("AppleDouble member without its magic number");
  uint16_t count = in.u16(24);
  Attributes out;
  for (uint16_t i = 0; i < count; ++i) {
    uint64_t e = kHeaderSize + uint64_t{i} * kEntrySize;
    uint32_t id = in.u32(e), offset = in.u32(e + 4), length = in.u32(e + 8);
    in.need(offset, length);
    if (id == kFinderInfoId && length >= kFinderInfoSize) {
      std::string info = in.bytes(offset, kFinderInfoSize);
      // All-zero Finder info is what the encoder writes when there is none, so it is not reported
      // as an attribute.
      if (info.find_first_not_of('\0') != std::string::npos) out.push_back({kFinderInfoAttribute, info});
      uint64_t block = uint64_t{offset} + kFinderInfoSize + 2;
      // An entry of exactly 32 bytes ends before the padding, so it has no block to read.
      if (block <= uint64_t{offset} + length) readAttributeBlock(in, block, uint64_t{offset} + length, out);
    } else if (id == kResourceForkId && length > 0) {
      out.push_back({kResourceForkAttribute, in.bytes(offset, length)});
    }
  }
  return out;
}

}  // namespace vael
