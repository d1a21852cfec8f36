// The walker of the corpus sweep (corpus_sweep.sh): runs pavex on each capture
// file given with each option set given and prints a line for each run that
// went wrong. No sanitizer report, no crash, no hang, and either status 0 or
// status 255 with one of the failures a damaged or foreign capture may cause:
//   - libpcap cannot open it: its text in perror form, nothing on stdout;
//   - a read error in the loop: "pcap loop: " and libpcap's text;
//   - a link type pavex does not decode: "fatal: unsupported interface type N".
//
// usage: pavex_sweep_walker <pavex> <option set>... -- <capture file>...
//
// A run costs pavex a few milliseconds; a shell that forks itself for each run
// costs as much again, so this program starts each run with posix_spawn and
// reads and checks it itself. Exits 0 when every run was checked (whatever
// the runs did), 1 when a run could not be started or checked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

// Seconds a run may take before it counts as a hang; every run of the corpus
// takes well under one, even under the sanitizers on a busy machine.
constexpr int kRunLimit = 60;

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (true) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string::npos) return words;
    size_t end = text.find(' ', at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
}

// Reads the first limit bytes of the file at path (all of it when limit is
// 0) into bytes; false when it cannot be read.
bool read_file(const char* path, size_t limit, std::string* bytes) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  bytes->clear();
  char buffer[65536];
  size_t n;
  while ((limit == 0 || bytes->size() < limit) && (n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes->append(buffer, n);
  }
  if (limit != 0 && bytes->size() > limit) bytes->resize(limit);
  bool ok = ferror(file) == 0;
  fclose(file);
  return ok;
}

bool is_unsupported_link_type(const std::string& err) {
  const std::string prefix = "fatal: unsupported interface type ";
  if (err.compare(0, prefix.size(), prefix) != 0 || err.size() == prefix.size()) return false;
  return err.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// What is wrong with a run that ended with status (128 + the signal when a
// signal ended it), whose standard output begins with out and whose standard
// error, without its final newlines, is err; "" when nothing is.
std::string problem_of(int status, const std::string& out, const std::string& err) {
  if (err.find("Sanitizer") != std::string::npos ||
      err.find("runtime error:") != std::string::npos) {
    return "sanitizer report";
  }
  if (status == 0) return err.empty() ? "" : "status 0 with a message";
  if (status != 255) return "status " + std::to_string(status);
  if (err.empty() || err.find('\n') != std::string::npos) {
    return "status 255 without a one-line message";
  }
  if (err.compare(0, 11, "pcap loop: ") == 0 || is_unsupported_link_type(err)) {
    return out.compare(0, 7, "input: ") == 0 ? "" : "status 255 without the input banner";
  }
  if (err.find(": ") != std::string::npos && out.empty()) return "";  // libpcap could not open it
  return "status 255 with an undocumented message";
}

// The environment of a run: this one's, with ASAN_OPTIONS extended by
// extra_asan_options when that is not empty.
std::vector<std::string> environment_with(const std::string& extra_asan_options) {
  std::vector<std::string> env;
  std::string asan_options;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      asan_options = *e + 13;
    } else {
      env.push_back(*e);
    }
  }
  if (!extra_asan_options.empty()) {
    asan_options += (asan_options.empty() ? "" : ":") + extra_asan_options;
  }
  if (!asan_options.empty() || getenv("ASAN_OPTIONS") != nullptr) {
    env.push_back("ASAN_OPTIONS=" + asan_options);
  }
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs argv with the environment env, standard input /dev/null and the
// outputs in out.txt and err.txt of the current folder. Sets *status to the
// exit status (128 + the signal when a signal ended it) and *hung when it
// was killed after kRunLimit seconds. False when it could not be run.
bool run(std::vector<std::string> argv, std::vector<std::string> env, int* status, bool* hung) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&actions, 2, "err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // This program blocks SIGCHLD to wait for it; pavex starts with nothing
  // blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args = pointers_to(argv);
  std::vector<char*> envp = pointers_to(env);
  pid_t child = -1;
  int error = posix_spawn(&child, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    fprintf(stderr, "sweep walker: cannot run %s: %s\n", args[0], strerror(error));
    return false;
  }
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  *hung = false;
  int wait_status = 0;
  for (;;) {
    pid_t ended = waitpid(child, &wait_status, WNOHANG);
    if (ended == child) break;
    if (ended < 0) {
      perror("sweep walker: waitpid");
      return false;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = kRunLimit - (now.tv_sec - start.tv_sec);
    if (left <= 0) {
      kill(child, SIGKILL);
      waitpid(child, &wait_status, 0);
      *hung = true;
      break;
    }
    timespec timeout = {left, 0};
    sigtimedwait(&child_ended, nullptr, &timeout);
  }
  *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int separator = 2;
  while (separator < argc && strcmp(argv[separator], "--") != 0) ++separator;
  if (argc < 3 || separator == argc || separator == 2) {
    fprintf(stderr, "usage: pavex_sweep_walker <pavex> <option set>... -- <capture file>...\n");
    return 2;
  }
  std::string pavex = argv[1];
  std::vector<std::string> option_sets(argv + 2, argv + separator);
  std::vector<std::string> files(argv + separator + 1, argv + argc);

  // The runs' folder, writable by all: the -O file is created after the drop
  // to "nobody".
  const char* temporary = getenv("TMPDIR");
  std::string work = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                     "/pavex-sweep-XXXXXX";
  if (mkdtemp(work.data()) == nullptr || chmod(work.c_str(), 0777) != 0 ||
      chdir(work.c_str()) != 0) {
    perror("sweep walker: run folder");
    return 1;
  }
  // Each run is waited for as a pending SIGCHLD, or until its time is up.
  signal(SIGCHLD, SIG_DFL);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);

  // The leak check at the end of a sanitizer run takes longer than the rest
  // of it. Leaks come from start-up and from reading and decoding the
  // capture, which every option set does alike (the per-packet path does not
  // allocate): the first option set checks them for every file.
  std::vector<std::string> leak_check = environment_with("");
  std::vector<std::string> no_leak_check = environment_with("detect_leaks=0");
  bool checked = true;
  for (const std::string& file : files) {
    for (size_t i = 0; i < option_sets.size() && checked; ++i) {
      std::vector<std::string> args{pavex};
      for (const std::string& word : words_of(option_sets[i])) args.push_back(word);
      args.push_back("-I");
      args.push_back(file);
      int status = 0;
      bool hung = false;
      std::string out;
      std::string err;
      std::string problem;
      checked = run(args, i == 0 ? leak_check : no_leak_check, &status, &hung);
      if (!checked) break;
      if (hung) {
        problem = "hang (no end after " + std::to_string(kRunLimit) + " s)";
      } else {
        checked = read_file("out.txt", 7, &out) && read_file("err.txt", 0, &err);
        if (!checked) {
          perror("sweep walker: output of a run");
          break;
        }
        while (!err.empty() && err.back() == '\n') err.pop_back();
        problem = problem_of(status, out, err);
      }
      if (!problem.empty()) {
        printf("FAIL %s [%s]: %s\n", file.c_str(), option_sets[i].c_str(), problem.c_str());
        std::string shown = err.substr(0, 2000) + "\n";
        for (size_t at = 0; at < shown.size();) {
          size_t end = shown.find('\n', at);
          printf("    %s\n", shown.substr(at, end - at).c_str());
          at = end + 1;
        }
        fflush(stdout);
      }
    }
  }
  unlink("out.txt");
  unlink("err.txt");
  unlink("out.pcap");
  if (chdir("/") != 0 || rmdir(work.c_str()) != 0) perror("sweep walker: run folder");
  return checked ? 0 : 1;
}
