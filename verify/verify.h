#pragma once
// Bundle verification: signature, identifier and version checks. Nothing here
// logs or keeps state; every platform object is released before returning.
#include <memory>
#include <optional>
#include <string>

#include "platform/code_signing.h"
#include "platform/file_system.h"

namespace vael {

// The code-signing service and the file reader verification uses.
struct BundleServices {
  CodeSigning& signing;
  FileSystem& files;
};

// Throws Failure "signature-invalid", "identity-mismatch", "version-mismatch",
// or the PlatformError of reading or parsing Contents/Info.plist. With no
// version, the version is not tested.
void verify(const BundleServices& services, const std::string& bundle,
            const std::string& requirement, const std::string& identifier,
            const std::optional<std::string>& version);

// The bundle's static code object, owned by the caller. Throws Failure
// "signature-invalid".
std::unique_ptr<StaticCode> staticCode(const BundleServices& services, const std::string& bundle);

// The designated requirement's text. Throws Failure "signature-invalid".
std::string requirementFor(const BundleServices& services, const std::string& bundle);

// CFBundleShortVersionString of Contents/Info.plist. Throws Failure
// "version-mismatch" or the PlatformError of reading or parsing it.
std::string applicationVersion(const BundleServices& services, const std::string& bundle);

}  // namespace vael
