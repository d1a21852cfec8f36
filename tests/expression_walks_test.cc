// The expression's tree and its two walks, on inputs whose reading is easy
// to get wrong: repetition runs and stray operators, anchors beside what
// consumes a byte and inside repeated groups, bracket expressions, escapes,
// expressions the library rejects, and the nesting bound. The differential
// in prefilter_test.cc checks the walks against the GNU search; this table
// pins what each one writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "match/expression_tree.h"
#include "match/pattern.h"

namespace {

std::string literal_of(const std::string& expression) {
  size_t size = 0;
  char* literal = required_literal(expression.data(), expression.size(), &size);
  std::string text(literal != nullptr ? literal : "", size);
  free(literal);
  return text;
}

// The translation, or "none"; a trailing " (everything)" when it matches
// every payload.
std::string translation_of(const std::string& expression, bool dot_spans_lines,
                           bool keep_assertions) {
  bool everything = false;
  char* text = prefilter_expression(expression.data(), expression.size(), dot_spans_lines,
                                    keep_assertions, &everything);
  if (text == nullptr) return "none";
  std::string translation = text;
  free(text);
  return everything ? translation + " (everything)" : translation;
}

struct WalkCase {
  const char* expression;
  const char* literal;
  const char* translation;  // `.` matching a newline, anchors and assertions kept
  const char* without_assertions;
};

TEST(ExpressionWalks, WriteWhatEachReadingProves) {
  const WalkCase cases[] = {
      {"^a", "a", "^a", "a"},
      {"^a*", "", "(?:^|\\z)a*", "a* (everything)"},
      {"^a+b", "ab", "^a+b", "a+b"},
      {"^[ab]+c", "c", "^[\\x61-\\x62]+c", "[\\x61-\\x62]+c"},
      {"^.?x", "x", "(?:^|\\z)[\\x00-\\xff]?x", "[\\x00-\\xff]?x"},
      {"a$|^$", "", "a$|(?:^|\\z)$", "a| (everything)"},
      {"^(a)", "a", "(?:^|\\z)(?:a)", "(?:a)"},
      {"^\\1", "", "(?:^|\\z)[\\x00-\\xff]*", "[\\x00-\\xff]*"},
      {"^", "", "(?:^|\\z)", " (everything)"},
      {"a^*b", "a", "a(?:^|\\z)b", "ab"},
      {"(^a)*", "", "(?:a)* (everything)", "(?:a)* (everything)"},
      {"(a$)+b", "ab", "(?:a)+b", "(?:a)+b"},
      {"a|", "", "a| (everything)", "a| (everything)"},
      {"x|\\1+", "", "x|[\\x00-\\xff]*", "x|[\\x00-\\xff]*"},
      {"[]a-]", "", "[\\x2d\\x5d\\x61]", "[\\x2d\\x5d\\x61]"},
      {"[^[:alnum:]_]", "", "[\\x00-\\x2f\\x3a-\\x40\\x5b-\\x5e\\x60\\x7b-\\xff]",
       "[\\x00-\\x2f\\x3a-\\x40\\x5b-\\x5e\\x60\\x7b-\\xff]"},
      {"[[=a=][.-.]z]", "", "[\\x2d\\x61\\x7a]", "[\\x2d\\x61\\x7a]"},
      {"[z-a]", "", "none", "none"},
      {"\\w\\S", "", "[\\x30-\\x39\\x41-\\x5a\\x5f\\x61-\\x7a][\\x00-\\x08\\x0e-\\x1f\\x21-\\xff]",
       "[\\x30-\\x39\\x41-\\x5a\\x5f\\x61-\\x7a][\\x00-\\x08\\x0e-\\x1f\\x21-\\xff]"},
      {"\\<ab\\>", "ab", "\\bab\\b", "ab"},
      {"\\b\\B\\`\\'", "", "\\b\\B\\A\\z", " (everything)"},
      {"*a**", "", "a*", "a*"},
      {"(+b)?", "", "(?:b)? (everything)", "(?:b)? (everything)"},
      {"a+?b", "b", "a*b", "a*b"},
      {"a?+", "", "a* (everything)", "a* (everything)"},
      {"(ab|ac)d", "a", "(?:ab|ac)d", "(?:ab|ac)d"},
      {"x(abc|abd)y", "xab", "x(?:abc|abd)y", "x(?:abc|abd)y"},
      {"((ab)+c)+", "abc", "(?:(?:ab)+c)+", "(?:(?:ab)+c)+"},
      {"\\{x}", "{x}", "\\x7bx\\x7d", "\\x7bx\\x7d"},
      {".", "", "[\\x00-\\xff]", "[\\x00-\\xff]"},
      {"a)", "", "none", "none"},
      {"(a", "", "none", "none"},
      {"[a", "", "none", "none"},
      {"a\\", "", "none", "none"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(literal_of(c.expression), c.literal);
    EXPECT_EQ(translation_of(c.expression, true, true), c.translation);
    EXPECT_EQ(translation_of(c.expression, true, false), c.without_assertions);
  }
  // Under -M a dot leaves out the newline.
  EXPECT_EQ(translation_of("a.", false, true), "a[\\x00-\\x09\\x0b-\\xff]");
}

// Groups nest at most kMaxTreeNesting deep in the tree: deeper ones prove
// nothing (no literal, no translation) and are not recursed into, however
// deep the text goes.
TEST(ExpressionWalks, NestingPastTheTreeBoundProvesNothing) {
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '(') + "abc" +
           std::string(static_cast<size_t>(depth), ')') + "d";
  };
  EXPECT_EQ(literal_of(nested(kMaxTreeNesting)), "abcd");
  EXPECT_EQ(translation_of(nested(2), true, true), "(?:(?:abc))d");
  EXPECT_NE(translation_of(nested(kMaxTreeNesting), true, true), "none");
  for (int depth : {kMaxTreeNesting + 1, 100000}) {
    EXPECT_EQ(literal_of(nested(depth)), "");
    EXPECT_EQ(translation_of(nested(depth), true, true), "none");
  }
  ExpressionTree tree;
  EXPECT_FALSE(tree.read(nested(kMaxTreeNesting + 1).data(), nested(kMaxTreeNesting + 1).size()));
  EXPECT_TRUE(tree.read(nested(kMaxTreeNesting).data(), nested(kMaxTreeNesting).size()));
  EXPECT_EQ(tree.node(ExpressionTree::kRoot).kind, NodeKind::kGroup);
}

}  // namespace
