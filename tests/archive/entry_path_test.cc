// Entry names from outside: what each one stands for, and which are refused.
#include <gtest/gtest.h>

#include "platform/error.h"
#include "tools/archive/entry_path.h"

namespace vael {
namespace {

// Empty and "." components disappear, while dots inside a longer name such as "..b" stay. Under a
// leading __MACOSX a member holds attributes only if its last component starts with "._", which is
// cut off to give the path. Deeper down, __MACOSX is an ordinary name.
TEST(EntryPath, ClassifiesAndNormalisesNames) {
  struct Case {
    std::string name;
    MemberKind kind;
    std::string path;
  } cases[] = {
      {"Vael.app/", MemberKind::content, "Vael.app"},
      {"Vael.app//Contents/./Info.plist", MemberKind::content, "Vael.app/Contents/Info.plist"},
      {".hidden", MemberKind::content, ".hidden"},
      {"a/..b/c..", MemberKind::content, "a/..b/c.."},
      {"__MACOSX/Vael.app/Contents/._Info.plist", MemberKind::attributes, "Vael.app/Contents/Info.plist"},
      {"__MACOSX/._Vael.app", MemberKind::attributes, "Vael.app"},
      {"__MACOSX/Vael.app/", MemberKind::ignored, ""},
      {"__MACOSX/Vael.app/notes", MemberKind::ignored, ""},
      {"__MACOSX/", MemberKind::ignored, ""},
      {"Vael.app/__MACOSX/._x", MemberKind::content, "Vael.app/__MACOSX/._x"},
  };
  for (const auto& c : cases) {
    EntryName e = classifyEntry(c.name);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.path, c.path) << c.name;
  }
}

// "a/.." is refused although it stays inside, so ".." is not resolved. "__MACOSX/._.." must fail
// because cutting off "._" leaves "..".
TEST(EntryPath, RefusesNamesThatLeaveOrNameNothing) {
  for (std::string name : {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", ".", "./", "//",
                           "__MACOSX/../x", "__MACOSX/._..", "__MACOSX/a/._."})
    EXPECT_THROW(classifyEntry(name), PlatformError) << name;
}

// The two functions must be inverses, for a top-level path and for a nested one.
TEST(EntryPath, AttributesMemberNamesMatchTheirClassification) {
  for (std::string path : {"Vael.app", "Vael.app/Contents/Info.plist"}) {
    EntryName e = classifyEntry(attributesMemberFor(path));
    EXPECT_EQ(e.kind, MemberKind::attributes);
    EXPECT_EQ(e.path, path);
  }
}

}  // namespace
}  // namespace vael
