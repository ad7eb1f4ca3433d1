/*
 * Converts a seal to its line-based text and back. Encoding writes a fixed header, one line per
 * entry and a final signature line; percent-encoding keeps spaces and newlines out of the values,
 * which lets decoding split on those characters alone. Decoding accepts one header order, one
 * chunk size and strictly ascending paths, and stops at the first deviation. It checks form only:
 * the signature is not verified and the requirement is not parsed here.
 */
#include "platform/codesign/seal.h"

#include <charconv>

#include "platform/codesign/signing_key.h"

namespace vael {
namespace {

constexpr std::string_view kMagic = "vael-seal 1";

// Keeps printable ASCII except `%` and writes every other byte as two uppercase hex digits: "My
// App" becomes My%20App and `%` itself becomes %25. UTF-8 text is encoded byte by byte.
std::string encodeText(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

int upperHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: %41 has size 3 and passes at i = 0, while %4 has size
    // 2 and is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = upperHex(text[i + 1]), low = upperHex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A relative path as the scanner produces it: no empty, "." or ".." parts.
bool wellFormedPath(const std::string& path) {
  // A NUL would cut the path short as soon as it is used as a C string.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Running up to and including path.size() makes a trailing slash produce an empty last part, so
  // "a/" is refused just like "/a" and "a//b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Splits at every single space and keeps empty fields. An empty value thus still counts as a
// field, while a doubled space changes the field count or leaves an empty field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Allows one spelling per value: "0" passes, but "", "007", "+7" and "7 " do not. A value beyond
// 64 bits is refused as well.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string entryLine(const SealedEntry& sealed) {
  const TreeEntry& e = sealed.entry;
  switch (e.type) {
    case TreeEntry::Type::directory: return "dir " + encodeText(e.path);
    case TreeEntry::Type::link: return "link " + encodeText(e.path) + " " + encodeText(e.target);
    case TreeEntry::Type::file: break;
  }
  std::string line = "file " + encodeText(e.path) + (e.executable ? " x " : " - ") + std::to_string(e.size) + " ";
  // Each 32 raw bytes become 64 hex digits with a comma between digests, so the length of digests
  // must be a multiple of 32.
  for (size_t i = 0; i < sealed.digests.size(); i += 32)
    line += (i ? "," : "") + toHex(std::string_view(sealed.digests).substr(i, 32));
  return line;
}

// One "KEY VALUE" header line with its percent-encoded value.
bool header(std::string_view line, std::string_view key, std::string& value) {
  auto parts = fields(line);
  if (parts.size() != 2 || parts[0] != key) return false;
  auto decoded = decodeText(parts[1]);
  if (!decoded) return false;
  value = *decoded;
  return true;
}

std::optional<SealedEntry> parseEntry(std::string_view line) {
  auto parts = fields(line);
  SealedEntry sealed;
  TreeEntry& e = sealed.entry;
  if (parts.size() < 2) return std::nullopt;
  auto path = decodeText(parts[1]);
  if (!path || !wellFormedPath(*path)) return std::nullopt;
  e.path = *path;
  if (parts[0] == "dir" && parts.size() == 2) {
    e.type = TreeEntry::Type::directory;
    return sealed;
  }
  if (parts[0] == "link" && parts.size() == 3) {
    auto target = decodeText(parts[2]);
    if (!target) return std::nullopt;
    e.type = TreeEntry::Type::link;
    e.target = *target;
    return sealed;
  }
  if (parts[0] != "file" || parts.size() != 5 || (parts[2] != "x" && parts[2] != "-")) return std::nullopt;
  auto size = number(parts[3]);
  if (!size) return std::nullopt;
  e.type = TreeEntry::Type::file;
  e.executable = parts[2] == "x";
  e.size = *size;
  std::string_view digests = parts[4];
  std::uint64_t count = digestCount(e.size);
  // Each digest takes 64 digits and each but the last a comma: two digests need 2 * 65 - 1 = 129
  // characters. Checking this first keeps the slices below in range and ties the loop to the
  // length of the line, whatever size it claims.
  if (digests.size() != count * 65 - 1) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i && digests[i * 65 - 1] != ',') return std::nullopt;
    bool ok = false;
    sealed.digests += fromHex(digests.substr(i * 65, 64), ok);
    if (!ok) return std::nullopt;
  }
  return sealed;
}

}  // namespace

// An empty file has one digest, as has one of exactly 1 MiB; one byte more makes two. Hashing and
// parsing both rely on this count to find a digest by its position.
std::uint64_t digestCount(std::uint64_t size) {
  return size <= kSealChunkSize ? 1 : (size + kSealChunkSize - 1) / kSealChunkSize;
}

// Entries are written in the order given. They must already be sorted by path without duplicates,
// or decodeSeal will refuse the result.
std::string sealBody(const Seal& seal) {
  std::string body(kMagic);
  body += "\nidentifier " + encodeText(seal.identifier) + "\n";
  body += "requirement " + encodeText(seal.requirement) + "\n";
  body += "key " + seal.publicKey + "\n";
  body += "chunk-size " + std::to_string(kSealChunkSize) + "\n";
  for (const auto& entry : seal.entries) body += entryLine(entry) + "\n";
  return body;
}

std::string encodeSeal(const Seal& seal) {
  return sealBody(seal) + "signature " + toHex(seal.signature) + "\n";
}

std::optional<DecodedSeal> decodeSeal(std::string_view text, std::string& error) {
  auto malformed = [&](const std::string& why) -> std::optional<DecodedSeal> {
    error = "malformed seal: " + why;
    return std::nullopt;
  };
  // Requiring a final newline also guarantees that every search for a line end below succeeds.
  if (text.empty() || text.back() != '\n') return malformed("truncated");
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Six lines are the least possible: five of header and the signature, for a bundle without
  // entries.
  if (lines.size() < 6 || lines[0] != kMagic) return malformed("not a seal of a known version");

  DecodedSeal decoded;
  Seal& seal = decoded.seal;
  if (!header(lines[1], "identifier", seal.identifier) || !header(lines[2], "requirement", seal.requirement) ||
      !header(lines[3], "key", seal.publicKey) || lines[4] != "chunk-size " + std::to_string(kSealChunkSize))
    return malformed("bad header");
  bool ok = false;
  if (seal.publicKey.size() != 64 || (fromHex(seal.publicKey, ok), !ok)) return malformed("bad key");

  for (size_t i = 5; i + 1 < lines.size(); ++i) {
    auto entry = parseEntry(lines[i]);
    if (!entry) return malformed("bad entry line " + std::to_string(i + 1));
    // Strictly ascending order rules out duplicates too. Whole paths are compared by byte, so
    // "a-b" comes before "a/b" because `-` sorts below `/`.
    if (!seal.entries.empty() && !(seal.entries.back().entry.path < entry->entry.path))
      return malformed("entries out of order at line " + std::to_string(i + 1));
    seal.entries.push_back(std::move(*entry));
  }
  std::string_view last = lines.back();
  if (!last.starts_with("signature ")) return malformed("no signature");
  // The prefix "signature " is 10 characters long; what follows must decode to 64 bytes, that is
  // 128 hex digits.
  seal.signature = fromHex(last.substr(10), ok);
  if (!ok || seal.signature.size() != 64) return malformed("bad signature");
  // Drops the last line and its newline but keeps the newline ending the body, matching what
  // sealBody produces. This is a view into the caller's text, which must outlive it, so a
  // signature check sees the bytes as received and not a re-encoding.
  decoded.signedText = text.substr(0, text.size() - last.size() - 1);
  return decoded;
}

}  // namespace vael
