// Pattern preparation.
#include "match/pattern.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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
  size_t literal_size = 0;
  char* literal = required_literal(run.pattern_text, strlen(run.pattern_text), &literal_size);
  set_required_literal(literal, literal_size, run.compiled_pattern.translate);
  run.matcher = match_regex;
}

void print_match_banner() {
  if (run.quiet_level != 0 || run.pattern_text[0] == '\0') return;
  const char* prefix = run.hex_mode != 0 && strchr(run.pattern_text, 'x') == nullptr ? "0x" : "";
  if (printf(msg::kMatchBanner, run.invert != 0 ? "don't " : "", prefix, run.pattern_text) < 0) {
    note_output_error(errno);
  }
}

// ---- The required literal: a byte string that every match of the compiled
// expression contains. The regex matcher looks for it first and skips the
// search of payloads without it. The expression is read as the library reads
// it under the syntax bits of this program (operators | ( ) * + ? without
// backslash, { } ordinary, anchors everywhere, \1 to \9 back-references, the
// GNU escapes); whatever cannot be proven contributes nothing, so the result
// may be shorter than it could be but is never wrong.

// Set when an allocation of the derivation fails; the derivation then proves
// nothing rather than something it could not keep.
bool out_of_memory = false;

// A byte string of the derivation, in storage of its own. Plain allocations
// and nothing that can throw, so that the program needs no C++ runtime
// library for a start-up step.
class Text {
 public:
  Text() noexcept = default;
  Text(const char* bytes, size_t size) noexcept { assign(bytes, size, nullptr, 0); }
  Text(const Text& other) noexcept { assign(other.data_, other.size_, nullptr, 0); }
  Text(Text&& other) noexcept { swap(other); }
  Text& operator=(Text other) noexcept {
    swap(other);
    return *this;
  }
  ~Text() { free(data_); }

  size_t size() const noexcept { return size_; }
  char operator[](size_t i) const noexcept { return data_[i]; }
  bool operator==(const Text& other) const noexcept {
    return size_ == other.size_ && (size_ == 0 || memcmp(data_, other.data_, size_) == 0);
  }
  Text operator+(const Text& other) const noexcept {
    Text joined;
    joined.assign(data_, size_, other.data_, other.size_);
    return joined;
  }
  Text slice(size_t start, size_t size) const noexcept { return Text(data_ + start, size); }
  // Hands the bytes over in a NUL-terminated allocation (null when out of
  // memory).
  char* release() noexcept {
    char* bytes = static_cast<char*>(malloc(size_ + 1));
    if (bytes == nullptr) return nullptr;
    if (size_ != 0) memcpy(bytes, data_, size_);
    bytes[size_] = '\0';
    return bytes;
  }

 private:
  // Stores a followed by b.
  void assign(const char* a, size_t a_size, const char* b, size_t b_size) noexcept {
    size_ = 0;
    if (a_size + b_size == 0) return;
    data_ = static_cast<char*>(malloc(a_size + b_size));
    if (data_ == nullptr) {
      out_of_memory = true;
      return;
    }
    if (a_size != 0) memcpy(data_, a, a_size);
    if (b_size != 0) memcpy(data_ + a_size, b, b_size);
    size_ = a_size + b_size;
  }
  void swap(Text& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  char* data_ = nullptr;
  size_t size_ = 0;
};

// What is known about every text that a piece of the expression matches.
struct Known {
  bool exact = false;  // every match is exactly `inner`
  Text prefix;         // every match begins with it
  Text suffix;         // every match ends with it
  Text inner;          // every match contains it
};

Known exactly(const Text& text) noexcept {
  return {true, text, text, text};
}

void keep_longer(Text& best, const Text& candidate) noexcept {
  if (candidate.size() > best.size()) best = candidate;
}

// a followed by b.
Known concatenate(const Known& a, const Known& b) noexcept {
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
Text common_text(const Text& a, const Text& b) noexcept {
  if (a.size() == 0 || b.size() == 0 || a.size() * b.size() > (size_t{1} << 22)) return {};
  auto* previous = static_cast<size_t*>(calloc(b.size() + 1, sizeof(size_t)));
  auto* current = static_cast<size_t*>(calloc(b.size() + 1, sizeof(size_t)));
  if (previous == nullptr || current == nullptr) {
    free(previous);
    free(current);
    out_of_memory = true;
    return {};
  }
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
  free(previous);
  free(current);
  return a.slice(best_end - best, best);
}

// One alternative (k, those read so far) or another (b).
Known either(const Known& k, const Known& b) noexcept {
  Known both;
  both.exact = k.exact && b.exact && k.inner == b.inner;
  size_t p = 0;
  while (p < k.prefix.size() && p < b.prefix.size() && k.prefix[p] == b.prefix[p]) ++p;
  both.prefix = k.prefix.slice(0, p);
  size_t s = 0;
  while (s < k.suffix.size() && s < b.suffix.size() &&
         k.suffix[k.suffix.size() - 1 - s] == b.suffix[b.suffix.size() - 1 - s]) {
    ++s;
  }
  both.suffix = k.suffix.slice(k.suffix.size() - s, s);
  both.inner = both.exact ? k.inner : common_text(k.inner, b.inner);
  keep_longer(both.inner, both.prefix);
  keep_longer(both.inner, both.suffix);
  return both;
}

class ExpressionReader {
 public:
  ExpressionReader(const char* text, size_t size) noexcept : text_(text), size_(size) {}

  // Empty when the text is not read to its end as one expression.
  Text required() noexcept {
    Known k = alternatives(0);
    if (failed_ || pos_ != size_) return {};
    return k.inner;
  }

 private:
  // Deeper nesting than this gives up (no literal) rather than recursing on.
  static constexpr int kMaxDepth = 200;

  static bool is_repeat(char c) noexcept { return c == '*' || c == '+' || c == '?'; }

  bool at_end() const noexcept { return pos_ >= size_; }

  Known alternatives(int depth) noexcept {
    if (depth > kMaxDepth) {
      failed_ = true;
      return {};
    }
    Known k = sequence(depth);
    while (!failed_ && !at_end() && text_[pos_] == '|') {
      ++pos_;
      Known next = sequence(depth);
      k = either(k, next);
    }
    return k;
  }

  Known sequence(int depth) noexcept {
    Known k = exactly(Text());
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
  Known atom(int depth, bool* anchor) noexcept {
    const char* at = text_ + pos_;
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
        return exactly(Text());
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
          return exactly(Text());
        }
        return exactly(Text(at + 1, 1));
      }
      default:
        return exactly(Text(at, 1));
    }
  }

  // Passes over a bracket expression up to its closing ']': a ']' first in
  // the list (after an optional '^') is a member, "[:", "[." and "[=" open a
  // name that ends at ":]", ".]" or "=]", and backslash is an ordinary member.
  void skip_bracket() noexcept {
    if (!at_end() && text_[pos_] == '^') ++pos_;
    if (!at_end() && text_[pos_] == ']') ++pos_;
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c == '[' && pos_ + 1 < size_ && strchr(":.=", text_[pos_ + 1]) != nullptr) {
        char delimiter = text_[pos_ + 1];
        size_t close = pos_ + 2;
        while (close + 1 < size_ && !(text_[close] == delimiter && text_[close + 1] == ']')) {
          ++close;
        }
        if (close + 1 >= size_) break;
        pos_ = close + 2;
        continue;
      }
      ++pos_;
    }
    failed_ = true;  // no closing bracket: the library rejects it
  }

  const char* text_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace

char* required_literal(const char* expression, size_t size, size_t* literal_size) noexcept {
  out_of_memory = false;
  Text literal = ExpressionReader(expression, size).required();
  if (out_of_memory) literal = Text();
  char* bytes = literal.release();
  *literal_size = bytes != nullptr ? literal.size() : 0;
  return bytes;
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
