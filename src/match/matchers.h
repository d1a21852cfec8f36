// The three interchangeable matchers of the matcher slot, and the match
// accounting each performs on a match: the -n limit and the -A window.
#pragma once

#include <cstddef>
#include <cstdint>

// Searches the compiled regular expression anywhere in the payload. Returns 1
// iff it matches; a failure of the search ends the run with status -2.
int match_regex(const uint8_t* payload, int32_t length);

// Gives match_regex a byte string of size bytes that every match contains, in
// the alphabet of translate when there is one (each payload byte then counts
// as its entry in that table, which is copied). A payload without it is no
// match and is not searched at all; size 0 lets every payload through to the
// search. Takes over literal (an allocation released with free). Start-up
// only.
void set_required_literal(char* literal, size_t size, const unsigned char* translate);

// Whether the compiled expression is the word wrapper's single copy
// (^|\W)E(\W|$), which also matches a payload that E matches whole: with
// two_sided, match_regex counts only a match found with the payload's end,
// or else with its start, not taken for a line's end or start. Start-up only.
void set_two_sided_word_search(bool two_sided);

// Gives match_hex_bytes the -X byte string of size bytes (borrowed: it must
// stay until the next call). Start-up only.
void set_hex_bytes(const uint8_t* bytes, int32_t size);

// Searches the -X byte string at every offset of the payload. Returns 1 iff
// found.
int match_hex_bytes(const uint8_t* payload, int32_t length);

// The matcher without an expression: every call is a match (counted against
// the limit, but it never opens the trailing window).
int match_everything(const uint8_t* payload, int32_t length);
