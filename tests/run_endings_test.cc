// How runs end when pavex waits on another process, in one table: a reader
// of the text or of the capture that stopped reading or starts late, a
// terminal that takes no output, a FIFO named by -F without a writer or
// whose writer sends nothing, an -O FIFO that pavex may not read, a
// descriptor the caller made non-blocking, an -O path swapped for a link to
// the input while the run starts, a terminal without a window size, a live
// capture whose text reader stopped or went away (its statistics then go to
// standard error). Each row runs the built pavex with its descriptors
// arranged as the row says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
// GCC 12 reports false maybe-uninitialized warnings inside <regex> in
// sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

// Far longer than any of these runs needs once signalled: a pavex that
// ignores the signal while it waits is killed after it.
constexpr double kEndWithin = 20;

// Longer than the second a reader was once given, shorter than the grace a
// reader of the capture has: a tool that starts slowly (tshark takes 1.25 s
// before its first read).
constexpr auto kSlowToolStart = std::chrono::milliseconds(1500);

std::string write_requests(const TempDir& dir, const std::string& name, int count) {
  std::string path = dir.file(name);
  EXPECT_TRUE(frames::write_item_requests(path, count));
  return path;
}

// Waits (bounded) until ready() holds; false when it never did.
template <typename Ready>
bool wait_until(Ready ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool pipe_half_full(int read_end) {
  int queued = 0;
  return ioctl(read_end, FIONREAD, &queued) == 0 && queued >= fcntl(read_end, F_GETPIPE_SZ) / 2;
}

// Reads fd (non-blocking) until its writers are gone.
std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno == EAGAIN) {
      pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, 100);
    } else if (errno != EINTR) {
      return bytes;
    }
  }
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A pseudo-terminal that nobody reads and nobody gave a window size.
struct Terminal {
  int master = -1;
  int slave = -1;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Where a descriptor of pavex goes.
enum class To {
  file,               // a file of the test's folder
  stalled_pipe,       // a pipe that the test does not read while pavex runs
  non_blocking_pipe,  // a pipe made non-blocking by the caller, read all along
  silent_terminal,    // a terminal that nobody reads and without a window size
  slow_pipe,          // a pipe that the test reads all along, far slower than pavex writes
  closed_pipe,        // a pipe whose reader is gone before pavex starts
};

// Where a live capture's statistics line goes when the run ends.
enum class Statistics {
  output,  // standard output, or nowhere (not live, or quiet)
  errors,  // standard error: standard output has failed
  either,  // standard error if standard output failed by then, else standard output
};

// The FIFO "@FIFO@" of a row, and the process at its other end.
enum class Peer {
  none,            // no FIFO
  nobody,          // no writer or reader ever opens it
  silent_writer,   // a writer that holds it open and sends nothing
  stalled_reader,  // a reader that holds it open and reads only once the run has ended
  late_reader,     // a reader that starts reading only well after the signal
};

// What the test waits for before it acts.
enum class Ready {
  pipe_half_full,   // the stalled pipe or the FIFO holds half its capacity
  banner,           // standard output (a file) shows the row's banner
  output_read,      // the test has read some of the non-blocking pipe
  blocked_writing,  // pavex sleeps in write (the terminal took all it holds)
  output_opened,    // the -O file exists: the live capture's filter is in place
  none,             // nothing: the run ends by itself
};

struct Case {
  const char* what;
  std::vector<std::string> args;  // @SMALL@ and @LARGE@ are captures, @FIFO@ and @OUT@ paths
  To text;                        // standard output
  To errors;                      // standard error (a file or a stalled pipe)
  bool terminal_input;            // standard input is the silent terminal
  Peer peer;
  mode_t fifo_mode;
  Ready ready;
  const char* banner;           // with Ready::banner
  bool swap_output;             // instead of a signal: -O becomes a link to the input, then
                                // the filter comes through the FIFO
  int signo;                    // sent once ready, or 0
  int status;                   // exit status
  std::string err;              // standard error (when a file), "@OUT@" replaced
  std::string out_ending;       // the end of standard output (when a file)
  bool capture_whole;           // the capture written (the -O file, or the bytes of the FIFO or
                                // of the stalled pipe of -O -) is a readable capture of whole
                                // records, one per report when its reader took them all
  int datagrams = 0;            // when not 0, a live capture on lo in a network namespace of
                                // its own, into which the test sends this many datagrams
  bool steady_traffic = false;  // a live capture like the above, into which datagrams go on
                                // coming, one a millisecond, until the run has ended
  Statistics statistics = Statistics::output;

  bool live() const { return datagrams != 0 || steady_traffic; }
};

// Sends UDP datagrams "hello-N..." to port 9999 of the loopback device of
// pavex's network namespace (the process pid's), from the calling thread:
// count of them, or, when count is 0, one a millisecond until stop holds.
void send_datagrams(pid_t pid, int count, const std::atomic<bool>& stop) {
  int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ns, 0);
  ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
  close(ns);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; count == 0 ? !stop.load() : i < count; ++i) {
    std::string payload = "hello-" + std::to_string(i) + std::string(1000, 'x');
    EXPECT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(payload.size()));
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(s);
}

}  // namespace

TEST(RunEndings, EveryWaitEndsAndEveryDescriptorIsHandedBack) {
  TempDir dir;
  std::string small = write_requests(dir, "small.pcap", 3);
  std::string large = write_requests(dir, "large.pcap", 5000);
  std::string small_bytes = read_file(small);
  // Writable by the account pavex drops to: only the check can keep it whole.
  ASSERT_EQ(chmod(small.c_str(), 0666), 0);
  const std::string last_report = "T 10.1.2.3:1025 -> 10.9.8.7:80 [AP]\n  GET /item/2 HTTP/1.0";
  const Case cases[] = {
      {"-O - and the text's reader on standard error stopped reading",
       {"-I", "@LARGE@", "-O", "-", "GET"},
       To::file,
       To::stalled_pipe,
       false,
       Peer::none,
       0,
       Ready::pipe_half_full,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "",
       true},
      {"-F names a FIFO that no writer opens",
       {"-l", "-I", "@SMALL@", "-F", "@FIFO@", "GET"},
       To::file,
       To::file,
       false,
       Peer::nobody,
       0666,
       Ready::banner,
       "input: ",
       false,
       SIGINT,
       2,
       "",
       "\nexit\n",
       false},
      {"-F names a FIFO whose writer sends nothing",
       {"-l", "-I", "@SMALL@", "-F", "@FIFO@", "GET"},
       To::file,
       To::file,
       false,
       Peer::silent_writer,
       0666,
       Ready::banner,
       "input: ",
       false,
       SIGTERM,
       -1,
       "",
       "\nexit\n",
       false},
      {"-O names a FIFO without a reader that pavex may not read",
       {"-l", "-I", "@SMALL@", "-O", "@FIFO@", "GET"},
       To::file,
       To::file,
       false,
       Peer::nobody,
       0622,
       Ready::banner,
       "match: GET\n",
       false,
       SIGINT,
       2,
       "",
       "match: GET\nexit\n",
       false},
      {"-O becomes a link to the input while the filter file is read",
       {"-l", "-I", "@SMALL@", "-F", "@FIFO@", "-O", "@OUT@", "GET"},
       To::file,
       To::file,
       false,
       Peer::silent_writer,
       0666,
       Ready::banner,
       "input: ",
       true,
       0,
       255,
       "fatal: output file @OUT@ is the input file\n",
       "match: GET\n",
       false},
      {"standard output a non-blocking pipe of the caller's",
       {"-I", "@LARGE@", "GET"},
       To::non_blocking_pipe,
       To::file,
       false,
       Peer::none,
       0,
       Ready::output_read,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "",
       false},
      {"the reader of the -O FIFO stopped reading",
       {"-I", "@LARGE@", "-O", "@FIFO@", "GET"},
       To::file,
       To::file,
       false,
       Peer::stalled_reader,
       0666,
       Ready::pipe_half_full,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "exit\n",
       true},
      {"-O - into a pipe whose reader stopped reading (the text, shorter, stalls later)",
       {"-qq", "-I", "@LARGE@", "-O", "-", "GET"},
       To::stalled_pipe,
       To::stalled_pipe,
       false,
       Peer::none,
       0,
       Ready::pipe_half_full,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "",
       true},
      {"the reader of the -O FIFO starts reading late",
       {"-l", "-I", "@LARGE@", "-O", "@FIFO@", "GET"},
       To::file,
       To::file,
       false,
       Peer::late_reader,
       0666,
       Ready::pipe_half_full,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "exit\n",
       true},
      {"a terminal that nobody reads",
       {"-I", "@LARGE@", "GET"},
       To::silent_terminal,
       To::file,
       false,
       Peer::none,
       0,
       Ready::blocked_writing,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "",
       false},
      {"a terminal without a window size counts as 80 columns",
       {"-I", "@SMALL@", "GET"},
       To::file,
       To::file,
       true,
       Peer::none,
       0,
       Ready::none,
       nullptr,
       false,
       0,
       0,
       "",
       last_report + std::string(55, ' ') + "\nexit\n",
       false},
      {"a live capture whose text reader stopped still writes the ring's packets to -O",
       {"-d", "lo", "-O", "@OUT@", "hello", "udp", "port", "9999"},
       To::stalled_pipe,
       To::file,
       false,
       Peer::none,
       0,
       Ready::output_opened,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "",
       true,
       300,
       false,
       Statistics::errors},
      // The first write of the text meets no reader: the run ends through
      // SIGPIPE, after the packets the ring held then.
      {"a live capture whose text reader is gone tells of drops on standard error",
       {"-d", "lo", "-O", "@OUT@", "hello", "udp", "port", "9999"},
       To::closed_pipe,
       To::file,
       false,
       Peer::none,
       0,
       Ready::output_opened,
       nullptr,
       false,
       0,
       SIGPIPE,
       "",
       "",
       false,
       300,
       false,
       Statistics::errors},
      {"a live capture whose text is read slowly while traffic goes on ends at the signal",
       {"-d", "lo", "-O", "@OUT@", "hello", "udp", "port", "9999"},
       To::slow_pipe,
       To::file,
       false,
       Peer::none,
       0,
       Ready::pipe_half_full,
       nullptr,
       false,
       SIGINT,
       2,
       "",
       "",
       true,
       0,
       true,
       Statistics::either},
  };
  const std::string cannot_capture = missing_capabilities({kCapSysAdmin, kCapNetRaw});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.live() && !cannot_capture.empty()) {
      std::cout << "[  SKIPPED ] " << c.what << ": " << cannot_capture << "\n";
      continue;
    }
    std::string fifo = dir.file("fifo");
    std::string out_path = dir.file("out.pcap");
    std::string text_path = dir.file("stdout");
    std::string err_path = dir.file("stderr");
    unlink(fifo.c_str());
    unlink(out_path.c_str());
    std::vector<std::string> argv{pavex_binary()};
    for (const std::string& a : c.args) {
      argv.push_back(a == "@SMALL@"   ? small
                     : a == "@LARGE@" ? large
                     : a == "@FIFO@"  ? fifo
                     : a == "@OUT@"   ? out_path
                                      : a);
    }

    // The FIFO and its peer, opened before pavex starts.
    int peer = -1;
    if (c.peer != Peer::none) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      ASSERT_EQ(chmod(fifo.c_str(), c.fifo_mode), 0);  // pavex opens it after giving up root
      if (c.peer == Peer::silent_writer) peer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      if (c.peer == Peer::stalled_reader || c.peer == Peer::late_reader) {
        peer = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
      if (c.peer != Peer::nobody) {
        ASSERT_GE(peer, 0);
      }
    }
    // Standard output and standard error.
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    int text_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    ASSERT_EQ(pipe2(text_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    if (c.text == To::closed_pipe) {
      close(text_pipe[0]);
      text_pipe[0] = -1;
    }
    if (c.text == To::non_blocking_pipe) {
      ASSERT_EQ(fcntl(text_pipe[1], F_SETFL, O_WRONLY | O_NONBLOCK), 0);
      ASSERT_EQ(fcntl(text_pipe[0], F_SETFL, O_RDONLY | O_NONBLOCK), 0);
    }
    int text_fd = c.text == To::silent_terminal ? terminal.slave
                  : c.text == To::file
                      ? open(text_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                      : text_pipe[1];
    int err_fd = c.errors == To::stalled_pipe
                     ? err_pipe[1]
                     : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in_fd = c.terminal_input ? terminal.slave : open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(text_fd, 0);
    ASSERT_GE(err_fd, 0);
    ASSERT_GE(in_fd, 0);
    // The folder's files belong to root; pavex as nobody must still be able to read them.
    chmod(dir.path().c_str(), 0777);

    Child child([&] {
      dup2(in_fd, 0);
      dup2(text_fd, 1);
      dup2(err_fd, 2);
      for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGWINCH}) signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      char tz[] = "TZ=UTC";
      char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
      char* env[] = {tz, path, nullptr};
      if (!c.live()) execve(pavex_binary(), args.data(), env);
      // The same process becomes pavex, in a network namespace of its own.
      char unshare[] = "unshare";
      char net[] = "-n";
      char sh[] = "sh";
      char dash_c[] = "-c";
      char script[] = "ip link set lo up && exec \"$0\" \"$@\"";
      args.insert(args.begin(), {unshare, net, sh, dash_c, script});
      execve("/usr/bin/unshare", args.data(), env);
      _exit(127);
    });
    ASSERT_TRUE(child.started());
    if (c.text == To::file) close(text_fd);
    if (c.errors == To::file) close(err_fd);
    if (!c.terminal_input) close(in_fd);
    // The test keeps the non-blocking pipe's writing end, to look at it after the run.
    if (c.text != To::non_blocking_pipe) close(text_pipe[1]);
    close(err_pipe[1]);

    // A reader of the non-blocking pipe that reads all along, except that it
    // lets the pipe fill up once it has read some, until the signal is sent.
    std::atomic<size_t> text_read{0};
    std::atomic<bool> signalled{false};
    std::atomic<bool> ended{false};
    std::string text;
    std::thread reader;
    if (c.text == To::non_blocking_pipe) {
      reader = std::thread([&] {
        char buffer[4096];
        for (;;) {
          if (text_read.load() >= 20000 && !signalled.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          ssize_t n = read(text_pipe[0], buffer, sizeof buffer);
          if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            text_read += static_cast<size_t>(n);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || ended.load()) {
            return;
          } else {
            pollfd p = {text_pipe[0], POLLIN, 0};
            poll(&p, 1, 100);
          }
        }
      });
    }
    // A slow reader of the text: a kilobyte every 10 ms, until its writers are gone.
    if (c.text == To::slow_pipe) {
      reader = std::thread([&] {
        char buffer[1024];
        while (read(text_pipe[0], buffer, sizeof buffer) > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    // Steady traffic, from the time the capture's filter is in place.
    std::thread steady_sender;
    if (c.steady_traffic) {
      EXPECT_TRUE(wait_until([&] { return access(out_path.c_str(), F_OK) == 0; }));
      steady_sender = std::thread([&] { send_datagrams(child.pid(), 0, ended); });
    }

    // -O - into the stalled pipe: the test reads the capture from it.
    bool capture_in_text_pipe = c.text == To::stalled_pipe && !c.live();
    bool ready = true;
    switch (c.ready) {
      case Ready::pipe_half_full:
        ready = wait_until([&] {
          return pipe_half_full(c.peer != Peer::none ? peer
                                : c.errors == To::stalled_pipe && !capture_in_text_pipe
                                    ? err_pipe[0]
                                    : text_pipe[0]);
        });
        break;
      case Ready::banner:
        ready =
            wait_until([&] { return read_file(text_path).find(c.banner) != std::string::npos; });
        break;
      case Ready::output_read:
        ready = wait_until([&] { return text_read.load() >= 20000; });
        break;
      case Ready::blocked_writing:
        // The number of the system call a sleeping process is in; "running"
        // while it runs.
        ready = wait_until([&] {
          return read_file("/proc/" + std::to_string(child.pid()) + "/syscall")
              .starts_with(std::to_string(SYS_write) + " ");
        });
        break;
      case Ready::output_opened:
        ready = wait_until([&] { return access(out_path.c_str(), F_OK) == 0; });
        break;
      case Ready::none:
        break;
    }
    if (c.datagrams != 0) {
      // Sent from a thread that joins pavex's network namespace; the
      // datagrams are many times what the stalled pipe takes, and far less
      // than the kernel's ring holds.
      std::thread sender([&] { send_datagrams(child.pid(), c.datagrams, ended); });
      sender.join();
    }
    EXPECT_TRUE(ready);
    if (c.swap_output) {
      ASSERT_EQ(symlink(small.c_str(), out_path.c_str()), 0);
      ASSERT_EQ(write(peer, "tcp\n", 4), 4);
    }
    if (c.signo != 0) {
      EXPECT_TRUE(child.signal(c.signo));
    }
    signalled = true;
    std::string fifo_bytes;
    if (c.peer == Peer::late_reader) {
      std::this_thread::sleep_for(kSlowToolStart);
      fifo_bytes = read_to_end(peer);
    }
    RunResult r;
    child.finish(kEndWithin, &r);
    ended = true;
    if (reader.joinable()) reader.join();
    if (steady_sender.joinable()) steady_sender.join();
    // What a reader that stopped reading gets once it reads again.
    if (c.peer == Peer::stalled_reader) fifo_bytes = read_to_end(peer);
    if (capture_in_text_pipe) fifo_bytes = read_to_end(text_pipe[0]);
    if (peer >= 0) close(peer);
    if (text_pipe[0] >= 0) close(text_pipe[0]);
    close(err_pipe[0]);

    EXPECT_FALSE(r.timed_out);
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << "ended by signal " << r.term_signal;
    } else {
      EXPECT_EQ(r.term_signal, c.signo);
    }
    std::string err = c.err;
    if (size_t at = err.find("@OUT@"); at != std::string::npos) err.replace(at, 5, out_path);
    if (c.errors == To::file) {
      // A live capture's statistics, which tell of the packets the kernel
      // dropped, are not lost with a standard output that failed.
      std::string errors = read_file(err_path);
      std::smatch statistics;
      if (c.statistics != Statistics::output &&
          std::regex_search(errors, statistics, std::regex(R"((\d+) received, \d+ dropped\n$)"))) {
        EXPECT_GE(std::stoi(statistics[1]), c.datagrams);
        errors.erase(static_cast<size_t>(statistics.position(0)));
      } else if (c.statistics == Statistics::errors) {
        ADD_FAILURE() << "no statistics on standard error: " << errors;
      }
      EXPECT_EQ(errors, err);
    }
    std::string out = c.text == To::file ? read_file(text_path) : "";
    if (c.text == To::file) {
      EXPECT_TRUE(out.ends_with(c.out_ending)) << out;
    }
    if (c.swap_output) {
      EXPECT_EQ(read_file(small), small_bytes) << "the input was destroyed";
    }
    if (c.text == To::non_blocking_pipe) {
      // Handed back as the caller made it, and every report written whole.
      EXPECT_NE(fcntl(text_fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_TRUE(text.ends_with("\nexit\n"));
    }
    if (c.text == To::silent_terminal) {
      EXPECT_EQ(fcntl(terminal.slave, F_GETFL) & O_NONBLOCK, 0);
    }
    if (c.text == To::non_blocking_pipe) close(text_fd);
    if (c.capture_whole) {
      std::string capture_path = out_path;
      if (c.peer == Peer::late_reader || c.peer == Peer::stalled_reader || capture_in_text_pipe) {
        write_file(capture_path, fifo_bytes);
      } else if (!c.live()) {
        capture_path = text_path;  // -O -
      }
      std::vector<frames::Record> records;
      EXPECT_TRUE(frames::read_capture(capture_path, &records));
      EXPECT_EQ(frames::read_error(capture_path), "");
      EXPECT_GT(records.size(), 0u);
      if (c.peer == Peer::late_reader) {
        EXPECT_EQ(records.size(), count_of(out, "\nT 10.1.2.3:1025 -> 10.9.8.7:80 [AP]\n"));
      }
      // Every datagram came before the signal.
      if (c.datagrams != 0) {
        EXPECT_EQ(records.size(), static_cast<size_t>(c.datagrams));
      }
    }
  }
}
