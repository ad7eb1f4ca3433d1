/*
 * Puts seal validation and the requirement language behind the CodeSigning interface. The create
 * and copy calls hand out a parsed requirement or a bundle path in a private subclass, and later
 * calls recover it with dynamic_cast, so an object made elsewhere yields kSealInvalidObject. Calls
 * with an output pointer reset it first, so a failure leaves it null.
 */
#include "platform/codesign/seal_code_signing.h"

#include <sys/stat.h>

#include "platform/codesign/requirement_language.h"
#include "platform/codesign/seal_validation.h"

namespace vael {
namespace {

class SealRequirement : public Requirement {
 public:
  explicit SealRequirement(RequirementExpr expr) : expr(std::move(expr)) {}
  RequirementExpr expr;
};

// Holds the path alone: nothing read from the bundle is kept, so later calls judge what is on disk
// at that moment.
class SealStaticCode : public StaticCode {
 public:
  explicit SealStaticCode(std::string path) : path(std::move(path)) {}
  std::string path;
};

}  // namespace

int SealCodeSigning::createRequirement(const std::string& text, unsigned flags,
                                       std::unique_ptr<Requirement>& out) {
  out.reset();
  if (flags != kSigningDefaultFlags) return kSealInvalidFlags;
  auto parsed = parseRequirement(text);
  if (!parsed) return kSealRequirementSyntax;
  out = std::make_unique<SealRequirement>(std::move(*parsed));
  return kSealOk;
}

int SealCodeSigning::createStaticCode(const std::string& bundle, unsigned flags,
                                      std::unique_ptr<StaticCode>& out) {
  out.reset();
  if (flags != kSigningDefaultFlags) return kSealInvalidFlags;
  struct stat info;
  // A directory is enough here; whether it carries a seal comes out when it is validated.
  if (::stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kSealNoCode;
  out = std::make_unique<SealStaticCode>(bundle);
  return kSealOk;
}

Verdict SealCodeSigning::validate(const StaticCode& code, unsigned flags, const Requirement* requirement) {
  auto* bundle = dynamic_cast<const SealStaticCode*>(&code);
  auto* wanted = dynamic_cast<const SealRequirement*>(requirement);
  // A null requirement means none was asked for, while a non-null one that fails the cast must be
  // refused. Otherwise wanted would be null and the bundle would be validated with the requirement
  // silently dropped.
  if (!bundle || (requirement && !wanted)) return {kSealInvalidObject, "object of another service"};
  return validateBundle(bundle->path, flags, wanted ? &wanted->expr : nullptr);
}

int SealCodeSigning::checkValidity(const StaticCode& code, unsigned flags, const Requirement* requirement) {
  return validate(code, flags, requirement).status;
}

int SealCodeSigning::copyDesignatedRequirement(const StaticCode& code, unsigned flags,
                                               std::unique_ptr<Requirement>& out) {
  out.reset();
  auto* bundle = dynamic_cast<const SealStaticCode*>(&code);
  if (!bundle) return kSealInvalidObject;
  if (flags != kSigningDefaultFlags) return kSealInvalidFlags;
  Verdict verdict;
  auto seal = readSeal(bundle->path, verdict);
  if (!seal) return verdict.status;
  auto parsed = parseRequirement(seal->requirement);
  // The text comes from the seal, not from the caller, so a parse failure is reported as a bad
  // seal instead of kSealRequirementSyntax.
  if (!parsed) return kSealSignatureInvalid;
  out = std::make_unique<SealRequirement>(std::move(*parsed));
  return kSealOk;
}

int SealCodeSigning::copyString(const Requirement& requirement, unsigned flags,
                                std::unique_ptr<std::string>& out) {
  out.reset();
  auto* parsed = dynamic_cast<const SealRequirement*>(&requirement);
  if (!parsed) return kSealInvalidObject;
  if (flags != kSigningDefaultFlags) return kSealInvalidFlags;
  out = std::make_unique<std::string>(formatRequirement(parsed->expr));
  return kSealOk;
}

}  // namespace vael
