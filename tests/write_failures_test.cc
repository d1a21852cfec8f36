// Output that cannot be written must not pass for a successful run: a failed
// write to the -O file or to standard output ends the run with a message that
// names the stream and the reason, and status 255; a reader of standard
// output that went away ends it as SIGPIPE does, with 13, even when the last
// output is written only as the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The length of the longest start of a capture file (its header and whole
// records) that fits in limit bytes; 0 when not even the header fits.
size_t whole_records_within(const std::string& capture, size_t limit) {
  constexpr size_t kFileHeader = 24;
  constexpr size_t kRecordHeader = 16;
  if (limit < kFileHeader) return 0;
  size_t end = kFileHeader;
  while (end + kRecordHeader <= capture.size()) {
    uint32_t caplen = 0;
    for (int i = 3; i >= 0; --i) caplen = caplen << 8 | static_cast<uint8_t>(capture[end + 8 + i]);
    if (end + kRecordHeader + caplen > limit) break;
    end += kRecordHeader + caplen;
  }
  return end;
}

// The -O file written up to a failure is the start of the whole one, cut back
// to its last whole record, and libpcap reads it to its end without an error.
void expect_whole_records_of(const std::string& cut, const std::string& whole, size_t limit) {
  std::string expected = read_file(whole);
  expected.resize(whole_records_within(expected, limit));
  std::string written = read_file(cut);
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected) << "not the start of the whole file";
  EXPECT_EQ(frames::read_error(cut), "");
}

// The arguments of a table row, for the trace of a failed case.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text.empty() ? "(none)" : text;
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

// A long run ends when a block of records could not be written, and the
// file keeps the records that reached it whole, byte for byte.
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
  expect_whole_records_of(cut, whole, kFileLimit);
}

// A full file system: a small tmpfs in a private mount namespace, where the
// record that fills it is written in part. The file is cut back to the last
// whole record, so that it is a readable capture, whether the disk fills
// during the run or only when the buffered records are written at its end.
TEST(WriteFailures, FullDiskLeavesTheRecordsWrittenWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (std::string missing = missing_capabilities({kCapSysAdmin}); !missing.empty()) {
    GTEST_SKIP() << missing << " (a private mount namespace)";
  }
  constexpr size_t kDiskSize = 64 << 10;
  // About 100 bytes a record: 400 KB overflow the 256 KiB output buffer, 100
  // KB stay in it until the end.
  for (int count : {4000, 1000}) {
    SCOPED_TRACE(count);
    TempDir dir;
    std::string in = write_datagrams(dir, count);
    std::string whole = dir.file("whole.pcap");
    ASSERT_EQ(run_pavex({"-qq", "-I", in, "-O", whole, "item"}).status, 0);
    std::string disk = dir.file("disk");
    std::string kept = dir.file("kept.pcap");
    ASSERT_EQ(mkdir(disk.c_str(), 0777), 0);
    RunResult r = run_program(
        "/usr/bin/unshare",
        {"unshare", "-m", "sh", "-c",
         "mount -t tmpfs -o size=" + std::to_string(kDiskSize) +
             " tmpfs \"$1\" || exit 99; \"$0\" -qq -R -I \"$2\" -O \"$1/out.pcap\" item; "
             "status=$?; cp \"$1/out.pcap\" \"$3\"; exit $status",
         pavex_binary(), disk, in, kept});
    ASSERT_NE(r.status, 99) << r.err;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "fatal: " + disk + "/out.pcap: No space left on device\n");
    expect_whole_records_of(kept, whole, kDiskSize);
  }
}

// Marks and reports flushed as they are written (not quiet, -l) fail at the
// first packet; buffered ones (-q, -qq) when the run ends. With -q -l the
// "input:" line is the first write that fails (-v reports nothing after it),
// and its reason is the one told. The -O file of a run whose standard output
// failed only at the end is complete.
TEST(WriteFailures, FullStandardOutputEndsTheRunWith255) {
  TempDir dir;
  std::string in = write_datagrams(dir, 3);
  std::string dump = dir.file("out.pcap");
  RunOptions to_full;
  to_full.stdout_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(to_full.stdout_fd, 0);
  const std::vector<std::string> cases[] = {
      {}, {"-l"}, {"-q"}, {"-qq"}, {"-q", "-l", "-v"}, {"-q", "-O", dump}};
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(joined(args));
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
  const std::vector<std::string> cases[] = {{"-V"},       {"-h"},       {"-W", "sideways"},
                                            {"-l", "-V"}, {"-l", "-h"}, {"-l", "-W", "sideways"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(joined(args));
    RunResult r = run_pavex(args, to_full);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "fatal: standard output: No space left on device\n");
  }
  close(to_full.stdout_fd);
}

// The reader of standard output is gone before pavex starts; with -q the
// little output there is stays in the buffer until the run ends, with -q -l
// the "input:" line already fails.
TEST(WriteFailures, ReaderGoneBeforeTheEndEndsTheRunWithBrokenPipe) {
  TempDir dir;
  std::string in = write_datagrams(dir, 3);
  std::string dump = dir.file("out.pcap");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  RunOptions to_nobody;
  to_nobody.stdout_fd = fds[1];
  const std::vector<std::string> cases[] = {{"-q"}, {"-qq"}, {}, {"-q", "-l"}, {"-q", "-O", dump}};
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(joined(args));
    args.insert(args.end(), {"-I", in, "item"});
    RunResult r = run_pavex(args, to_nobody);
    EXPECT_EQ(r.status, SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
  close(fds[1]);
  expect_records(dump, 3);
}

// The reason told is that of the write that failed, not what later calls left
// in errno: the first -t stamp looks for the zone's file, and a zone that does
// not exist leaves "No such file or directory" behind.
TEST(WriteFailures, ReasonIsThatOfTheFailedWrite) {
  TempDir dir;
  std::string in = write_datagrams(dir, 3);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  struct Case {
    int stdout_fd;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string no_space = "fatal: standard output: No space left on device\n";
  const Case cases[] = {
      {full, {"-t"}, 255, no_space},
      {fds[1], {"-t"}, SIGPIPE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args) + (c.stdout_fd == full ? " > /dev/full" : " | (gone)"));
    RunOptions options;
    options.stdout_fd = c.stdout_fd;
    options.env = {"TZ=No/Such_Zone"};
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-I", in, "item"});
    RunResult r = run_pavex(args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  close(full);
  close(fds[1]);
}

// With -O - the capture is standard output, and a reader of it that went
// away ends the run as one of the text does: SIGPIPE's status and no message,
// whether the capture fails as the run ends (a few records) or during it.
// The text, on standard error, ends as after SIGPIPE.
TEST(WriteFailures, ReaderOfCaptureOnStandardOutputGoneEndsWithBrokenPipe) {
  TempDir dir;
  std::string few = dir.file("few.pcap");
  ASSERT_EQ(rename(write_datagrams(dir, 3).c_str(), few.c_str()), 0);
  std::string many = write_datagrams(dir, 2000);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  RunOptions to_nobody;
  to_nobody.stdout_fd = fds[1];
  struct Case {
    std::string option;
    std::string in;
    std::string err_tail;
  };
  const Case cases[] = {
      {"-q", few, kReportLine + "  item 2 of the capture, padded a little"},
      {"-qq", many, kReportLine},
      {"-x", many, "exit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " -I " + c.in);
    RunResult r = run_pavex({c.option, "-I", c.in, "-O", "-", "item"}, to_nobody);
    EXPECT_EQ(r.status, SIGPIPE);
    EXPECT_EQ(r.err.rfind("input: " + c.in + "\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("fatal"), std::string::npos) << r.err;
    std::string tail = r.err.substr(r.err.size() - std::min(r.err.size(), c.err_tail.size() + 80));
    EXPECT_NE(tail.find(c.err_tail), std::string::npos) << tail;
  }
  close(fds[1]);
}
