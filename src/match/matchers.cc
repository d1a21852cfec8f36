// Matchers and match accounting. None of them allocates, copies or lowers the
// payload: case folding happens through the pattern's translate table.
#include "match/matchers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "match/byte_search.h"
#include "match/guarded_regex.h"
#include "match/prefilter.h"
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

// The byte string that every match of the expression contains (an
// allocation, or none), and its search; filled once at start-up.
unsigned char* required_bytes = nullptr;
ByteSearch required;

// The -X byte string's search.
ByteSearch hex_search;

bool two_sided_word_search = false;

// The search of the payload, where a match can first start and, should it
// find none there, in the whole payload.
regoff_t search_payload(const char* text, int32_t length, int32_t start) {
  regoff_t found = search_guarded(&run.compiled_pattern, text, length, start);
  if (found == -1 && start != 0) found = search_guarded(&run.compiled_pattern, text, length, 0);
  return found;
}

// The word wrapper's three forms: a match with no line's end at the
// payload's end (^E\W, \WE\W), or else with no line's start at its start
// (\WE$).
regoff_t search_word(const char* text, int32_t length, int32_t start) {
  re_pattern_buffer& buffer = run.compiled_pattern;
  buffer.not_eol = 1;
  regoff_t found = search_payload(text, length, start);
  buffer.not_eol = 0;
  if (found != -1) return found;
  buffer.not_bol = 1;
  found = search_payload(text, length, start);
  buffer.not_bol = 0;
  return found;
}

}  // namespace

void set_required_literal(char* literal, size_t size, const unsigned char* translate) {
  free(required_bytes);
  required_bytes = reinterpret_cast<unsigned char*>(literal);
  if (translate != nullptr) {
    for (size_t j = 0; j < size; ++j) required_bytes[j] = translate[required_bytes[j]];
  }
  // A table that folds more than case cannot be probed: every payload is
  // then searched.
  if (!prepare_byte_search(&required, required_bytes, size, translate)) {
    prepare_byte_search(&required, nullptr, 0, nullptr);
  }
}

void set_two_sided_word_search(bool two_sided) {
  two_sided_word_search = two_sided;
}

void set_hex_bytes(const uint8_t* bytes, int32_t size) {
  prepare_byte_search(&hex_search, bytes, static_cast<size_t>(size), nullptr);
}

int match_regex(const uint8_t* payload, int32_t length) {
  if (length < 0) return 0;
  // Payloads without the required literal cannot match and are not searched.
  if (!byte_search_finds(required, payload, static_cast<size_t>(length))) return 0;
  size_t from = 0;
  if (!prefilter_admits(payload, static_cast<size_t>(length), &from)) return 0;
  const char* text = reinterpret_cast<const char*>(payload);
  auto start = static_cast<int32_t>(from);
  // The search begins where a match can first start; the bytes before stay
  // in view for anchors and word boundaries. Should it find nothing there,
  // the whole payload is searched, so the answer is always the search's.
  regoff_t found = two_sided_word_search ? search_word(text, length, start)
                                         : search_payload(text, length, start);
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
  // A payload cut to a negative length by -S holds nothing to search; an
  // empty byte string is found in any other.
  if (length < 0) return 0;
  if (!byte_search_finds(hex_search, payload, static_cast<size_t>(length))) return 0;
  count_match();
  rearm_window();
  return 1;
}

int match_everything(const uint8_t* /*payload*/, int32_t /*length*/) {
  count_match();
  return 1;
}
