#pragma once
// Checking a bundle against its seal.
#include <optional>
#include <string>

#include "platform/codesign/requirement_language.h"
#include "platform/codesign/seal.h"
#include "platform/codesign/status.h"

namespace vael {

constexpr unsigned kKnownValidityFlags = 1 | 8 | 16;

// The bundle's own seal, parsed; its signature is not checked. nullopt with
// the refusal in `verdict` when there is none or it is malformed.
std::optional<Seal> readSeal(const std::string& bundle, Verdict& verdict);

// The validity check. Always: the seal is present, well formed and signed by
// the key it names; its designated requirement is in the language; every
// sealed entry is there with the same type, executable bit, size, content and
// link text. With kStrictValidate: no unsealed entry, no link leading outside
// the bundle, no set-id or special file. With kCheckNestedCode: every nested
// code bundle passes the same check against its own seal. With a
// requirement: the seal's identifier and key satisfy it. The disk is read
// anew on every call.
Verdict validateBundle(const std::string& bundle, unsigned flags, const RequirementExpr* requirement);

}  // namespace vael
