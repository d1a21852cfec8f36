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
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::vector<std::vector<std::string>> man_page_blocks(const std::string& page,
                                                      const std::string& section) {
  std::vector<std::vector<std::string>> blocks;
  bool in_section = section.empty();
  bool inside = false;
  for (std::string line : lines_of(page)) {
    if (!section.empty() && starts_with(line, ".SH ")) in_section = line == ".SH " + section;
    if (!in_section) continue;
    if (line == ".EX") {
      blocks.emplace_back();
      inside = true;
    } else if (line == ".EE") {
      inside = false;
    } else if (inside) {
      replace_all(line, "\\(aq", "'");
      replace_all(line, "\\-", "-");
      replace_all(line, "\\&", "");
      replace_all(line, "\\e", "\\");
      blocks.back().push_back(line);
    }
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
    if (starts_with(line, "## ")) in_section = heading.empty() || line == heading;
    if (!in_section) continue;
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
