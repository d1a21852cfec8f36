// Helpers for tests that call the program's functions in the test process:
// a guard that puts the process-wide run record back as it was, and a capture
// of what the functions write to standard output.
#pragma once

#include <regex.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "match/prefilter.h"
#include "run/run_settings.h"

namespace testing_support {

// Saves `run` and the regex syntax word; on destruction releases what pattern
// preparation allocated (compiled expression, its tables, the byte string, a
// -w wrapped text and the prefilter) and restores both.
class RunGuard {
 public:
  RunGuard() : saved_(run), saved_syntax_(re_syntax_options) {}
  ~RunGuard() {
    regfree(&run.compiled_pattern);  // also releases the fastmap and translate table
    release_prefilter();
    free(run.hex_pattern);
    if (run.word_mode != 0 && run.pattern_text != saved_.pattern_text) free(run.pattern_text);
    run = saved_;
    re_syntax_options = saved_syntax_;
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  RunSettings saved_;
  reg_syntax_t saved_syntax_;
};

// Sends standard output to a temporary file until take() or destruction.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    saved_fd_ = dup(STDOUT_FILENO);
    file_ = tmpfile();
    if (file_ != nullptr) dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since construction; standard output is restored.
  std::string take() {
    fflush(stdout);
    std::string text;
    if (file_ != nullptr) {
      rewind(file_);
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    }
    restore();
    return text;
  }

 private:
  void restore() {
    if (saved_fd_ < 0) return;
    fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
  }

  int saved_fd_ = -1;
  FILE* file_ = nullptr;
};

}  // namespace testing_support
