// The output width: asked of the terminal on standard input (never of
// standard output), 80 when standard input is no terminal, forced by -c, and
// re-read on a resize, which changes the next payload and not the one being
// printed. Uses real pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

// A pseudo-terminal pair in raw mode (no newline translation) with a size.
class Pty {
 public:
  explicit Pty(unsigned short columns) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode = {};
    if (slave_ >= 0 && tcgetattr(slave_, &mode) == 0) {
      cfmakeraw(&mode);
      tcsetattr(slave_, TCSANOW, &mode);
    }
    resize(columns);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string& slave_path() const { return path_; }
  int slave() const { return slave_; }
  bool resize(unsigned short columns) {
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    return ioctl(master_, TIOCSWINSZ, &size) == 0;
  }
  // What the terminal received, read until `length` bytes or a quiet second.
  std::string read_output(size_t length) {
    std::string text;
    pollfd p = {master_, POLLIN, 0};
    while (text.size() < length && poll(&p, 1, 1000) > 0) {
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

const char kHeader[] = "\nU 10.0.0.1:1000 -> 10.0.0.2:2000\n";

frames::Record udp_record(const std::string& payload, long seconds = 1058778303) {
  frames::Record record{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, payload)};
  record.seconds = seconds;
  return record;
}

// The normal layout of `count` letters 'a' at a terminal width.
std::string rows_of(size_t count, int width) {
  size_t w = static_cast<size_t>(width - 5);
  std::string out;
  for (size_t at = 0; at < count; at += w) {
    size_t here = std::min(w, count - at);
    out += "  " + std::string(here, 'a') + std::string(w - here, ' ') + "\n";
  }
  return out;
}

// Where a child's standard output goes instead of what the runner gave it.
int redirected_stdout = -1;
void redirect_stdout() {
  dup2(redirected_stdout, STDOUT_FILENO);
}

// Waits until the file at path holds `marks` '#' characters.
bool wait_for_marks(const std::string& path, size_t marks) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(path);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '#')) >= marks) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(TerminalWidth, StdinFromFileGives80EvenWhenStdoutIsTerminal) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(capture, {udp_record(std::string(100, 'a'))}));
  Pty pty(40);
  ASSERT_TRUE(pty.ok());
  redirected_stdout = pty.slave();
  RunOptions options;
  options.stdin_path = capture;
  options.before_exec = redirect_stdout;
  RunResult r = run_pavex({"-q", "-I", capture, "a"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = "input: " + capture + "\n" + kHeader + rows_of(100, 80);
  EXPECT_EQ(pty.read_output(expected.size()), expected);
}

TEST(TerminalWidth, TerminalOnStdinSetsWidthUnlessForced) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(capture, {udp_record(std::string(120, 'a'))}));
  struct Case {
    unsigned short columns;
    std::vector<std::string> args;
    int width;
  };
  const Case cases[] = {
      {50, {}, 50},
      {132, {}, 132},
      {50, {"-c", "100"}, 100},
      {50, {"-c", "0"}, 50},
  };
  for (const Case& c : cases) {
    Pty pty(c.columns);
    ASSERT_TRUE(pty.ok());
    RunOptions options;
    options.stdin_path = pty.slave_path();
    std::vector<std::string> args{"-q", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("a");
    RunResult r = run_pavex(args, options);
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "input: " + capture + "\n" + kHeader + rows_of(120, c.width));
  }
}

// Two packets an hour apart, replayed at their pace: the terminal shrinks
// while pavex waits for the second one, and the resize signal cuts the wait
// short. A signal that came just before the wait began would be handled
// without ending it, so the signal is repeated until the run ends; the
// terminal is 30 columns wide at each of them.
TEST(TerminalWidth, ResizeBetweenPacketsChangesNextPayload) {
  struct Case {
    std::vector<std::string> args;
    int first_width;
    int second_width;
  };
  const Case cases[] = {
      {{}, 50, 30},
      {{"-c", "60"}, 60, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    std::string capture = dir.file("in.pcap");
    ASSERT_TRUE(frames::write_capture(capture, {udp_record(std::string(100, 'a'), 1058778303),
                                                udp_record(std::string(100, 'a'), 1058781903)}));
    Pty pty(50);
    ASSERT_TRUE(pty.ok());
    RunOptions options;
    options.stdin_path = pty.slave_path();
    std::vector<std::string> args{"-D", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("a");
    Started started = start_pavex(args, dir.path(), options);
    // The second mark is flushed before the wait for the second packet, so
    // the first payload has been printed by then.
    bool waiting = wait_for_marks(started.out_path, 2);
    EXPECT_TRUE(waiting);
    if (waiting) {
      ASSERT_TRUE(pty.resize(30));
      bool ended = false;
      for (int tries = 0; !ended && tries < 100; ++tries) {
        ASSERT_TRUE(started.child.signal(SIGWINCH));
        ended = started.child.ends_within(0.2);
      }
      EXPECT_TRUE(ended) << "the resize did not end the wait";
    }
    RunResult r = wait_started(started);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "input: " + capture + "\nmatch: a\n#" + kHeader + rows_of(100, c.first_width) +
                         "#" + kHeader + rows_of(100, c.second_width) + "exit\n");
  }
}

// A resize that arrives while a long payload is being written (pavex is held
// up by a full pipe) leaves that payload at one width and applies to the next.
TEST(TerminalWidth, ResizeDuringPayloadKeepsItsWidth) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  const size_t long_payload = 30000;  // about 32 KB of rows at 50 columns
  ASSERT_TRUE(frames::write_capture(
      capture, {udp_record(std::string(long_payload, 'a')), udp_record(std::string(100, 'a'))}));
  Pty pty(50);
  ASSERT_TRUE(pty.ok());
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // A pipe smaller than the first payload's rows keeps pavex inside it until
  // the pipe is read; -l makes each row go out as it is printed, instead of
  // collecting in the large buffer pavex gives a pipe.
  ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 16384), 16384);
  redirected_stdout = out[1];
  RunOptions options;
  options.stdin_path = pty.slave_path();
  options.before_exec = redirect_stdout;
  Started started = start_pavex({"-q", "-l", "-I", capture, "a"}, dir.path(), options);
  close(out[1]);

  // Output beyond the banner and header means the rows have begun.
  bool printing = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!printing && std::chrono::steady_clock::now() < deadline) {
    int queued = 0;
    printing = ioctl(out[0], FIONREAD, &queued) == 0 && queued > 1024;
    if (!printing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(printing);
  ASSERT_TRUE(pty.resize(30));
  started.child.signal(SIGWINCH);

  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  RunResult r = wait_started(started);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text, "input: " + capture + "\n" + kHeader + rows_of(long_payload, 50) + kHeader +
                      rows_of(100, 30));
}

// Reports reach a terminal, and anything else under -l, as they are printed,
// not when a buffer fills or the run ends: the first report shows while pavex
// waits a minute to replay the second packet.
TEST(OutputBuffering, TerminalAndLineModeShowEachReportAtOnce) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {udp_record("hit one", 1058778303), udp_record("hit two", 1058778363)}));
  const std::string first_report =
      "input: " + capture + "\n" + kHeader + "  hit one" + std::string(75 - 7, ' ') + "\n";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "file with -l");
    Pty pty(80);
    ASSERT_TRUE(pty.ok());
    RunOptions options;
    std::vector<std::string> args{"-q", "-D", "-I", capture, "hit"};
    if (terminal) {
      redirected_stdout = pty.slave();
      options.before_exec = redirect_stdout;
    } else {
      args.insert(args.begin(), "-l");
    }
    Started started = start_pavex(args, dir.path(), options);
    std::string shown;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shown.size() < first_report.size() && std::chrono::steady_clock::now() < deadline) {
      shown += terminal ? pty.read_output(first_report.size() - shown.size())
                        : read_file(started.out_path).substr(shown.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(shown, first_report);
    started.child.signal(SIGINT);
    RunResult r = wait_started(started, 10);
    EXPECT_EQ(r.status, 2) << r.err;
  }
}
