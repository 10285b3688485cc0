/*
 * Checks the heap-held optional in two parts: what can be read from a box and how boxes compare,
 * then how values move between boxes. The second test carries the same few boxes through
 * successive assignments, so the order of its steps matters: each one starts from the state the
 * last one left.
 */
#include "util/boxed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvanth::util {
namespace {

struct Record {
  std::string text{};
  int n = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

TEST(BoxedTest, ReadsAndComparesLikeAnOptional) {
  Boxed<Record> empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty, std::nullopt);
  // The checked access is used here because * and -> on an empty box would go through a null
  // pointer.
  EXPECT_THROW((void)empty.value(), std::bad_optional_access);
  EXPECT_EQ(empty.value_or(Record{.text = "d"}).text, "d");
  EXPECT_EQ(empty.ToOptional(), std::nullopt);

  Boxed<Record> a = Record{.text = "a", .n = 1};
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "a");
  EXPECT_EQ((*a).n, 1);
  EXPECT_EQ(a, (Record{.text = "a", .n = 1}));
  EXPECT_EQ(a.ToOptional(), (std::optional<Record>(Record{.text = "a", .n = 1})));

  // The fields are boxes, so the plain records, optionals and nullopt in the table also pass
  // through the converting constructors.
  struct Case {
    Boxed<Record> x, y;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{}, Record{.text = "a"}, false},
      {Record{.text = "a"}, {}, false},
      {Record{.text = "a"}, Record{.text = "a"}, true},
      {Record{.text = "a"}, Record{.text = "b"}, false},
      {std::optional<Record>(), std::nullopt, true},
      {std::optional<Record>(Record{.n = 2}), Record{.n = 2}, true},
  };
  for (const Case& c : cases) {
    // The fallback text gives a failing case something to print when its left box is empty.
    EXPECT_EQ(c.x == c.y, c.equal) << c.x.value_or(Record{.text = "-"}).text;
  }
}

// A copy owns a value of its own: changing either side leaves the other.
TEST(BoxedTest, CopiesDeeplyAndAssignsEveryWay) {
  Boxed<Record> a = Record{.text = "a"};
  Boxed<Record> b = a;
  b->text = "b";
  EXPECT_EQ(a->text, "a");

  Boxed<Record> c;
  c = a;  // into an empty box
  EXPECT_EQ(c->text, "a");
  c = b;  // over a value
  EXPECT_EQ(c->text, "b");
  EXPECT_EQ(b->text, "b");
  // The right side is a temporary, so this is the move assignment: c takes over its null pointer
  // and frees the value it held.
  c = Boxed<Record>();  // from an empty box
  EXPECT_FALSE(c);
  c = c;  // NOLINT: self-assignment keeps the box as it was
  EXPECT_FALSE(c);
  a = a;  // NOLINT
  EXPECT_EQ(a->text, "a");

  // c is empty here, so the assignment has to allocate; over a value it would assign in place.
  c = Record{.text = "r"};
  EXPECT_EQ(c->text, "r");
  c = std::nullopt;
  EXPECT_FALSE(c);
  EXPECT_EQ(c.emplace(Record{.text = "e", .n = 5}).n, 5);
  EXPECT_EQ(c->text, "e");
  c.reset();
  EXPECT_FALSE(c);

  // Moving hands over the pointer itself, so the record is neither copied nor moved.
  Boxed<Record> moved = std::move(a);
  EXPECT_EQ(moved->text, "a");
}

}  // namespace
}  // namespace korvanth::util
