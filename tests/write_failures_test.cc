// Output that cannot be written must not pass for a successful run: a failed
// write to the -O file or to standard output ends the run with a message that
// names the stream and the reason, and status 255; a reader of standard
// output that went away ends it as SIGPIPE does, with 13, even when the last
// output is written only as the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

const std::string kReportLine = "\nU 10.0.0.1:53 -> 10.0.0.2:99\n";

// A capture of count datagrams that all match "item".
std::string write_datagrams(const TempDir& dir, int count) {
  std::vector<frames::Record> records;
  for (int i = 0; i < count; ++i) {
    std::string payload = "item " + std::to_string(i) + " of the capture, padded a little";
    records.push_back({frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 99, payload)});
  }
  std::string path = dir.file("in.pcap");
  EXPECT_TRUE(frames::write_capture(path, records));
  return path;
}

size_t count_reports(const std::string& out) {
  size_t count = 0;
  for (size_t at = out.find(kReportLine); at != std::string::npos;
       at = out.find(kReportLine, at + 1)) {
    ++count;
  }
  return count;
}

// The -O file holds count records.
void expect_records(const std::string& path, size_t count) {
  std::vector<frames::Record> written;
  ASSERT_TRUE(frames::read_capture(path, &written)) << "libpcap cannot read " << path;
  EXPECT_EQ(written.size(), count);
}

// Files of pavex may not grow beyond this many bytes. SIGXFSZ keeps its
// default action, which would kill the process: pavex itself must ignore it
// so that a write past the limit fails with EFBIG.
constexpr rlim_t kFileLimit = 10000;
void limit_file_size() {
  signal(SIGXFSZ, SIG_DFL);
  struct rlimit limit = {kFileLimit, kFileLimit};
  setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace

// The few records of a short run fail only when the file is written out at
// the end; the run fails all the same, and prints no "exit" line.
TEST(WriteFailures, FullOutputFileEndsTheRunWith255) {
  TempDir dir;
  std::string in = write_datagrams(dir, 3);
  for (std::vector<std::string> args : {std::vector<std::string>{"-q"}, {}}) {
    SCOPED_TRACE(args.empty() ? "not quiet" : args[0]);
    args.insert(args.end(), {"-I", in, "-O", "/dev/full", "item"});
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "fatal: /dev/full: No space left on device\n");
    EXPECT_EQ(count_reports(r.out), 3u);
    EXPECT_NE(r.out.find("output: /dev/full\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("exit"), std::string::npos) << r.out;
  }
}

// A long run ends at the first record that could not be written, and the
// file keeps everything written before, byte for byte.
TEST(WriteFailures, OutputFileThatCannotGrowKeepsWhatWasWritten) {
  TempDir dir;
  constexpr int kCount = 20000;  // about 2 MB of records
  std::string in = write_datagrams(dir, kCount);
  std::string whole = dir.file("whole.pcap");
  std::string cut = dir.file("cut.pcap");
  ASSERT_EQ(run_pavex({"-qq", "-I", in, "-O", whole, "item"}).status, 0);

  RunOptions limited;
  limited.before_exec = limit_file_size;
  RunResult r = run_pavex({"-qq", "-I", in, "-O", cut, "item"}, limited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "fatal: " + cut + ": File too large\n");
  EXPECT_LT(count_reports(r.out), static_cast<size_t>(kCount)) << "the run went on to the end";
  EXPECT_EQ(read_file(cut), read_file(whole).substr(0, kFileLimit));
}

// Marks and reports flushed as they are written (not quiet, -l) fail at the
// first packet; buffered ones (-q, -qq) when the run ends. The -O file of a
// run whose standard output failed only at the end is complete.
TEST(WriteFailures, FullStandardOutputEndsTheRunWith255) {
  TempDir dir;
  std::string in = write_datagrams(dir, 3);
  std::string dump = dir.file("out.pcap");
  RunOptions to_full;
  to_full.stdout_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(to_full.stdout_fd, 0);
  const std::vector<std::string> cases[] = {{}, {"-l"}, {"-q"}, {"-qq"}, {"-q", "-O", dump}};
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(args.empty() ? "not quiet" : args[0] + (args.size() > 1 ? " -O" : ""));
    args.insert(args.end(), {"-I", in, "item"});
    RunResult r = run_pavex(args, to_full);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "fatal: standard output: No space left on device\n");
  }
  close(to_full.stdout_fd);
  expect_records(dump, 3);
}

// The command line's own exits write to standard output too: the version
// line and the usage text of -h are no success when they were lost, and a
// usage error keeps its status with the reason added.
TEST(WriteFailures, CommandLineExitsToFullStandardOutputFail) {
  RunOptions to_full;
  to_full.stdout_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(to_full.stdout_fd, 0);
  for (const char* option : {"-V", "-h", "-W"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args{option};
    if (args[0] == "-W") args.push_back("sideways");
    RunResult r = run_pavex(args, to_full);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "fatal: standard output: No space left on device\n");
  }
  close(to_full.stdout_fd);
}

// The reader of standard output is gone before pavex starts; with -q the
// little output there is stays in the buffer until the run ends.
TEST(WriteFailures, ReaderGoneBeforeTheEndEndsTheRunWithBrokenPipe) {
  TempDir dir;
  std::string in = write_datagrams(dir, 3);
  std::string dump = dir.file("out.pcap");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  RunOptions to_nobody;
  to_nobody.stdout_fd = fds[1];
  const std::vector<std::string> cases[] = {{"-q"}, {"-qq"}, {}, {"-q", "-O", dump}};
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(args.empty() ? "not quiet" : args[0] + (args.size() > 1 ? " -O" : ""));
    args.insert(args.end(), {"-I", in, "item"});
    RunResult r = run_pavex(args, to_nobody);
    EXPECT_EQ(r.status, SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
  close(fds[1]);
  expect_records(dump, 3);
}
