// The literal that match_regex looks for before it searches: the literal an
// expression is known to require, and a differential check that searching
// only the payloads holding it changes no result.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
    for (int pieces = 1 + below(4); pieces > 0; --pieces) {
      switch (below(6)) {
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
        default: {
          captures_.assign(10, "");
          std::string sample = sample_branches(top_);
          // Sometimes damaged: a byte changed, dropped or doubled.
          if (!sample.empty() && below(3) == 0) {
            size_t at = below(static_cast<int>(sample.size()));
            switch (below(3)) {
              case 0:
                sample[at] = pick("xAb!\n");
                break;
              case 1:
                sample.erase(at, 1);
                break;
              default:
                sample.insert(at, 1, sample[at]);
            }
          }
          text += sample;
        }
      }
    }
    for (char& c : text) {
      if (below(5) == 0 && c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (below(5) == 0 && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return text;
  }

 private:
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
    static const Leaf kClasses[] = {
        {".", {"a", "\n", "x"}},     {"[ab]", {"a", "b"}},     {"[^a]", {"b", "\n"}},
        {"[]a]", {"]", "a"}},        {"[^]b]", {"a", "-"}},    {"[a-c]", {"b", "c"}},
        {"[[:alpha:]]", {"Q", "a"}}, {"[[.a.]]", {"a"}},       {"[[=b=]c]", {"b", "c"}},
        {"[a\\]", {"a", "\\"}},      {"\\w", {"a", "_", "7"}}, {"\\W", {" ", "-", "\n"}},
        {"\\s", {" ", "\n"}},        {"\\S", {"x", "B"}}};
    static const Leaf kEscaped[] = {{"\\.", {"."}}, {"\\(", {"("}}, {"\\)", {")"}}, {"\\|", {"|"}},
                                    {"\\{", {"{"}}, {"\\*", {"*"}}, {"\\+", {"+"}}, {"\\a", {"a"}}};
    Node node;
    switch (below(12)) {
      case 0: {
        // An anchor takes no repetition; one written behind it repeats nothing.
        const Leaf& anchor = kAnchors[below(8)];
        return leaf(std::string(anchor.text) + (below(4) == 0 ? "*" : ""), anchor.matches);
      }
      case 1: {
        const Leaf& chosen = kClasses[below(14)];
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
        const Leaf& chosen = kEscaped[below(8)];
        node = leaf(chosen.text, chosen.matches);
        break;
      }
      case 5:
        node.text = std::string(1, pick("{}"));
        node.matches = {node.text};
        break;
      default:
        node.text = std::string(1, pick("abcAB"));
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

// The text pavex compiles for expression: lowered under -i, wrapped under -w.
std::string final_text(std::string expression, bool fold, bool word) {
  if (fold) {
    for (char& c : expression) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!word) return expression;
  std::vector<char> wrapped(3 * expression.size() + 26);
  snprintf(wrapped.data(), wrapped.size(), msg::kWordWrapper, expression.c_str(),
           expression.c_str(), expression.c_str());
  return wrapped.data();
}

bool compiles(const std::string& text, bool dot_spans_lines) {
  re_syntax_options = dot_spans_lines ? kSyntaxDotNewline : kSyntaxDotNoNewline;
  re_pattern_buffer buffer = {};
  bool ok = re_compile_pattern(text.data(), text.size(), &buffer) == nullptr;
  regfree(&buffer);
  return ok;
}

TEST(Prefilter, GivesTheResultsOfThePlainSearch) {
  Generator generator;
  for (int round = 0; round < 2000; ++round) {
    std::string expression = generator.expression();
    for (int flags = 0; flags < 4; ++flags) {
      bool fold = (flags & 1) != 0, word = (flags & 2) != 0, dot = round % 3 != 0;
      std::string text = final_text(expression, fold, word);
      if (!compiles(text, dot)) continue;  // pavex would end its start-up here
      std::string literal = literal_of(text);

      RunGuard guard;
      std::string operand = expression;
      run.pattern_text = operand.data();
      run.fold_case = fold;
      run.word_mode = word;
      run.dot_spans_lines = dot;
      run.quiet_level = 1;
      prepare_pattern();
      ASSERT_EQ(run.matcher, match_regex);
      for (int p = 0; p < 16; ++p) {
        std::string payload = generator.payload(expression, literal);
        auto length = static_cast<int32_t>(payload.size());
        int plain = re_search(&run.compiled_pattern, payload.data(), length, 0, length, nullptr);
        ASSERT_NE(plain, -2);
        int filtered = match_regex(reinterpret_cast<const uint8_t*>(payload.data()), length);
        ASSERT_EQ(filtered, plain >= 0 ? 1 : 0)
            << "expression '" << expression << "' compiled as '" << text << "' (-i " << fold
            << ", -w " << word << ", dot spans lines " << dot << "), literal '" << literal
            << "', payload '" << payload << "'";
      }
    }
  }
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
    std::string reported;
    for (char port = '1'; port <= '7'; ++port) {
      if (r.out.find("10.0.0.1:" + std::string(1, port) + " ->") != std::string::npos) {
        reported += port;
      }
    }
    EXPECT_EQ(reported, c.reported) << r.out;
  }
}

}  // namespace
