#pragma once
// The code-signing service: static code objects, requirements and their text
// form, the validity check and the designated requirement. Every operation
// returns a status; 0 with a non-null object is success, anything else a
// refusal. Objects are owned by the caller through unique_ptr.
#include <memory>
#include <string>

namespace vael {

constexpr unsigned kSigningDefaultFlags = 0;
constexpr unsigned kCheckAllArchitectures = 1;
constexpr unsigned kCheckNestedCode = 8;
constexpr unsigned kStrictValidate = 16;

class Requirement {
 public:
  virtual ~Requirement() = default;
};

class StaticCode {
 public:
  virtual ~StaticCode() = default;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // Parses a requirement text.
  virtual int createRequirement(const std::string& text, unsigned flags,
                                std::unique_ptr<Requirement>& out) = 0;
  // Opens a bundle as code; validates nothing.
  virtual int createStaticCode(const std::string& bundle, unsigned flags,
                               std::unique_ptr<StaticCode>& out) = 0;
  // Validates the signature of `code` under `flags` and, when `requirement` is
  // not null, that the code satisfies it.
  virtual int checkValidity(const StaticCode& code, unsigned flags,
                            const Requirement* requirement) = 0;
  // The designated requirement sealed into the signature.
  virtual int copyDesignatedRequirement(const StaticCode& code, unsigned flags,
                                        std::unique_ptr<Requirement>& out) = 0;
  // The text form of a requirement; it reads back to the same requirement.
  virtual int copyString(const Requirement& requirement, unsigned flags,
                         std::unique_ptr<std::string>& out) = 0;
};

}  // namespace vael
