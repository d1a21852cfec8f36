/*
 * Pulls example blocks and their preceding notes out of man-page and Markdown text so tests can
 * check the examples in the documentation. Both parsers split the text with lines_of and test each
 * line with starts_with. The man-page parser unescapes lines with replace_all, and man_page_blocks
 * filters its result by section heading.
 */
#include "docs.h"

#include <sstream>

namespace testing_support {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is never
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::vector<ManPageBlock> man_page_blocks_with_notes(const std::string& page) {
  std::vector<ManPageBlock> blocks;
  std::string section;
  std::vector<std::string> notes;  // the comments since the last other line
  bool inside = false;
  for (std::string line : lines_of(page)) {
    if (starts_with(line, ".SH ")) section = line.substr(4);
    if (line == ".EX") {
      // The new block takes the comment lines that directly precede its .EX line, with the section
      // in effect at that point.
      blocks.push_back({section, notes, {}});
      inside = true;
    } else if (line == ".EE") {
      inside = false;
    } else if (inside) {
      // Common roff escapes are undone, so each block holds the text as a reader sees it.
      replace_all(line, "\\(aq", "'");
      replace_all(line, "\\-", "-");
      replace_all(line, "\\&", "");
      replace_all(line, "\\e", "\\");
      blocks.back().lines.push_back(line);
    }
    // Any line that is not a comment empties notes, so only an unbroken run of comments just
    // before .EX is attached.
    if (starts_with(line, ".\\\" ")) {
      notes.push_back(line.substr(4));
    } else {
      notes.clear();
    }
  }
  return blocks;
}

std::vector<std::vector<std::string>> man_page_blocks(const std::string& page,
                                                      const std::string& section) {
  std::vector<std::vector<std::string>> blocks;
  for (ManPageBlock& block : man_page_blocks_with_notes(page)) {
    // An empty section keeps every block.
    if (section.empty() || block.section == section) blocks.push_back(std::move(block.lines));
  }
  return blocks;
}

std::vector<std::vector<std::string>> markdown_blocks(const std::string& text,
                                                      const std::string& heading,
                                                      const std::string& fence) {
  std::vector<std::vector<std::string>> blocks;
  bool in_section = heading.empty();
  bool inside = false;
  for (const std::string& line : lines_of(text)) {
    // Each level-two heading decides whether the blocks that follow are kept. An empty heading
    // keeps all of them.
    if (starts_with(line, "## ")) in_section = heading.empty() || line == heading;
    if (!in_section) continue;
    // Only the exact fence line opens a block. A bare ``` line closes it, whatever the fence was.
    if (line == fence) {
      blocks.emplace_back();
      inside = true;
    } else if (line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

}  // namespace testing_support
