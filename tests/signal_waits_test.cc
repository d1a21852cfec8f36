// Terminating signals that arrive while pavex waits on another process: for
// the next bytes of an idle pipe or FIFO, for a FIFO's writer or reader to
// open it, for a reader of standard output that stopped reading. The run must
// end at once through the usual exit path, with the signal's status. Also: a
// file-size limit that a user sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

// Far longer than any of these runs needs once signalled; an old pavex that
// ignores the signal while it waits is killed after it.
constexpr double kEndWithin = 10;

const std::string kReportLine = "T 10.1.2.3:1025 -> 10.9.8.7:80 [AP]\n";

std::string write_requests(const TempDir& dir, const std::string& name, int count) {
  std::string path = dir.file(name);
  EXPECT_TRUE(frames::write_item_requests(path, count));
  return path;
}

std::string make_fifo(const TempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
  // pavex opens an -O FIFO after giving up root (an input FIFO it opens as
  // root, and reads after): the mode must let anybody write it.
  chmod(path.c_str(), 0666);
  return path;
}

// Waits (bounded) until ready() holds; false when it never did.
template <typename Ready>
bool wait_until(Ready ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether process pid runs pavex (not the test's own child on its way there,
// which holds the test's descriptors until it execs) and holds a descriptor
// open on path.
bool holds_open(pid_t pid, const std::string& path) {
  std::error_code error;
  std::string proc = "/proc/" + std::to_string(pid);
  std::filesystem::path program = std::filesystem::read_symlink(proc + "/exe", error);
  if (error || program != std::filesystem::canonical(pavex_binary(), error)) return false;
  std::filesystem::directory_iterator fds(proc + "/fd", error);
  for (; !error && fds != std::filesystem::directory_iterator(); fds.increment(error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(fds->path(), ignored) == path) return true;
  }
  return false;
}

}  // namespace

// Input that stops coming: the capture's records are read and reported, then
// the pipe stays open and idle. Also a FIFO that no writer has opened yet.
TEST(SignalWaits, IdleInputEndsOnInterrupt) {
  TempDir dir;
  std::string plain = write_requests(dir, "in.pcap", 3);
  RunResult packed =
      run_program("/bin/sh", {"sh", "-c", "gzip -c \"$1\" > \"$1.gz\"", "sh", plain});
  ASSERT_EQ(packed.status, 0) << packed.err;
  struct Case {
    const char* name;
    bool from_stdin;
    std::string capture;  // written into the FIFO; none: no writer opens it
    // Whether the reports come before the wait: the decompressor hands over
    // what it decoded before it waits for more input.
    bool reported_first;
  };
  const Case cases[] = {
      {"standard input", true, plain, true},
      {"FIFO", false, plain, true},
      {"gzip FIFO", false, plain + ".gz", true},
      {"FIFO without a writer", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = make_fifo(dir, "fifo");
    unlink(dir.file("stdout").c_str());  // the last case's output must not look like this one's
    // Held open for writing (and reading, so that the open does not wait)
    // until pavex has ended.
    int writer = -1;
    RunOptions options;
    if (!c.capture.empty()) {
      writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      std::string bytes = read_file(c.capture);
      ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    if (c.from_stdin) options.stdin_path = fifo;
    Started p = start_pavex({"-l", "-W", "byline", "-I", c.from_stdin ? "-" : fifo, "GET"},
                            dir.path(), options);
    ASSERT_TRUE(p.child.started());
    if (!c.reported_first) {
      EXPECT_TRUE(wait_until([&] { return holds_open(p.child.pid(), fifo); }));
    } else {
      EXPECT_TRUE(wait_until(
          [&] { return read_file(p.out_path).find("GET /item/2") != std::string::npos; }));
    }
    ASSERT_TRUE(p.child.signal(SIGINT));
    RunResult r = wait_started(p, kEndWithin);
    if (writer >= 0) close(writer);
    unlink(fifo.c_str());

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << "ended by signal " << r.term_signal;
    EXPECT_EQ(r.err, "");
    if (c.capture.empty()) {
      EXPECT_EQ(r.out, "exit\n");
    } else if (c.reported_first) {
      EXPECT_TRUE(r.out.starts_with("input: ")) << r.out;
      EXPECT_TRUE(r.out.ends_with("\n" + kReportLine + "GET /item/2 HTTP/1.0\nexit\n")) << r.out;
    } else {
      EXPECT_TRUE(r.out.ends_with("exit\n")) << r.out;
    }
  }
}

// An -O FIFO that no reader opens: the open waits, and a signal ends it.
TEST(SignalWaits, OutputFifoWithoutReaderEndsOnInterrupt) {
  TempDir dir;
  std::string in = write_requests(dir, "in.pcap", 3);
  std::string fifo = make_fifo(dir, "out.fifo");
  Started p = start_pavex({"-l", "-I", in, "-O", fifo, "GET"}, dir.path());
  ASSERT_TRUE(p.child.started());
  EXPECT_TRUE(
      wait_until([&] { return read_file(p.out_path).find("match: GET\n") != std::string::npos; }));
  ASSERT_TRUE(p.child.signal(SIGINT));
  RunResult r = wait_started(p, kEndWithin);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "input: " + in + "\nmatch: GET\nexit\n");
}

// Standard output is a pipe whose reader stopped reading (the signal comes
// once it is about full): the run still ends by the signal, and SIGTERM still
// kills the process.
TEST(SignalWaits, StalledReaderOfStandardOutputEndsOnSignal) {
  TempDir dir;
  std::string in = write_requests(dir, "in.pcap", 5000);
  struct Case {
    int signo;
    int status;       // exit status, or -1
    int term_signal;  // or the signal that ends the process
  };
  const Case cases[] = {{SIGINT, 2, 0}, {SIGQUIT, 3, 0}, {SIGTERM, -1, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signo);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int capacity = fcntl(fds[0], F_GETPIPE_SZ);
    RunOptions options;
    options.stdout_fd = fds[1];
    Started p = start_pavex({"-I", in, "GET"}, dir.path(), options);
    close(fds[1]);
    ASSERT_TRUE(p.child.started());
    EXPECT_TRUE(wait_until([&] {
      int queued = 0;
      return ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= capacity / 2;
    }));
    ASSERT_TRUE(p.child.signal(c.signo));
    RunResult r = wait_started(p, kEndWithin);
    close(fds[0]);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.err, "");
  }
}

// A hang-up that is ignored when pavex starts (nohup) stays ignored: the run
// goes on, reports what comes after it, and a later interrupt ends it.
TEST(SignalWaits, HangUpIgnoredFromTheStartStaysIgnored) {
  TempDir dir;
  std::string first = read_file(write_requests(dir, "first.pcap", 3));
  std::string more = read_file(write_requests(dir, "more.pcap", 5)).substr(first.size());
  std::string fifo = make_fifo(dir, "fifo");
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  RunOptions options;
  options.before_exec = [] { signal(SIGHUP, SIG_IGN); };
  Started p = start_pavex({"-l", "-q", "-I", fifo, "GET"}, dir.path(), options);
  ASSERT_TRUE(p.child.started());
  EXPECT_TRUE(
      wait_until([&] { return read_file(p.out_path).find("/item/2") != std::string::npos; }));
  ASSERT_TRUE(p.child.signal(SIGHUP));
  ASSERT_EQ(write(writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  EXPECT_TRUE(
      wait_until([&] { return read_file(p.out_path).find("/item/4") != std::string::npos; }));
  ASSERT_TRUE(p.child.signal(SIGINT));
  RunResult r = wait_started(p, kEndWithin);
  close(writer);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2) << "ended by signal " << r.term_signal;
  EXPECT_EQ(r.err, "");
}

// A file-size limit set by the user (prlimit, as a shell's ulimit -f does),
// with SIGXFSZ at its default action as a shell leaves it: the write that
// passes the limit is reported like any failed write.
TEST(SignalWaits, FileSizeLimitIsReportedAsAFailedWrite) {
  TempDir dir;
  std::string in = write_requests(dir, "in.pcap", 2000);
  std::string out = dir.file("out.pcap");
  RunResult r = run_program("/usr/bin/env",
                            {"env", "--default-signal=XFSZ", "TZ=UTC", "prlimit", "--fsize=10000",
                             pavex_binary(), "-R", "-qq", "-I", in, "-O", out, "GET"});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "fatal: " + out + ": File too large\n");
  // Cut back to its last whole record, a capture that reads to its end.
  EXPECT_GT(read_file(out).size(), 9000u);
  EXPECT_LE(read_file(out).size(), 10000u);
  EXPECT_EQ(frames::read_error(out), "");
}
