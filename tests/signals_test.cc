// Terminating signals that arrive at random moments while a large capture is
// being printed and written with -O: the run ends with the signal's status,
// "exit" closes the output when not quiet, and the -O file is a readable
// capture of whole frames, one for each report printed before the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

constexpr int kFrameCount = 12000;

// Distinct frames, so that the order of the -O file can be checked.
std::vector<frames::Record> large_capture() {
  std::vector<frames::Record> records;
  for (int i = 0; i < kFrameCount; ++i) {
    std::string payload = "GET /item/" + std::to_string(i) + " HTTP/1.0 padding padding padding";
    records.push_back(
        {frames::tcp_frame("10.1.2.3", 1025, "10.9.8.7", 80, frames::kAck | frames::kPsh, payload),
         1058778303 + i, i % 1000000});
  }
  return records;
}

// pavex with standard output on a pipe whose reading end the test holds, and
// standard error in the file "stderr" of dir.
struct Piped {
  Started started;
  int out = -1;
};

Piped start_piped(const std::vector<std::string>& args, const std::string& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  RunOptions options;
  options.stdout_fd = fds[1];
  Piped piped{start_pavex(args, dir, options), fds[0]};
  close(fds[1]);
  return piped;
}

// Reads up to limit bytes (all of them when limit is 0) from fd.
std::string read_some(int fd, size_t limit) {
  std::string text;
  char buffer[4096];
  while (limit == 0 || text.size() < limit) {
    size_t want = limit == 0 ? sizeof buffer : std::min(sizeof buffer, limit - text.size());
    ssize_t n = read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Reads everything from fd while the child is signalled: read_before bytes
// first, then, while reading stops for pause_ms so that the pipe may fill up,
// signo is sent, and reading goes on at the end of the pause whether or not
// the signal has been sent yet. A reader that waited for the signal before
// it read again could be held past pavex's patience on a loaded machine.
std::string read_while_signalling(int fd, Child& child, size_t read_before, int pause_ms,
                                  int signo) {
  std::atomic<bool> paused{false};
  std::string text;
  std::thread reader([&] {
    text = read_some(fd, read_before);
    paused = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    text += read_some(fd, 0);
  });
  while (!paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  EXPECT_TRUE(child.signal(signo));
  reader.join();
  return text;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

class SignalsUnderLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    records_ = new std::vector<frames::Record>(large_capture());
    ASSERT_TRUE(frames::write_capture(dir_->file("large.pcap"), *records_));
  }
  static void TearDownTestSuite() {
    delete records_;
    delete dir_;
  }

  // The -O file holds count whole frames, the first count of the input: it
  // is byte for byte the input's file header and first count records.
  static void expect_first_frames(const std::string& path, size_t count) {
    std::vector<frames::Record> written;
    ASSERT_TRUE(frames::read_capture(path, &written)) << "libpcap cannot read " << path;
    ASSERT_EQ(written.size(), count);
    size_t size = 24;
    for (size_t i = 0; i < written.size(); ++i) {
      ASSERT_EQ(written[i].bytes, (*records_)[i].bytes) << "record " << i;
      size += 16 + written[i].bytes.size();
    }
    EXPECT_TRUE(read_file(path) == read_file(dir_->file("large.pcap")).substr(0, size));
  }

  static TempDir* dir_;
  static std::vector<frames::Record>* records_;
};
TempDir* SignalsUnderLoad::dir_ = nullptr;
std::vector<frames::Record>* SignalsUnderLoad::records_ = nullptr;

TEST_F(SignalsUnderLoad, InterruptAndQuitEndTheRunCleanly) {
  struct Case {
    int signo;
    bool quiet;
  };
  const Case cases[] = {{SIGINT, false},  {SIGQUIT, false}, {SIGINT, true},
                        {SIGQUIT, false}, {SIGINT, false},  {SIGQUIT, true}};
  std::random_device seed_source;
  unsigned seed = seed_source();
  std::mt19937 random(seed);
  // Up to about a third of the whole output is read before the signal.
  std::uniform_int_distribution<size_t> moment(1, 400000);
  std::uniform_int_distribution<int> pause_ms(0, 20);

  for (const Case& c : cases) {
    size_t read_before = moment(random);
    SCOPED_TRACE("signal " + std::to_string(c.signo) + (c.quiet ? " -q" : "") + ", seed " +
                 std::to_string(seed) + ", " + std::to_string(read_before) + " bytes read first");
    std::string out_path = dir_->file("out.pcap");
    std::vector<std::string> args{"-I", dir_->file("large.pcap"), "-O", out_path};
    if (c.quiet) args.insert(args.begin(), "-q");
    args.push_back("GET");
    Piped p = start_piped(args, dir_->path());
    ASSERT_TRUE(p.started.child.started());
    // The signal finds the program either writing into a full pipe or busy.
    std::string out =
        read_while_signalling(p.out, p.started.child, read_before, pause_ms(random), c.signo);
    close(p.out);
    RunResult ended = wait_started(p.started);

    EXPECT_EQ(ended.status, c.signo);
    EXPECT_EQ(read_file(dir_->file("stderr")), "");
    size_t reports = count_of(out, "\nT 10.1.2.3:1025 -> 10.9.8.7:80 [AP]\n");
    EXPECT_GT(reports, 0u);
    EXPECT_LT(reports, static_cast<size_t>(kFrameCount)) << "the signal came after the end";
    if (c.quiet) {
      EXPECT_EQ(count_of(out, "exit"), 0u);
    } else {
      ASSERT_GE(out.size(), 5u);
      EXPECT_EQ(out.substr(out.size() - 5), "exit\n");
    }
    // Every report line is followed by its whole payload line.
    EXPECT_EQ(count_of(out, " padding padding padding"), reports);
    expect_first_frames(out_path, reports);
  }
}

TEST_F(SignalsUnderLoad, ReaderThatGoesAwayEndsTheRunWithBrokenPipe) {
  std::random_device seed_source;
  unsigned seed = seed_source();
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> moment(1, 400000);
  for (int run = 0; run < 3; ++run) {
    size_t read_before = moment(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(read_before) +
                 " bytes read first");
    std::string out_path = dir_->file("out.pcap");
    Piped p = start_piped({"-I", dir_->file("large.pcap"), "-O", out_path, "GET"}, dir_->path());
    ASSERT_TRUE(p.started.child.started());
    std::string out = read_some(p.out, read_before);
    close(p.out);
    RunResult ended = wait_started(p.started);

    EXPECT_EQ(ended.status, SIGPIPE);
    EXPECT_EQ(read_file(dir_->file("stderr")), "");
    // The reports the reader saw are in the file, and so is every report
    // written into the pipe after it went away; none of them is cut short.
    size_t seen = count_of(out, "\nT 10.1.2.3:1025 -> 10.9.8.7:80 [AP]\n");
    std::vector<frames::Record> written;
    ASSERT_TRUE(frames::read_capture(out_path, &written));
    EXPECT_GE(written.size(), seen);
    EXPECT_LT(written.size(), static_cast<size_t>(kFrameCount));
    expect_first_frames(out_path, written.size());
  }
}

// SIGTERM and SIGHUP, as kill, timeout and service managers send them, end
// the run as the signals above do, and then the process dies by the signal,
// as its callers expect: the -O file still ends on a whole record, and the
// buffered reports are written.
TEST_F(SignalsUnderLoad, TerminateAndHangUpCompleteTheRunThenKill) {
  struct Case {
    int signo;
    bool quiet;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}, {SIGHUP, true}};
  std::random_device seed_source;
  unsigned seed = seed_source();
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> moment(1, 400000);
  for (const Case& c : cases) {
    size_t read_before = moment(random);
    SCOPED_TRACE("signal " + std::to_string(c.signo) + (c.quiet ? " -q" : "") + ", seed " +
                 std::to_string(seed) + ", " + std::to_string(read_before) + " bytes read first");
    std::string out_path = dir_->file("out.pcap");
    std::vector<std::string> args{"-I", dir_->file("large.pcap"), "-O", out_path, "GET"};
    if (c.quiet) args.insert(args.begin(), "-q");
    Piped p = start_piped(args, dir_->path());
    ASSERT_TRUE(p.started.child.started());
    std::string out = read_while_signalling(p.out, p.started.child, read_before, 0, c.signo);
    close(p.out);
    RunResult ended = wait_started(p.started);

    EXPECT_EQ(ended.status, -1);
    EXPECT_EQ(ended.term_signal, c.signo);
    EXPECT_EQ(read_file(dir_->file("stderr")), "");
    size_t reports = count_of(out, "\nT 10.1.2.3:1025 -> 10.9.8.7:80 [AP]\n");
    EXPECT_LT(reports, static_cast<size_t>(kFrameCount)) << "the signal came after the end";
    EXPECT_EQ(count_of(out, " padding padding padding"), reports);
    EXPECT_EQ(out.ends_with("exit\n"), !c.quiet);
    expect_first_frames(out_path, reports);
  }
}
