// The requirement language: what is accepted, how it groups, its escapes and
// the round trip of its text form through the service.
#include "platform/codesign/requirement_language.h"

#include <gtest/gtest.h>

#include "platform/codesign/seal_code_signing.h"

namespace vael {
namespace {

// Two different keys in the form the parser accepts, 64 lowercase hexadecimal digits; the table
// below has a short key, an uppercase one and one made of g refused.
const std::string K1(64, 'a');
const std::string K2(64, '1');

std::string key(const std::string& k) { return "key \"" + k + "\""; }

TEST(RequirementLanguage, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The last two rows bracket the nesting limit: 40 parentheses around a term are accepted and 65
  // are refused. The rows with AND, && and single quotes show that operators are lowercase words
  // and that strings take double quotes.
  const Case cases[] = {
      {"identifier \"com.example.app\"", true},
      {key(K1), true},
      {"identifier \"a\" and " + key(K1), true},
      {"identifier \"a\" and (" + key(K1) + " or " + key(K2) + ")", true},
      {"!identifier \"a\"", true},
      {"! ! identifier \"a\"", true},
      {"((identifier \"a\"))", true},
      {"  identifier\t\"a\"\n", true},
      {"identifier \"\"", true},
      {"identifier \"with \\\"quote\\\" and \\\\\"", true},
      {"", false},
      {"identifier", false},
      {"identifier a", false},
      {"identifier 'a'", false},
      {"identifier \"unterminated", false},
      {"identifier \"bad \\n escape\"", false},
      {"identifier \"a\" and", false},
      {"and identifier \"a\"", false},
      {"identifier \"a\" identifier \"b\"", false},
      {"(identifier \"a\"", false},
      {"identifier \"a\")", false},
      {"identifier \"a\" AND identifier \"b\"", false},
      {"identifier \"a\" && identifier \"b\"", false},
      {"anchor apple", false},
      {"certificate leaf = \"x\"", false},
      {"key \"abc\"", false},
      {"key \"" + std::string(64, 'A') + "\"", false},
      {"key \"" + std::string(64, 'g') + "\"", false},
      {"identifiers \"a\"", false},
      {std::string(65, '(') + "identifier \"a\"" + std::string(65, ')'), false},
      {std::string(40, '(') + "identifier \"a\"" + std::string(40, ')'), true},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(parseRequirement(c.text, &error).has_value(), c.accepted) << c.text;
    // A refusal must also explain itself, so an empty error text fails the test even when the
    // result is right.
    if (!c.accepted) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(RequirementLanguage, RefusesTreesTooLargeToWalkSafely) {
  std::string chain = "identifier \"a\"";
  // The loop makes 301 terms joined by 300 operators without a single parenthesis, so a limit on
  // parentheses alone would let this chain through. The 300 negations below do the same for a
  // chain of unary operators.
  for (int i = 0; i < 300; ++i) chain += " or identifier \"a\"";
  EXPECT_FALSE(parseRequirement(chain));
  EXPECT_FALSE(parseRequirement(std::string(300, '!') + "identifier \"a\""));
}

TEST(RequirementLanguage, PrecedenceNotThenAndThenOr) {
  struct Case {
    std::string text;
    SignerFacts facts;
    bool satisfied;
  };
  // Each name gives the identifier and then the key, so bK1 is identifier b signed with K1.
  const SignerFacts aK1{"a", K1}, bK1{"b", K1}, aK2{"a", K2}, bK2{"b", K2};
  // a or b and K2  ==  a or (b and K2)
  const std::string mixed = "identifier \"a\" or identifier \"b\" and " + key(K2);
  // !a and b  ==  (!a) and b
  const std::string negated = "!identifier \"a\" and identifier \"b\"";
  // The rows are chosen so that a wrong grouping changes the answer. For mixed with aK1, (a or b)
  // and K2 would be false, while a or (b and K2) is true. For negated with aK1, !(a and b) would
  // be true, while (!a) and b is false. In the last row bK2 passes through the or branch alone,
  // although its identifier is not a.
  const Case cases[] = {
      {mixed, aK1, true},     {mixed, bK1, false},   {mixed, bK2, true},
      {negated, bK1, true},   {negated, aK1, false}, {"!(identifier \"a\" and identifier \"b\")", aK1, true},
      {"identifier \"a\" and (" + key(K1) + " or " + key(K2) + ")", aK2, true},
      {"identifier \"a\" and (" + key(K1) + " or " + key(K2) + ")", bK2, false},
      {"identifier \"a\" and " + key(K1) + " or " + key(K2), bK2, true},
  };
  for (const auto& c : cases) {
    auto parsed = parseRequirement(c.text);
    // Stops the test here on a parse failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(satisfies(*parsed, c.facts), c.satisfied) << c.text << " with " << c.facts.identifier;
  }
}

TEST(RequirementLanguage, EscapesReadBackToTheSameText) {
  auto parsed = parseRequirement(R"(identifier "say \"hi\" \\ bye")");
  ASSERT_TRUE(parsed);
  // The parsed node holds the plain text with its escapes resolved, and the check after it shows
  // that matching uses that same plain form.
  EXPECT_EQ(parsed->text, R"(say "hi" \ bye)");
  EXPECT_TRUE(satisfies(*parsed, {R"(say "hi" \ bye)", K1}));
}

TEST(RequirementLanguage, TextFormRoundTripsThroughTheService) {
  // The texts include groups that sit to the right of the same operator, such as a or (b or c), as
  // well as double negation, escaped characters and uneven spacing, where a printer could lose
  // parentheses or escapes.
  const std::string texts[] = {
      "identifier \"a\" and " + key(K1),
      "identifier \"a\" and (" + key(K1) + " or " + key(K2) + ")",
      "(identifier \"a\" or identifier \"b\") and !(" + key(K1) + " and " + key(K2) + ")",
      "identifier \"a\" or (identifier \"b\" or identifier \"c\")",
      "identifier \"a\" and (identifier \"b\" and identifier \"c\")",
      "!!identifier \"q\\\"uote\\\\\"",
      "  ( identifier \"a\" )  or identifier \"b\" and identifier \"c\"",
  };
  SealCodeSigning service;
  for (const auto& text : texts) {
    std::unique_ptr<Requirement> first, second;
    std::unique_ptr<std::string> firstText, secondText;
    ASSERT_EQ(service.createRequirement(text, 0, first), 0) << text;
    ASSERT_EQ(service.copyString(*first, 0, firstText), 0);
    ASSERT_EQ(service.createRequirement(*firstText, 0, second), 0) << *firstText;
    ASSERT_EQ(service.copyString(*second, 0, secondText), 0);
    // Equal texts show that printing settles after one pass. That alone would not notice a meaning
    // lost in the first printing, so the next line also compares the parsed form of the printed
    // text with that of the original.
    EXPECT_EQ(*firstText, *secondText);
    EXPECT_EQ(parseRequirement(*firstText), parseRequirement(text)) << text << " printed as " << *firstText;
  }
}

TEST(RequirementLanguage, ServiceRefusesBadTextWithoutAnObject) {
  SealCodeSigning service;
  std::unique_ptr<Requirement> out;
  EXPECT_NE(service.createRequirement("identifier", 0, out), 0);
  // A failed call must leave the output pointer null, so a caller cannot take up a half-made
  // requirement.
  EXPECT_EQ(out, nullptr);
  // The text is valid here, so the refusal can come only from the flags argument, which is 0 in
  // the other calls.
  EXPECT_NE(service.createRequirement("identifier \"a\"", 4, out), 0) << "unknown flags";
}

}  // namespace
}  // namespace vael
