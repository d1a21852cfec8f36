// The text pavex hands the GNU regex compiler for an expression, and whether
// that compiler takes it: for tests and the fuzz target that compare the
// prefilter with the plain search.
#pragma once

#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "match/pattern.h"
#include "run/messages.h"
#include "run/run_settings.h"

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

// The GNU search of text (as compiled_text gives it) compiled as it stands,
// under -i with the case-folding table: the reference that the run's own
// search, which may compile another text that matches alike, is compared
// with.
class ReferenceSearch {
 public:
  ReferenceSearch(const std::string& text, bool fold, bool dot_spans_lines) {
    re_syntax_options = dot_spans_lines ? kSyntaxDotNewline : kSyntaxDotNoNewline;
    if (fold) {
      auto* table = static_cast<unsigned char*>(malloc(256));
      for (int i = 0; i < 256; ++i)
        table[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
      buffer_.translate = table;
    }
    compiled_ = re_compile_pattern(text.data(), text.size(), &buffer_) == nullptr;
  }
  ~ReferenceSearch() { regfree(&buffer_); }  // also the translate table
  ReferenceSearch(const ReferenceSearch&) = delete;
  ReferenceSearch& operator=(const ReferenceSearch&) = delete;

  bool compiled() const { return compiled_; }

  // re_search over the whole payload: where the first match starts, -1 or -2.
  int search(const std::string& payload) {
    auto length = static_cast<int>(payload.size());
    return re_search(&buffer_, payload.data(), length, 0, length, nullptr);
  }

 private:
  re_pattern_buffer buffer_ = {};
  bool compiled_ = false;
};

// Prepares the run's search for expression as pavex's start-up does, with
// -i, -w and `.` matching a newline as given, and reports silenced. The run
// keeps pointing into expression, which must outlive it (a RunGuard puts the
// run back).
inline void prepare_run_pattern(std::string& expression, bool fold, bool word,
                                bool dot_spans_lines) {
  run.pattern_text = expression.data();
  run.fold_case = fold;
  run.word_mode = word;
  run.dot_spans_lines = dot_spans_lines;
  run.quiet_level = 1;
  prepare_pattern();
}

}  // namespace testing_support
