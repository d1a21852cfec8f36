// Preparation of the match expression: the regular-expression syntax pavex
// compiles with (-i, -w, -M and the traits of its syntax word), the -X byte
// strings, the "match:" banner and the start-up failures.
#include "match/pattern.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frames.h"
#include "match/guarded_regex.h"
#include "match/matchers.h"
#include "process.h"
#include "run_guard.h"

using namespace std::string_literals;
using namespace testing_support;

namespace {

// Sets the options named by letters (i, w, M, X, v, q) and the expression,
// prepares the pattern and returns what it printed. text must outlive the
// guard's scope, since -i lowers it in place.
std::string prepare(std::string& text, const std::string& options) {
  run.pattern_text = text.data();
  for (char option : options) {
    switch (option) {
      case 'i':
        run.fold_case = 1;
        break;
      case 'w':
        run.word_mode = 1;
        break;
      case 'M':
        run.dot_spans_lines = 0;
        break;
      case 'X':
        run.hex_mode = 1;
        break;
      case 'v':
        run.invert = 1;
        break;
      case 'q':
        run.quiet_level = 1;
        break;
    }
  }
  StdoutCapture out;
  prepare_pattern();
  return out.take();
}

int match(const std::string& payload) {
  return run.matcher(reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<int32_t>(payload.size()));
}

}  // namespace

TEST(PatternSyntax, MatchesPayloadsWithPavexTraits) {
  struct Case {
    const char* expression;
    const char* options;
    std::string payload;
    int expected;
  };
  const Case cases[] = {
      // -i folds ASCII letters through the translate table...
      {"GET", "i", "GET", 1},
      {"GET", "i", "get", 1},
      {"GET", "i", "Get", 1},
      {"get", "", "GET", 0},
      {"\xe9", "i", "\xc9", 0},
      // ...and lowers the expression itself, escapes included: \W becomes \w.
      {"a\\Wb", "", "a b", 1},
      {"a\\Wb", "i", "a b", 0},
      {"a\\Wb", "i", "axb", 1},
      // -w: a whole word with a non-word character before or after it.
      {"GET", "w", "GET /index", 1},
      {"GET", "w", "say GET.", 1},
      {"GET", "w", "xGETx", 0},
      {"GET", "w", "GET", 0},
      {"GET", "w", "say\nGET /", 1},
      {"GET", "iw", "say get.", 1},
      // . spans lines unless -M; it matches NUL; [^a] always matches a newline.
      {"a.b", "", "a\nb", 1},
      {"a.b", "M", "a\nb", 0},
      {"a.b", "M", "axb", 1},
      {"a.b", "", "a\0b"s, 1},
      {"x[^a]y", "M", "x\ny", 1},
      // No interval operator: braces are ordinary characters.
      {"a{2}", "", "a{2}", 1},
      {"a{2}", "", "aa", 0},
      {"a\\{2\\}", "", "a{2}", 1},
      // A backslash in brackets and a newline are ordinary characters.
      {"a[\\]b", "", "a\\b", 1},
      {"x\ny", "", "x", 0},
      {"x\ny", "", "x\ny", 1},
      // Anchors and operators wherever they stand; a leading * is dropped.
      {"a^b", "", "a^b", 0},
      {"*a", "", "a", 1},
      // Groups, alternation and + ? without backslashes; \| and \( are literal.
      {"(ab)+c?|zz", "", "xababx", 1},
      {"ab|cd", "", "xcd", 1},
      {"a\\|b", "", "a|b", 1},
      {"a\\|b", "", "a", 0},
      {"\\(a\\)", "", "(a)", 1},
      // Back-references.
      {"(ab)\\1", "", "xababx", 1},
      {"(ab)\\1", "", "abba", 0},
      // ^ and $ also match next to a newline inside the payload.
      {"^b", "", "a\nb", 1},
      {"^b", "", "ab", 0},
      {"a$", "", "a\nb", 1},
      {"a$", "", "ab", 0},
      {"[[:digit:]]", "", "abc7", 1},
      // The empty expression, or one that matches the empty string, matches
      // every payload, the empty one included.
      {"", "", "anything", 1},
      {"", "", "", 1},
      {"x*", "", "", 1},
      {"x", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expression '"s + c.expression + "' options '" + c.options + "' payload '" +
                 c.payload + "'");
    RunGuard guard;
    std::string text = c.expression;
    prepare(text, c.options);
    ASSERT_EQ(run.matcher, match_regex);
    EXPECT_EQ(match(c.payload), c.expected);
  }
}

TEST(PatternBanner, ShowsTheExpressionAsCompiled) {
  struct Case {
    const char* expression;
    const char* options;
    const char* banner;
  };
  const Case cases[] = {
      {"GET", "", "match: GET\n"},
      {"GET", "i", "match: get\n"},
      {"GET", "w", "match: ((^GET\\W)|(\\WGET$)|(\\WGET\\W))\n"},
      {"GET", "iw", "match: ((^get\\W)|(\\Wget$)|(\\Wget\\W))\n"},
      {"GET", "v", "don't match: GET\n"},
      {"GET", "q", ""},
      {"", "", ""},
      {"", "w", "match: ((^\\W)|(\\W$)|(\\W\\W))\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expression '"s + c.expression + "' options '" + c.options + "'");
    RunGuard guard;
    std::string text = c.expression;
    EXPECT_EQ(prepare(text, c.options), c.banner);
  }
}

TEST(HexPattern, ParsesByteStringAndPrintsBanner) {
  struct Case {
    const char* text;
    const char* options;
    std::vector<uint8_t> bytes;
    const char* banner;
  };
  const Case cases[] = {
      {"4142", "X", {0x41, 0x42}, "match: 0x4142\n"},
      {"0x4142", "X", {0x41, 0x42}, "match: 0x4142\n"},
      {"aBcD", "X", {0xab, 0xcd}, "match: 0xaBcD\n"},
      {"x414", "X", {0x41, 0x04}, "match: x414\n"},
      {"GETx474554", "X", {0x47, 0x45, 0x54}, "match: GETx474554\n"},
      {"0x", "X", {}, "match: 0x\n"},
      {"", "X", {}, ""},
      {"0x4142", "Xv", {0x41, 0x42}, "don't match: 0x4142\n"},
      {"4142", "XM", {0x41, 0x42}, "match: 0x4142\n"},
      {"4142", "Xq", {0x41, 0x42}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '"s + c.text + "' options '" + c.options + "'");
    RunGuard guard;
    std::string text = c.text;
    EXPECT_EQ(prepare(text, c.options), c.banner);
    ASSERT_EQ(run.matcher, match_hex_bytes);
    ASSERT_EQ(run.hex_pattern_len, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(std::vector<uint8_t>(run.hex_pattern, run.hex_pattern + run.hex_pattern_len),
              c.bytes);
  }
}

TEST(HexPattern, AcceptsDigitsAfterTheFirstLowerCaseX) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"", 1},      {"x", 1},    {"0x", 1},  {"0123456789abcdefABCDEF", 1},
      {"zzx41", 1}, {"0X41", 0}, {"x4x", 0}, {"4g", 0},
      {"41 ", 0},   {"0x-1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_hex_text(c.text), c.expected) << "text '" << c.text << "'";
  }
}

namespace {

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// "p" in levels groups, each repeated one or more times: the library's
// compile copies each level's contents once more, 2^levels nodes in all.
std::string stacked_plus(int levels) {
  std::string text = "p";
  for (int i = 0; i < levels; ++i) text = "(" + text + ")+";
  return text;
}

// "a" in levels groups, each starting with a word boundary and repeated: a
// short text of no size or shape that foretells a costly compile, which
// takes the library seconds at 6 levels and most of a minute at 7.
std::string nested_boundaries(int levels) {
  std::string text = "a";
  for (int i = 0; i < levels; ++i) text = "(\\b" + text + ")*";
  return text;
}

}  // namespace

TEST(PatternFailure, EndsStartUpWithMessageAndStatus255) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "AB payload")}}));
  const std::string conflict = "fatal: regex switches are incompatible with binary matching\n";
  const std::string invalid = "fatal: invalid hex string specified\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-X", "x41"}, 255, invalid},
      {{"-X", "414"}, 255, invalid},
      {{"-X", "0X41"}, 255, invalid},
      {{"-X", "0x4g"}, 255, invalid},
      {{"-X", "0x41x4"}, 255, invalid},
      {{"-X", "-i", "4142"}, 255, conflict},
      {{"-X", "-w", "4142"}, 255, conflict},
      // The conflict is reported before the text is looked at.
      {{"-X", "-w", "x41"}, 255, conflict},
      {{"a\\"}, 255, "regex compile: Trailing backslash\n"},
      {{"(a)\\2"}, 255, "regex compile: Invalid back reference\n"},
      // Bounds set before the library sees the expression, and at them.
      {{"p" + std::string(13, '+')},
       255,
       "regex compile: more than 12 repetition operators in a row\n"},
      {{"p" + std::string(12, '+')}, 0, ""},
      {{std::string(1001, '(') + "p" + std::string(1001, ')')},
       255,
       "regex compile: more than 1000 nested groups\n"},
      {{std::string(1000, '(') + "p" + std::string(1000, ')')}, 0, ""},
      {{repeated("x?", 2001) + "p"},
       255,
       "regex compile: more than 2000 optional items in a row\n"},
      {{repeated("x?", 2000) + "p"}, 0, ""},
      // A compile within the bounds that may be costly runs on its thread.
      {{stacked_plus(14)}, 0, ""},

      // Without an expression there is nothing to conflict with.
      {{"-X", "-i"}, 0, ""},
      {{"-X", "-w", "udp", "and", "port", "2000"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-q", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_pavex(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Nothing is reported after a failed start-up; exactly the one packet otherwise.
    EXPECT_EQ(r.out.find("\nU 10.0.0.1:1000") != std::string::npos, c.status == 0) << r.out;
  }
}

// A compile that passes its bound of time or memory (whichever it reaches
// first on the machine) is refused, whether its text foretells the cost or
// not; a terminating signal during it ends the run as at any other moment,
// without waiting for the compile.
TEST(PatternFailure, CostlyCompileIsBoundedAndInterruptible) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "AB payload")}}));
  for (const std::string& expression : {stacked_plus(26), nested_boundaries(7)}) {
    SCOPED_TRACE(expression);
    double before = children_cpu_seconds();
    RunResult bounded = run_pavex({"-q", "-I", capture, expression}, loaded_run());
    EXPECT_LT(children_cpu_seconds() - before, kCompileSeconds + kRunMarginSeconds);
    EXPECT_EQ(bounded.status, 255);
    EXPECT_TRUE(bounded.err == "regex compile: compile takes more than 3 seconds\n" ||
                bounded.err == "regex compile: compile needs more than 1024 MiB of memory\n")
        << bounded.err;
    EXPECT_EQ(bounded.out, "input: " + capture + "\n");
  }

  Started started = start_pavex({"-I", capture, stacked_plus(26)}, dir.path());
  ASSERT_TRUE(started.child.started());
  // The compile runs on a second thread of the process.
  std::string tasks = "/proc/" + std::to_string(started.child.pid()) + "/task";
  auto threads = [&tasks] {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++count;
    }
    return count;
  };
  while (threads() < 2 && !started.child.ends_within(0.01)) {
  }
  ASSERT_TRUE(started.child.signal(SIGINT));
  RunResult interrupted = wait_started(started, kLoadedRunSeconds);
  EXPECT_EQ(interrupted.status, SIGINT);
  EXPECT_EQ(read_file(started.err_path), "");
  EXPECT_EQ(interrupted.out, "input: " + capture + "\nexit\n");
}

TEST(Matchers, NegativeLengthReadsNothing) {
  const uint8_t byte = 'a';
  {
    RunGuard guard;
    std::string text = "a*";
    prepare(text, "q");
    EXPECT_EQ(match_regex(&byte, -1), 0);
    EXPECT_EQ(match_regex(&byte, 0), 1);
  }
  {
    RunGuard guard;
    std::string text = "0x";  // the empty byte string, found in any length of 0 or more
    prepare(text, "Xq");
    EXPECT_EQ(match_hex_bytes(&byte, -1), 0);
    EXPECT_EQ(match_hex_bytes(&byte, 0), 1);
  }
  EXPECT_EQ(match_everything(&byte, -1), 1);
}

TEST(Matchers, FindsByteStringAtEveryOffset) {
  struct Case {
    const char* text;
    std::string payload;
    int expected;
  };
  const Case cases[] = {
      {"4142", "AB", 1},       {"4142", "xxAB", 1}, {"4142", "ABxx", 1},
      {"4142", "A", 0},        {"4142", "AxB", 0},  {"4142", "", 0},
      {"00ff", "x\0\xff"s, 1}, {"0x", "", 1},       {"0x", "abc", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes '"s + c.text + "' payload '" + c.payload + "'");
    RunGuard guard;
    std::string text = c.text;
    prepare(text, "Xq");
    EXPECT_EQ(match(c.payload), c.expected);
  }
}

namespace {

// Prepares a case-folding expression whose search must read the whole
// payload, leaves the process 1 MB of address space, and searches.
void search_with_little_memory(const std::string& payload) {
  RunGuard guard;
  std::string text = "a.*z";
  prepare(text, "iq");
  std::string status = read_file("/proc/self/status");
  rlim_t mapped = std::stoull(status.substr(status.find("VmSize:") + 7)) * 1024;
  rlimit limit = {mapped + (1 << 20), RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
  match(payload);
}

}  // namespace

// When the search itself fails (here the library cannot get the memory it
// needs for a long payload), the run ends with the message and status 254.
TEST(MatchersDeathTest, SearchFailureEndsRunWith254) {
  if (sanitized_build()) GTEST_SKIP() << "the address sanitizer reserves address space of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Longer than the free space of the compile thread's malloc arena, which
  // the search's allocation may fall back on.
  const std::string payload = std::string(size_t{128} << 20, 'a') + "z";
  EXPECT_EXIT(search_with_little_memory(payload), testing::ExitedWithCode(254),
              "^she's dead, jim\n: Cannot allocate memory\n$");
}

// A search that ran out of stack leaves the library's lock in its buffer
// held: a second search of that buffer fails at once, as the first did,
// instead of waiting for the lock for ever.
TEST(MatchersDeathTest, BufferIsDeadAfterASearchRanOutOfStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto search_twice = [] {
    alarm(60);  // a search that waits for the lock ends by SIGALRM
    re_syntax_options = kSyntaxDotNewline;
    re_pattern_buffer buffer = {};
    const std::string expression = "ok|(|)(\\1\\1)*Z";
    if (compile_guarded(expression.data(), expression.size(), &buffer) != nullptr) _exit(1);
    if (!prepare_search_guard()) _exit(2);
    if (search_guarded(&buffer, "xZ", 2, 0) != -2) _exit(3);
    errno = 0;
    if (search_guarded(&buffer, "ok", 2, 0) != -2 || errno != ENOMEM) _exit(4);
    _exit(0);
  };
  EXPECT_EXIT(search_twice(), testing::ExitedWithCode(0), "");
}

// The largest -n limit: the match after the 2147483647th ends the run with 0,
// and the count of matches never passes the largest number on the way.
TEST(MatchersDeathTest, LargestMatchLimitEndsRunWithoutOverflow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto last_matches = [] {
    RunGuard guard;
    run.quiet_level = 1;
    run.match_limit = INT32_MAX;
    run.match_total = INT32_MAX - 1;
    if (match_everything(nullptr, 0) == 1) match_everything(nullptr, 0);
  };
  EXPECT_EXIT(last_matches(), testing::ExitedWithCode(0), "^$");
}
