// Pattern preparation.
#include "match/pattern.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

  if (run.word_mode != 0) {
    size_t n = strlen(run.pattern_text);
    size_t size = 3 * n + 26;
    char* wrapped = static_cast<char*>(allocate(size));
    snprintf(wrapped, size, msg::kWordWrapper, run.pattern_text, run.pattern_text,
             run.pattern_text);
    run.pattern_text = wrapped;
  }

  // Bounds that the library's compile and search could not keep to on
  // their own (see guarded_regex.h).
  const char* error = expression_out_of_bounds(run.pattern_text, strlen(run.pattern_text));
  if (error == nullptr) {
    error = compile_guarded(run.pattern_text, strlen(run.pattern_text), &run.compiled_pattern);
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
  // literal and the prefilter's translation are derived from.
  ExpressionTree tree;
  tree.read(run.pattern_text, strlen(run.pattern_text));
  size_t literal_size = 0;
  char* literal = tree_required_literal(tree, &literal_size);
  set_required_literal(literal, literal_size, run.compiled_pattern.translate);
  prepare_prefilter(run.pattern_text, strlen(run.pattern_text), tree, run.dot_spans_lines != 0,
                    run.fold_case != 0);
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
