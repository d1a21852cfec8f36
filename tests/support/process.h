// Running the built pavex binary (or another program) from tests, and
// temporary directories.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

// What the test program was built against (build_variant.cc, compiled for
// each test program): the pavex binary under test, and whether it runs under
// a sanitizer, where each run costs several times as much (with AddressSanitizer
// and UndefinedBehaviorSanitizer, the code the tests link too; the
// ThreadSanitizer build's test program links the normal build's).
const char* pavex_binary();
bool sanitized_build();
// pavex built to inflate gzip with zlib alone, beside a pavex that inflates
// it with ISA-L; nullptr where pavex inflates gzip with zlib anyway.
const char* zlib_gzip_binary();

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
  // A run still going after this long is taken for a hang and killed. Far
  // longer than any run the tests make needs: on a loaded machine (ten
  // runnable processes on two processors) a sanitizer build's run of a few
  // seconds takes several times as long.
  double timeout_seconds = 120;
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

// A child process of a test. Every process the tests start and every signal
// they send goes through this class: a fork that fails fails the test
// instead of passing for a child that ended at once, and no signal is ever
// sent to a pid <= 0 (with -1 every process the caller may signal, which as
// root is every process on the machine), except SIGKILL to the process group
// of a child that leads a group of its own, while that child is not reaped.
class Child {
 public:
  // Forks; the child runs in_child, which must exec or _exit. A failed fork
  // is a failure of the running test and leaves no process behind. With
  // own_group, the child leads a new process group, and a time-out kills the
  // whole group (a shell and the pipeline it started).
  explicit Child(const std::function<void()>& in_child, bool own_group = false);
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that is still running.
  ~Child();

  bool started() const { return pid_ > 0; }
  // The child's process id, for reading its /proc entries; -1 before a fork.
  pid_t pid() const { return pid_; }
  // Sends signo to the child while it has not been reaped; a failure of the
  // running test when there is no child or kill fails.
  bool signal(int signo);
  // Whether the child ends within timeout_seconds; it keeps running if not.
  bool ends_within(double timeout_seconds);
  // Waits up to timeout_seconds for the child to end, kills it (and its
  // group, when it leads one) then, and returns how it ended in result
  // (status, term_signal, timed_out).
  void finish(double timeout_seconds, RunResult* result);
  // Kills the child with SIGKILL, and its whole group when it leads one.
  void kill_all();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  int wait_status_ = 0;
};

// A started process whose output goes to files, for tests that signal it.
// When options.stdout_fd is set, standard output goes there instead.
struct Started {
  Child child;
  std::string out_path;
  std::string err_path;
};
Started start_pavex(const std::vector<std::string>& args, const std::string& dir,
                    const RunOptions& options = {});
// Waits for a started process (killing it after timeout) and collects its output.
RunResult wait_started(Started& started, double timeout_seconds = 120);

// A capability a test may need, by its number and name.
struct Capability {
  int number;
  const char* name;
};
inline constexpr Capability kCapSetpcap{8, "CAP_SETPCAP"};
inline constexpr Capability kCapNetRaw{13, "CAP_NET_RAW"};
inline constexpr Capability kCapSysAdmin{21, "CAP_SYS_ADMIN"};

// Why a test that needs these capabilities cannot run in this process (the
// first missing from its effective set, for GTEST_SKIP), or "" when it has
// them all: as an ordinary user, or as root under a bounding set without
// them (setpriv --bounding-set -sys_admin).
std::string missing_capabilities(std::initializer_list<Capability> needed);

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

// The processor seconds (user and system) that the reaped children of this
// process, and the children they reaped, have taken so far.
double children_cpu_seconds();

// The bounds of pavex's compiles are of processor time, which a loaded
// machine hands out slowly: a run that waits for such a bound may take
// minutes of wall time there, while its processor time stays within the
// bound and this margin for the process's own start and end (slow under the
// sanitizers).
inline constexpr double kLoadedRunSeconds = 240;
inline constexpr double kRunMarginSeconds = 10;

// The options of such a run.
inline RunOptions loaded_run() {
  RunOptions options;
  options.timeout_seconds = kLoadedRunSeconds;
  return options;
}

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

}  // namespace testing_support
