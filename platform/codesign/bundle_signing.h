#pragma once
// Signing a bundle with the seal service.
#include <openssl/evp.h>

#include <optional>
#include <string>

namespace vael {

// Signs every nested code bundle, deepest first, each with its own default
// designated requirement, then the bundle itself with `requirement` (its
// default, `identifier "ID" and key "KEY"`, when absent). A new seal replaces
// the old one atomically. Throws PlatformError (domain other) when the bundle
// holds an entry a strict check refuses, or the requirement is not in the
// language or not satisfied by the signature being made; PlatformError
// (POSIX) when the bundle cannot be read or the seal written.
void signBundle(const std::string& bundle, const EVP_PKEY& key,
                const std::optional<std::string>& requirement = std::nullopt);

// Signs the bundle alone and leaves its nested code as it is, signed or not;
// throws as signBundle does.
void signBundleOnly(const std::string& bundle, const EVP_PKEY& key,
                    const std::optional<std::string>& requirement = std::nullopt);

}  // namespace vael
