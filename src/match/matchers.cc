// Matchers and match accounting. None of them allocates, copies or lowers the
// payload: case folding happens through the pattern's translate table.
#include "match/matchers.h"

#include <cstdio>
#include <cstring>

#include "run/finish.h"
#include "run/messages.h"
#include "run/run_settings.h"

namespace {

// Counts a match against -n; the match after the limit ends the run before
// anything of its packet is printed or written.
void count_match() {
  if (run.match_limit != 0) {
    ++run.match_total;
    if (run.match_total > run.match_limit) finish_run(kStatusDone);
  }
}

// A match opens the trailing window afresh.
void rearm_window() {
  if (run.trailing_packets != 0) run.trailing_left = run.trailing_packets;
}

}  // namespace

int match_regex(const uint8_t* payload, int32_t length) {
  if (length < 0) return 0;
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
  int32_t last = length - n;
  for (int32_t i = 0; i <= last; ++i) {
    if (memcmp(payload + i, run.hex_pattern, n) == 0) {
      count_match();
      rearm_window();
      return 1;
    }
  }
  return 0;
}

int match_everything(const uint8_t* /*payload*/, int32_t /*length*/) {
  count_match();
  return 1;
}
