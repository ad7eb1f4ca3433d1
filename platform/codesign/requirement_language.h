#pragma once
// The requirement language of the seal service:
//   identifier "TEXT"   the sealed signing identifier equals TEXT
//   key "HEX"           the seal was signed by that Ed25519 public key
//                       (64 lowercase hex digits of the raw 32 bytes)
//   A and B, A or B, !A, (A)
// `!` binds tightest, then `and`, then `or`; `and` and `or` group to the left.
// Strings are in double quotes; inside them \" and \\ are the only escapes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vael {

struct RequirementExpr {
  enum class Kind { identifier, key, allOf, anyOf, negation };
  Kind kind = Kind::identifier;
  std::string text;                      // identifier or key operand
  std::vector<RequirementExpr> operands; // two for allOf/anyOf, one for negation

  bool operator==(const RequirementExpr&) const = default;
};

// The facts of a seal that a requirement is evaluated against.
struct SignerFacts {
  std::string identifier;
  std::string publicKey;  // hex, as in `key "..."`
};

// Parses `text`; nullopt (with `error` set when given) for anything outside
// the language, including nesting deeper than 64 levels.
std::optional<RequirementExpr> parseRequirement(std::string_view text,
                                                std::string* error = nullptr);

// The canonical text: single spaces, parentheses only where grouping needs
// them. parseRequirement(formatRequirement(r)) == r.
std::string formatRequirement(const RequirementExpr& requirement);

bool satisfies(const RequirementExpr& requirement, const SignerFacts& facts);

// The quoted, escaped form of a string operand.
std::string quoteRequirementString(std::string_view text);

// The designated requirement signing embeds by default.
std::string defaultDesignatedRequirement(const std::string& identifier,
                                         const std::string& publicKey);

}  // namespace vael
