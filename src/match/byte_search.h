// Finding one byte string in payloads, exactly or case-blind through a
// translate table: the -X byte string, and the literal that every match of a
// regular expression contains. Prepared once at start-up; the search then
// neither allocates nor copies.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteSearch {
  const unsigned char* bytes = nullptr;  // the string (borrowed), in the table's alphabet
  size_t size = 0;                       // its length; 0 is found in every payload
  bool translated = false;               // compare payload bytes through translate
  unsigned char translate[256] = {};     // a copy of the table, when there is one
  // Two places in the string, chosen for bytes that are rare in traffic, and
  // for each the (at most two, perhaps equal) payload byte values that count
  // as its byte.
  size_t probe_at[2] = {};
  uint8_t probe_one[2] = {};
  uint8_t probe_other[2] = {};
  bool wide = false;  // the processor compares 32 bytes at once
};

// Prepares search for the size bytes at bytes, which stay borrowed until the
// search is prepared again. With a translate table (256 entries, copied)
// each payload byte counts as its entry in the table, and bytes must already
// be in the table's alphabet. Returns false, leaving
// search unusable, when the table gives more than two bytes the value of one
// of the string's bytes (a table that folds more than case).
bool prepare_byte_search(ByteSearch* search, const unsigned char* bytes, size_t size,
                         const unsigned char* translate);

// Returns true iff the length bytes at payload hold the string.
bool byte_search_finds(const ByteSearch& search, const uint8_t* payload, size_t length);
