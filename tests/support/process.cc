// Process running helpers for tests.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace testing_support {

namespace {

// The pointers point into items, so items must outlive the result and stay unchanged. The trailing
// null ends argv and envp for execve.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An entry of extra replaces the inherited variable of the same name, so "TZ=UTC" drops any
// inherited TZ. Names are compared up to the first '='.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string& x : extra) {
      if (x.substr(0, x.find('=')) == name) overridden = true;
    }
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

[[noreturn]] void exec_child(const std::string& program, std::vector<std::string> args,
                             const RunOptions& options) {
  // If the path does not open, the child keeps the stdin it inherited.
  int in = open(options.stdin_path.c_str(), O_RDONLY);
  if (in >= 0) {
    dup2(in, 0);
    if (in != 0) close(in);
  }
  if (options.stdout_fd >= 0) dup2(options.stdout_fd, 1);
  // Tests run with default signal dispositions, whatever the runner has.
  for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGWINCH}) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  // fork keeps the parent's blocked signals, so this clears them along with the dispositions
  // above.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.before_exec != nullptr) options.before_exec();
  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  execve(program.c_str(), argv.data(), envp.data());
  // Only reached when execve fails, and 127 is the status the test sees then.
  _exit(127);
}

}  // namespace

// The child side never returns into test code: if in_child comes back, _exit(127) ends it without
// running the parent's atexit handlers or flushing its buffers.
Child::Child(const std::function<void()>& in_child, bool own_group) {
  pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    in_child();
    _exit(127);
  }
  if (pid < 0) {
    int error = errno;
    ADD_FAILURE() << "fork: " << strerror(error);
    return;
  }
  pid_ = pid;
  own_group_ = own_group;
  // Also from this side, so that the group exists before any time-out.
  if (own_group) setpgid(pid, pid);
}

// other is left with pid -1, so its destructor's finish returns at once and does not wait on or
// kill the moved child.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      reaped_(other.reaped_),
      wait_status_(other.wait_status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    RunResult ignored;
    // A timeout of 0 kills a child of this object that has not already ended, and reaps it, before
    // taking the other one.
    finish(0, &ignored);
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    reaped_ = other.reaped_;
    wait_status_ = other.wait_status_;
  }
  return *this;
}

Child::~Child() {
  // Waits no time: a child still running is killed with its group and reaped.
  RunResult ignored;
  finish(0, &ignored);
}

bool Child::signal(int signo) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (pid_ <= 0 || reaped_) {
    ADD_FAILURE() << "signal " << signo << " for a child that is not running";
    return false;
  }
  if (kill(pid_, signo) != 0) {
    int error = errno;
    ADD_FAILURE() << "kill " << pid_ << ": " << strerror(error);
    return false;
  }
  return true;
}

bool Child::ends_within(double timeout_seconds) {
  if (pid_ <= 0 || reaped_) return true;
  // Polls with WNOHANG every 5 ms until the deadline. A timeout of 0 still checks once.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(long(timeout_seconds * 1000));
  for (;;) {
    pid_t done = waitpid(pid_, &wait_status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    if (done < 0 && errno != EINTR) {
      int error = errno;
      ADD_FAILURE() << "waitpid " << pid_ << ": " << strerror(error);
      reaped_ = true;
      // A failing waitpid counts as reaped with exit status 255, so later calls do not wait or
      // signal again.
      wait_status_ = W_EXITCODE(255, 0);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::finish(double timeout_seconds, RunResult* result) {
  if (pid_ <= 0) return;
  // An already reaped child passes here, and its stored status is decoded below.
  if (!ends_within(timeout_seconds)) {
    result->timed_out = true;
    kill_all();
    while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // Exactly one of status and term_signal is set, depending on how the child ended.
  if (WIFEXITED(wait_status_)) result->status = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) result->term_signal = WTERMSIG(wait_status_);
}

void Child::kill_all() {
  if (pid_ <= 0 || reaped_) return;
  // The group's id is the child's pid, which cannot be reused while the
  // child is not reaped.
  if (own_group_) kill(-pid_, SIGKILL);
  // Also signals the child itself. It also reports a failure if kill fails.
  signal(SIGKILL);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  if (pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return {};
  }
  Child child(
      [&] {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        exec_child(program, args, options);
      },
      true);
  // The parent's write ends must be closed, or reading would never see end of file after the child
  // and its descendants close theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  if (!child.started()) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(long(options.timeout_seconds * 1000));
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count());
    if (wait_ms <= 0) {
      result.timed_out = true;
      child.kill_all();
      break;
    }
    // A failing poll, e.g. from EINTR, retries until the deadline.
    if (poll(fds, 2, wait_ms) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // Once stdout holds max_output bytes, its read end is closed instead of read further. Output
      // can exceed the limit by up to one read of 64 KiB.
      bool enough = i == 0 && options.max_output != 0 && result.out.size() >= options.max_output;
      if (n > 0 && !enough) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  bool timed_out = result.timed_out;
  // After a time-out the group is already killed, so one more second is enough to reap it.
  // Otherwise the child gets the full timeout to exit after closing its output.
  child.finish(timed_out ? 1 : options.timeout_seconds, &result);
  result.timed_out = result.timed_out || timed_out;
  return result;
}

namespace {

RunOptions with_utc_unless_set(const RunOptions& options) {
  RunOptions with_tz = options;
  bool has_tz = false;
  // rfind at position 0 is a prefix test for "TZ=".
  for (const std::string& e : options.env) has_tz = has_tz || e.rfind("TZ=", 0) == 0;
  if (!has_tz) with_tz.env.push_back("TZ=UTC");
  return with_tz;
}

}  // namespace

RunResult run_pavex(const std::vector<std::string>& args, const RunOptions& options) {
  // The binary path also serves as argv[0].
  std::vector<std::string> argv{pavex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(pavex_binary(), argv, with_utc_unless_set(options));
}

RunResult run_pavex_fed_by_pipe(const std::string& capture_path,
                                const std::vector<std::string>& args, const RunOptions& options) {
  // The shell's $1 is the capture; the rest is pavex's own command line.
  std::vector<std::string> argv{"sh", "-c",         "capture=$1; shift; cat \"$capture\" | \"$@\"",
                                "sh", capture_path, pavex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program("/bin/sh", argv, with_utc_unless_set(options));
}

Started start_pavex(const std::vector<std::string>& args, const std::string& dir,
                    const RunOptions& options) {
  Started started;
  // Output goes to files instead of pipes, so the child is never blocked on a full pipe while the
  // test does other work.
  started.out_path = dir + "/stdout";
  started.err_path = dir + "/stderr";
  std::vector<std::string> argv{pavex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions with_tz = options;
  with_tz.env.push_back("TZ=UTC");
  started.child = Child([&] {
    int out = open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    exec_child(pavex_binary(), argv, with_tz);
  });
  return started;
}

// The files are read only after finish, so they hold all output the child wrote.
RunResult wait_started(Started& started, double timeout_seconds) {
  RunResult result;
  started.child.finish(timeout_seconds, &result);
  result.out = read_file(started.out_path);
  result.err = read_file(started.err_path);
  return result;
}

std::string missing_capabilities(std::initializer_list<Capability> needed) {
  std::istringstream status(read_file("/proc/self/status"));
  unsigned long long effective = 0;
  for (std::string line; std::getline(status, line);) {
    // CapEff is a hexadecimal bit mask, and capability n is bit n: a mask of 3000 holds
    // capabilities 12 and 13.
    if (line.starts_with("CapEff:")) effective = std::stoull(line.substr(7), nullptr, 16);
  }
  for (const Capability& c : needed) {
    if ((effective >> c.number & 1) == 0) {
      // Reports only the first capability that is missing, and returns "" when all are present.
      return std::string("needs ") + c.name + ", which this process does not have";
    }
  }
  return "";
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pavex-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place. On failure path_ is empty and the destructor removes
  // nothing.
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
  // Readable and writable by the unprivileged account the program drops to.
  if (!path_.empty()) chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

double children_cpu_seconds() {
  rusage usage = {};
  // Counts only children that have ended and been waited for.
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string read_file(const std::string& path) {
  // A file that does not open yields "".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& contents) {
  // An existing file is truncated.
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

}  // namespace testing_support
