/*
 * Turns requirement text into an expression tree, prints a tree back as canonical text and
 * evaluates it against the facts of a seal. The lexer yields one token at a time to a recursive
 * descent parser with one method per precedence level: parseOr calls parseAnd, which calls
 * parseUnary, which returns to parseOr inside parentheses. The parser holds one token of
 * lookahead, and the first error recorded is the one reported. Formatting uses the same three
 * levels to decide where parentheses are needed, and quoting escapes exactly what the lexer
 * unescapes.
 */
#include "platform/codesign/requirement_language.h"

#include <cctype>

namespace vael {
namespace {

// Limits the parser's own recursion through `!` and parentheses. Long chains such as A or B or C
// are read by a loop at a constant depth yet build a tree that deepens to the left, so they need
// the node limit below.
constexpr int kMaxDepth = 64;
// Bounds the tree, so that evaluating, printing and destroying it recurse
// only so deep.
constexpr int kMaxNodes = 256;

// Only lowercase is accepted because satisfies compares key text byte for byte, so a key must have
// a single spelling.
bool isKeyText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Token {
  enum class Kind { word, string, bang, open, close, end, bad };
  Kind kind = Kind::end;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (pos_ == text_.size()) return {Token::Kind::end, {}};
    char c = text_[pos_];
    if (c == '!') return single(Token::Kind::bang);
    if (c == '(') return single(Token::Kind::open);
    if (c == ')') return single(Token::Kind::close);
    if (c == '"') return quoted();
    // A word starts with a letter and may go on with digits, so `and2` is one unknown word and not
    // `and` followed by something else.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t start = pos_;
      while (pos_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      return {Token::Kind::word, std::string(text_.substr(start, pos_ - start))};
    }
    // The position stays on the offending character. The parser has no use for a bad token in any
    // place, so it gives up and never asks for the next one.
    return {Token::Kind::bad, std::string(1, c)};
  }

 private:
  Token single(Token::Kind kind) {
    ++pos_;
    return {kind, {}};
  }

  Token quoted() {
    std::string value;
    // Returns the text with its escapes removed: the input "a\"b" yields a"b. A backslash before
    // any other character, or a missing closing quote, gives a bad token.
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return {Token::Kind::string, value};
      }
      if (c == '\\') {
        if (++pos_ == text_.size()) break;
        char escaped = text_[pos_];
        if (escaped != '"' && escaped != '\\') return {Token::Kind::bad, "\\"};
        c = escaped;
      }
      value += c;
    }
    return {Token::Kind::bad, "unterminated string"};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

class Parser {
 public:
  // Loads the first token, since every parse method expects current_ to hold the token it has to
  // look at.
  explicit Parser(std::string_view text) : lexer_(text) { advance(); }

  std::optional<RequirementExpr> parseAll() {
    auto result = parseOr(0);
    // A complete expression followed by more text, such as a stray `)` or a second operand without
    // an operator, is refused here.
    if (result && current_.kind != Token::Kind::end) return fail("unexpected text after the requirement");
    return result;
  }

  std::string error;

 private:
  void advance() { current_ = lexer_.next(); }

  // Checks the kind as well as the text, so the quoted string "or" is not taken for the operator.
  bool atWord(const char* word) const {
    return current_.kind == Token::Kind::word && current_.text == word;
  }

  std::optional<RequirementExpr> fail(const std::string& why) {
    if (error.empty()) error = why;
    return std::nullopt;
  }

  // Counts operators only: the 256th is accepted and the 257th refused. Leaves need no count, as a
  // tree with n binary operators has n + 1 of them.
  bool tooLarge() { return ++nodes_ > kMaxNodes; }

  std::optional<RequirementExpr> binary(RequirementExpr::Kind kind, RequirementExpr left,
                                        RequirementExpr right) {
    if (tooLarge()) return fail("requirement too large");
    RequirementExpr node;
    node.kind = kind;
    node.operands.push_back(std::move(left));
    node.operands.push_back(std::move(right));
    return node;
  }

  std::optional<RequirementExpr> parseOr(int depth) {
    auto left = parseAnd(depth);
    // Folding each new operand into left gives the left grouping: A or B or C becomes (A or B) or
    // C.
    while (left && atWord("or")) {
      advance();
      auto right = parseAnd(depth);
      if (!right) return std::nullopt;
      left = binary(RequirementExpr::Kind::anyOf, std::move(*left), std::move(*right));
      if (!left) return std::nullopt;
    }
    return left;
  }

  std::optional<RequirementExpr> parseAnd(int depth) {
    auto left = parseUnary(depth);
    while (left && atWord("and")) {
      advance();
      auto right = parseUnary(depth);
      if (!right) return std::nullopt;
      left = binary(RequirementExpr::Kind::allOf, std::move(*left), std::move(*right));
      if (!left) return std::nullopt;
    }
    return left;
  }

  std::optional<RequirementExpr> parseUnary(int depth) {
    // Depth starts at 0 and grows by one for each `!` or `(`, so 64 of them in a row still pass
    // and the 65th fails.
    if (depth > kMaxDepth) return fail("requirement nested too deeply");
    if (current_.kind == Token::Kind::bang) {
      advance();
      auto operand = parseUnary(depth + 1);
      if (!operand) return std::nullopt;
      if (tooLarge()) return fail("requirement too large");
      RequirementExpr node;
      node.kind = RequirementExpr::Kind::negation;
      node.operands.push_back(std::move(*operand));
      return node;
    }
    if (current_.kind == Token::Kind::open) {
      advance();
      auto inner = parseOr(depth + 1);
      if (!inner) return std::nullopt;
      if (current_.kind != Token::Kind::close) return fail("missing )");
      advance();
      // Parentheses leave no node behind; the shape of the tree alone carries the grouping.
      return inner;
    }
    if (atWord("identifier") || atWord("key")) {
      bool isKey = current_.text == "key";
      advance();
      if (current_.kind != Token::Kind::string) return fail("a quoted string must follow");
      RequirementExpr node;
      node.kind = isKey ? RequirementExpr::Kind::key : RequirementExpr::Kind::identifier;
      node.text = current_.text;
      if (isKey && !isKeyText(node.text)) return fail("a key is 64 lowercase hex digits");
      advance();
      return node;
    }
    if (current_.kind == Token::Kind::end) return fail("requirement ends too early");
    return fail("unexpected '" + current_.text + "'");
  }

  Lexer lexer_;
  Token current_;
  int nodes_ = 0;
};

int precedence(const RequirementExpr& e) {
  switch (e.kind) {
    case RequirementExpr::Kind::anyOf: return 1;
    case RequirementExpr::Kind::allOf: return 2;
    default: return 3;
  }
}

// Wraps the text in parentheses when e binds more loosely than the minimum its position demands.
// The right operand asks for one level more than the left because the parser groups to the left:
// (A or B) or C prints as A or B or C, whereas A or (B or C) keeps its parentheses and so parses
// back to the same tree.
std::string format(const RequirementExpr& e, int minimum) {
  std::string text;
  switch (e.kind) {
    case RequirementExpr::Kind::identifier: text = "identifier " + quoteRequirementString(e.text); break;
    case RequirementExpr::Kind::key: text = "key " + quoteRequirementString(e.text); break;
    case RequirementExpr::Kind::anyOf:
      text = format(e.operands[0], 1) + " or " + format(e.operands[1], 2);
      break;
    case RequirementExpr::Kind::allOf:
      text = format(e.operands[0], 2) + " and " + format(e.operands[1], 3);
      break;
    case RequirementExpr::Kind::negation: text = "!" + format(e.operands[0], 3); break;
  }
  return precedence(e) < minimum ? "(" + text + ")" : text;
}

}  // namespace

std::optional<RequirementExpr> parseRequirement(std::string_view text, std::string* error) {
  Parser parser(text);
  auto result = parser.parseAll();
  if (!result && error) *error = parser.error;
  return result;
}

// A minimum of 0 lies below every precedence, so the outermost expression is never wrapped.
std::string formatRequirement(const RequirementExpr& requirement) { return format(requirement, 0); }

bool satisfies(const RequirementExpr& r, const SignerFacts& facts) {
  switch (r.kind) {
    case RequirementExpr::Kind::identifier: return r.text == facts.identifier;
    case RequirementExpr::Kind::key: return r.text == facts.publicKey;
    case RequirementExpr::Kind::allOf: return satisfies(r.operands[0], facts) && satisfies(r.operands[1], facts);
    case RequirementExpr::Kind::anyOf: return satisfies(r.operands[0], facts) || satisfies(r.operands[1], facts);
    case RequirementExpr::Kind::negation: return !satisfies(r.operands[0], facts);
  }
  return false;
}

std::string quoteRequirementString(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Quoting keeps an identifier that contains a quote or backslash inside its string, so the result
// still parses as one `and` of two operands.
std::string defaultDesignatedRequirement(const std::string& identifier, const std::string& publicKey) {
  return "identifier " + quoteRequirementString(identifier) + " and key " +
         quoteRequirementString(publicKey);
}

}  // namespace vael
