// The text pavex hands the GNU regex compiler for an expression, and whether
// that compiler takes it: for tests and the fuzz target that compare the
// prefilter with the plain search.
#pragma once

#include <regex.h>

#include <cstdio>
#include <string>
#include <vector>

#include "match/pattern.h"
#include "run/messages.h"

namespace testing_support {

// The expression lowered under -i and wrapped under -w.
inline std::string compiled_text(std::string expression, bool fold, bool word) {
  if (fold) {
    for (char& c : expression) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!word) return expression;
  std::vector<char> wrapped(3 * expression.size() + 26);
  snprintf(wrapped.data(), wrapped.size(), msg::kWordWrapper, expression.c_str(),
           expression.c_str(), expression.c_str());
  return wrapped.data();
}

// Whether the GNU compiler takes text (pavex would otherwise end its
// start-up), `.` matching a newline when dot_spans_lines.
inline bool gnu_compiles(const std::string& text, bool dot_spans_lines) {
  re_syntax_options = dot_spans_lines ? kSyntaxDotNewline : kSyntaxDotNoNewline;
  re_pattern_buffer buffer = {};
  bool ok = re_compile_pattern(text.data(), text.size(), &buffer) == nullptr;
  regfree(&buffer);
  return ok;
}

}  // namespace testing_support
