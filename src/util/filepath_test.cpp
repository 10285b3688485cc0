/*
 * Checks the lexical path functions and Match against tables of inputs and exact results, and Glob
 * against a real directory tree. The table tests need no files: each row is run through the
 * function and the input is printed on a mismatch. Functions that return a Result are asserted to
 * have succeeded or failed before the value or error is read. The Glob tests share a fixture that
 * builds the same small tree anew for each test and puts its root in front of the patterns.
 */
#include "util/filepath.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace korvanth::util::filepath {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(FilepathTest, Clean) {
  // A trace of "abc/def/../../../ghi/jkl/../../../mno": two ".." empty the output and the third is
  // written out. After "../ghi/jkl" two more go back to "..", which may not be backed over, so the
  // last ".." is appended and the result is "../../mno".
  const PathCase cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//a//b/./", "/a/b"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"a/../b/", "b"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../x", "/x"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../..b", "a/.../..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

TEST(FilepathTest, Join) {
  struct Case {
    std::vector<std::string> elements;
    std::string_view want;
  };
  // Leading empty elements are skipped; a later one adds a slash that Clean removes, so {"a", "",
  // "b"} goes through "a//b" to "a/b". An absolute later element does not restart the path, yet
  // ".." may climb out of the first: "/data" and "../etc" give "/etc".
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", ""}, "/"},
      {{"/", "a/b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"//", "a"}, "/a"},
      {{"a/", "b"}, "a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"a", "..", "..", "b"}, "../b"},
      {{"/data", "../etc"}, "/etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.elements), c.want) << ::testing::PrintToString(c.elements);
  }
  const std::string dir = "/srv";
  EXPECT_EQ(Join({dir, "x", "y/"}), "/srv/x/y");
  EXPECT_EQ(Join({}), "");
}

TEST(FilepathTest, Rel) {
  struct Case {
    std::string_view base, target, want;
  };
  // Elements are compared whole, so "ab/cd" and "ab/cde" share just "ab" and give "../cde". For
  // "a/b/c/d/" to "a/b" the base has "c/d" left: one ".." to start with and one more for its
  // single separator make "../..".
  const Case ok[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b/", "../.."},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
  };
  for (const auto& c : ok) {
    auto got = Rel(c.base, c.target);
    ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
  }
  // A ".." left in the base fails because the name of the directory to come back down into is
  // unknown: "../.." and ".." share one "..", and the other remains. The last two rows mix
  // absolute and relative paths. The third field is not read here.
  const Case bad[] = {
      {"..", ".", ""}, {"..", "a", ""}, {"../..", "..", ""}, {"a", "/a", ""}, {"/a", "a", ""},
  };
  for (const auto& c : bad) {
    auto got = Rel(c.base, c.target);
    ASSERT_FALSE(got.has_value()) << c.base << " -> " << c.target << " gave " << *got;
    EXPECT_EQ(got.error().message(),
              "Rel: can't make " + std::string(c.target) + " relative to " + std::string(c.base));
  }
  // The texts in the error are the caller's, not the cleaned ones.
  EXPECT_EQ(Rel("x/", "/y//z").error().message(), "Rel: can't make /y//z relative to x/");
}

TEST(FilepathTest, BaseDirExt) {
  const PathCase base[] = {
      {"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
      {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
      {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const auto& c : base) EXPECT_EQ(Base(c.in), c.want) << "Base(\"" << c.in << "\")";
  // Dir cuts after the last slash and then Cleans: "a//b/../c.x" becomes "a//b/../" and then "a".
  // With "x/" the last element is empty, so Dir gives "x", as Base does after dropping the slash.
  const PathCase dir[] = {
      {"", "."},          {".", "."},        {"/.", "/"},          {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},          {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a//b/../c.x", "a"},
  };
  for (const auto& c : dir) EXPECT_EQ(Dir(c.in), c.want) << "Dir(\"" << c.in << "\")";
  // The backward scan stops at a slash, so the dot in "a.dir/b" does not count.
  const PathCase ext[] = {
      {"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
      {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {"x.", "."},
  };
  for (const auto& c : ext) EXPECT_EQ(Ext(c.in), c.want) << "Ext(\"" << c.in << "\")";
}

TEST(FilepathTest, SplitAndIsAbs) {
  struct Case {
    std::string_view path, dir, file;
  };
  const Case cases[] = {
      {"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""},
      {"a", "", "a"},     {"/", "/", ""},       {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.path), std::make_pair(std::string(c.dir), std::string(c.file))) << c.path;
  }
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/../.."));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));
}

TEST(FilepathTest, IsLocal) {
  struct Case {
    std::string_view path;
    bool want;
  };
  // "/a/../.." is refused for its leading slash before Clean runs. "..a" is an ordinary name,
  // since just ".." itself or a leading "../" counts as climbing out.
  const Case cases[] = {
      {"", false},
      {".", true},
      {"..", false},
      {"../a", false},
      {"/", false},
      {"/a", false},
      {"/a/../..", false},
      {"a", true},
      {"a/../a", true},
      {"a/", true},
      {"a/.", true},
      {"a/./b/./c", true},
      {"a/../b:/../../c", false},
      {"a/../../b", false},
      {"..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.path), c.want) << c.path;
}

TEST(FilepathTest, HasPathPrefix) {
  struct Case {
    std::string_view path, root;
    bool want;
  };
  // "/data2" starts with the text "/data", but the next character is not a slash, so it is not
  // beneath it. "/data/../etc" is Cleaned to "/etc" before the comparison.
  const Case cases[] = {
      {"/data", "/data", true},
      {"/data/x", "/data", true},
      {"/data/", "/data/", true},
      {"//data//x/", "/data", true},
      {"/data2", "/data", false},
      {"/dat", "/data", false},
      {"/data", "/data/x", false},
      {"/data/../etc", "/data", false},
      {"/data/x/..", "/data", true},
      {"/anything", "/", true},
      {"/", "/", true},
      {"a", "/", false},
      {"/a", "a", false},
      {"a/b", "a", true},
      {"ab", "a", false},
      {"a/b", ".", true},
      {".", ".", true},
      {"../a", ".", false},
      {"..", ".", false},
      {"../a/b", "../a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPathPrefix(c.path, c.root), c.want) << c.path << " under " << c.root;
  }
}

TEST(FilepathTest, Match) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", "", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"*x", "xxx", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "a", false},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      // Characters are code points, not bytes.
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      // Neither * nor ? nor a negated class crosses a separator.
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"a*", "ab/c", false},
      {"*", "a/b", false},
      {"a[^x]b", "a/b", true},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern << " vs " << c.name;
    EXPECT_EQ(*got, c.want) << "Match(\"" << c.pattern << "\", \"" << c.name << "\")";
  }
}

TEST(FilepathTest, MatchMalformedPatternIsAnErrorWhateverTheName) {
  struct Case {
    std::string_view pattern, name;
  };
  // An unescaped "]" or "-" cannot begin a class member, so "[]a]" and "[-]" fail. For "b*[" on
  // "a" the first chunk already mismatches, and Match still parses the remaining chunks to find
  // the open class.
  const Case cases[] = {
      {"[", "a"},
      {"[^", "a"},
      {"[^bc", "a"},
      {"a[", "a"},
      {"a[", "ab"},
      {"a[", "x"},
      {"a/b[", "x"},
      {"[a-", "a"},
      {"[a-", "b"},
      {"\\", "a"},
      {"\\", ""},
      {"a\\", "a"},
      {"[]a]", "]"},
      {"[-]", "-"},
      {"[x-]", "x"},
      {"[-x]", "x"},
      {"[a-b-c]", "a"},
      {"[\\", "a"},
      {"[a\\", "a"},
      // The name fails before the malformed part is reached.
      {"b*[", "a"},
      {"x*y*[", "xz"},
      {"a*[", "a"},
      {"[\xff]", "a"},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_FALSE(got.has_value()) << "Match(\"" << c.pattern << "\", \"" << c.name << "\") gave "
                                  << *got;
    EXPECT_TRUE(got.error().Is(kErrBadPattern));
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
  }
}

// A directory tree under the system's temporary directory, removed at the end.
class GlobTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running on a partial tree. ".hidden" and
  // "[x]" are there for the hidden-entry and escaping checks.
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    for (const char* dir : {"sub", "sub2", "skip"}) {
      ASSERT_EQ(::mkdir((root_ + "/" + dir).c_str(), 0700), 0);
    }
    for (const char* file :
         {"b.txt", "a.txt", "c.log", ".hidden", "[x]", "sub/x.txt", "sub2/y.txt", "skip/z.log"}) {
      Touch(root_ + "/" + file);
    }
  }
  static void Touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }

  // Must stay above root_, which is initialised from it; members are built in declaration order.
  korvanth::testing::TempDir dir_{"globtest."};
  const std::string root_ = dir_.path();
};

TEST_F(GlobTest, MatchesSortedPerDirectory) {
  auto got = Glob(root_ + "/*.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(root_ + "/a.txt", root_ + "/b.txt"));

  // The directory part "s*" is expanded first, to skip, sub and sub2; "*.txt" is then matched in
  // each. Nothing comes from skip, which holds just z.log.
  got = Glob(root_ + "/s*/*.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(root_ + "/sub/x.txt", root_ + "/sub2/y.txt"));

  // "*" sees hidden entries too, never "." or "..", and does not descend.
  got = Glob(root_ + "/*");
  ASSERT_TRUE(got.has_value());
  // Byte order puts "." before "[" and "[" before the lower-case letters.
  EXPECT_THAT(*got,
              ElementsAre(root_ + "/.hidden", root_ + "/[x]", root_ + "/a.txt", root_ + "/b.txt",
                          root_ + "/c.log", root_ + "/skip", root_ + "/sub", root_ + "/sub2"));
}

TEST_F(GlobTest, LiteralAndEscapedPatterns) {
  auto got = Glob(root_ + "/a.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(root_ + "/a.txt"));

  // The pattern is \[x\] once the C++ escapes are read. A backslash counts as a pattern character,
  // so this goes through the directory listing and Match, unlike the plain path above, which is
  // looked up with lstat.
  got = Glob(root_ + "/\\[x\\]");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(root_ + "/[x]"));

  // An unescaped class matches by its members, not literally.
  got = Glob(root_ + "/[x]");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(GlobTest, MissingPathsGiveNoMatchesAndNoError) {
  // Each pattern comes up empty by its own route: a missing directory, a missing literal path, a
  // file used as a directory, entries that do not match, and a directory pattern that matches
  // nothing.
  for (const std::string& pattern : {root_ + "/nope/*", root_ + "/nope", root_ + "/a.txt/*",
                                     root_ + "/*.none", root_ + "/n*/x"}) {
    auto got = Glob(pattern);
    ASSERT_TRUE(got.has_value()) << pattern;
    EXPECT_THAT(*got, IsEmpty()) << pattern;
  }
}

TEST_F(GlobTest, MalformedPatternIsAnError) {
  // Glob checks the whole pattern against an empty name before it looks at the disk, so "/nope/a["
  // is an error even though the directory does not exist.
  for (const std::string& pattern : {root_ + "/[", root_ + "/nope/a[", root_ + "/[/*.txt"}) {
    auto got = Glob(pattern);
    ASSERT_FALSE(got.has_value()) << pattern;
    EXPECT_TRUE(got.error().Is(kErrBadPattern)) << pattern;
  }
}

}  // namespace
}  // namespace korvanth::util::filepath
