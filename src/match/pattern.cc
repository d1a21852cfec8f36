// Pattern preparation.
#include "match/pattern.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "match/expression_tree.h"
#include "match/guarded_regex.h"
#include "match/matchers.h"
#include "match/prefilter.h"
#include "match/required_literal.h"
#include "run/finish.h"
#include "run/messages.h"
#include "run/run_settings.h"

namespace {

constexpr size_t kTableSize = 256;

// Start-up allocations; running out of memory here ends the run like any
// other start-up failure.
void* allocate(size_t size) {
  void* p = calloc(size, 1);
  if (p == nullptr) {
    perror("fatal: out of memory");
    finish_run(kStatusStartupFailed);
  }
  return p;
}

void prepare_hex() {
  if (run.word_mode != 0 || run.fold_case != 0) {
    fputs(msg::kHexWithRegexSwitches, stderr);
    finish_run(kStatusStartupFailed);
  }
  const char* text = run.pattern_text;
  size_t length = strlen(text);
  if (length % 2 != 0 || !is_hex_text(text)) {
    fputs(msg::kInvalidHex, stderr);
    finish_run(kStatusStartupFailed);
  }
  run.hex_pattern = static_cast<uint8_t*>(allocate(length / 2 + 1));
  const char* x = strchr(text, 'x');
  const char* digits = x != nullptr ? x + 1 : text;
  size_t digit_count = strlen(digits);
  int32_t count = 0;
  // Pairs of digits, and a final single digit of its own when the count is odd.
  for (size_t i = 0; i < digit_count; i += 2) {
    unsigned int value = 0;
    sscanf(digits + i, "%2x", &value);
    run.hex_pattern[count++] = static_cast<uint8_t>(value);
  }
  run.hex_pattern_len = count;
  set_hex_bytes(run.hex_pattern, count);
  run.matcher = match_hex_bytes;
}

// What the engine's compile may take. It saves at most what the GNU search
// would spend on the capture: on a capture file (read as it is) smaller than
// kFullBudgetBytes, the bound shrinks with its size, down to kLeastSeconds.
constexpr double kFullBudgetBytes = 64.0 * 1024 * 1024;
constexpr double kLeastSeconds = 0.1;

double engine_compile_seconds() {
  FILE* file =
      run.input_path != nullptr && run.capture != nullptr ? pcap_file(run.capture) : nullptr;
  int fd = file != nullptr ? fileno(file) : -1;
  struct stat status = {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return kEngineCompileSeconds;
  double share = static_cast<double>(status.st_size) / kFullBudgetBytes;
  return std::clamp(share * kEngineCompileSeconds, kLeastSeconds, kEngineCompileSeconds);
}

// The word wrapper holds three copies of the expression, which the library
// compiles three times over: a list of 5,000 words then passes the memory
// bound that 10,000 words alone keep to. Where it can, the search compiles
// one copy instead, matching the same payloads:
// - An expression with alternatives A1|...|An at its top (n > 1) spills out
//   of the wrapper's groups: the wrapped text matches what
//   (^|\W)A1|A2|...|An(\W|$) matches, which holds each alternative once.
// - An expression E without them is wrapped as (^|\W)E(\W|$), which also
//   matches a payload that E matches whole, from its start to its end; the
//   wrapper does not. match_regex leaves that case out by searching twice,
//   once with the payload's end and once with its start not counting as a
//   line's (set_two_sided_word_search).
// Null (and the wrapped text is compiled) for an expression that is not one
// on its own, one with a back-reference (whose group numbers the wrapper
// shifts) and one whose first alternative begins with a repetition operator
// (which would repeat what the wrapper puts before it). Otherwise a new
// allocation, and *two_sided tells which of the two forms it is.
char* single_word_expression(const char* text, bool* two_sided) {
  size_t size = strlen(text);
  ExpressionTree tree;
  if (!tree.read(text, size)) return nullptr;
  std::vector<size_t> bars;  // the '|' at the top
  int depth = 0;
  for (size_t p = 0; p < size;) {
    char c = text[p];
    if (c == '\\') {
      if (p + 1 < size && text[p + 1] >= '1' && text[p + 1] <= '9') return nullptr;
      p += 2;
    } else if (c == '[') {
      p = bracket_end(text, size, p + 1);
      if (p == 0) return nullptr;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) return nullptr;
      if (c == '|' && depth == 0) bars.push_back(p);
      ++p;
    }
  }
  if (depth != 0 || (size != 0 && strchr("*+?", text[0]) != nullptr)) return nullptr;
  *two_sided = bars.empty();
  const char* before = "(^|\\W)";
  const char* after = "(\\W|$)";
  size_t length = strlen(before) + size + strlen(after) + 1;
  auto* single = static_cast<char*>(allocate(length));
  snprintf(single, length, "%s%s%s", before, text, after);
  return single;
}

void prepare_regex() {
  re_syntax_options = run.dot_spans_lines != 0 ? kSyntaxDotNewline : kSyntaxDotNoNewline;

  if (run.fold_case != 0) {
    // Fold only ASCII letters; the search translates payload bytes through
    // this table, so payloads are never lowered or copied.
    auto* table = static_cast<unsigned char*>(allocate(kTableSize));
    for (size_t i = 0; i < kTableSize; ++i) {
      table[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    }
    run.compiled_pattern.translate = table;
    for (char* p = run.pattern_text; *p != '\0'; ++p) {
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
    }
  } else {
    run.compiled_pattern.translate = nullptr;
  }

  // What the library compiles: the expression, its wrapped text under -w,
  // or the single copy that matches as the wrapped text does.
  char* single = nullptr;
  bool two_sided = false;
  if (run.word_mode != 0) {
    single = single_word_expression(run.pattern_text, &two_sided);
    size_t n = strlen(run.pattern_text);
    size_t size = 3 * n + 26;
    char* wrapped = static_cast<char*>(allocate(size));
    snprintf(wrapped, size, msg::kWordWrapper, run.pattern_text, run.pattern_text,
             run.pattern_text);
    run.pattern_text = wrapped;
  }
  const char* compiled = single != nullptr ? single : run.pattern_text;
  size_t compiled_size = strlen(compiled);
  set_two_sided_word_search(two_sided);

  // Bounds that the library's compile and search could not keep to on
  // their own (see guarded_regex.h), on the text as the banner shows it.
  const char* error = expression_out_of_bounds(run.pattern_text, strlen(run.pattern_text));
  if (error == nullptr) {
    // The single copy has no back-reference, and the search asks for no
    // group's place: its groups need not be kept, which halves the compile
    // of a long list.
    reg_syntax_t syntax = re_syntax_options;
    if (single != nullptr) re_syntax_options |= RE_NO_SUB;
    error = compile_guarded(compiled, compiled_size, &run.compiled_pattern);
    re_syntax_options = syntax;
  }
  if (error != nullptr) {
    fprintf(stderr, msg::kRegexCompile, error);
    finish_run(kStatusStartupFailed);
  }
  run.compiled_pattern.fastmap = static_cast<char*>(allocate(kTableSize));
  if (re_compile_fastmap(&run.compiled_pattern) != 0) {
    perror(msg::kFastmapFailed);
    finish_run(kStatusStartupFailed);
  }
  // The expression is read once into its tree, which both the required
  // literal and the prefilter's translation are derived from: what the
  // library searches, or for the two-sided search, which one scan cannot
  // make, the wrapped text.
  const char* scanned = two_sided ? run.pattern_text : compiled;
  size_t scanned_size = strlen(scanned);
  ExpressionTree tree;
  tree.read(scanned, scanned_size);
  size_t literal_size = 0;
  char* literal = tree_required_literal(tree, &literal_size);
  set_required_literal(literal, literal_size, run.compiled_pattern.translate);
  limit_engine_compile(engine_compile_seconds());
  prepare_prefilter(scanned, scanned_size, tree, run.dot_spans_lines != 0, run.fold_case != 0);
  free(single);
  prepare_search_guard();
  run.matcher = match_regex;
}

void print_match_banner() {
  if (run.quiet_level != 0 || run.pattern_text[0] == '\0') return;
  const char* prefix = run.hex_mode != 0 && strchr(run.pattern_text, 'x') == nullptr ? "0x" : "";
  if (printf(msg::kMatchBanner, run.invert != 0 ? "don't " : "", prefix, run.pattern_text) < 0) {
    note_output_error(errno);
  }
}

}  // namespace

int is_hex_text(const char* text) {
  const char* x = strchr(text, 'x');
  const char* digits = x != nullptr ? x + 1 : text;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (!isxdigit(static_cast<unsigned char>(*p))) return 0;
  }
  return 1;
}

void prepare_pattern() {
  if (run.pattern_text == nullptr) return;
  if (run.hex_mode != 0) {
    prepare_hex();
  } else {
    prepare_regex();
  }
  print_match_banner();
}
