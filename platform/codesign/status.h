#pragma once
// Status numbers the seal code-signing service returns. 0 is success; every
// other value is a refusal whose reason text travels beside it.
#include <string>

namespace vael {

enum SealStatus : int {
  kSealOk = 0,
  kSealInvalidFlags = 1,        // a flag this service does not know
  kSealInvalidObject = 2,       // an object made by another service
  kSealRequirementSyntax = 3,   // the requirement text is not in the language
  kSealNoCode = 4,              // the path is missing or not a directory
  kSealUnsigned = 5,            // no signature where one belongs
  kSealSignatureInvalid = 6,    // malformed or not authentic
  kSealContentsChanged = 7,     // an entry missing, added or altered
  kSealUnsafeEntry = 8,         // escaping link, set-id or special file
  kSealNestedInvalid = 9,       // a nested code bundle failed its own check
  kSealRequirementFailed = 10,  // valid, but not what the requirement asks
  kSealReadError = 11,          // the bundle could not be read
};

// A status with the reason a person reads.
struct Verdict {
  int status = kSealOk;
  std::string reason;

  bool ok() const { return status == kSealOk; }
  static Verdict success() { return {}; }
};

}  // namespace vael
