#pragma once
// The code-signing service over seals: bundles signed with vael-codesign (or
// signBundle) carry their seal in _CodeSignature/seal; requirements are in
// the language of requirement_language.h. Keeps no state between calls.
#include "platform/code_signing.h"
#include "platform/codesign/status.h"

namespace vael {

class SealCodeSigning : public CodeSigning {
 public:
  int createRequirement(const std::string& text, unsigned flags, std::unique_ptr<Requirement>& out) override;
  int createStaticCode(const std::string& bundle, unsigned flags, std::unique_ptr<StaticCode>& out) override;
  int checkValidity(const StaticCode& code, unsigned flags, const Requirement* requirement) override;
  int copyDesignatedRequirement(const StaticCode& code, unsigned flags, std::unique_ptr<Requirement>& out) override;
  int copyString(const Requirement& requirement, unsigned flags, std::unique_ptr<std::string>& out) override;

  // The same check as checkValidity, with the reason of a refusal.
  Verdict validate(const StaticCode& code, unsigned flags, const Requirement* requirement);
};

}  // namespace vael
