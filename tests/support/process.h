// Running the built pavex binary (or another program) from tests, and
// temporary directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// Path of the pavex binary under test.
const char* pavex_binary();

struct RunResult {
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  int status = -1;      // exit status, or -1 when ended by a signal
  int term_signal = 0;  // the signal that ended the process, or 0
  bool timed_out = false;
};

struct RunOptions {
  std::vector<std::string> env;  // extra NAME=value entries
  std::string stdin_path = "/dev/null";
  // When set, standard output goes to this descriptor instead of being
  // collected (a full device, or a pipe without a reader).
  int stdout_fd = -1;
  // When not 0, standard output is closed once this many bytes have been
  // collected, so that a run writing without end stops with SIGPIPE.
  size_t max_output = 0;
  double timeout_seconds = 30;
  // Called in the child before exec (e.g. to drop to another user).
  void (*before_exec)() = nullptr;
};

// Runs program with args (argv[0] is program) and collects its output.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Runs pavex with args. TZ=UTC is set unless options.env sets TZ.
RunResult run_pavex(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs pavex with args while `cat` writes the file at capture_path into its
// standard input through a real pipe, which cannot be sought in. TZ=UTC is
// set unless options.env sets TZ.
RunResult run_pavex_fed_by_pipe(const std::string& capture_path,
                                const std::vector<std::string>& args,
                                const RunOptions& options = {});

// A started process whose output goes to files, for tests that signal it.
struct Started {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};
Started start_pavex(const std::vector<std::string>& args, const std::string& dir,
                    const RunOptions& options = {});
// Waits for a started process (killing it after timeout) and collects its output.
RunResult wait_started(const Started& started, double timeout_seconds = 30);

// A fresh directory removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

}  // namespace testing_support
