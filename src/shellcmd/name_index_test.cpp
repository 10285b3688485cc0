/*
 * Checks how NameIndex numbers and finds names, including names that are missing, repeated or
 * empty.
 */
#include "shellcmd/name_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanth::shellcmd {
namespace {

TEST(NameIndex, FindsEachNameAtItsPlace) {
  std::vector<std::string> names;
  // A hundred names need at least 200 slots, so the table doubles up to 256.
  for (int i = 0; i < 100; ++i) names.push_back("prog" + std::to_string(i));
  NameIndex index(names);
  ASSERT_EQ(index.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(index.Find(names[i]), i) << names[i];
    EXPECT_EQ(index.name(i), names[i]);
  }
}

TEST(NameIndex, AnUnknownNameIsNotFound) {
  NameIndex index({"git", "make", ""});
  EXPECT_EQ(index.Find("gi"), NameIndex::npos);
  EXPECT_EQ(index.Find("gitx"), NameIndex::npos);
  EXPECT_EQ(index.Find("Make"), NameIndex::npos);
  // The empty string is a name like any other.
  EXPECT_EQ(index.Find(""), 2u);
}

TEST(NameIndex, ARepeatedNameKeepsItsFirstPlace) {
  NameIndex index({"rm", "cp", "rm"});
  EXPECT_EQ(index.Find("rm"), 0u);
  EXPECT_EQ(index.Find("cp"), 1u);
}

TEST(NameIndex, AnEmptyIndexFindsNothing) {
  // A default index has no slots; one built from an empty list has four empty ones.
  EXPECT_EQ(NameIndex().Find("ls"), NameIndex::npos);
  EXPECT_EQ(NameIndex(std::vector<std::string>{}).Find("ls"), NameIndex::npos);
}

}  // namespace
}  // namespace korvanth::shellcmd
