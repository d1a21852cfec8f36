// Pattern preparation.
#include "match/pattern.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "match/guarded_regex.h"
#include "match/matchers.h"
#include "match/prefilter.h"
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
  size_t literal_size = 0;
  char* literal = required_literal(run.pattern_text, strlen(run.pattern_text), &literal_size);
  set_required_literal(literal, literal_size, run.compiled_pattern.translate);
  prepare_prefilter(run.pattern_text, strlen(run.pattern_text), run.dot_spans_lines != 0,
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
// and nothing that can throw.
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

// Bytes gathered one at a time (grown by doubling) and handed over as a
// Text.
class ByteRun {
 public:
  ByteRun() noexcept = default;
  ByteRun(const ByteRun&) = delete;
  ByteRun& operator=(const ByteRun&) = delete;
  ~ByteRun() { free(data_); }

  bool empty() const noexcept { return size_ == 0; }
  void push(char c) noexcept {
    if (size_ == capacity_) {
      size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      char* grown = static_cast<char*>(realloc(data_, capacity));
      if (grown == nullptr) {
        out_of_memory = true;
        return;
      }
      data_ = grown;
      capacity_ = capacity;
    }
    data_[size_++] = c;
  }
  // The bytes gathered, which are then forgotten.
  Text take() noexcept {
    Text text(data_, size_);
    size_ = 0;
    return text;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What is known about every text that a piece of the expression matches.
struct Known {
  bool exact = false;  // every match is exactly `inner`
  Text prefix;         // every match begins with it
  Text suffix;         // every match ends with it
  Text inner;          // every match contains it
  // It matches the empty text with no anchor or assertion on the way, so
  // that it matches at every offset of every payload. False when unsure.
  bool empty_everywhere = false;
};

Known exactly(const Text& text) noexcept {
  return {true, text, text, text, text.size() == 0};
}

void keep_longer(Text& best, const Text& candidate) noexcept {
  if (candidate.size() > best.size()) best = candidate;
}

// a followed by b.
Known concatenate(const Known& a, const Known& b) noexcept {
  Known k;
  k.exact = a.exact && b.exact;
  k.empty_everywhere = a.empty_everywhere && b.empty_everywhere;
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
  both.empty_everywhere = k.empty_everywhere || b.empty_everywhere;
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

// ---- The translation for the prefilter: the expression rewritten in the
// syntax of the prefilter's engine (Perl-like, bytes, no UTF-8), compiled
// there with multi-line anchors. It must match at least every payload that
// the expression matches; where the reader is not sure of that, it gives up
// and the payloads are searched as without a prefilter. Every character and
// bracket expression is written out as bytes in hexadecimal, so that no
// escape or class of the other dialect is left to its reading.

// A set of byte values.
struct ByteSet {
  bool has[kTableSize] = {};
};

// The text written so far, in storage of its own (grown by doubling).
class Output {
 public:
  Output() noexcept = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { free(data_); }

  bool failed() const noexcept { return failed_; }

  void add(const char* text) noexcept { append(text, strlen(text)); }

  // One byte that stands for itself.
  void add_byte(unsigned char c) noexcept {
    if (c < 0x80 && isalnum(c) != 0) {
      char one = static_cast<char>(c);
      append(&one, 1);
    } else {
      add_hex(c);
    }
  }

  // A class of the bytes in set; an empty set cannot be written and fails.
  void add_set(const ByteSet& set) noexcept {
    add("[");
    bool any = false;
    for (size_t low = 0; low < kTableSize; ++low) {
      if (!set.has[low]) continue;
      size_t high = low;
      while (high + 1 < kTableSize && set.has[high + 1]) ++high;
      add_hex(static_cast<unsigned char>(low));
      if (high != low) {
        add("-");
        add_hex(static_cast<unsigned char>(high));
      }
      any = true;
      low = high;
    }
    add("]");
    if (!any) failed_ = true;
  }

  // Hands the text over in a NUL-terminated allocation (null when anything
  // failed).
  char* release() noexcept {
    append("", 1);
    if (failed_) return nullptr;
    char* text = data_;
    data_ = nullptr;
    return text;
  }

 private:
  void add_hex(unsigned char c) noexcept {
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    append(hex, 4);
  }

  void append(const char* bytes, size_t size) noexcept {
    if (failed_) return;
    if (size_ + size > capacity_) {
      size_t capacity = capacity_ == 0 ? 64 : capacity_;
      while (capacity < size_ + size) capacity *= 2;
      char* grown = static_cast<char*>(realloc(data_, capacity));
      if (grown == nullptr) {
        failed_ = true;
        return;
      }
      data_ = grown;
      capacity_ = capacity;
    }
    memcpy(data_ + size_, bytes, size);
    size_ += size;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// The bytes of the named character class in the POSIX locale; false for a
// name the library does not know.
bool class_bytes(const char* name, size_t size, ByteSet* set) noexcept {
  static const char* const kNames[] = {"alpha", "upper", "lower", "digit", "xdigit", "space",
                                       "print", "punct", "graph", "cntrl", "blank",  "alnum"};
  int which = -1;
  for (int i = 0; i < 12; ++i) {
    if (strlen(kNames[i]) == size && memcmp(kNames[i], name, size) == 0) which = i;
  }
  if (which < 0) return false;
  for (int c = 0; c < 0x80; ++c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool xdigit = digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    bool print = c >= 0x20 && c<0x7f, graph = c> 0x20 && c < 0x7f;
    bool alnum = upper || lower || digit;
    const bool member[] = {upper || lower,
                           upper,
                           lower,
                           digit,
                           xdigit,
                           space,
                           print,
                           graph && !alnum,
                           graph,
                           !print,
                           c == ' ' || c == '\t',
                           alnum};
    if (member[which]) set->has[c] = true;
  }
  return true;
}

// GNU's word characters (letters, digits and '_' in the POSIX locale) and
// white space, or all bytes but those.
ByteSet word_or_space(bool word, bool negate) noexcept {
  ByteSet set;
  if (word) {
    class_bytes("alnum", 5, &set);
    set.has[static_cast<unsigned char>('_')] = true;
  } else {
    class_bytes("space", 5, &set);
  }
  if (negate) {
    for (bool& member : set.has) member = !member;
  }
  return set;
}

// ---- The reader of the expression, for both the required literal and the
// translation.

class ExpressionReader {
 public:
  ExpressionReader(const char* text, size_t size) noexcept : text_(text), size_(size) {}
  // A reader for the translation. With out null, it marks in
  // repeated_groups (one flag for each byte of the text) the '(' of every
  // group that a repetition follows; with out, it writes the translation
  // there, reading those marks. `.` matches a newline when dot_newline.
  // Without keep_assertions, every anchor and assertion is left out.
  ExpressionReader(const char* text, size_t size, bool* repeated_groups, Output* out,
                   bool dot_newline, bool keep_assertions) noexcept
      : text_(text),
        size_(size),
        out_(out),
        dot_newline_(dot_newline),
        repeated_groups_(repeated_groups),
        repeated_depth_(keep_assertions ? 0 : 1) {}

  // Empty when the text is not read to its end as one expression.
  Text required() noexcept {
    Known k = alternatives(0);
    if (failed_ || pos_ != size_) return {};
    return k.inner;
  }

  // False when the translation gave up; otherwise the translation is in the
  // output, and empty_everywhere tells whether the expression matches every
  // payload.
  bool translate(bool* empty_everywhere) noexcept {
    Known k = alternatives(0);
    if (failed_ || unsure_ || pos_ != size_) return false;
    *empty_everywhere = k.empty_everywhere;
    return true;
  }

 private:
  // Deeper nesting than this gives up (no literal) rather than recursing on.
  static constexpr int kMaxDepth = 200;

  static bool is_repeat(char c) noexcept { return c == '*' || c == '+' || c == '?'; }

  bool at_end() const noexcept { return pos_ >= size_; }

  void emit(const char* text) noexcept {
    if (out_ != nullptr) out_->add(text);
  }
  // An anchor or assertion. The GNU search does not hold those inside a
  // repeated group to what they say, so there they are left out: without
  // them the translation matches more, never less.
  void emit_assertion(const char* text) noexcept {
    if (repeated_depth_ == 0) emit(text);
  }
  void emit_byte(char c) noexcept {
    if (out_ != nullptr) out_->add_byte(static_cast<unsigned char>(c));
  }
  void emit_set(const ByteSet& set) noexcept {
    if (out_ != nullptr) out_->add_set(set);
  }

  Known alternatives(int depth) noexcept {
    if (depth > kMaxDepth) {
      failed_ = true;
      return {};
    }
    Known k = sequence(depth);
    while (!failed_ && !at_end() && text_[pos_] == '|') {
      ++pos_;
      emit("|");
      Known next = sequence(depth);
      k = either(k, next);
    }
    return k;
  }

  Known sequence(int depth) noexcept {
    Known k = exactly(Text());
    ByteRun held;
    bool joining_bytes = false;  // the last piece joined to k was one byte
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
        join_held(k, held);
        k = concatenate(k, Known{});
        joining_bytes = false;
        continue;
      }
      bool anchor = false, any_text = false;
      size_t start = pos_;
      Known atom = this->atom(depth, &anchor, &any_text);
      if (!anchor) {
        bool repeated = false, optional = false, star = false, plus = false;
        for (; !at_end() && is_repeat(text_[pos_]); ++pos_) {
          repeated = true;
          optional = optional || text_[pos_] != '+';
          star = star || text_[pos_] == '*';
          plus = plus || text_[pos_] == '+';
        }
        if (optional) {
          atom = Known{};
          atom.empty_everywhere = true;
        } else if (repeated) {
          atom.exact = false;  // one or more times: begins, ends and contains one copy
        }
        // A run of repetitions is one: only '+' repeats one or more times,
        // only '?' at most once, any other mix any number of times. (The
        // other dialect would read "+?" as a lazy repetition and "**" as an
        // error.) Any text repeated is any text.
        if (repeated && !any_text) emit(star || (plus && optional) ? "*" : plus ? "+" : "?");
        if (repeated && out_ == nullptr && repeated_groups_ != nullptr && text_[start] == '(') {
          repeated_groups_[start] = true;
        }
      }
      // A byte that follows a byte is held back with those before it and
      // joined to the sequence in one step: joining each on its own would
      // copy the texts known so far once for every byte.
      bool one_byte = atom.exact && atom.inner.size() == 1;
      if (one_byte && joining_bytes) {
        held.push(atom.inner[0]);
        continue;
      }
      join_held(k, held);
      k = concatenate(k, atom);
      joining_bytes = one_byte;
    }
    join_held(k, held);
    return k;
  }

  // Joins the bytes held back to k, which ends with a byte, and empties
  // held: what one concatenate for each byte would give. Each byte's own
  // text, one byte long, is never longer than what k already contains.
  static void join_held(Known& k, ByteRun& held) noexcept {
    if (held.empty()) return;
    Text bytes = held.take();
    if (k.exact) {
      k = exactly(k.inner + bytes);
      return;
    }
    k.empty_everywhere = false;
    k.suffix = k.suffix + bytes;
    if (k.suffix.size() > k.inner.size()) k.inner = k.suffix;
  }

  // One character, class, group, back-reference or anchor (which matches the
  // empty text and, unlike the others, takes no repetition). any_text is set
  // for a piece translated as any text at all (a back-reference).
  Known atom(int depth, bool* anchor, bool* any_text) noexcept {
    const char* at = text_ + pos_;
    char c = text_[pos_++];
    switch (c) {
      case '(': {
        bool repeated = out_ != nullptr && repeated_groups_[at - text_];
        repeated_depth_ += repeated;
        emit("(?:");
        Known inner = alternatives(depth + 1);
        repeated_depth_ -= repeated;
        if (at_end() || text_[pos_] != ')') {
          failed_ = true;
          return {};
        }
        ++pos_;
        emit(")");
        return inner;
      }
      case '[': {
        size_t start = pos_;
        skip_bracket();
        if (out_ != nullptr && !failed_) {
          ByteSet set;
          if (read_bracket(start, pos_, &set)) {
            emit_set(set);
          } else {
            unsure_ = true;
          }
        }
        return {};
      }
      case '.': {
        ByteSet set;
        for (bool& member : set.has) member = true;
        set.has[static_cast<unsigned char>('\n')] = dot_newline_;
        emit_set(set);
        return {};
      }
      case '^':
        *anchor = true;
        // The GNU search's '^' also matches after a newline that ends the
        // payload, where the engine's does not: there it is written as
        // "start of a line or end of the payload", unless what follows in
        // its sequence consumes a byte, which the payload's end does not
        // leave room for.
        emit_assertion(next_consumes() ? "^" : "(?:^|\\z)");
        return anchored();
      case '$':
        *anchor = true;
        emit_assertion("$");
        return anchored();
      case '\\': {
        if (at_end()) {
          failed_ = true;
          return {};
        }
        char e = text_[pos_++];
        if (e >= '1' && e <= '9') {
          // A back-reference: the engine has none, and any text is more
          // than whatever the group matched.
          *any_text = true;
          emit("[\\x00-\\xff]*");
          return {};
        }
        if (strchr("wWsS", e) != nullptr) {
          emit_set(word_or_space(e == 'w' || e == 'W', e == 'W' || e == 'S'));
          return {};
        }
        if (strchr("<>bB`'", e) != nullptr) {
          *anchor = true;
          // A word's start or end is at least a word boundary.
          emit_assertion(e == 'B' ? "\\B" : e == '`' ? "\\A" : e == '\'' ? "\\z" : "\\b");
          return anchored();
        }
        emit_byte(e);
        return exactly(Text(at + 1, 1));
      }
      default:
        emit_byte(c);
        return exactly(Text(at, 1));
    }
  }

  // Whether the piece at the reading position consumes at least one byte of
  // every match: a character, an escaped character or a class, bracket
  // expression or '.', repeated at least once.
  bool next_consumes() const noexcept {
    size_t p = pos_;
    if (p >= size_) return false;
    char c = text_[p];
    if (strchr("()|^$*+?", c) != nullptr) return false;
    if (c == '\\') {
      if (p + 1 >= size_) return false;
      char e = text_[p + 1];
      if ((e >= '1' && e <= '9') || strchr("<>bB`'", e) != nullptr) return false;
      p += 2;
    } else if (c == '[') {
      p = bracket_end(p + 1);
      if (p == 0) return false;
    } else {
      ++p;
    }
    for (; p < size_ && is_repeat(text_[p]); ++p) {
      if (text_[p] != '+') return false;
    }
    return true;
  }

  // The position after the closing ']' of the bracket expression whose list
  // starts at p (after its '['); 0 when it has none.
  size_t bracket_end(size_t p) const noexcept { return ::bracket_end(text_, size_, p); }

  // An anchor matches the empty text, but not everywhere; one left out of
  // the translation is matched everywhere there.
  Known anchored() const noexcept {
    Known k = exactly(Text());
    k.empty_everywhere = out_ != nullptr && repeated_depth_ != 0;
    return k;
  }

  // Passes over a bracket expression up to its closing ']': a ']' first in
  // the list (after an optional '^') is a member, "[:", "[." and "[=" open a
  // name that ends at ":]", ".]" or "=]", and backslash is an ordinary member.
  void skip_bracket() noexcept {
    size_t end = bracket_end(pos_);
    if (end != 0) {
      pos_ = end;
    } else {
      pos_ = size_;
      failed_ = true;  // no closing bracket: the library rejects it
    }
  }

  // One member of a bracket expression: a byte, or a name in "[:", "[." or
  // "[=" brackets.
  struct Member {
    char kind = 0;  // 0 for a byte, else the name's delimiter ':', '.' or '='
    unsigned char byte = 0;
    const char* name = nullptr;
    size_t name_size = 0;
  };

  // Reads the member at *at, before end. A '-' is a member only where it may
  // be one (first, or last before the closing ']').
  bool read_member(size_t* at, size_t end, bool hyphen_allowed, Member* m) const noexcept {
    size_t p = *at;
    if (p >= end) return false;
    if (text_[p] == '[' && p + 1 < end && strchr(":.=", text_[p + 1]) != nullptr) {
      m->kind = text_[p + 1];
      m->name = text_ + p + 2;
      for (p += 2;; ++p) {
        if (p + 1 >= end) return false;
        if (text_[p] == m->kind && text_[p + 1] == ']') break;
      }
      m->name_size = static_cast<size_t>(text_ + p - m->name);
      *at = p + 2;
      return true;
    }
    if (text_[p] == '-' && !hyphen_allowed && !(p + 1 < end && text_[p + 1] == ']')) return false;
    m->byte = static_cast<unsigned char>(text_[p]);
    *at = p + 1;
    return true;
  }

  // The byte that a member names as a range's end: itself, or a collating
  // symbol of one byte. Bytes from 0x80 on are not ordered with certainty.
  static bool range_end(const Member& m, unsigned char* byte) noexcept {
    if (m.kind == 0) {
      *byte = m.byte;
    } else if (m.kind == '.' && m.name_size == 1) {
      *byte = static_cast<unsigned char>(m.name[0]);
    } else {
      return false;
    }
    return *byte < 0x80;
  }

  // The bytes of the bracket expression whose text (after its '[', with the
  // closing ']') is text_[start, end), read as the library reads it in the
  // POSIX locale. False when not sure.
  bool read_bracket(size_t start, size_t end, ByteSet* set) const noexcept {
    size_t p = start;
    bool negate = p < end && text_[p] == '^';
    if (negate) ++p;
    for (bool first = true;; first = false) {
      Member low;
      if (!read_member(&p, end, first, &low) || p >= end) return false;
      bool named = low.kind == ':' || low.kind == '=';
      if (!named && text_[p] == '-' && !(p + 1 < end && text_[p + 1] == ']')) {
        ++p;
        Member high;
        unsigned char from = 0, to = 0;
        if (!read_member(&p, end, true, &high) || !range_end(low, &from) || !range_end(high, &to) ||
            from > to) {
          return false;
        }
        for (unsigned c = from; c <= to; ++c) set->has[c] = true;
      } else if (low.kind == 0) {
        set->has[low.byte] = true;
      } else if (low.kind == ':') {
        if (!class_bytes(low.name, low.name_size, set)) return false;
      } else if (low.name_size == 1) {
        // An equivalence class or a collating symbol of one byte: that byte.
        set->has[static_cast<unsigned char>(low.name[0])] = true;
      } else {
        return false;
      }
      if (p >= end) return false;
      if (text_[p] == ']') break;
    }
    if (negate) {
      for (bool& member : set->has) member = !member;
    }
    return p + 1 == end;
  }

  const char* text_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;  // the text is not one expression
  Output* out_ = nullptr;
  bool dot_newline_ = true;
  bool unsure_ = false;  // the translation gives up
  bool* repeated_groups_ = nullptr;
  int repeated_depth_ = 0;  // groups around the reading position that repeat
};

}  // namespace

char* prefilter_expression(const char* expression, size_t size, bool dot_spans_lines,
                           bool keep_assertions, bool* matches_everything) noexcept {
  Output out;
  bool empty_everywhere = false;
  auto* repeated_groups = static_cast<bool*>(calloc(size + 1, sizeof(bool)));
  if (repeated_groups == nullptr ||
      !ExpressionReader(expression, size, repeated_groups, nullptr, dot_spans_lines, true)
           .translate(&empty_everywhere) ||
      !ExpressionReader(expression, size, repeated_groups, &out, dot_spans_lines, keep_assertions)
           .translate(&empty_everywhere)) {
    free(repeated_groups);
    return nullptr;
  }
  free(repeated_groups);
  char* text = out.release();
  *matches_everything = text != nullptr && empty_everywhere;
  return text;
}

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
