// Pattern preparation.
#include "match/pattern.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "match/matchers.h"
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

  const char* error =
      re_compile_pattern(run.pattern_text, strlen(run.pattern_text), &run.compiled_pattern);
  if (error != nullptr) {
    fprintf(stderr, msg::kRegexCompile, error);
    finish_run(kStatusStartupFailed);
  }
  run.compiled_pattern.fastmap = static_cast<char*>(allocate(kTableSize));
  if (re_compile_fastmap(&run.compiled_pattern) != 0) {
    perror(msg::kFastmapFailed);
    finish_run(kStatusStartupFailed);
  }
  set_required_literal(required_literal(run.pattern_text), run.compiled_pattern.translate);
  run.matcher = match_regex;
}

void print_match_banner() {
  if (run.quiet_level != 0 || run.pattern_text[0] == '\0') return;
  const char* prefix = run.hex_mode != 0 && strchr(run.pattern_text, 'x') == nullptr ? "0x" : "";
  printf(msg::kMatchBanner, run.invert != 0 ? "don't " : "", prefix, run.pattern_text);
}

// ---- The required literal: a byte string that every match of the compiled
// expression contains. The regex matcher looks for it first and skips the
// search of payloads without it. The expression is read as the library reads
// it under the syntax bits of this program (operators | ( ) * + ? without
// backslash, { } ordinary, anchors everywhere, \1 to \9 back-references, the
// GNU escapes); whatever cannot be proven contributes nothing, so the result
// may be shorter than it could be but is never wrong.

// What is known about every text that a piece of the expression matches.
struct Known {
  bool exact = false;  // every match is exactly `inner`
  std::string prefix;  // every match begins with it
  std::string suffix;  // every match ends with it
  std::string inner;   // every match contains it
};

Known exactly(std::string text) {
  return {true, text, text, text};
}

void keep_longer(std::string& best, const std::string& candidate) {
  if (candidate.size() > best.size()) best = candidate;
}

// a followed by b.
Known concatenate(const Known& a, const Known& b) {
  Known k;
  k.exact = a.exact && b.exact;
  k.prefix = a.exact ? a.inner + b.prefix : a.prefix;
  k.suffix = b.exact ? a.suffix + b.inner : b.suffix;
  k.inner = a.inner;
  keep_longer(k.inner, b.inner);
  keep_longer(k.inner, a.suffix + b.prefix);
  keep_longer(k.inner, k.prefix);
  keep_longer(k.inner, k.suffix);
  return k;
}

// The longest text that occurs in both a and b; none when that would take
// too long to find (a start-up cost, bounded for huge expressions).
std::string common_text(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a.size() * b.size() > (size_t{1} << 22)) return "";
  std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
  size_t best = 0, best_end = 0;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
      if (current[j] > best) {
        best = current[j];
        best_end = i;
      }
    }
    std::swap(previous, current);
  }
  return a.substr(best_end - best, best);
}

// One of several alternatives.
Known either(const std::vector<Known>& branches) {
  Known k = branches.front();
  for (size_t i = 1; i < branches.size(); ++i) {
    const Known& b = branches[i];
    k.exact = k.exact && b.exact && k.inner == b.inner;
    size_t p = 0;
    while (p < k.prefix.size() && p < b.prefix.size() && k.prefix[p] == b.prefix[p]) ++p;
    k.prefix.resize(p);
    size_t s = 0;
    while (s < k.suffix.size() && s < b.suffix.size() &&
           k.suffix[k.suffix.size() - 1 - s] == b.suffix[b.suffix.size() - 1 - s]) {
      ++s;
    }
    k.suffix.erase(0, k.suffix.size() - s);
    if (!k.exact) k.inner = common_text(k.inner, b.inner);
  }
  keep_longer(k.inner, k.prefix);
  keep_longer(k.inner, k.suffix);
  return k;
}

class ExpressionReader {
 public:
  explicit ExpressionReader(std::string_view text) : text_(text) {}

  // Empty when the text is not read to its end as one expression.
  std::string required() {
    Known k = alternatives(0);
    if (failed_ || pos_ != text_.size()) return "";
    return k.inner;
  }

 private:
  // Deeper nesting than this gives up (no literal) rather than recursing on.
  static constexpr int kMaxDepth = 200;

  static bool is_repeat(char c) { return c == '*' || c == '+' || c == '?'; }

  bool at_end() const { return pos_ >= text_.size(); }

  Known alternatives(int depth) {
    if (depth > kMaxDepth) {
      failed_ = true;
      return {};
    }
    std::vector<Known> branches{sequence(depth)};
    while (!failed_ && !at_end() && text_[pos_] == '|') {
      ++pos_;
      branches.push_back(sequence(depth));
    }
    return either(branches);
  }

  Known sequence(int depth) {
    Known k = exactly("");
    while (!failed_ && !at_end() && text_[pos_] != '|') {
      if (text_[pos_] == ')') {
        if (depth == 0) failed_ = true;  // the library rejects it
        break;
      }
      if (is_repeat(text_[pos_])) {
        // A repetition with nothing to repeat (first in a branch, or behind
        // an anchor): the library passes over it. Taken as unknown text, so
        // that nothing is joined across it.
        while (!at_end() && is_repeat(text_[pos_])) ++pos_;
        k = concatenate(k, Known{});
        continue;
      }
      bool anchor = false;
      Known atom = this->atom(depth, &anchor);
      if (!anchor) {
        bool repeated = false, optional = false;
        for (; !at_end() && is_repeat(text_[pos_]); ++pos_) {
          repeated = true;
          optional = optional || text_[pos_] != '+';
        }
        if (optional) {
          atom = Known{};
        } else if (repeated) {
          atom.exact = false;  // one or more times: begins, ends and contains one copy
        }
      }
      k = concatenate(k, atom);
    }
    return k;
  }

  // One character, class, group, back-reference or anchor (which matches the
  // empty text and, unlike the others, takes no repetition).
  Known atom(int depth, bool* anchor) {
    char c = text_[pos_++];
    switch (c) {
      case '(': {
        Known inner = alternatives(depth + 1);
        if (at_end() || text_[pos_] != ')') {
          failed_ = true;
          return {};
        }
        ++pos_;
        return inner;
      }
      case '[':
        skip_bracket();
        return {};
      case '.':
        return {};
      case '^':
      case '$':
        *anchor = true;
        return exactly("");
      case '\\': {
        if (at_end()) {
          failed_ = true;
          return {};
        }
        char e = text_[pos_++];
        if (e >= '1' && e <= '9') return {};  // back-reference
        if (strchr("wWsS", e) != nullptr) return {};
        if (strchr("<>bB`'", e) != nullptr) {
          *anchor = true;
          return exactly("");
        }
        return exactly(std::string(1, e));
      }
      default:
        return exactly(std::string(1, c));
    }
  }

  // Passes over a bracket expression up to its closing ']': a ']' first in
  // the list (after an optional '^') is a member, "[:", "[." and "[=" open a
  // name that ends at ":]", ".]" or "=]", and backslash is an ordinary member.
  void skip_bracket() {
    if (!at_end() && text_[pos_] == '^') ++pos_;
    if (!at_end() && text_[pos_] == ']') ++pos_;
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c == '[' && pos_ + 1 < text_.size() && strchr(":.=", text_[pos_ + 1]) != nullptr) {
        char delimiter = text_[pos_ + 1];
        size_t close = pos_ + 2;
        while (close + 1 < text_.size() &&
               !(text_[close] == delimiter && text_[close + 1] == ']')) {
          ++close;
        }
        if (close + 1 >= text_.size()) break;
        pos_ = close + 2;
        continue;
      }
      ++pos_;
    }
    failed_ = true;  // no closing bracket: the library rejects it
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace

std::string required_literal(std::string_view expression) {
  return ExpressionReader(expression).required();
}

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
