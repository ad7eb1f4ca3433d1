/*
 * Makes, stores and uses Ed25519 keys through OpenSSL. Keys, BIOs and digest contexts sit in
 * unique_ptrs with matching free functions, so an early return or a throw releases them. The
 * public key travels as hex text: publicKeyText produces it with toHex, and signatureValid turns
 * it back with fromHex. OpenSSL and file failures throw PlatformError, except in signatureValid,
 * which answers false.
 */
#include "platform/codesign/signing_key.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/error.h"

namespace vael {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

[[noreturn]] void opensslFailure(const std::string& what) {
  throw PlatformError(ErrorDomain::other, 1, "OpenSSL could not " + what);
}

// Uppercase digits give -1, so fromHex accepts just the spelling toHex writes. The digit c gives
// 99 - 97 + 10 = 12.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take part of the data: if 4 of 10 bytes go out, the next round sends the other 6.
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw PlatformError::posix(errno, "write", path);
    data.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

SigningKey generateSigningKey() {
  SigningKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) opensslFailure("generate an Ed25519 key");
  return key;
}

void writePrivateKey(const std::string& path, const EVP_PKEY& key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), const_cast<EVP_PKEY*>(&key), nullptr, nullptr,
                                        0, nullptr, nullptr))
    opensslFailure("encode the private key");
  // Points into the BIO's own buffer, so bio must stay alive until writeAll has finished.
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Thrown before the try block, because its handler unlinks path and would delete a file that
  // already existed.
  if (fd < 0) throw PlatformError::posix(errno, "create key file", path);
  try {
    // The umask can clear bits of the mode given to open: with 0277, 0600 becomes 0400. fchmod
    // sets the exact mode.
    if (::fchmod(fd, 0600) != 0) throw PlatformError::posix(errno, "fchmod", path);
    writeAll(fd, std::string_view(data, static_cast<size_t>(length)), path);
    if (::fsync(fd) != 0) throw PlatformError::posix(errno, "fsync", path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) throw PlatformError::posix(errno, "close", path);
}

SigningKey readPrivateKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PlatformError::posix(errno ? errno : ENOENT, "open key file", path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) opensslFailure("read the key file");
  SigningKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types too, such as RSA, so the type is checked separately.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    throw PlatformError(ErrorDomain::other, 2, "no Ed25519 private key in " + path);
  return key;
}

std::string publicKeyText(const EVP_PKEY& key) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (!EVP_PKEY_get_raw_public_key(&key, raw, &length) || length != sizeof raw)
    opensslFailure("extract the public key");
  return toHex(std::string_view(reinterpret_cast<const char*>(raw), length));
}

std::string signMessage(const EVP_PKEY& key, std::string_view message) {
  DigestContext context(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 takes no separate digest, hence the null arguments, and needs the one-shot
  // EVP_DigestSign.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(&key)) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    opensslFailure("sign the seal");
  return std::string(reinterpret_cast<const char*>(signature), length);
}

bool signatureValid(std::string_view publicKey, std::string_view message, std::string_view signature) {
  bool ok = false;
  std::string raw = fromHex(publicKey, ok);
  // The key is measured after decoding, 64 hex digits giving 32 bytes, while the signature arrives
  // as raw bytes.
  if (!ok || raw.size() != 32 || signature.size() != 64) return false;
  SigningKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  DigestContext context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch returns 0 and other errors may be negative, so only 1 counts as valid.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // unsigned char keeps bytes above 127 from giving a negative index; 0xAF splits into 10 and 15,
  // written af.
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string fromHex(std::string_view hex, bool& ok) {
  ok = false;
  if (hex.size() % 2) return {};
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes += static_cast<char>(high * 16 + low);
  }
  // Empty input also arrives here, so ok is what tells it from malformed input, which returns an
  // empty string too.
  ok = true;
  return bytes;
}

}  // namespace vael
