/*
 * Feeds JSON text to the decoders of State, Request and Command and checks which texts they accept
 * and which they answer with a PlatformError. State and Request are driven by tables of texts,
 * each built from a shared valid stem or spelled out in full. The encoders are checked by decoding
 * their output again and comparing. The last test pins the text and the code that a Failure
 * carries.
 */
#include <gtest/gtest.h>

#include "platform/error.h"
#include "records/failure.h"
#include "records/records.h"

namespace vael {
namespace {

// Left without its closing brace so that state() can append members. The "complete" case shows
// that these seven members are enough for a State.
const char* kState =
    R"({"phase":"armed","volume":"v","workspace":"/A/.vael-update-t","requirement":"r",)"
    R"("relaunch":true,"parent":12,"launchPID":0)";

// The extra text must bring its own leading comma: state("") closes the object as it is,
// state(R"(,"error":5)") adds one member first.
std::string state(const std::string& extra) { return std::string(kState) + extra + "}"; }

// One row of a decoding table, shared by the State and Request tests; decodes == false means a
// PlatformError is expected.
struct Case {
  const char* name;
  std::string text;
  bool decodes;
};

TEST(StateDecoding, FollowsTheJsonRules) {
  // The number rows mark the signed 32-bit range: 2147483647 and -2147483648 pass, while
  // 2147483648 and -2147483649 fail. A float spelling passes if its value is whole (5.0, 5e0), and
  // 1.5 does not. Null means absent for the optional error but is refused for the required phase.
  const Case cases[] = {
      {"complete", state(""), true},
      {"unknown member ignored", state(R"(,"comment":"hi")"), true},
      {"null optional is absent", state(R"(,"error":null)"), true},
      {"optional of wrong type", state(R"(,"error":5)"), false},
      {"whole float", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":false,"parent":5.0,"launchPID":5e0})", true},
      {"fractional", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":false,"parent":1.5,"launchPID":0})", false},
      {"too large", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":false,"parent":2147483648,"launchPID":0})", false},
      {"smallest", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":false,"parent":-2147483648,"launchPID":2147483647})", true},
      {"too small", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":false,"parent":-2147483649,"launchPID":0})", false},
      {"Boolean as number", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":1,"parent":0,"launchPID":0})", false},
      {"missing relaunch", R"({"phase":"p","volume":"","workspace":"","requirement":"","parent":0,"launchPID":0})", false},
      {"missing launchPID", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":false,"parent":0})", false},
      {"required null", R"({"phase":null,"volume":"","workspace":"","requirement":"","relaunch":false,"parent":0,"launchPID":0})", false},
      {"number as string", R"({"phase":"p","volume":"","workspace":"","requirement":"","relaunch":false,"parent":"1","launchPID":0})", false},
      {"top-level array", "[1,2]", false},
      {"not JSON", "{\"phase\":", false},
      {"empty", "", false},
      {"invalid UTF-8", std::string("{\"phase\":\"\xff\"}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.decodes) {
      EXPECT_NO_THROW(decodeState(c.text));
    } else {
      EXPECT_THROW(decodeState(c.text), PlatformError);
    }
  }
}

TEST(StateEncoding, RoundTripsAndNeverWritesNull) {
  State s = decodeState(state(R"(,"error":null,"originalVersion":"1.0")"));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.originalVersion, "1.0");
  const std::string text = encodeState(s);
  // An absent optional is left out, not written as null. Both searches cover the whole text, so no
  // value in the stem may contain "null" or "error"; the second also rules out errorPhase.
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(text.find("error"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(decodeState(text), s);
  // Sets both optionals, so the second round trip covers them when present.
  s.error = "disk-full";
  s.errorPhase = "preparing";
  EXPECT_EQ(decodeState(encodeState(s)), s);
}

TEST(RequestDecoding, FollowsTheJsonRules) {
  // Has no braces; each row supplies both and varies only bundleID, arguments and extra members.
  const std::string base = R"("target":"/A/Vael.app","archive":"/u.zip","version":"2","agent":"/a")";
  // Member names are matched with their capitals: bundleId counts as unknown, so the required
  // bundleID is missing. The arguments may be empty but must be an array of strings.
  const Case cases[] = {
      {"complete", "{" + base + R"(,"bundleID":"x","arguments":["--fresh-start=1"]})", true},
      {"empty arguments", "{" + base + R"(,"bundleID":"x","arguments":[]})", true},
      {"extra member", "{" + base + R"(,"bundleID":"x","arguments":[],"comment":"c"})", true},
      {"other capitals", "{" + base + R"(,"bundleId":"x","arguments":[]})", false},
      {"arguments not strings", "{" + base + R"(,"bundleID":"x","arguments":[1]})", false},
      {"arguments missing", "{" + base + R"(,"bundleID":"x"})", false},
      {"arguments null", "{" + base + R"(,"bundleID":"x","arguments":null})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.decodes) {
      EXPECT_NO_THROW(decodeRequest(c.text));
    } else {
      EXPECT_THROW(decodeRequest(c.text), PlatformError);
    }
  }
  // Decodes, encodes and decodes again, so a member lost or renamed by the encoder would show up
  // here.
  Request r = decodeRequest(encodeRequest(decodeRequest("{" + base + R"(,"bundleID":"x","arguments":["a"]})")));
  EXPECT_EQ(r.target, "/A/Vael.app");
  EXPECT_EQ(r.arguments, std::vector<std::string>{"a"});
}

TEST(CommandDecoding, NeedsBothMembers) {
  EXPECT_EQ(decodeCommand(R"({"action":"RESTART","parent":7})").action, "RESTART");
  EXPECT_EQ(decodeCommand(R"({"action":"quit","parent":7})").parent, 7);
  // Three refusals: parent missing, parent one above the 32-bit maximum, and an object whose
  // closing brace is missing.
  EXPECT_THROW(decodeCommand(R"({"action":"cancel"})"), PlatformError);
  EXPECT_THROW(decodeCommand(R"({"action":"cancel","parent":2147483648})"), PlatformError);
  EXPECT_THROW(decodeCommand(R"({"action":"cancel","parent":1)"), PlatformError);
}

TEST(FailureDescription, NamesItsCode) {
  EXPECT_STREQ(Failure("journal-write").what(), "Failure(code: \"journal-write\")");
  EXPECT_EQ(Failure("disk-full").code(), "disk-full");
}

}  // namespace
}  // namespace vael
