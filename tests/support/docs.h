// Reading the example blocks of the manual page and the README, for the
// tests that run what the documents show.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

std::vector<std::string> lines_of(const std::string& text);
bool starts_with(const std::string& s, const std::string& prefix);
void replace_all(std::string& s, const std::string& from, const std::string& to);

// The .EX blocks of a manual page, with the escapes it uses turned back into
// the characters they stand for; only those under the .SH heading section
// when one is given.
std::vector<std::vector<std::string>> man_page_blocks(const std::string& page,
                                                      const std::string& section = "");

// An .EX block of a manual page as above, with the heading of its section and
// the comments that stand right above its .EX (their text after the comment
// mark and a blank).
struct ManPageBlock {
  std::string section;
  std::vector<std::string> notes;
  std::vector<std::string> lines;
};
std::vector<ManPageBlock> man_page_blocks_with_notes(const std::string& page);

// The fenced blocks opened by fence (such as "```console") under the
// Markdown heading (such as "## A short tour"), or anywhere when heading is
// empty.
std::vector<std::vector<std::string>> markdown_blocks(const std::string& text,
                                                      const std::string& heading,
                                                      const std::string& fence);

}  // namespace testing_support
