// The two stages of match_regex before the GNU search: the literal an
// expression is known to require, and the prefilter of the scanning engine. A
// differential check that they reject no payload the search matches, and
// through the binary, the dialect differences and the fallbacks.
#include "match/prefilter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiled_text.h"
#include "frames.h"
#include "match/matchers.h"
#include "match/pattern.h"
#include "process.h"
#include "run/messages.h"
#include "run_guard.h"

using namespace testing_support;

namespace {

std::string literal_of(const std::string& expression) {
  size_t size = 0;
  char* literal = ::required_literal(expression.data(), expression.size(), &size);
  std::string text(literal != nullptr ? literal : "", size);
  free(literal);
  return text;
}

TEST(RequiredLiteral, IsWhatEveryMatchContains) {
  struct Case {
    const char* expression;
    const char* literal;
  };
  const Case cases[] = {
      {"X-Needle: 4242", "X-Needle: 4242"},
      {"pass(word|wd)[=:]", "passw"},
      {"((^get\\W)|(\\Wget$)|(\\Wget\\W))", "get"},  // the -w wrapping of "get"
      {"GET|POST", "T"},                             // both end with it
      {"GET|PUSH", ""},
      {"xabcy|abcz", "abc"},
      {"ab.c", "ab"},
      {"abcx*de", "abc"},
      {"colou?r", "colo"},
      {"a+b", "ab"},
      {"(ab)+c", "abc"},
      {"x(ab)+", "xab"},
      {"(abc)*d", "d"},
      {"(abc)?", ""},
      {"a*", ""},
      {"", ""},
      // Braces are ordinary; escaped operators are their characters.
      {"a{2}", "a{2}"},
      {"\\(x\\|y\\)", "(x|y)"},
      {"\\.com", ".com"},
      // Anchors match no text, so the characters around them are adjacent.
      {"^abc$", "abc"},
      {"a\\<bc", "abc"},
      // A repetition with nothing to repeat joins nothing across it.
      {"*abc", "abc"},
      {"abc^*de", "abc"},
      // Classes and back-references are of unknown text; a ']' first in a
      // list and a named class do not close it.
      {"[]a]bc", "bc"},
      {"[^]a]bc", "bc"},
      {"[[:alpha:]]+xyz", "xyz"},
      {"[[.a.]-c]q", "q"},
      {"[a\\]b", "b"},
      {"(a)\\1bc", "bc"},
      {"\\w\\Wxy\\s\\S", "xy"},
      // An unbalanced text proves nothing.
      {"ab)", ""},
      {"(ab", ""},
      {"[ab", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(literal_of(c.expression), c.literal) << "expression '" << c.expression << "'";
  }
}

// Random expressions of the syntax pavex compiles, each with a way to make
// texts that it matches; payloads are such texts, damaged or not, among stray
// characters and pieces of the expression, so that matches, near misses and
// misses all occur.
class Generator {
 public:
  // A new expression; returns its text.
  std::string expression() {
    groups_ = 0;
    closed_.clear();
    // The library's back-reference search takes exponential time on groups
    // that repeat; expressions with back-references repeat no group.
    references_ = below(3) == 0;
    top_ = Node{};
    top_.branches = alternatives(0);
    return render_branches(top_);
  }

  std::string payload(const std::string& expression, const std::string& literal) {
    std::string text;
    if (below(24) == 0) return text;
    for (int pieces = 1 + below(4); pieces > 0; --pieces) {
      switch (below(7)) {
        case 0:
          if (!expression.empty()) {
            text += expression.substr(below(static_cast<int>(expression.size())), 1 + below(6));
          }
          break;
        case 1:
          text += literal;
          break;
        case 2:
          text += pick("abcAB .\n-{}()|*_\\");
          break;
        case 3: {
          // Stray bytes: NUL, white space, digits, upper case, bytes from 0x80.
          static const std::string kBytes("\0\t\n\r 0179Zq_-\x80\xc9\xe9\xff", 17);
          for (int n = 1 + below(3); n > 0; --n) text += pick(kBytes);
          // Now and then a long run of them, longer than a vector register,
          // between the pieces.
          if (below(6) == 0) {
            for (int n = 100 + below(200); n > 0; --n) text += pick(kBytes);
          }
          break;
        }
        default:
          text += sample();
      }
    }
    for (char& c : text) {
      if (below(5) == 0 && c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (below(5) == 0 && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    place_sample(text);
    return text;
  }

 private:
  // A text the expression matches, sometimes damaged: a byte changed,
  // dropped or doubled.
  std::string sample() {
    captures_.assign(10, "");
    std::string text = sample_branches(top_);
    if (!text.empty() && below(3) == 0) {
      size_t at = below(static_cast<int>(text.size()));
      switch (below(3)) {
        case 0:
          text[at] = pick("xAb!\n");
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, text[at]);
      }
    }
    return text;
  }

  // Now and then places a further sample where scanning engines have lost
  // matches: at the very end of the payload, right after a final newline,
  // or starting on or next to a vector width (16 to 1,024 bytes) with a
  // short tail after it; or ends the payload with a newline. Payloads stay
  // within 1,500 bytes.
  void place_sample(std::string& text) {
    static const int kWidths[] = {16, 32, 64, 128, 256, 512, 1024};
    int choice = below(20);
    if (choice >= 4) return;
    if (choice == 3) {
      text += '\n';
      return;
    }
    std::string piece = sample();
    if (choice == 0) piece.insert(0, 1, '\n');
    auto width = static_cast<size_t>(kWidths[below(7)] + below(3) - 1);
    // choice 0 and 1: the piece ends the payload at the width; choice 2: it
    // starts there.
    size_t start = choice == 2 ? width : width > piece.size() ? width - piece.size() : 0;
    static const std::string kFiller("  \t\n_-.0Z\x80\xe9", 12);
    while (text.size() < start) text += below(4) != 0 ? ' ' : pick(kFiller);
    text += piece;
    if (choice == 2) {
      for (int n = below(18); n > 0; --n) text += pick(kFiller);
    }
    if (text.size() > 1500) text.erase(0, text.size() - 1500);
  }

  // A piece of the expression: a leaf (character, class, anchor or
  // back-reference) or a group of alternative sequences, with its repetition.
  struct Node {
    std::string text;                         // a leaf as written
    std::vector<std::string> matches;         // texts a leaf matches
    int reference = 0;                        // a back-reference: its group
    int group = 0;                            // a group: its number
    std::vector<std::vector<Node>> branches;  // a group: its alternatives
    std::string repeat;
  };

  static Node leaf(std::string text, std::vector<std::string> matches) {
    Node node;
    node.text = std::move(text);
    node.matches = std::move(matches);
    return node;
  }

  int below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  char pick(const std::string& set) { return set[below(static_cast<int>(set.size()))]; }
  std::string repeat() {
    static const char* const kRepeats[] = {"", "", "", "", "*", "+", "?", "+?", "**"};
    return kRepeats[below(9)];
  }

  std::vector<std::vector<Node>> alternatives(int depth) {
    std::vector<std::vector<Node>> branches{sequence(depth)};
    while (below(4) == 0) branches.push_back(sequence(depth));
    return branches;
  }

  std::vector<Node> sequence(int depth) {
    std::vector<Node> nodes;
    if (below(12) == 0) nodes.push_back(leaf("*", {""}));  // nothing to repeat
    for (int n = below(6); n > 0; --n) nodes.push_back(piece(depth));
    return nodes;
  }

  Node piece(int depth) {
    struct Leaf {
      const char* text;
      std::vector<std::string> matches;
    };
    static const Leaf kAnchors[] = {{"^", {""}},   {"$", {""}},   {"\\b", {""}}, {"\\B", {""}},
                                    {"\\<", {""}}, {"\\>", {""}}, {"\\`", {""}}, {"\\'", {""}}};
    static const Leaf kClasses[] = {{".", {"a", "\n", "x", std::string(1, '\0')}},
                                    {"[ab]", {"a", "b"}},
                                    {"[^a]", {"b", "\n", "\xe9"}},
                                    {"[]a]", {"]", "a"}},
                                    {"[^]b]", {"a", "-"}},
                                    {"[a-c]", {"b", "c"}},
                                    {"[[:alpha:]]", {"Q", "a"}},
                                    {"[[.a.]]", {"a"}},
                                    {"[[=b=]c]", {"b", "c"}},
                                    {"[a\\]", {"a", "\\"}},
                                    {"\\w", {"a", "_", "7"}},
                                    {"\\W", {" ", "-", "\n", "\xc9"}},
                                    {"\\s", {" ", "\n", "\t"}},
                                    {"\\S", {"x", "B", "\x80"}},
                                    {"[\\d]", {"\\", "d"}},
                                    {"[[:digit:]x-z]", {"7", "y"}},
                                    {"[^[:space:][:upper:]]", {"a", "\xff"}},
                                    {"[[:punct:][:cntrl:]]", {"!", "\t"}},
                                    {"[[.-.]a-]", {"-", "a"}},
                                    {"[[:xdigit:][:blank:]]", {"F", " "}},
                                    {"[\xe9\x80-]", {"\xe9", "-"}},
                                    {"[^[=a=][.b.]]", {"c", "\n"}},
                                    {"[0-9A-Fa-f]", {"7", "B"}}};
    static const Leaf kEscaped[] = {{"\\.", {"."}}, {"\\(", {"("}}, {"\\)", {")"}}, {"\\|", {"|"}},
                                    {"\\{", {"{"}}, {"\\*", {"*"}}, {"\\+", {"+"}}, {"\\a", {"a"}},
                                    {"\\n", {"n"}}, {"\\d", {"d"}}, {"\\t", {"t"}}, {"\\x", {"x"}},
                                    {"\\}", {"}"}}, {"\\[", {"["}}, {"\\^", {"^"}}};
    Node node;
    switch (below(12)) {
      case 0: {
        // An anchor takes no repetition; one written behind it repeats nothing.
        const Leaf& anchor = kAnchors[below(8)];
        return leaf(std::string(anchor.text) + (below(4) == 0 ? "*" : ""), anchor.matches);
      }
      case 1: {
        const Leaf& chosen = kClasses[below(std::size(kClasses))];
        node = leaf(chosen.text, chosen.matches);
        break;
      }
      case 2:
        if (depth < 3) {
          node.group = ++groups_;
          node.branches = alternatives(depth + 1);
          if (references_) {
            if (node.group <= 9) closed_.push_back(node.group);
            return node;
          }
          break;
        }
        [[fallthrough]];
      case 3:
        if (!closed_.empty()) {
          node.reference = closed_[below(static_cast<int>(closed_.size()))];
          node.text = "\\" + std::to_string(node.reference);
          return node;
        }
        [[fallthrough]];
      case 4: {
        const Leaf& chosen = kEscaped[below(std::size(kEscaped))];
        node = leaf(chosen.text, chosen.matches);
        break;
      }
      case 5:
        node.text = std::string(1, pick("{}"));
        node.matches = {node.text};
        break;
      default:
        node.text = std::string(1, pick("abcAB0179\xe9"));
        node.matches = {node.text};
    }
    node.repeat = repeat();
    return node;
  }

  static std::string render_branches(const Node& group) {
    std::string text;
    for (const std::vector<Node>& branch : group.branches) {
      if (&branch != &group.branches.front()) text += "|";
      for (const Node& node : branch) {
        if (node.group != 0) {
          text += "(";
          text += render_branches(node);
          text += ")";
        } else {
          text += node.text;
        }
        text += node.repeat;
      }
    }
    return text;
  }

  std::string sample_branches(const Node& group) {
    std::string text;
    for (const Node& node : group.branches[below(static_cast<int>(group.branches.size()))]) {
      bool optional = node.repeat.find_first_of("*?") != std::string::npos;
      bool many = node.repeat.find_first_of("*+") != std::string::npos;
      int copies = (optional ? 0 : 1) + (many ? below(3) : optional ? below(2) : 0);
      for (int i = 0; i < copies; ++i) {
        if (node.group != 0) {
          std::string inner = sample_branches(node);
          if (node.group <= 9) captures_[node.group] = inner;
          text += inner;
        } else if (node.reference != 0) {
          text += captures_[node.reference];
        } else {
          text += node.matches[below(static_cast<int>(node.matches.size()))];
        }
      }
    }
    return text;
  }

  std::mt19937 random_{20031208};  // a fixed seed: the same cases on every run
  bool references_ = false;
  int groups_ = 0;
  std::vector<int> closed_;
  Node top_;
  std::vector<std::string> captures_;
};

// Rounds of the differential test below. Whether the translation is right
// does not depend on the build; under the sanitizers, where each engine
// compile costs ten times as much, an eighth of the rounds walks the same
// code (the fuzz target goes on from there).
const int kDifferentialRounds = sanitized_build() ? 250 : 2000;

// Whether the scanning engine serves on this processor: the library supports
// it and passes its start-up self-test. Where it does not, every payload is
// admitted unscanned, and a comparison of what it rejects says nothing.
bool engine_serves() {
  RunGuard guard;
  std::string operand = "a[0-9]+b";
  prepare_run_pattern(operand, false, false, true);
  return prefilter_state() == PrefilterState::kScanning;
}

// Runs the engine's compiles of the differential tests in this process: a
// process for each of their thousands would take most of their time. The
// runs of the binary below compile in the child, as every run does.
class CompileHere {
 public:
  CompileHere() { compile_engine_in_process(true); }
  ~CompileHere() { compile_engine_in_process(false); }
  CompileHere(const CompileHere&) = delete;
  CompileHere& operator=(const CompileHere&) = delete;
};

// Every payload that the GNU search matches passes both stages: the
// required literal and the prefilter. Expressions the prefilter
// gives up on are counted; too many would leave little tested.
TEST(Prefilter, GivesTheResultsOfThePlainSearch) {
  if (!engine_serves()) GTEST_SKIP() << "the scanning engine does not serve on this processor";
  CompileHere here;
  Generator generator;
  int expressions = 0, gave_up = 0, everything = 0;
  long pairs = 0, rejected = 0;
  for (int round = 0; round < kDifferentialRounds; ++round) {
    std::string expression = generator.expression();
    for (int flags = 0; flags < 8; ++flags) {
      bool fold = (flags & 1) != 0, word = (flags & 2) != 0, dot = (flags & 4) != 0;
      if ((round + flags) % 2 != 0) continue;  // half of the combinations in each round
      std::string text = compiled_text(expression, fold, word);
      if (!gnu_compiles(text, dot)) continue;  // pavex would end its start-up here
      std::string literal = literal_of(text);

      ReferenceSearch reference(text, fold, dot);
      RunGuard guard;
      std::string operand = expression;
      prepare_run_pattern(operand, fold, word, dot);
      ASSERT_EQ(run.matcher, match_regex);
      ++expressions;
      gave_up += prefilter_state() == PrefilterState::kGaveUp;
      everything += prefilter_state() == PrefilterState::kEverything;
      for (int p = 0; p < 16; ++p) {
        std::string payload = generator.payload(expression, literal);
        auto length = static_cast<int32_t>(payload.size());
        int plain = reference.search(payload);
        ASSERT_NE(plain, -2);
        size_t from = 0;
        bool admitted = prefilter_admits(reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size(), &from);
        int filtered = match_regex(reinterpret_cast<const uint8_t*>(payload.data()), length);
        ++pairs;
        rejected += !admitted;
        ASSERT_TRUE(admitted || (plain < 0 && filtered == 0))
            << "rejected: expression '" << expression << "' compiled as '" << text << "' (-i "
            << fold << ", -w " << word << ", dot spans lines " << dot << "), payload '" << payload
            << "'";
        // No match starts before where the prefilter lets the search begin.
        ASSERT_TRUE(plain < 0 || static_cast<size_t>(plain) >= from)
            << "expression '" << text << "', payload '" << payload << "', from " << from;
        ASSERT_EQ(filtered, plain >= 0 ? 1 : 0)
            << "expression '" << expression << "' compiled as '" << text << "' (-i " << fold
            << ", -w " << word << ", dot spans lines " << dot << "), literal '" << literal
            << "', payload '" << payload << "'";
      }
    }
  }
  printf("prefilter: %ld pairs, %ld rejected; %d of %d expressions gave up, %d match everything\n",
         pairs, rejected, gave_up, expressions, everything);
  EXPECT_GE(pairs, kDifferentialRounds * 50L);  // 100 000 in the normal build
  EXPECT_LT(gave_up * 10, expressions);         // most expressions are scanned
  EXPECT_GT(rejected * 4, pairs);               // and the scans reject payloads
}

// The same comparison on fixed cases: the shapes that scanning engines have
// missed and the anchors and assertions where the two dialects differ, each
// expression with every switch combination, on texts it matches or nearly
// matches placed on and around the vector widths, at the payload's end,
// after and before a final newline.
TEST(Prefilter, KeepsTheFixedShapesAndAnchors) {
  if (!engine_serves()) GTEST_SKIP() << "the scanning engine does not serve on this processor";
  CompileHere here;
  struct Case {
    const char* expression;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"curl.*\\|[[:space:]]*python", {"curl http://vader:8080/ 2>&1 | python", "curl|python"}},
      {"curl.*\\|\\s*python", {"curl x |  python", "curl\n|\tpython"}},
      {"a[0-9]*b", {"ab", "a123b", "a1"}},
      {"=[0-9]*&", {"=17&", "=&"}},
      {"[=]", {"="}},
      {"[[=a=]]*b{**[.]", {"ab{.", "b."}},
      {"[ab][cd]x", {"BcX", "adx"}},
      {"^[[:digit:]]", {"\n5", "5"}},
      {"[0-9]$", {"7", "7\n"}},
      {"^$", {"\n", "abc\n", ""}},
      {"^$**", {"abc\n"}},
      {"(^|x)$", {"ab\n", "x"}},
      {"x$", {"x\n", "x"}},
      {"\\bx", {"x", "ax"}},
      {"x\\b", {"x", "xa"}},
      {"\\B", {"", "a"}},
      {"\\<a", {"a", "-a"}},
      {"a\\>", {"a", "a-"}},
      {"\\`a", {"a"}},
      {"a\\'", {"a", "a\n"}},
      {"(a|^)(b|$)", {"\n", "ab"}},
      // Under -w, alternatives at the top spill out of the wrapper's groups,
      // and a single expression is wrapped on both sides: the run compiles
      // one copy of them, which must match as the three copies do, also on
      // a payload that the expression matches whole.
      {"get|host", {"get", "host", "xgetx", "hostx", "a\nget", "get\n"}},
      {"(get|host)", {"get", "host", "get-", "-host", "\nget\n"}},
      {"|b", {"b", "xb"}},
      {"a|", {"a"}},
      {"a||b", {"ab"}},
      {"^g|t$", {"g", "t", "gt", "g\nt"}},
      {"\\`x|y\\'", {"x", "y", "xy"}},
      {"x*", {"", "x", "-x-"}},
      {"*a|b", {"a", "*a", "b"}},
  };
  const int leads[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025};
  const char* const tails[] = {"", "\n", " ", "\n\n", "                 "};
  long pairs = 0;
  for (const Case& c : cases) {
    for (int flags = 0; flags < 8; ++flags) {
      bool fold = (flags & 1) != 0, word = (flags & 2) != 0, dot = (flags & 4) != 0;
      std::string text = compiled_text(c.expression, fold, word);
      if (!gnu_compiles(text, dot)) continue;
      ReferenceSearch reference(text, fold, dot);
      RunGuard guard;
      std::string operand = c.expression;
      prepare_run_pattern(operand, fold, word, dot);
      for (const std::string& match : c.texts) {
        for (int lead : leads) {
          for (const char* tail : tails) {
            std::string payload = std::string(lead, ' ') + match + tail;
            auto length = static_cast<int32_t>(payload.size());
            int plain = reference.search(payload);
            ASSERT_NE(plain, -2);
            int filtered = match_regex(reinterpret_cast<const uint8_t*>(payload.data()), length);
            ++pairs;
            ASSERT_EQ(filtered, plain >= 0 ? 1 : 0)
                << "expression '" << c.expression << "' compiled as '" << text << "' (-i " << fold
                << ", -w " << word << ", dot spans lines " << dot << "), payload '" << payload
                << "'";
          }
        }
      }
    }
  }
  EXPECT_GT(pairs, 10000L);
}

// The ports (payload numbers) of the packets in pavex's report.
std::string reported_ports(const std::string& out) {
  std::string reported;
  for (char port = '1'; port <= '9'; ++port) {
    if (out.find("10.0.0.1:" + std::string(1, port) + " ->") != std::string::npos) {
      reported += port;
    }
  }
  return reported;
}

// Through the binary: the packets reported are those the expression matches,
// whatever case or offset the literal has in them.
TEST(PrefilterRun, ReportsExactlyTheMatchingPackets) {
  const char* const payloads[] = {
      "user=admin&password=hunter2", "Password: letmein", "PASSWD:x", "passwd", "pass word=",
      "xx X-Needle: 4242",           "x-needle: 4242"};
  std::vector<frames::Record> records;
  for (int i = 0; i < 7; ++i) {
    records.push_back(
        {frames::udp_frame("10.0.0.1", static_cast<uint16_t>(i + 1), "10.0.0.2", 53, payloads[i])});
  }
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(capture, records));
  struct Case {
    std::vector<std::string> args;
    std::string reported;  // the source ports (payload numbers) of the reported packets
  };
  const Case cases[] = {
      {{"pass(word|wd)[=:]"}, "1"},     {{"-i", "pass(word|wd)[=:]"}, "123"},
      {{"-i", "-w", "passwd"}, "3"},    {{"X-Needle: 4242"}, "6"},
      {{"-i", "X-Needle: 4242"}, "67"}, {{"-X", "582d4e6565646c653a2034323432"}, "6"},
      {{"-X", "343234"}, "67"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"-qq", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(reported_ports(r.out), c.reported) << r.out;
  }
}

// Where the two dialects differ, through the binary: each expression
// reports the payload from port 1 and not the one from port 2, with the
// prefilter and on a processor it does not support, byte for byte alike.
TEST(PrefilterRun, ReadsTheExpressionAsTheGnuSearchDoes) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> args;
    std::string match;
    std::string miss;
  };
  const Case cases[] = {
      // Braces are ordinary; a backslash in brackets is a member.
      {{"a{2}"}, "xa{2}", "aa"},
      {{"[\\d]"}, "\\", "7"},
      // A backslash before an ordinary character is that character.
      {{"x\\dy"}, "xdy", "x7y"},
      {{"\\n\\t"}, "nt", "\n\t"},
      {{"\\x41"}, "x41", "A"},
      // GNU's operators, word characters as in the POSIX locale.
      {{"x\\wy"}, "x_y", "x\xe9y"},
      {{"x\\Wy"}, "x\xe9y", "x7y"},
      {{"x\\sy"}, "x\ty", "x_y"},
      {{"x\\Sy"}, "x\x80y", "x\ny"},
      {{"\\bfoo\\b"}, "a foo.", "afoo"},
      {{"\\Bfoo"}, "afoo", "a foo"},
      {{"\\<foo\\>"}, "(foo)", "foobar"},
      {{"\\`foo"}, "foo bar", "a foo"},
      {{"foo\\'"}, "a foo", "foo\n"},
      // Anchors wherever they stand, also next to a newline.
      {{"^foo$"}, "x\nfoo\ny", "xfoo"},
      {{"^$"}, "a\n\nb", "ab"},
      {{"a(^|x)b"}, "axb", "a\nb"},
      // '.' matches NUL and (but under -M) newline; so does "[^a]".
      {{"a.b"}, "a\0b"s, "ab"},
      {{"a.b"}, "a\nb", "a\n\nb"},
      {{"-M", "a.b"}, "a-b", "a\nb"},
      {{"-M", "x[^a]y"}, "x\ny", "xay"},
      // Repetitions repeat what stands before them, or nothing.
      {{"xa+?y"}, "xy", "xby"},
      {{"x**y"}, "y", "xx"},
      {{"(*x)"}, "x", "*"},
      // Empty alternatives and groups.
      {{"x(|a)y"}, "xy", "xby"},
      {{"x(a|)y"}, "xay", "xaay"},
      {{"x()y"}, "xy", "x()y"},
      // Named classes, equivalence classes, collating symbols.
      {{"x[[:digit:]]y"}, "x7y", "xay"},
      {{"x[^[:alpha:]_]y"}, "x\xffy", "xQy"},
      {{"x[[=a=]]y"}, "xay", "x=y"},
      {{"x[[.-.]]y"}, "x-y", "x.y"},
      // Bytes from 0x80 are bytes; -i folds ASCII letters only.
      {{"x\xe9+y"}, "x\xe9\xe9y", "x\xc3\xa9y"},
      {{"-i", "x\xc9y"}, "X\xc9Y", "x\xe9y"},
      {{"-i", "(cookie|token|secret)"}, "a ToKeN", "tokn"},
      {{"-w", "foo"}, "a foo b", "foobar"},
      // A back-reference; assertions in a repeated group as the GNU search
      // reads them.
      {{"(ab)x\\1"}, "abxab", "abxba"},
      {{"(\\<a*})+{\\b"}, "a}}{b", "a}}{"},
      // Anchors and assertions at the ends of the payload and on an empty
      // one: '^' also after a final newline, '$' also before one.
      {{"^$"}, "abc\n", "abc"},
      {{"^$**"}, "\n", "ab"},
      {{"(^|x)$"}, "ab\n", "ab"},
      {{"^[0-9]"}, "ab\n5", "ab5"},
      {{"x$"}, "ax\n", "xa"},
      {{"-M", "[0-9]$"}, "a7", "7a"},
      {{"\\bx"}, "x", "ax"},
      {{"x\\b"}, "ax", "xa"},
      {{"-e", "\\B"}, "", "a"},
      {{"\\<"}, "a", "-"},
      {{"\\>$"}, "ab", "ab-"},
      {{"-e", "\\`\\'"}, "", "a"},
      {{"a\\'"}, "xa", "a\n"},
  };
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_TRUE(frames::write_capture(
        capture, {{frames::udp_frame("10.0.0.1", 1, "10.0.0.2", 53, c.match)},
                  {frames::udp_frame("10.0.0.1", 2, "10.0.0.2", 53, c.miss)}}));
    std::vector<std::string> args{"-q", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult scanned = run_pavex(args);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.err, "");
    EXPECT_EQ(reported_ports(scanned.out), "1") << scanned.out;
    RunResult unsupported = run_pavex(args, {.env = {"PAVEX_TEST_UNSUPPORTED_PLATFORM=1"}});
    EXPECT_EQ(unsupported.status, 0);
    EXPECT_EQ(unsupported.out, scanned.out);
    EXPECT_EQ(unsupported.err, scanned.err);
  }
}

// The shapes that scanning engines have missed, through the binary: each
// match placed after filler on and around the vector widths, with tails of
// none to 17 bytes (none where an anchor holds it to the end). Every packet
// is reported, as on a processor the engine does not support.
TEST(PrefilterRun, FindsTheEngineShapesAtEveryOffset) {
  struct Shape {
    std::vector<std::string> args;
    std::string match;
    bool at_end;
  };
  const Shape shapes[] = {
      {{"curl.*\\|[[:space:]]*python"}, "curl http://vader:8080/ 2>&1 | python", false},
      {{"curl.*\\|\\s*python"}, "curl x |  python", false},
      {{"a[0-9]*b"}, "ab", false},
      {{"=[0-9]*&"}, "=17&", false},
      {{"[=]"}, "=", false},
      {{"[[=a=]]*b{**[.]"}, "ab{.", false},
      {{"-i", "[ab][cd]x"}, "BcX", false},
      {{"^[[:digit:]]"}, "\n5", true},
      {{"-M", "[0-9]$"}, "7", true},
      {{"[0-9]$"}, "7\n", true},
      {{"^$"}, "\n", true},
      {{"^$**"}, "abc\n", true},
  };
  const int leads[] = {0,   1,   15,  16,  17,  30,  31,  32,  33,  63,   64,   65,
                       127, 128, 129, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025};
  const int tails[] = {0, 1, 16, 17};
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::PrintToString(shape.args));
    std::vector<frames::Record> records;
    for (int lead : leads) {
      for (int tail : tails) {
        if (shape.at_end && tail != 0) continue;
        std::string payload = std::string(lead, ' ') + shape.match + std::string(tail, ' ');
        records.push_back({frames::udp_frame("10.0.0.1", 1, "10.0.0.2", 53, payload)});
      }
    }
    ASSERT_TRUE(frames::write_capture(capture, records));
    std::vector<std::string> args{"-qq", "-I", capture};
    args.insert(args.end(), shape.args.begin(), shape.args.end());
    RunResult scanned = run_pavex(args);
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.err, "");
    size_t reported = 0;
    for (size_t at = scanned.out.find("10.0.0.1:1 ->"); at != std::string::npos;
         at = scanned.out.find("10.0.0.1:1 ->", at + 1)) {
      ++reported;
    }
    EXPECT_EQ(reported, records.size());
    RunResult plain = run_pavex(args, {.env = {"PAVEX_TEST_UNSUPPORTED_PLATFORM=1"}});
    EXPECT_EQ(plain.out, scanned.out);
  }
}

// An expression that the engine refuses (its translation is longer than the
// compiler takes) is searched as without a prefilter, as on a processor
// that the engine does not support.
TEST(PrefilterRun, SearchesAsBeforeWhatTheEngineRefuses) {
  std::string expression = "x" + std::string(3000, '.') + "y";
  EXPECT_EQ(prepare_prefilter(expression.data(), expression.size(), true, false),
            PrefilterState::kGaveUp);
  // The test hook of the unsupported processor, used above.
  EXPECT_EQ(prepare_prefilter("cookies?", 8, true, false), PrefilterState::kScanning);
  setenv("PAVEX_TEST_UNSUPPORTED_PLATFORM", "1", 1);
  EXPECT_EQ(prepare_prefilter("cookies?", 8, true, false), PrefilterState::kGaveUp);
  unsetenv("PAVEX_TEST_UNSUPPORTED_PLATFORM");
  release_prefilter();
  std::string filler(3000, '\n');
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {{frames::udp_frame("10.0.0.1", 1, "10.0.0.2", 53, "ax" + filler + "yb")},
                {frames::udp_frame("10.0.0.1", 2, "10.0.0.2", 53, "x" + filler + "by")}}));
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{},
        std::vector<std::string>{"PAVEX_TEST_UNSUPPORTED_PLATFORM=1"}}) {
    RunResult r = run_pavex({"-qq", "-I", capture, expression}, {.env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(reported_ports(r.out), "1") << r.out;
  }
}

// An expression whose translation takes the engine's compile far beyond its
// bound (1,500 optional items: most of a minute) is searched by the GNU
// search alone once the bound is passed, with the same reports; a
// terminating signal during that compile ends the run at once, before the
// "match:" banner, and leaves no compile running.
TEST(PrefilterRun, EngineCompileIsBoundedAndInterruptible) {
  std::string expression = "a";
  for (int i = 0; i < 1500; ++i) expression += "a?";
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(
      frames::write_capture(capture, {{frames::udp_frame("10.0.0.1", 1, "10.0.0.2", 53, "xay")},
                                      {frames::udp_frame("10.0.0.1", 2, "10.0.0.2", 53, "xyz")}}));
  double before = children_cpu_seconds();
  RunResult bounded = run_pavex({"-qq", "-I", capture, expression}, loaded_run());
  EXPECT_LT(children_cpu_seconds() - before, kEngineCompileSeconds + kRunMarginSeconds);
  RunResult plain =
      run_pavex({"-qq", "-I", capture, expression}, {.env = {"PAVEX_TEST_UNSUPPORTED_PLATFORM=1"}});
  EXPECT_EQ(bounded.status, 0);
  EXPECT_EQ(bounded.err, "");
  EXPECT_EQ(reported_ports(bounded.out), "1") << bounded.out;
  EXPECT_EQ(bounded.out, plain.out);

  // Read from a FIFO that stays open, the capture does not shorten the
  // bound; the test's own end keeps the FIFO open for writing.
  std::string fifo = dir.file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::string bytes = read_file(capture);
  ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  RunOptions from_fifo;
  from_fifo.stdin_path = fifo;
  Started started = start_pavex({"-I", "-", expression}, dir.path(), from_fifo);
  ASSERT_TRUE(started.child.started());
  // The compile runs in a child process of the run.
  std::string children = "/proc/" + std::to_string(started.child.pid()) + "/task/" +
                         std::to_string(started.child.pid()) + "/children";
  std::string compiling;
  while (compiling.empty() && !started.child.ends_within(0.01) &&
         read_file(started.out_path).find("match:") == std::string::npos) {
    compiling = read_file(children);
  }
  EXPECT_FALSE(compiling.empty()) << "no compile in a child process";
  ASSERT_TRUE(started.child.signal(SIGINT));
  RunResult interrupted = wait_started(started, kLoadedRunSeconds);
  close(writer);
  EXPECT_EQ(interrupted.status, SIGINT);
  EXPECT_EQ(read_file(started.err_path), "");
  EXPECT_EQ(interrupted.out, "input: -\nexit\n");
  if (!compiling.empty()) {
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(std::stoi(compiling))))
        << "the compile outlived the run";
  }
}

// Under -w a list of 5,000 words compiles once, not three times over: it
// keeps within the compile's memory bound as the list alone does. Within a
// group the words must stand alone; bare, the first must start a word and
// the last end one (the wrapper's text spills over the others).
TEST(PrefilterRun, WordListCompilesOnceUnderWordMode) {
  std::string list = "first";
  for (int i = 1; i < 4999; ++i) list += "|word" + std::to_string(i);
  list += "|last";
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  const char* const payloads[] = {"a word17 b", "aword17b", "word17",
                                  "xfirst",     "lastx",    "first last"};
  std::vector<frames::Record> records;
  for (int i = 0; i < 6; ++i) {
    records.push_back(
        {frames::udp_frame("10.0.0.1", static_cast<uint16_t>(i + 1), "10.0.0.2", 53, payloads[i])});
  }
  ASSERT_TRUE(frames::write_capture(capture, records));
  struct Case {
    std::string expression;
    const char* ports;
  };
  const Case cases[] = {{"(" + list + ")", "16"}, {list, "1236"}};
  for (const Case& c : cases) {
    RunResult r = run_pavex({"-qq", "-w", "-I", capture, c.expression}, loaded_run());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(reported_ports(r.out), c.ports) << r.out;
  }
}

// Near misses of a long word under -w: the scan walks engines of the
// database that a database compiled for another processor than the scan's
// lacks (a scan once chosen for another processor than the database's
// crashed there). The run ends as the plain search's does.
TEST(PrefilterRun, NearMissesOfALongWordEndAsThePlainSearchDoes) {
  using namespace std::string_literals;
  const std::string expression = "3ueN3ue21lRoseInstrEndE212Rose\001H";
  const std::string payload =
      "\012\277\000\000InstrEN3ueN3ue21lRoseInstrEndE212Rose\001H\000\012\277\000\000"
      "InstrEndE\001H\000\000ndE\001H\000\000\000\000"s;
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {{frames::udp_frame("10.0.0.1", 1, "10.0.0.2", 53, payload)},
                {frames::udp_frame("10.0.0.1", 2, "10.0.0.2", 53, "." + expression + ".")}}));
  std::vector<std::string> args{"-w", "-M", "-I", capture, expression};
  RunResult scanned = run_pavex(args);
  RunResult plain = run_pavex(args, {.env = {"PAVEX_TEST_UNSUPPORTED_PLATFORM=1"}});
  EXPECT_EQ(scanned.status, 0);
  EXPECT_EQ(scanned.err, "");
  EXPECT_EQ(reported_ports(scanned.out), "2") << scanned.out;
  EXPECT_EQ(scanned.out, plain.out);
  EXPECT_EQ(scanned.err, plain.err);
}

}  // namespace
