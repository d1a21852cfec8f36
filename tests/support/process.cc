// Process running helpers for tests.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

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
  int in = open(options.stdin_path.c_str(), O_RDONLY);
  if (in >= 0) {
    dup2(in, 0);
    if (in != 0) close(in);
  }
  if (options.stdout_fd >= 0) dup2(options.stdout_fd, 1);
  // Tests run with default signal dispositions, whatever the runner has.
  for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGWINCH}) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.before_exec != nullptr) options.before_exec();
  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

RunResult collect_status(pid_t pid, double timeout_seconds, RunResult result) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(long(timeout_seconds * 1000));
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace

const char* pavex_binary() {
  return PAVEX_BINARY;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    exec_child(program, args, options);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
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
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, wait_ms) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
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
  result = collect_status(pid, timed_out ? 1 : options.timeout_seconds, std::move(result));
  result.timed_out = result.timed_out || timed_out;
  return result;
}

namespace {

RunOptions with_utc_unless_set(const RunOptions& options) {
  RunOptions with_tz = options;
  bool has_tz = false;
  for (const std::string& e : options.env) has_tz = has_tz || e.rfind("TZ=", 0) == 0;
  if (!has_tz) with_tz.env.push_back("TZ=UTC");
  return with_tz;
}

}  // namespace

RunResult run_pavex(const std::vector<std::string>& args, const RunOptions& options) {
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
  started.out_path = dir + "/stdout";
  started.err_path = dir + "/stderr";
  std::vector<std::string> argv{pavex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions with_tz = options;
  with_tz.env.push_back("TZ=UTC");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    exec_child(pavex_binary(), argv, with_tz);
  }
  started.pid = pid;
  return started;
}

RunResult wait_started(const Started& started, double timeout_seconds) {
  RunResult result = collect_status(started.pid, timeout_seconds, RunResult{});
  result.out = read_file(started.out_path);
  result.err = read_file(started.err_path);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pavex-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
  // Readable and writable by the unprivileged account the program drops to.
  if (!path_.empty()) chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

}  // namespace testing_support
