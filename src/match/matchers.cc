// Matchers and match accounting. None of them allocates, copies or lowers the
// payload: case folding happens through the pattern's translate table.
#include "match/matchers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/finish.h"
#include "run/messages.h"
#include "run/run_settings.h"

namespace {

// Counts a match against -n; the match after the limit ends the run before
// anything of its packet is printed or written. The count is compared before
// it rises, so that it never passes the largest limit.
void count_match() {
  if (run.match_limit != 0) {
    if (run.match_total >= run.match_limit) finish_run(kStatusDone);
    ++run.match_total;
  }
}

// A match opens the trailing window afresh.
void rearm_window() {
  if (run.trailing_packets != 0) run.trailing_left = run.trailing_packets;
}

// The byte string that every match of the expression contains, and what the
// search for it needs; filled once at start-up.
struct RequiredLiteral {
  char* bytes = nullptr;   // none: search every payload
  size_t size = 0;         // 0: search every payload
  size_t shift[256] = {};  // for the translated search
};
RequiredLiteral required;

// Whether the payload holds the literal, comparing translated payload bytes
// with it (Boyer-Moore-Horspool on the translated alphabet; the shift table
// is indexed by translated bytes, so the search is case-blind under -i).
bool contains_translated(const uint8_t* payload, size_t length, const unsigned char* translate) {
  const auto* literal = reinterpret_cast<const unsigned char*>(required.bytes);
  size_t n = required.size;
  size_t last = n - 1;
  for (size_t i = 0; i + n <= length;) {
    unsigned char end = translate[payload[i + last]];
    if (end == literal[last]) {
      size_t j = 0;
      while (j < last && translate[payload[i + j]] == literal[j]) ++j;
      if (j == last) return true;
    }
    i += required.shift[end];
  }
  return false;
}

bool may_match(const uint8_t* payload, int32_t length) {
  if (required.size == 0) return true;
  // Under -i the pattern's own case-folding table, the one the literal was
  // folded with at start-up.
  const unsigned char* translate = run.compiled_pattern.translate;
  if (translate != nullptr) return contains_translated(payload, length, translate);
  return memmem(payload, length, required.bytes, required.size) != nullptr;
}

}  // namespace

void set_required_literal(char* literal, size_t size, const unsigned char* translate) {
  free(required.bytes);
  required.bytes = literal;
  required.size = size;
  if (translate != nullptr) {
    for (size_t j = 0; j < size; ++j) {
      literal[j] = static_cast<char>(translate[static_cast<unsigned char>(literal[j])]);
    }
  }
  for (size_t& shift : required.shift) shift = size;
  for (size_t j = 0; j + 1 < size; ++j) {
    required.shift[static_cast<unsigned char>(literal[j])] = size - 1 - j;
  }
}

int match_regex(const uint8_t* payload, int32_t length) {
  if (length < 0) return 0;
  if (!may_match(payload, length)) return 0;
  regoff_t found = re_search(&run.compiled_pattern, reinterpret_cast<const char*>(payload), length,
                             0, length, nullptr);
  if (found == -2) {
    perror(msg::kSearchFailed);
    finish_run(kStatusSearchFailed);
  }
  if (found == -1) return 0;
  count_match();
  rearm_window();
  return 1;
}

int match_hex_bytes(const uint8_t* payload, int32_t length) {
  int32_t n = run.hex_pattern_len;
  // A payload cut to a negative length by -S holds nothing to search, and
  // length - n could overflow.
  if (length < n) return 0;
  // memmem finds the first offset, like a slide-and-compare would, in linear
  // time; an empty byte string is found at offset 0.
  if (memmem(payload, length, run.hex_pattern, n) == nullptr) return 0;
  count_match();
  rearm_window();
  return 1;
}

int match_everything(const uint8_t* /*payload*/, int32_t /*length*/) {
  count_match();
  return 1;
}
