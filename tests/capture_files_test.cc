// The capture files a run reads and writes, through the binary: a capture
// much larger than the read buffer pavex gives its input (1 MiB), with
// records that straddle the buffer's boundaries, read from a file and through
// a pipe, whole and cut short; the exact messages for paths that cannot be
// opened; and the refusal to write over the capture being read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
constexpr size_t kFrameOverhead = 14 + 20 + 8;  // Ethernet, IPv4 and UDP headers
constexpr size_t kBuffer = size_t{1} << 20;
constexpr size_t kRecord = 1058;  // the usual record, header included

const std::string kLine = "\nU 10.0.0.1:1000 -> 10.0.0.2:2000\n";

// Numbered datagrams filling about two and a half buffers, laid out so that
// one record's header straddles the end of the first buffer and another
// record's data the end of the second.
struct LargeCapture {
  std::vector<frames::Record> records;
  size_t header_across = 0;  // file offset of the record whose header straddles
  size_t data_across = 0;    // file offset of the record whose data straddles
};

LargeCapture large_capture() {
  LargeCapture capture;
  size_t offset = kFileHeader;
  auto add = [&](size_t record_size) {
    std::string payload = "datagram " + std::to_string(capture.records.size()) + " ";
    payload.resize(record_size - kRecordHeader - kFrameOverhead, 'x');
    capture.records.push_back({frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, payload)});
    offset += record_size;
  };
  // Usual records, then one longer one, so that the next record begins at `at`.
  auto fill_to = [&](size_t at) {
    while (at - offset > 2 * kRecord) add(kRecord);
    add(at - offset);
  };
  fill_to(kBuffer - 8);
  capture.header_across = offset;
  add(kRecord);
  fill_to(2 * kBuffer - 500);
  capture.data_across = offset;
  add(kRecord);
  while (offset < 2 * kBuffer + kBuffer / 2) add(kRecord);
  return capture;
}

// pavex -qq -e with the capture at path on -I (through a pipe when piped)
// and -O out.
RunResult run_through(const std::string& path, bool piped, const std::string& out) {
  if (!piped) return run_pavex({"-qq", "-e", "-I", path, "-O", out});
  return run_pavex_fed_by_pipe(path, {"-qq", "-e", "-I", "-", "-O", out});
}

std::string repeated(const std::string& text, size_t count) {
  std::string all;
  for (size_t i = 0; i < count; ++i) all += text;
  return all;
}

}  // namespace

class LargeCaptureFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    capture_ = new LargeCapture(large_capture());
    ASSERT_TRUE(frames::write_capture(dir_->file("large.pcap"), capture_->records));
    bytes_ = new std::string(read_file(dir_->file("large.pcap")));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete capture_;
    delete dir_;
  }

  static TempDir* dir_;
  static LargeCapture* capture_;
  static std::string* bytes_;
};
TempDir* LargeCaptureFile::dir_ = nullptr;
LargeCapture* LargeCaptureFile::capture_ = nullptr;
std::string* LargeCaptureFile::bytes_ = nullptr;

// Every record is reported and written: the -O file is the input, byte for
// byte.
TEST_F(LargeCaptureFile, ReadWholeFromFileAndPipe) {
  ASSERT_GT(bytes_->size(), 2 * kBuffer + kBuffer / 2);
  std::string path = dir_->file("large.pcap");
  std::string out = dir_->file("out.pcap");
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "through a pipe" : "from the file");
    RunResult r = run_through(path, piped, out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + (piped ? std::string("-") : path) + "\noutput: " + out + "\n" +
                         repeated(kLine, capture_->records.size()));
    EXPECT_TRUE(read_file(out) == *bytes_) << "the -O file differs from the input";
  }
}

// A file cut inside a record beyond the first buffer ends the run with
// libpcap's read error; the records before the cut are reported and written.
TEST_F(LargeCaptureFile, CutShortEndsWithTheReadError) {
  struct Case {
    const char* name;
    size_t record_at;  // the record that is cut
    size_t cut_at;     // where the file ends
  };
  const Case cases[] = {
      {"inside the header across the first buffer's end", capture_->header_across,
       capture_->header_across + 12},
      {"inside the data across the second buffer's end", capture_->data_across, 2 * kBuffer + 100},
  };
  std::string out = dir_->file("out.pcap");
  for (const Case& c : cases) {
    std::string path = dir_->file("cut.pcap");
    write_file(path, bytes_->substr(0, c.cut_at));
    std::string libpcap_text = frames::read_error(path);
    ASSERT_NE(libpcap_text, "");
    size_t whole = 0;  // records before the cut one
    for (size_t offset = kFileHeader; offset < c.record_at; ++whole) {
      offset += kRecordHeader + capture_->records[whole].bytes.size();
    }
    for (bool piped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (piped ? ", through a pipe" : ", from the file"));
      RunResult r = run_through(path, piped, out);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "pcap loop: " + libpcap_text + "\n");
      EXPECT_EQ(r.out, "input: " + (piped ? std::string("-") : path) + "\noutput: " + out + "\n" +
                           repeated(kLine, whole));
      EXPECT_TRUE(read_file(out) == bytes_->substr(0, c.record_at))
          << "the -O file is not the input up to the cut record";
    }
  }
}

namespace {

// libpcap's own message for a capture file it cannot open or whose header it
// cannot read.
std::string libpcap_open_error(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* capture = pcap_open_offline(path.c_str(), error);
  if (capture != nullptr) pcap_close(capture);
  return error;
}

}  // namespace

// A path that cannot be opened or read as a capture ends start-up with the
// words libpcap has for it, which name the reason once: for -I that text
// alone, as libpcap would word it had it opened the file (a system error
// number left over from another call never follows it), for -O "fatal: "
// and "<path>: <reason>".
TEST(CaptureFilePaths, UnopenablePathsGiveTheirMessages) {
  TempDir dir;
  std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      in, {{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "payload")}}));
  std::string missing = dir.file("missing.pcap");
  std::string no_dir = dir.file("no/such/dir/out.pcap");
  std::string text = dir.file("notes.txt");
  write_file(text, "GET / HTTP/1.0\r\n");
  std::string empty = dir.file("empty.pcap");
  write_file(empty, "");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-I", missing}, "", missing + ": No such file or directory\n"},
      {{"-R", "-I", dir.path()}, "", "error reading dump file: Is a directory\n"},
      {{"-R", "-I", text}, "", "unknown file format\n"},
      {{"-R", "-I", empty}, "", libpcap_open_error(empty) + "\n"},
      {{"-I", in, "-O", no_dir},
       "input: " + in + "\n",
       "fatal: " + no_dir + ": No such file or directory\n"},
      {{"-I", in, "-O", dir.path()},
       "input: " + in + "\n",
       "fatal: " + dir.path() + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = run_pavex(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// -O naming the file that -I reads, under any name, is refused before the
// file is created anew (which would empty it) and before anything is printed.
// Another file with the same bytes is no such name.
TEST(CaptureFilePaths, OutputNamingTheInputIsRefused) {
  TempDir dir;
  std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      in, {{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "payload")}}));
  const std::string original = read_file(in);
  std::string hard_link = dir.file("hard.pcap");
  std::string symbolic_link = dir.file("symbolic.pcap");
  std::string copy = dir.file("copy.pcap");
  ASSERT_EQ(link(in.c_str(), hard_link.c_str()), 0);
  ASSERT_EQ(symlink("in.pcap", symbolic_link.c_str()), 0);
  write_file(copy, original);
  int appending = open(in.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);

  struct Case {
    std::vector<std::string> args;
    bool input_on_stdin;    // -I - reads the file from standard input
    bool output_on_stdout;  // -O - writes to the file opened for appending
  };
  const Case cases[] = {
      {{"-I", in, "-O", in}, false, false},
      {{"-I", in, "-O", dir.path() + "/./in.pcap"}, false, false},
      {{"-I", hard_link, "-O", in}, false, false},
      {{"-I", in, "-O", symbolic_link}, false, false},
      {{"-I", "-", "-O", hard_link}, true, false},
      {{"-I", in, "-O", "-"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunOptions options;
    if (c.input_on_stdin) options.stdin_path = in;
    if (c.output_on_stdout) options.stdout_fd = appending;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-R", "-q", "payload"});
    RunResult r = run_pavex(args, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fatal: output file " + c.args[3] + " is the input file\n");
    EXPECT_EQ(read_file(in), original);
  }
  close(appending);

  RunResult r = run_pavex({"-R", "-q", "-I", in, "-O", copy, "payload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(copy), original);
}
