#include "verify/verify.h"

#include "platform/property_list.h"
#include "records/failure.h"

namespace vael {
namespace {

constexpr unsigned kValidityFlags = kCheckAllArchitectures | kCheckNestedCode | kStrictValidate;

PropertyList infoPlist(const BundleServices& services, const std::string& bundle) {
  // Read and parse errors pass through unchanged: the failure path maps them.
  return parsePropertyList(services.files.readFile(bundle + "/Contents/Info.plist"));
}

bool stringKeyedDictionary(const PropertyList& list) {
  return list.root == PropertyList::Kind::dictionary && !list.entries.empty();
}

}  // namespace

std::unique_ptr<StaticCode> staticCode(const BundleServices& services, const std::string& bundle) {
  std::unique_ptr<StaticCode> code;
  if (services.signing.createStaticCode(bundle, kSigningDefaultFlags, code) != 0 || !code)
    throw Failure("signature-invalid");
  return code;
}

void verify(const BundleServices& services, const std::string& bundle, const std::string& requirement,
            const std::string& identifier, const std::optional<std::string>& version) {
  std::unique_ptr<Requirement> parsed;
  if (services.signing.createRequirement(requirement, kSigningDefaultFlags, parsed) != 0 || !parsed)
    throw Failure("signature-invalid");
  auto code = staticCode(services, bundle);
  if (services.signing.checkValidity(*code, kValidityFlags, parsed.get()) != 0)
    throw Failure("signature-invalid");

  PropertyList list = infoPlist(services, bundle);
  if (!stringKeyedDictionary(list) || list.string("CFBundleIdentifier") != identifier)
    throw Failure("identity-mismatch");
  if (!version) return;
  if (list.string("CFBundleShortVersionString") != *version) throw Failure("version-mismatch");
}

std::string requirementFor(const BundleServices& services, const std::string& bundle) {
  auto code = staticCode(services, bundle);
  std::unique_ptr<Requirement> designated;
  if (services.signing.copyDesignatedRequirement(*code, kSigningDefaultFlags, designated) != 0 || !designated)
    throw Failure("signature-invalid");
  std::unique_ptr<std::string> text;
  if (services.signing.copyString(*designated, kSigningDefaultFlags, text) != 0 || !text)
    throw Failure("signature-invalid");
  return *text;
}

std::string applicationVersion(const BundleServices& services, const std::string& bundle) {
  PropertyList list = infoPlist(services, bundle);
  if (!stringKeyedDictionary(list)) throw Failure("version-mismatch");
  auto version = list.string("CFBundleShortVersionString");
  if (!version) throw Failure("version-mismatch");
  return *version;
}

}  // namespace vael
