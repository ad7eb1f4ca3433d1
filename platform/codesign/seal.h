#pragma once
// The seal: the signed record of a bundle's contents, stored in the file
// _CodeSignature/seal. The text format is described in FORMAT.md.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/bundle_tree.h"

namespace vael {

// Files larger than this are sealed as one digest per chunk of this size.
constexpr std::uint64_t kSealChunkSize = 1 << 20;
// A seal larger than this is refused unread.
constexpr std::uint64_t kMaxSealSize = 32u << 20;

struct SealedEntry {
  TreeEntry entry;
  // Regular files: the raw 32-byte SHA-256 digests, concatenated; one for
  // the whole file up to kSealChunkSize, else one per chunk.
  std::string digests;
};

struct Seal {
  std::string identifier;
  std::string requirement;  // canonical text of the designated requirement
  std::string publicKey;    // hex of the signer's raw Ed25519 public key
  std::vector<SealedEntry> entries;  // sorted by path, unique
  std::string signature;    // raw 64 bytes over the signed text
};

// How many digests a file of `size` bytes is sealed with.
std::uint64_t digestCount(std::uint64_t size);

// The text that the signature covers.
std::string sealBody(const Seal& seal);
// The whole file: the body followed by its signature line.
std::string encodeSeal(const Seal& seal);

struct DecodedSeal {
  Seal seal;
  std::string_view signedText;  // the part of the input the signature covers
};

// Parses a seal file; nullopt with `error` set for anything malformed.
std::optional<DecodedSeal> decodeSeal(std::string_view text, std::string& error);

}  // namespace vael
