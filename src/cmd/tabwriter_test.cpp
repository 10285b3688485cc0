/*
 * Compares AlignTable's whole output with literal text, so blanks at line ends and the final line
 * feed count too.
 */
#include "cmd/tabwriter.h"

#include <gtest/gtest.h>

namespace korvanth::cmd {
namespace {

TEST(AlignTableTest, ColumnsLineUp) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  };
  // Widths are the widest cell plus two. Three wide characters count as 3 and give 5, so "ab" gets
  // three blanks. Around "plain" the runs are separate: "a" is padded to 3 and "longer" to 8.
  const Case cases[] = {
      {"last cell unpadded",
       {"Name\tVersion\tDescription", "----\t-------\t-----------", "demo\t1.0.0\tA pipeline"},
       "Name  Version  Description\n"
       "----  -------  -----------\n"
       "demo  1.0.0    A pipeline\n"},
      {"widest cell wins",
       {"NAME\tSTATUS", "a-long-name\tok"},
       "NAME         STATUS\n"
       "a-long-name  ok\n"},
      // The header ends with a tab, so only it pads its second column.
      {"trailing tab pads the final cell",
       {"NAME\tARCHIVED\t", "----\t--------", "p1\t2026-01-02"},
       "NAME  ARCHIVED  \n"
       "----  --------\n"
       "p1    2026-01-02\n"},
      {"code points, not bytes",
       {"名前名\tx", "ab\ty"},
       "名前名  x\n"
       "ab   y\n"},
      {"a line without tabs breaks the column run",
       {"a\tb", "plain", "longer\tc"},
       "a  b\n"
       "plain\n"
       "longer  c\n"},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignTable(c.lines), c.want) << c.name;
}

}  // namespace
}  // namespace korvanth::cmd
