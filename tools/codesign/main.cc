// vael-codesign: makes signing keys, signs bundles and checks them.
//   vael-codesign keygen KEYFILE
//   vael-codesign sign --key KEYFILE [--requirement TEXT] BUNDLE
//   vael-codesign verify [--requirement TEXT] BUNDLE
//   vael-codesign requirement BUNDLE
// Exit status: 0 success, 1 refusal or failure (reason on standard error),
// 2 wrong usage.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signing.h"
#include "platform/codesign/bundle_signing.h"
#include "platform/codesign/requirement_language.h"
#include "platform/codesign/seal_validation.h"
#include "platform/codesign/signing_key.h"

namespace {

constexpr unsigned kValidityFlags =
    vael::kCheckAllArchitectures | vael::kCheckNestedCode | vael::kStrictValidate;

// What parse() gathers from the command line. An option that was not given stays empty, which
// differs from one given as an empty string.
struct Options {
  std::optional<std::string> key;
  std::optional<std::string> requirement;
  std::vector<std::string> operands;
};

int usage() {
  std::cerr << "usage: vael-codesign keygen KEYFILE\n"
               "       vael-codesign sign --key KEYFILE [--requirement TEXT] BUNDLE\n"
               "       vael-codesign verify [--requirement TEXT] BUNDLE\n"
               "       vael-codesign requirement BUNDLE\n";
  return 2;
}

// Options come before the operands; a missing option value is a usage error.
std::optional<Options> parse(const std::vector<std::string>& args, bool keyAllowed, bool requirementAllowed) {
  Options options;
  // For "--requirement T B", index 0 matches the option, the inner increment takes T as its value,
  // and B becomes the operand. A repeated option keeps its last value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool isKey = arg == "--key" && keyAllowed;
    bool isRequirement = arg == "--requirement" && requirementAllowed;
    // Once an operand has been seen this test fails, so a later "--key" falls to the next branch
    // and is refused. An option the command does not allow ends there as well.
    if ((isKey || isRequirement) && options.operands.empty()) {
      // The value is taken as it stands, even when it begins with two dashes.
      if (++i == args.size()) return std::nullopt;
      (isKey ? options.key : options.requirement) = args[i];
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      options.operands.push_back(arg);
    }
  }
  // Every command works on exactly one path, so the command functions may read operands[0] without
  // checking.
  if (options.operands.size() != 1) return std::nullopt;
  return options;
}

int keygen(const Options& options) {
  auto key = vael::generateSigningKey();
  // The key is written before its public half is printed, so a failed write that throws leaves no
  // public key on standard output.
  vael::writePrivateKey(options.operands[0], *key);
  std::cout << vael::publicKeyText(*key) << "\n";
  return 0;
}

int sign(const Options& options) {
  // parse() accepts a command line without --key, so the missing key is caught here and gives
  // status 2, not 1.
  if (!options.key) return usage();
  auto key = vael::readPrivateKey(*options.key);
  vael::signBundle(options.operands[0], *key, options.requirement);
  return 0;
}

int verify(const Options& options) {
  const std::string& bundle = options.operands[0];
  // Stays empty when no --requirement was given; validateBundle then gets a null pointer. The
  // object must outlive that call, which is handed its address.
  std::optional<vael::RequirementExpr> requirement;
  if (options.requirement) {
    std::string error;
    requirement = vael::parseRequirement(*options.requirement, &error);
    // A requirement that does not parse ends the command with status 1 before the bundle is looked
    // at.
    if (!requirement) {
      std::cerr << "vael-codesign: the requirement is not valid: " << error << "\n";
      return 1;
    }
  }
  vael::Verdict verdict = vael::validateBundle(bundle, kValidityFlags, requirement ? &*requirement : nullptr);
  if (!verdict.ok()) {
    std::cerr << "vael-codesign: " << verdict.reason << "\n";
    return 1;
  }
  return 0;
}

int requirement(const Options& options) {
  vael::Verdict verdict;
  // A null seal means failure, and the reason is then taken from the verdict passed in.
  auto seal = vael::readSeal(options.operands[0], verdict);
  if (!seal) {
    std::cerr << "vael-codesign: " << verdict.reason << "\n";
    return 1;
  }
  std::cout << seal->requirement << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  // With only a command given, argc is 2 and this range is empty; parse() then finds no operand
  // and usage follows.
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "keygen") {
      auto options = parse(args, false, false);
      return options ? keygen(*options) : usage();
    }
    if (command == "sign") {
      auto options = parse(args, true, true);
      return options ? sign(*options) : usage();
    }
    if (command == "verify") {
      auto options = parse(args, false, true);
      return options ? verify(*options) : usage();
    }
    if (command == "requirement") {
      auto options = parse(args, false, false);
      return options ? requirement(*options) : usage();
    }
  } catch (const std::exception& error) {
    std::cerr << "vael-codesign: " << error.what() << "\n";
    return 1;
  }
  // Reached only when the command matches none of the names above.
  return usage();
}
