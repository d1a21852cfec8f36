// The byte string search against a plain comparison at every offset: exact
// and through the case-folding table, for strings of one byte and more, with
// bytes that are no letters and bytes from 0x80 up, at every offset of
// payloads whose lengths cross the widths the search compares at once. Each
// payload lies against a page without access, so a read outside it faults
// without a sanitizer too.
#include "match/byte_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "guarded_memory.h"

namespace {

using testing_support::guarded_arena;

// The table pavex compiles under -i: only ASCII letters fold.
std::vector<unsigned char> fold_table() {
  std::vector<unsigned char> table(256);
  for (int i = 0; i < 256; ++i)
    table[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return table;
}

// Whether text holds needle at some offset, each byte of text counted as its
// entry in table when there is one.
bool plain_finds(const std::string& needle, const std::string& text, const unsigned char* table) {
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    size_t j = 0;
    while (j < needle.size()) {
      auto byte = static_cast<unsigned char>(text[at + j]);
      if ((table != nullptr ? table[byte] : byte) != static_cast<unsigned char>(needle[j])) break;
      ++j;
    }
    if (j == needle.size()) return true;
  }
  return false;
}

// The same bytes with the case of each ASCII letter flipped, and with the
// 0x20 bit of every other byte flipped (a fold that ignored that bit for
// everything would wrongly find those).
std::string flip_case(const std::string& text) {
  std::string flipped = text;
  for (char& c : flipped) c = static_cast<char>(c ^ 0x20);
  return flipped;
}

TEST(ByteSearch, FindsWhatAPlainComparisonFinds) {
  std::vector<unsigned char> table = fold_table();
  // Strings in the folded alphabet (no upper-case letters): one byte, two,
  // letters with neighbours of their 0x20 partner ('@' and '`', '[' and
  // '{'), NUL, bytes from 0x80 up, and a long one.
  const std::string needles[] = {
      "q",
      "\xe9",
      std::string(1, '\0'),
      "ab",
      "x-needle: 4242",
      "@[`{",
      "pass\x80\xc9\xff",
      "0\r\n\r\n",
      "a long string that reaches beyond thirty-two bytes of payload",
  };
  std::mt19937 random(20240611);
  for (const std::string& needle : needles) {
    // Filler made of the needle's own bytes, their other cases and a few
    // more, so that the probes fit often and full comparisons run often.
    std::string alphabet = needle + flip_case(needle) + "zZ \x01";
    for (bool folded : {false, true}) {
      const unsigned char* translate = folded ? table.data() : nullptr;
      for (bool wide : {false, true}) {
        ByteSearch search;
        ASSERT_TRUE(prepare_byte_search(&search,
                                        reinterpret_cast<const unsigned char*>(needle.data()),
                                        needle.size(), translate));
        if (wide && !search.wide) continue;  // the processor has only the narrow compare
        search.wide = wide;
        for (size_t length = 0; length <= 100; ++length) {
          for (int trial = 0; trial < 12; ++trial) {
            std::string text(length, ' ');
            for (char& c : text) c = alphabet[random() % alphabet.size()];
            // Usually the needle, in either case, at some offset, often the last.
            if (needle.size() <= length && trial % 4 != 0) {
              size_t at =
                  trial % 3 == 0 ? length - needle.size() : random() % (length - needle.size() + 1);
              text.replace(at, needle.size(), trial % 2 == 0 ? needle : flip_case(needle));
            }
            bool expected = plain_finds(needle, text, translate);
            // The payload right against a page without access, behind it
            // and in front of it: a read outside it faults, in any build.
            const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
            for (bool at_end : {true, false}) {
              const uint8_t* payload = at_end
                                           ? guarded_arena().place(bytes, text.size())
                                           : guarded_arena().place_after_guard(bytes, text.size());
              EXPECT_EQ(byte_search_finds(search, payload, text.size()), expected)
                  << "needle '" << needle << "' folded " << folded << " wide " << wide
                  << (at_end ? " at the end" : " at the start") << " of '" << text << "'";
            }
          }
        }
      }
    }
  }
}

TEST(ByteSearch, EmptyStringIsInEveryPayload) {
  ByteSearch search;
  ASSERT_TRUE(prepare_byte_search(&search, nullptr, 0, nullptr));
  uint8_t byte = 'a';
  EXPECT_TRUE(byte_search_finds(search, &byte, 0));
  EXPECT_TRUE(byte_search_finds(search, &byte, 1));
}

// A table that gives three bytes one value folds more than case; the search
// refuses it rather than miss payloads.
TEST(ByteSearch, RefusesATableThatFoldsMoreThanCase) {
  std::vector<unsigned char> table = fold_table();
  table['!'] = 'a';
  const unsigned char needle[] = {'b', 'a'};
  ByteSearch search;
  EXPECT_FALSE(prepare_byte_search(&search, needle, 2, table.data()));
  EXPECT_TRUE(prepare_byte_search(&search, needle, 1, table.data()));
}

}  // namespace
