/*
 * Checks a bundle against a requirement, an identifier and optionally a version, and reads its
 * designated requirement or version for callers. Signature work goes through the signing service,
 * while identity and version come from Info.plist. Service failures become a Failure with a fixed
 * code, so the service's own status number is dropped.
 */
#include "verify/verify.h"

#include "platform/property_list.h"
#include "records/failure.h"
#include "records/phases.h"

namespace vael {
namespace {

constexpr unsigned kValidityFlags = kCheckAllArchitectures | kCheckNestedCode | kStrictValidate;

PropertyList infoPlist(const BundleServices& services, const std::string& bundle) {
  // Read and parse errors pass through unchanged: the failure path maps them.
  return parsePropertyList(services.files.readFile(bundle + "/Contents/Info.plist"));
}

// An empty dictionary is rejected like a root of another kind.
bool stringKeyedDictionary(const PropertyList& list) {
  return list.root == PropertyList::Kind::dictionary && !list.entries.empty();
}

}  // namespace

std::unique_ptr<StaticCode> staticCode(const BundleServices& services, const std::string& bundle) {
  std::unique_ptr<StaticCode> code;
  // Both the status and the pointer are tested, so callers can dereference the result without a
  // check.
  if (services.signing.createStaticCode(bundle, kSigningDefaultFlags, code) != 0 || !code)
    throw Failure(code::signatureInvalid);
  return code;
}

void verify(const BundleServices& services, const std::string& bundle, const std::string& requirement,
            const std::string& identifier, const std::optional<std::string>& version) {
  std::unique_ptr<Requirement> parsed;
  if (services.signing.createRequirement(requirement, kSigningDefaultFlags, parsed) != 0 || !parsed)
    throw Failure(code::signatureInvalid);
  // This local does not hide the namespace in code::signatureInvalid, because lookup before ::
  // ignores variables.
  auto code = staticCode(services, bundle);
  // The signature is checked before Info.plist is read, so a bundle failing both reports
  // signatureInvalid.
  if (services.signing.checkValidity(*code, kValidityFlags, parsed.get()) != 0)
    throw Failure(code::signatureInvalid);

  PropertyList list = infoPlist(services, bundle);
  // A missing identifier compares unequal to any string, even an empty one, and so is a mismatch.
  if (!stringKeyedDictionary(list) || list.string("CFBundleIdentifier") != identifier)
    throw Failure(code::identityMismatch);
  // Only an absent version skips the test; an empty string is still compared.
  if (!version) return;
  if (list.string("CFBundleShortVersionString") != *version) throw Failure(code::versionMismatch);
}

std::string requirementFor(const BundleServices& services, const std::string& bundle) {
  auto code = staticCode(services, bundle);
  std::unique_ptr<Requirement> designated;
  if (services.signing.copyDesignatedRequirement(*code, kSigningDefaultFlags, designated) != 0 || !designated)
    throw Failure(code::signatureInvalid);
  // The requirement object is turned into text in a second service call, which can fail
  // separately.
  std::unique_ptr<std::string> text;
  if (services.signing.copyString(*designated, kSigningDefaultFlags, text) != 0 || !text)
    throw Failure(code::signatureInvalid);
  return *text;
}

std::string applicationVersion(const BundleServices& services, const std::string& bundle) {
  PropertyList list = infoPlist(services, bundle);
  // Here an unusable root is a version failure, whereas verify() reports it as an identity
  // mismatch.
  if (!stringKeyedDictionary(list)) throw Failure(code::versionMismatch);
  auto version = list.string("CFBundleShortVersionString");
  if (!version) throw Failure(code::versionMismatch);
  return *version;
}

}  // namespace vael
