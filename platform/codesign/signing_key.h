#pragma once
// Ed25519 keys through OpenSSL: generation, the private key file, the public
// key text used in requirements, signing and checking signatures.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace vael {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SigningKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// A fresh Ed25519 key pair. Throws PlatformError (domain other) when OpenSSL
// fails.
SigningKey generateSigningKey();

// Writes the private key as PEM (PKCS#8) to a new file of mode 0600; refuses
// to replace an existing file. Throws PlatformError.
void writePrivateKey(const std::string& path, const EVP_PKEY& key);

// Reads a PEM private key; throws PlatformError when the file cannot be read
// or holds no Ed25519 private key.
SigningKey readPrivateKey(const std::string& path);

// The public key as 64 lowercase hex digits of its raw 32 bytes.
std::string publicKeyText(const EVP_PKEY& key);

// The 64-byte Ed25519 signature of `message`. Throws PlatformError.
std::string signMessage(const EVP_PKEY& key, std::string_view message);

// Whether `signature` is a valid signature of `message` by the public key
// given as text. Malformed keys and signatures are simply not valid.
bool signatureValid(std::string_view publicKey, std::string_view message,
                    std::string_view signature);

std::string toHex(std::string_view bytes);
// Lowercase hex back to bytes; `ok` false and an empty result when malformed.
std::string fromHex(std::string_view hex, bool& ok);

}  // namespace vael
