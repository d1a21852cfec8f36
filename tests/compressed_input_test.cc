// Compressed captures read with -I: every format from a file, from standard
// input and through a pipe, with classic pcap and pcapng inside; several
// members or frames in one file; damaged and cut-short streams; and files
// that only look compressed. The compressed files are made with each codec's
// own command-line tool, with its default settings except for xz, whose
// fastest preset keeps the tests quick and decodes through the same path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

struct Format {
  const char* name;     // as the messages name it
  const char* command;  // compresses the file "$1" to standard output
};
const Format kFormats[] = {
    {"gzip", "gzip -c \"$1\""},    {"bzip2", "bzip2 -c \"$1\""}, {"xz", "xz -0 -c \"$1\""},
    {"zstd", "zstd -q -c \"$1\""}, {"lz4", "lz4 -q -c \"$1\""},
};

// Runs a shell command with "$1" and "$2" set; the test fails when it does.
void shell(const std::string& command, const std::string& one, const std::string& two = "") {
  RunResult r = run_program("/bin/sh", {"sh", "-c", command, "sh", one, two});
  ASSERT_EQ(r.status, 0) << command << ": " << r.err;
}

std::string compress(const Format& format, const std::string& path) {
  std::string packed = path + "." + format.name;
  shell(std::string(format.command) + " > \"$2\"", path, packed);
  return packed;
}

// count TCP packets of 1200 payload bytes: every 40th a request (GET or
// POST), the others filler letters that compress about as badly as real
// traffic. 5000 of them make a capture of 6 MB, larger than the 1 MiB read
// buffer of the input and than lz4's 4 MiB blocks.
std::vector<frames::Record> traffic(int count) {
  std::vector<frames::Record> records;
  uint32_t state = 12345;
  for (int i = 0; i < count; ++i) {
    std::string payload;
    if (i % 40 == 0) {
      payload = (i % 80 == 0 ? "GET /page/" : "POST /form/") + std::to_string(i) + " HTTP/1.0\r\n";
    }
    while (payload.size() < 1200) {
      state = state * 1103515245 + 12345;
      payload.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    records.push_back({frames::tcp_frame("192.168.1.5", 40000, "10.0.0.80", 80,
                                         frames::kAck | frames::kPsh, payload),
                       1058778303 + i / 100, (i % 100) * 10000});
  }
  return records;
}

// The reports, after the input banner.
std::string after_banner(const std::string& out) {
  size_t end = out.find('\n');
  return end == std::string::npos ? "" : out.substr(end + 1);
}

// pavex on the uncompressed capture: the output a compressed one must give.
std::string search(const std::string& path) {
  RunResult r = run_pavex({"-I", path, "GET|POST"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return after_banner(r.out);
}

// A search that read the input named in its banner as input_name and gave
// the reports expected.
void expect_search(const RunResult& r, const std::string& input_name, const std::string& expected) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "input: " + input_name + "\n" + expected);
}

RunResult search_through_pipe(const std::string& path) {
  return run_pavex_fed_by_pipe(path, {"-I", "-", "GET|POST"});
}

TEST(CompressedInput, ReadsEveryFormatLikeTheUncompressedCapture) {
  TempDir dir;
  std::vector<frames::Record> records = traffic(5000);
  std::string pcap = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(pcap, records));
  std::string pcapng = dir.file("capture.pcapng");
  records.resize(1000);
  write_file(pcapng, frames::pcapng(records, 1, false));

  for (const std::string& plain : {pcap, pcapng}) {
    std::string expected = search(plain);
    ASSERT_NE(expected.find("GET /page/0 "), std::string::npos);
    for (const Format& format : kFormats) {
      SCOPED_TRACE(plain + " with " + format.name);
      std::string packed = compress(format, plain);

      expect_search(run_pavex({"-I", packed, "GET|POST"}), packed, expected);
      RunOptions redirected;  // a regular file, but not opened by pavex
      redirected.stdin_path = packed;
      expect_search(run_pavex({"-I", "-", "GET|POST"}, redirected), "-", expected);
      expect_search(search_through_pipe(packed), "-", expected);
    }
  }
}

// What parallel compressors and appending rotations produce: gzip members,
// bzip2 and xz streams, zstd and lz4 frames, one after the other.
TEST(CompressedInput, ReadsMembersAndFramesOneAfterTheOther) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(300)));
  std::string expected = search(plain);
  // Split inside a record: only the whole decompressed stream is a capture.
  std::string whole = read_file(plain);
  std::string head = dir.file("head");
  std::string tail = dir.file("tail");
  write_file(head, whole.substr(0, whole.size() / 3));
  write_file(tail, whole.substr(whole.size() / 3));
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    std::string joined = dir.file(std::string("joined.") + format.name);
    shell("cat \"$1\" > \"$2\"", compress(format, head), joined);
    shell("cat \"$1\" >> \"$2\"", compress(format, tail), joined);
    expect_search(run_pavex({"-I", joined, "GET|POST"}), joined, expected);
  }
}

// A damaged stream: the packets decoded before the damage was found are
// reported, then one line names the input and the damage, with status 255.
TEST(CompressedInput, ReportsPacketsBeforeDamageThenFails) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(5000)));
  const std::string first_report_end = "GET /page/0 ";
  std::string expected = search(plain);
  size_t first_report = expected.find(first_report_end) + first_report_end.size();

  enum class Damage { kCutEarly, kCutLate, kFlippedLate };
  for (const Format& format : kFormats) {
    std::string packed = compress(format, plain);
    std::string bytes = read_file(packed);
    size_t late = bytes.size() * 85 / 100;
    for (Damage damage : {Damage::kCutEarly, Damage::kCutLate, Damage::kFlippedLate}) {
      SCOPED_TRACE(std::string(format.name) + " damage " + std::to_string(int(damage)));
      std::string damaged = dir.file(std::string("damaged.") + format.name);
      std::string changed = bytes;
      if (damage == Damage::kCutEarly) changed.resize(10);
      if (damage == Damage::kCutLate) changed.resize(late);
      if (damage == Damage::kFlippedLate) {
        for (size_t i = late; i < late + 16; ++i) changed[i] ^= 0x55;
      }
      write_file(damaged, changed);

      RunResult r = run_pavex({"-I", damaged, "GET|POST"});
      EXPECT_EQ(r.status, 255);
      std::string prefix = damaged + ": damaged " + format.name + " stream: ";
      EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      if (damage == Damage::kFlippedLate) {
        // What a damaged frame gave before its check failed may differ.
        std::string reports = after_banner(r.out);
        EXPECT_EQ(reports.compare(0, first_report, expected, 0, first_report), 0) << reports;
        continue;
      }
      EXPECT_EQ(r.err, prefix + "unexpected end of data\n");
      if (damage == Damage::kCutEarly) {
        EXPECT_EQ(r.out, "");  // not even a capture header came out
      } else {
        std::string reports = after_banner(r.out);
        EXPECT_GT(reports.size(), first_report);
        EXPECT_EQ(expected.compare(0, reports.size(), reports), 0) << reports;
        EXPECT_FALSE(r.out.ends_with("exit\n"));
      }
    }
  }
}

// gzip checks a member's CRC only at its end. A wrong CRC is found after
// every packet was read; and when libpcap stops earlier, on a record that
// cannot be, the rest of the stream is still read to tell whether the stream
// is to blame or the capture inside it. The capture is larger than the
// input's 1 MiB buffer, so that the first fill of it does not reach the CRC.
TEST(CompressedInput, NamesDamageThatOnlyTheLastCheckFinds) {
  TempDir dir;
  std::string whole = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(whole, traffic(2000)));
  // The same capture with its 150th record claiming 16 MiB (the header of a
  // capture written here is in this machine's byte order, little-endian).
  std::string bytes = read_file(whole);
  size_t at = 24;
  for (int i = 0; i < 150; ++i) {
    uint32_t caplen = 0;
    for (int k = 3; k >= 0; --k) caplen = caplen << 8 | static_cast<uint8_t>(bytes[at + 8 + k]);
    at += 16 + caplen;
  }
  bytes[at + 8 + 3] = 1;
  std::string bad_record = dir.file("bad-record.pcap");
  write_file(bad_record, bytes);
  RunResult bad_plain = run_pavex({"-I", bad_record, "GET|POST"});
  ASSERT_EQ(bad_plain.status, 255);
  ASSERT_EQ(bad_plain.err.compare(0, 11, "pcap loop: "), 0) << bad_plain.err;

  const struct {
    const char* name;
    std::string plain;
    bool wrong_crc;
    std::string err;  // after the path
  } cases[] = {
      {"wrong CRC", whole, true, ": damaged gzip stream: incorrect data check\n"},
      {"wrong CRC, impossible record", bad_record, true,
       ": damaged gzip stream: incorrect data check\n"},
      {"impossible record", bad_record, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = compress(kFormats[0], c.plain);
    std::string changed = read_file(packed);
    if (c.wrong_crc) changed[changed.size() - 8] ^= 1;  // CRC-32, then the length
    write_file(packed, changed);
    RunResult r = run_pavex({"-I", packed, "GET|POST"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err.empty() ? bad_plain.err : packed + c.err);
    // Every record before the damage was reported, as from the plain file.
    RunResult plain = run_pavex({"-I", c.plain, "GET|POST"});
    std::string expected = after_banner(plain.out);
    if (plain.status == 0) expected.resize(expected.size() - std::string("exit\n").size());
    EXPECT_EQ(after_banner(r.out), expected);
  }
}

// A zstd frame that asks for a window beyond the 128 MiB that zstd -d
// allows by default is refused as zstd -d refuses it, not taken for damage.
TEST(CompressedInput, RefusesAZstdWindowBeyondTheDefaultLimit) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(10)));
  std::string packed = dir.file("capture.pcap.zst");
  // From a pipe zstd cannot size the window to the input: it keeps 2 GiB.
  shell("zstd -q --long=31 -c < \"$1\" > \"$2\"", plain, packed);
  RunResult r = run_pavex({"-I", packed, "GET|POST"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            packed + ": cannot read zstd stream: Frame requires too much memory for decoding\n");
}

// Only a capture compressed whole is read decompressed: a compressed text is
// refused as the text itself is, and files that merely begin like a
// compressed one keep the messages of what they are.
TEST(CompressedInput, RefusesWhatIsNoCompressedCapture) {
  TempDir dir;
  std::string text = dir.file("notes.txt");
  write_file(text, "GET / HTTP/1.0\r\n");
  RunResult as_text = run_pavex({"-I", text, "GET"});
  ASSERT_EQ(as_text.status, 255);
  ASSERT_NE(as_text.err.find("unknown file format"), std::string::npos) << as_text.err;

  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    RunResult r = run_pavex({"-I", compress(format, text), "GET"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, as_text.err);
  }

  const struct {
    const char* name;
    std::string contents;
    const char* reason;  // libpcap's text
  } lookalikes[] = {
      {"bzip2 magic without a block size", "BZhello, world\n", "unknown file format"},
      {"only the gzip magic", "\x1f\x8b", "only got 2"},
  };
  for (const auto& c : lookalikes) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("lookalike");
    write_file(path, c.contents);
    RunResult r = run_pavex({"-I", path, "GET"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stream"), std::string::npos) << r.err;
  }
}

}  // namespace
