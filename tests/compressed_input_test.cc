// Compressed captures read with -I: every format from a file and through a
// pipe, with classic pcap and pcapng inside; several members or frames in
// one file, padding and skippable frames; damaged and cut-short streams, and
// how much of them is reported; errors given without waiting for the rest of
// the input; how little is decompressed before the privilege drop; and files
// that only look compressed. The compressed files are made with each codec's
// own command-line tool, with its default settings except for xz, whose
// fastest preset keeps the tests quick and decodes through the same path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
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

// Every pair of a row of first and a row of second.
template <typename A, typename B, size_t N, size_t M>
std::vector<std::pair<A, B>> cross(const A (&first)[N], const B (&second)[M]) {
  std::vector<std::pair<A, B>> pairs;
  for (const A& a : first) {
    for (const B& b : second) pairs.emplace_back(a, b);
  }
  return pairs;
}

// While it lives, this process (and so every pavex it starts) may run on one
// core only: pavex then decompresses in the thread that searches, where with
// more cores it decompresses in a thread of its own.
class OneCore {
 public:
  explicit OneCore(bool one) {
    if (!one || sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &first);
        break;
      }
    }
    narrowed_ = sched_setaffinity(0, sizeof first, &first) == 0;
    EXPECT_TRUE(narrowed_);
  }
  ~OneCore() {
    if (narrowed_) sched_setaffinity(0, sizeof all_, &all_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t all_ = {};
  bool narrowed_ = false;
};

// The runs of a damage table: on one core, and on all the machine has.
constexpr bool kOneCoreOrAll[] = {true, false};

std::string cores_name(bool one_core) {
  return one_core ? "one core" : "all cores";
}

// Each format from a file and through a pipe (the two ways its first bytes
// are looked at), once from a redirected standard input, and pcapng once.
TEST(CompressedInput, ReadsEveryFormatLikeTheUncompressedCapture) {
  TempDir dir;
  std::vector<frames::Record> records = traffic(5000);
  std::string pcap = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(pcap, records));
  std::string expected = search(pcap);
  ASSERT_NE(expected.find("GET /page/0 "), std::string::npos);
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    std::string packed = compress(format, pcap);
    expect_search(run_pavex({"-I", packed, "GET|POST"}), packed, expected);
    expect_search(search_through_pipe(packed), "-", expected);
  }

  RunOptions redirected;  // a regular file, but not opened by pavex
  redirected.stdin_path = compress(kFormats[0], pcap);
  expect_search(run_pavex({"-I", "-", "GET|POST"}, redirected), "-", expected);

  std::string pcapng = dir.file("capture.pcapng");
  records.resize(1000);
  write_file(pcapng, frames::pcapng(records, 1, false));
  std::string packed = compress(kFormats[3], pcapng);
  expect_search(run_pavex({"-I", packed, "GET|POST"}), packed, search(pcapng));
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
// The line is whole however long the input's name: the files lie deep.
TEST(CompressedInput, ReportsPacketsBeforeDamageThenFails) {
  TempDir dir;
  std::string deep =
      dir.file(std::string(200, 'd')) + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
  shell("mkdir -p \"$1\"", deep);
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
    for (auto [one_core, damage] :
         cross(kOneCoreOrAll, {Damage::kCutEarly, Damage::kCutLate, Damage::kFlippedLate})) {
      SCOPED_TRACE(std::string(format.name) + " damage " + std::to_string(int(damage)) + ", " +
                   cores_name(one_core));
      OneCore cores(one_core);
      std::string damaged = deep + "/damaged." + format.name;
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

// The capture at path with its record number index (from 0) claiming
// 16 MiB, written to a file named name (the header of a capture written here
// is in this machine's byte order, little-endian).
std::string with_impossible_record(const TempDir& dir, const std::string& path, int index,
                                   const std::string& name) {
  std::string bytes = read_file(path);
  size_t at = 24;
  for (int i = 0; i < index; ++i) {
    uint32_t caplen = 0;
    for (int k = 3; k >= 0; --k) caplen = caplen << 8 | static_cast<uint8_t>(bytes[at + 8 + k]);
    at += 16 + caplen;
  }
  bytes[at + 8 + 3] = 1;
  write_file(dir.file(name), bytes);
  return dir.file(name);
}

// gzip checks a member's CRC only at its end. A wrong CRC is found after
// every packet was read. When libpcap stops earlier, on a record that cannot
// be, the compressed bytes already read are decoded on to tell whether the
// stream is to blame or the capture inside it, but nothing more is read: a
// CRC beyond them does not hold up the answer. The large capture is larger
// than the input's 1 MiB buffer, so that the first fill of it does not reach
// the CRC; the small one is read whole at once.
TEST(CompressedInput, NamesDamageThatOnlyTheLastCheckFinds) {
  TempDir dir;
  std::string whole = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(whole, traffic(2000)));
  std::string small = dir.file("small.pcap");
  ASSERT_TRUE(frames::write_capture(small, traffic(100)));
  std::string bad_record = with_impossible_record(dir, whole, 150, "bad-record.pcap");
  std::string small_bad_record = with_impossible_record(dir, small, 50, "small-bad-record.pcap");

  struct Case {
    const char* name;
    std::string plain;
    bool wrong_crc;
    std::string err;  // after the path; none: as from the plain capture
  };
  const Case cases[] = {
      {"wrong CRC", whole, true, ": damaged gzip stream: incorrect data check\n"},
      {"wrong CRC beyond the input read, impossible record", bad_record, true, ""},
      {"wrong CRC, impossible record, all read", small_bad_record, true,
       ": damaged gzip stream: incorrect data check\n"},
      {"impossible record", bad_record, false, ""},
  };
  for (auto [one_core, c] : cross(kOneCoreOrAll, cases)) {
    SCOPED_TRACE(std::string(c.name) + ", " + cores_name(one_core));
    std::string packed = compress(kFormats[0], c.plain);
    std::string changed = read_file(packed);
    if (c.wrong_crc) changed[changed.size() - 8] ^= 1;  // CRC-32, then the length
    write_file(packed, changed);
    OneCore cores(one_core);
    RunResult r = run_pavex({"-I", packed, "GET|POST"});
    RunResult plain = run_pavex({"-I", c.plain, "GET|POST"});
    EXPECT_EQ(r.status, 255);
    if (c.err.empty()) {
      ASSERT_EQ(plain.err.compare(0, 11, "pcap loop: "), 0) << plain.err;
      EXPECT_EQ(r.err, plain.err);
    } else {
      EXPECT_EQ(r.err, packed + c.err);
    }
    // Every record before the damage was reported, as from the plain file.
    std::string expected = after_banner(plain.out);
    if (plain.status == 0) expected.resize(expected.size() - std::string("exit\n").size());
    EXPECT_EQ(after_banner(r.out), expected);
  }
}

// zstd frames that need what pavex does not have are refused as unreadable,
// not taken for damage, and the line says what is missing: a window beyond
// the 128 MiB that zstd -d allows by default (with the command that reads
// it, and the whole path however long), or the dictionary a frame was made
// with.
TEST(CompressedInput, NamesWhatAZstdFrameNeeds) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(10)));
  // Samples to train a dictionary on: pieces of the capture itself.
  shell(
      "for i in $(seq 40); do tail -c +$((i * 300)) \"$1\" | head -c 1500 > \"$2/sample$i\"; done"
      " && zstd -q --train \"$2\"/sample* -o \"$2/dictionary\" --maxdict=4096",
      plain, dir.path());
  std::string long_dir = dir.file(std::string(200, 'd')) + "/" + std::string(200, 'e');
  shell("mkdir -p \"$1\"", long_dir);

  const struct {
    const char* name;
    std::string packed;
    const char* command;  // writes the compressed "$1" to "$2"
    std::string err;      // after the path
  } cases[] = {
      // From a pipe zstd cannot size the window to the input: it keeps 2 GiB.
      {"window of 2 GiB", dir.file("window.zst"), "zstd -q --long=31 -c < \"$1\" > \"$2\"",
       ": cannot read zstd stream: the frame asks for a 2048 MiB window, beyond the 128 MiB "
       "limit; zstd -d --long=31 -c " +
           dir.file("window.zst") + " | pavex -I - ... reads it\n"},
      {"window, long path", long_dir + "/" + std::string(200, 'f'),
       "zstd -q --long=31 -c < \"$1\" > \"$2\"",
       ": cannot read zstd stream: the frame asks for a 2048 MiB window, beyond the 128 MiB "
       "limit; zstd -d --long=31 -c " +
           long_dir + "/" + std::string(200, 'f') + " | pavex -I - ... reads it\n"},
      {"dictionary", dir.file("dictionary.zst"),
       "zstd -q -D \"$(dirname \"$2\")/dictionary\" -c \"$1\" > \"$2\"",
       ": cannot read zstd stream: the frame needs a dictionary to be read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell(c.command, plain, c.packed);
    RunResult r = run_pavex({"-I", c.packed, "GET|POST"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.packed + c.err);
  }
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

// What each format's own tool reads besides plain members and frames: zero
// bytes after gzip and bzip2 data (tape and block-device padding), and
// skippable frames before zstd and lz4 frames (pzstd writes one before each
// frame), from a file and through a pipe. Data after the padding is damage.
TEST(CompressedInput, ReadsPaddingAndSkippableFramesAsTheirToolsDo) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(300)));
  std::string expected = search(plain);
  // A skippable frame of 4 bytes (magic 0x184D2A5F), in octal for printf.
  const std::string skippable = "printf '\\137\\052\\115\\030\\004\\000\\000\\000abcd'; ";
  const struct {
    const char* name;
    std::string command;  // writes the file made from "$1" to standard output
    const char* format;   // when it is damage: the format named
  } cases[] = {
      {"gzip, zero padding", "gzip -c \"$1\"; head -c 1000 /dev/zero", nullptr},
      {"bzip2, zero padding", "bzip2 -c \"$1\"; head -c 1000 /dev/zero", nullptr},
      {"pzstd", "pzstd -q -c \"$1\"", nullptr},
      {"zstd after a skippable frame", skippable + "zstd -q -c \"$1\"", nullptr},
      {"lz4 after a skippable frame", skippable + "lz4 -q -c \"$1\"", nullptr},
      {"gzip, data after the padding", "gzip -c \"$1\"; head -c 10 /dev/zero; echo x", "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.command.starts_with("pzstd") &&
        run_program("/bin/sh", {"sh", "-c", "command -v pzstd"}).status != 0) {
      continue;  // pzstd is not installed everywhere zstd is
    }
    std::string packed = dir.file("packed");
    shell("{ " + c.command + "; } > \"$2\"", plain, packed);
    if (c.format == nullptr) {
      expect_search(run_pavex({"-I", packed, "GET|POST"}), packed, expected);
      expect_search(search_through_pipe(packed), "-", expected);
      continue;
    }
    RunResult r = run_pavex({"-I", packed, "GET|POST"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, packed + ": damaged " + c.format +
                         " stream: data after the zero padding at its end\n");
    std::string reports = after_banner(r.out);
    EXPECT_EQ(reports, expected.substr(0, expected.size() - std::string("exit\n").size()));
  }
}

// The offset of the block at index in the first frame of a zstd file
// (RFC 8878: frame header, then blocks with a 3-byte header each).
size_t zstd_block_offset(const std::string& bytes, int index) {
  uint8_t descriptor = static_cast<uint8_t>(bytes[4]);
  bool single_segment = (descriptor & 0x20) != 0;
  const size_t dictionary_sizes[] = {0, 1, 2, 4};
  const size_t content_sizes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  size_t at = 5 + (single_segment ? 0 : 1) + dictionary_sizes[descriptor & 3] +
              content_sizes[descriptor >> 6];
  for (int i = 0; i < index; ++i) {
    uint32_t header = static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                      static_cast<uint8_t>(bytes[at + 2]) << 16;
    bool rle = (header >> 1 & 3) == 1;
    at += 3 + (rle ? 1 : header >> 3);
  }
  return at;
}

// The offset of the block at index in the first frame of an lz4 file (the
// lz4 frame format: magic, descriptor, blocks with a 4-byte size each and a
// 4-byte checksum when the descriptor says so).
size_t lz4_block_offset(const std::string& bytes, int index) {
  uint8_t flags = static_cast<uint8_t>(bytes[4]);
  size_t at = 4 + 2 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0) + 1;
  size_t checksum = (flags & 0x10) != 0 ? 4 : 0;
  for (int i = 0; i < index; ++i) {
    uint32_t size = 0;
    for (int k = 3; k >= 0; --k) size = size << 8 | static_cast<uint8_t>(bytes[at + k]);
    at += 4 + (size & 0x7FFFFFFF) + checksum;
  }
  return at;
}

// zstd and lz4 give nothing from a call that fails, so a decoder that asks a
// call for much output loses good packets before the damage. Damage that a
// unit (block, checksum) of its own holds must cost that unit alone: every
// packet that the intact blocks before it hold is reported, and then the
// damage. The tools fill each block but the last: 128 KiB for zstd, 64 KiB
// for lz4 -B4; the block damaged is the 21st, far beyond the input's 1 MiB
// buffer.
TEST(CompressedInput, KeepsEveryPacketBeforeTheDamagedUnit) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(5000)));
  constexpr int kDamaged = 20;  // the index of the block damaged
  enum class Site { kLastFourBytes, kZstdBlockHeader, kLz4BlockHeader, kLz4BlockChecksum };
  struct Case {
    const char* name;
    const char* format;
    const char* compress;  // "$1" to standard output
    Site site;
    size_t block_size;  // the content of a block; 0: the whole capture is intact
  };
  const Case cases[] = {
      {"zstd frame checksum", "zstd", "zstd -q -c \"$1\"", Site::kLastFourBytes, 0},
      {"zstd block header", "zstd", "zstd -q -c \"$1\"", Site::kZstdBlockHeader, 128 << 10},
      {"lz4 content checksum", "lz4", "lz4 -q -c \"$1\"", Site::kLastFourBytes, 0},
      {"lz4 block size", "lz4", "lz4 -q -B4 -c \"$1\"", Site::kLz4BlockHeader, 64 << 10},
      {"lz4 block checksum", "lz4", "lz4 -q -B4 -BX -c \"$1\"", Site::kLz4BlockChecksum, 64 << 10},
  };
  for (auto [one_core, c] : cross(kOneCoreOrAll, cases)) {
    SCOPED_TRACE(std::string(c.name) + ", " + cores_name(one_core));
    std::string packed = dir.file("packed");
    shell(std::string(c.compress) + " > \"$2\"", plain, packed);
    std::string bytes = read_file(packed);
    switch (c.site) {
      case Site::kLastFourBytes:
        bytes.back() ^= 1;
        break;
      case Site::kZstdBlockHeader:
        bytes[zstd_block_offset(bytes, kDamaged)] |= 0x06;  // block type 3, which is reserved
        break;
      case Site::kLz4BlockHeader:
        bytes[lz4_block_offset(bytes, kDamaged) + 3] = 0x7F;  // larger than the largest block
        break;
      case Site::kLz4BlockChecksum:
        bytes[lz4_block_offset(bytes, kDamaged + 1) - 1] ^= 1;
        break;
    }
    write_file(packed, bytes);
    // The capture as far as the intact blocks hold it.
    std::string intact = read_file(plain);
    if (c.block_size != 0) intact.resize(kDamaged * c.block_size);
    std::string prefix = dir.file("intact.pcap");
    write_file(prefix, intact);
    RunResult from_prefix = run_pavex({"-I", prefix, "GET|POST"});
    OneCore cores(one_core);
    RunResult r = run_pavex({"-I", packed, "GET|POST"});
    EXPECT_EQ(r.status, 255);
    std::string damaged = packed + ": damaged " + c.format + " stream: ";
    EXPECT_EQ(r.err.compare(0, damaged.size(), damaged), 0) << r.err;
    std::string expected = after_banner(from_prefix.out);
    if (from_prefix.status == 0) expected.resize(expected.size() - std::string("exit\n").size());
    EXPECT_EQ(after_banner(r.out), expected);
  }
}

// lz4 frames of each kind that lz4 writes. Where a frame has no block
// checksums, its content checksum is computed outside liblz4: intact frames
// pass, and a damaged checksum is named as liblz4 names it, after every
// packet the frame held. The last frame's checksum is the one damaged.
TEST(CompressedInput, ChecksTheContentOfLz4FramesOfEachKind) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(5000)));
  std::string expected = search(plain);
  const std::string exit_line = "exit\n";
  ASSERT_TRUE(expected.ends_with(exit_line)) << expected;
  std::string before_damage = expected.substr(0, expected.size() - exit_line.size());
  struct Kind {
    const char* name;
    const char* compress;  // "$1" to standard output
  };
  const Kind kinds[] = {
      {"independent 4 MiB blocks", "lz4 -q -c \"$1\""},
      {"linked blocks", "lz4 -q -BD -c \"$1\""},
      {"64 KiB blocks and the content size", "lz4 -q -B4 --content-size -c \"$1\""},
      {"block checksums", "lz4 -q -BX -c \"$1\""},
      {"two frames",
       "{ head -c 3000000 \"$1\" | lz4 -q -c; tail -c +3000001 \"$1\" | lz4 -q -c; }"},
  };
  for (auto [one_core, kind] : cross(kOneCoreOrAll, kinds)) {
    SCOPED_TRACE(std::string(kind.name) + ", " + cores_name(one_core));
    std::string packed = dir.file("packed.lz4");
    shell(std::string(kind.compress) + " > \"$2\"", plain, packed);
    OneCore cores(one_core);
    expect_search(run_pavex({"-I", packed, "GET|POST"}), packed, expected);
    std::string bytes = read_file(packed);
    bytes.back() ^= 1;
    write_file(packed, bytes);
    RunResult r = run_pavex({"-I", packed, "GET|POST"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, packed + ": damaged lz4 stream: ERROR_contentChecksum_invalid\n");
    EXPECT_EQ(after_banner(r.out), before_damage);
  }
}

// libpcap stops on a record whose length is out of bounds; damage further on
// is named only when the decoding, from where the reader stood, reaches it
// without reading another block of the file. Whether a thread had decoded
// ahead must not change the verdict. Here the bad record ends the first gzip
// member, the second member's header (with a long comment) runs past the
// first 256 KiB block of the file, and its data check is damaged: a reader
// that took bytes of both blocks in one read used to name that damage when
// the thread was ahead, and libpcap's error otherwise.
TEST(CompressedInput, VerdictOnABadRecordDoesNotDependOnTheDecodingThread) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(320)));
  std::string bytes = read_file(plain);
  // The offsets of the records: each a 16-byte header, its length at 8.
  std::vector<size_t> starts;
  for (size_t at = 24; at + 16 <= bytes.size();) {
    starts.push_back(at);
    uint32_t length = 0;
    memcpy(&length, bytes.data() + at + 8, 4);
    at += 16 + length;
  }
  ASSERT_EQ(starts.size(), 320u);
  constexpr int kBad = 300;
  uint32_t too_long = 0x7fffffff;
  memcpy(bytes.data() + starts[kBad] + 8, &too_long, 4);
  std::string first = dir.file("first"), second = dir.file("second");
  write_file(first, bytes.substr(0, starts[kBad + 1]));
  write_file(second, bytes.substr(starts[kBad + 1]));
  std::string one = dir.file("first.gz"), two = dir.file("second.gz");
  shell("gzip -n -c \"$1\" > \"$2\"", first, one);
  shell("gzip -n -c \"$1\" > \"$2\"", second, two);
  std::string member = read_file(one);
  std::string next = read_file(two);
  constexpr size_t kBlock = 256 << 10;
  ASSERT_LT(member.size() + 10, kBlock);
  next[3] |= 0x10;  // FCOMMENT
  next.insert(10, std::string(kBlock - member.size() + 1000, 'c') + '\0');
  next[next.size() - 8] ^= 1;  // the data check
  ASSERT_LT(member.size() + next.size(), 2 * kBlock);
  std::string packed = dir.file("packed.gz");
  write_file(packed, member + next);

  RunResult alone;
  {
    OneCore cores(true);
    alone = run_pavex({"-I", packed, "GET|POST"});
  }
  EXPECT_EQ(alone.status, 255);
  EXPECT_EQ(alone.err.find("damaged"), std::string::npos) << alone.err;
  // The thread is ahead of the reader or not, as it happens: several runs.
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult r = run_pavex({"-I", packed, "GET|POST"});
    EXPECT_EQ(r.status, alone.status);
    EXPECT_EQ(r.err, alone.err);
    EXPECT_EQ(r.out, alone.out);
  }
}

// Damage that only a stream's final check finds may garble the capture's
// header; the start-up steps that depend on it then name the damage, not a
// link type or a filter that the damage made up. The capture's payload is
// random, so that each compressor stores the header's bytes as they are, and
// the link type can be changed in the compressed file.
TEST(CompressedInput, NamesDamageThatGarbledTheHeader) {
  TempDir dir;
  std::string payload;
  uint32_t state = 99;
  for (int i = 0; i < 1200; ++i) {
    state = state * 1103515245 + 12345;
    payload.push_back(static_cast<char>(state >> 16));
  }
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(
      plain, {{frames::tcp_frame("192.168.1.5", 40000, "10.0.0.80", 80, frames::kAck, payload)}}));
  // The header's snap length (65535) and the first byte of its link type (1).
  const std::string snaplen_and_link("\xff\xff\x00\x00\x01", 5);
  const struct {
    const char* name;
    const Format& format;
    std::vector<std::string> filter;
  } cases[] = {
      {"gzip", kFormats[0], {}},
      {"xz", kFormats[2], {}},
      {"zstd", kFormats[3], {}},
      {"lz4", kFormats[4], {}},
      {"gzip with a filter", kFormats[0], {"tcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = compress(c.format, plain);
    std::string bytes = read_file(packed);
    size_t at = bytes.find(snaplen_and_link);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 4] = 69;
    write_file(packed, bytes);
    std::vector<std::string> args = {"-I", packed, "GET"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 255);
    std::string damaged = packed + ": damaged " + c.format.name + " stream: ";
    EXPECT_EQ(r.err.compare(0, damaged.size(), damaged), 0) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// A pipe whose writer keeps it open after the bytes given: standard input of
// pavex for as long as the object lives.
class OpenPipe {
 public:
  explicit OpenPipe(const std::string& bytes) {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);  // the bytes must fit: the test must not hang here
    EXPECT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~OpenPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  OpenPipe(const OpenPipe&) = delete;
  OpenPipe& operator=(const OpenPipe&) = delete;
  // The path through which a child opens the read end.
  std::string reader_path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }
  void close_writer() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// When the capture inside a compressed stream turns out bad (a record that
// cannot be, or no capture at all), the answer comes at once: pavex does not
// wait for the rest of the input, which a live producer may never close.
TEST(CompressedInput, AnswersWithoutWaitingForTheRestOfTheInput) {
  TempDir dir;
  std::string capture = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(capture, traffic(300)));
  std::string bad_record = with_impossible_record(dir, capture, 100, "bad-record.pcap");
  RunResult bad_plain = run_pavex({"-I", bad_record, "GET|POST"});
  ASSERT_EQ(bad_plain.err.compare(0, 11, "pcap loop: "), 0) << bad_plain.err;
  std::string text = dir.file("notes.txt");
  write_file(text, "GET / HTTP/1.0\r\n");
  RunResult as_text = run_pavex({"-I", text, "GET"});
  ASSERT_NE(as_text.err.find("unknown file format"), std::string::npos) << as_text.err;

  const struct {
    const char* name;
    std::string command;  // writes the compressed input, from "$1", to standard output
    const RunResult& like;
  } cases[] = {
      {"bzip2, impossible record", "bzip2 -c \"$1\"", bad_plain},
      {"gzip of zeros", "head -c 100000000 /dev/zero | gzip -c", as_text},
      {"xz of a text", "xz -0 -c \"$1\"", as_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = dir.file("packed");
    shell(c.command + " > \"$2\"", &c.like == &bad_plain ? bad_record : text, packed);
    OpenPipe input(read_file(packed));
    RunOptions options;
    options.stdin_path = input.reader_path();
    options.timeout_seconds = 60;
    RunResult r = run_pavex({"-I", "-", "GET|POST"}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.like.err);
    EXPECT_EQ(after_banner(r.out), after_banner(c.like.out));
  }
}

// nobody's user id, or -1 when there is no such account.
long nobody_uid() {
  const passwd* account = getpwnam("nobody");
  return account == nullptr ? -1 : static_cast<long>(account->pw_uid);
}

// The real user id of process pid, from /proc, or -1.
long uid_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) return std::stol(line.substr(4));
  }
  return -1;
}

// The uid pid runs as, once it is wanted (or after about 20 s without).
long uid_when(pid_t pid, long wanted) {
  long uid = uid_of(pid);
  for (int i = 0; i < 2000 && uid != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uid = uid_of(pid);
  }
  return uid;
}

// As root, pavex decompresses no more than the capture's header needs before
// it gives up root. The pipe holds the first 128 KiB of the compressed
// capture (more than its first block, made small where the default is large)
// and stays open: pavex must drop to nobody with that alone. Decompressing on
// as root would have it wait, as root, for more.
TEST(CompressedInput, DecompressesOnlyTheHeaderBeforeGivingUpRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to see the drop to nobody";
  long nobody = nobody_uid();
  if (nobody < 0) GTEST_SKIP() << "no account nobody";
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(2000)));
  const Format kSmallBlocks[] = {
      {"gzip", "gzip -c \"$1\""},    {"bzip2", "bzip2 -1 -c \"$1\""}, {"xz", "xz -0 -c \"$1\""},
      {"zstd", "zstd -q -c \"$1\""}, {"lz4", "lz4 -q -B4 -c \"$1\""},
  };
  for (const Format& format : kSmallBlocks) {
    SCOPED_TRACE(format.name);
    std::string packed = compress(format, plain);
    OpenPipe input(read_file(packed).substr(0, 128 << 10));
    RunOptions options;
    options.stdin_path = input.reader_path();
    TempDir run_dir;
    Started started = start_pavex({"-I", "-", "GET|POST"}, run_dir.path(), options);
    ASSERT_TRUE(started.child.started());
    EXPECT_EQ(uid_when(started.child.pid(), nobody), nobody);
    input.close_writer();
    RunResult r = wait_started(started);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              std::string("-: damaged ") + format.name + " stream: unexpected end of data\n");
  }
}

}  // namespace

// Not a byte of the capture is read as root: with nothing in the pipe yet,
// pavex has given up root already. (Before, a pcapng's blocks before its
// first interface, or a compressed file that held no capture, were read
// whole as root.) Given no byte at all, it then refuses the input as it
// refuses an empty file.
TEST(CompressedInput, ReadsNothingBeforeGivingUpRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to see the drop to nobody";
  long nobody = nobody_uid();
  if (nobody < 0) GTEST_SKIP() << "no account nobody";
  TempDir dir;
  std::string empty = dir.file("empty");
  write_file(empty, "");
  RunOptions from_empty;
  from_empty.stdin_path = empty;
  RunResult like = run_pavex({"-I", "-", "GET"}, from_empty);
  ASSERT_EQ(like.status, 255);

  OpenPipe input("");
  RunOptions options;
  options.stdin_path = input.reader_path();
  Started started = start_pavex({"-I", "-", "GET"}, dir.path(), options);
  ASSERT_TRUE(started.child.started());
  EXPECT_EQ(uid_when(started.child.pid(), nobody), nobody);
  input.close_writer();
  RunResult r = wait_started(started);
  EXPECT_EQ(r.status, like.status);
  EXPECT_EQ(r.err, like.err);
  EXPECT_EQ(r.out, like.out);
}

// A terminating signal ends the run at once while the decompression thread
// works (bzip2, slow to decode: the signal comes with the first report, and
// the pipe holds another megabyte) and while it waits for input that does
// not come (the pipe holds only the start of the capture and stays open); the
// -O file then holds whole records, the first of those the whole run writes.
TEST(CompressedInput, SignalEndsTheRunWhileDecompressing) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(5000)));
  std::string whole_out = dir.file("whole.pcap");
  ASSERT_EQ(run_pavex({"-q", "-I", plain, "-O", whole_out, "GET|POST"}).status, 0);
  std::string whole = read_file(whole_out);

  const struct {
    const char* name;
    const Format& format;
    size_t given;  // the bytes of the compressed capture in the pipe
  } cases[] = {
      {"busy", kFormats[1], 1000 << 10},
      {"waiting for input", kFormats[0], 256 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPipe input(read_file(compress(c.format, plain)).substr(0, c.given));
    RunOptions options;
    options.stdin_path = input.reader_path();
    TempDir run_dir;  // its own, so that no earlier run's output is taken for this one's
    std::string out = run_dir.file("out.pcap");
    Started p = start_pavex({"-l", "-I", "-", "-O", out, "GET|POST"}, run_dir.path(), options);
    ASSERT_TRUE(p.child.started());
    for (int i = 0; i < 6000 && read_file(p.out_path).find("GET /page/0 ") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(p.child.signal(SIGTERM));
    RunResult r = wait_started(p, 10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("GET /page/0 "), std::string::npos);
    // Whole records: the start of the whole run's file, which pavex reads
    // without complaint.
    std::string written = read_file(out);
    EXPECT_GT(written.size(), 24u);
    EXPECT_EQ(whole.compare(0, written.size(), written), 0);
    RunResult reread = run_pavex({"-q", "-I", out, "GET|POST"});
    EXPECT_EQ(reread.status, 0);
    EXPECT_EQ(reread.err, "");
  }
}

// gzip's deflate data damaged anywhere: at block headers (each field of a
// dynamic header, stored block lengths, block types), inside blocks, and cut
// short. However pavex inflates gzip (ISA-L where it has it), the reports,
// the message and the status are those of a pavex that inflates with zlib
// alone (pavex_zlib_gzip, built beside the tests), and the damage is named
// in zlib's own words for the same bytes, decoded here. The captures are
// gzipped by zlib at several levels (stored blocks at 0) and by igzip, whose
// blocks are shaped differently. Runs are on one core, where what is read
// ahead of the search is the same every time; where zlib's output before the
// damage is all good packets, a run on all the cores must give the same.

// gzip of bytes by zlib at level (windowBits 31: a gzip wrapper).
std::string zlib_gzip(const std::string& bytes, int level) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

// What zlib makes of a gzip file: its output, and why it stopped ("" when
// the stream ended well; "unexpected end of data" when it was cut short).
struct Inflated {
  std::string output;
  std::string reason;
};

// Inflates packed with zlib; with block_starts, collects the bit offset in
// packed of every deflate block's header.
Inflated zlib_inflate(const std::string& packed, std::vector<size_t>* block_starts = nullptr) {
  z_stream z = {};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  Inflated result;
  result.output.resize(16 << 20);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(result.output.data());
  z.avail_out = static_cast<uInt>(result.output.size());
  int status;
  do {
    status = inflate(&z, block_starts != nullptr ? Z_BLOCK : Z_NO_FLUSH);
    if (block_starts != nullptr && status == Z_OK && (z.data_type & 128) != 0) {
      block_starts->push_back(z.total_in * 8 - (z.data_type & 7));
    }
  } while (block_starts != nullptr && status == Z_OK);
  if (status == Z_DATA_ERROR) {
    result.reason = z.msg;
  } else if (status != Z_STREAM_END) {
    result.reason = "unexpected end of data";
  }
  result.output.resize(z.total_out);
  inflateEnd(&z);
  return result;
}

class GzipDamage : public testing::TestWithParam<int> {};

TEST_P(GzipDamage, IsReportedAsZlibReportsIt) {
  if (zlib_gzip_binary() == nullptr) {
    GTEST_SKIP() << "this build inflates gzip with zlib alone: nothing to compare with";
  }
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(60)));
  std::string plain_bytes = read_file(plain);
  int level = GetParam();
  std::string packed;
  if (level >= 0) {
    packed = zlib_gzip(plain_bytes, level);
  } else {
    shell("igzip -c -1 \"$1\" > \"$2\"", plain, plain + ".gz");
    packed = read_file(plain + ".gz");
  }
  std::vector<size_t> starts;
  Inflated whole = zlib_inflate(packed, &starts);
  ASSERT_EQ(whole.reason, "");
  ASSERT_EQ(whole.output, plain_bytes);
  starts.pop_back();  // where the trailer starts
  ASSERT_FALSE(starts.empty());

  // Damage to the fields of the first block's header and further into the
  // block, to the second block's and the last one's headers, and cuts.
  struct Damage {
    size_t bit;
    bool cut;  // cut the file at the byte of bit, else flip the bit
  };
  std::vector<Damage> damages;
  for (size_t offset : {0, 1, 2, 3, 8, 13, 17, 45, 200, 4000}) {
    damages.push_back({starts[0] + offset, false});
  }
  for (size_t offset : {1, 21, 90}) damages.push_back({starts[starts.size() / 2] + offset, false});
  for (size_t offset : {0, 30}) damages.push_back({starts.back() + offset, false});
  damages.push_back({starts[starts.size() / 2] + 16, true});
  if (sanitized_build()) {
    // A run costs ten times as much there: every third damage.
    for (size_t i = 0; i < damages.size(); i += 3) damages[i / 3] = damages[i];
    damages.resize((damages.size() + 2) / 3);
  }
  std::vector<std::string> reasons;
  for (const Damage& damage : damages) {
    if (damage.bit / 8 >= packed.size() - 8) continue;  // in the trailer
    std::string changed = packed;
    if (damage.cut) {
      changed.resize(damage.bit / 8);
    } else {
      changed[damage.bit / 8] ^= static_cast<char>(1 << damage.bit % 8);
    }
    std::string path = dir.file("damaged.gz");
    write_file(path, changed);
    Inflated zlib = zlib_inflate(changed);
    SCOPED_TRACE("bit " + std::to_string(damage.bit) + (damage.cut ? " cut" : " flipped") + ": " +
                 zlib.reason);
    reasons.push_back(zlib.reason);

    RunResult expected;
    RunResult r;
    {
      OneCore cores(true);
      expected = run_program(zlib_gzip_binary(), {"pavex", "-I", path, "."});
      r = run_pavex({"-I", path, "."});
    }
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(r.out, expected.out);
    std::string prefix = path + ": damaged gzip stream: ";
    if (r.err.starts_with(prefix)) {
      EXPECT_EQ(r.err, prefix + zlib.reason + "\n");
    }
    if (zlib.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else if (plain_bytes.starts_with(zlib.output)) {
      // Only good packets came before the damage: every one is reported,
      // however far ahead the decompression thread ran.
      EXPECT_EQ(r.err, prefix + zlib.reason + "\n");
      RunResult all = run_pavex({"-I", path, "."});
      EXPECT_EQ(all.status, expected.status);
      EXPECT_EQ(all.err, expected.err);
      EXPECT_EQ(all.out, expected.out);
    }
  }
  // The damage met zlib's checks of headers and of data, not one of them.
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  EXPECT_GE(reasons.size(), 4u) << testing::PrintToString(reasons);
}

// Bits of a deflate stream, packed first bit lowest.
struct BitWriter {
  std::string bytes;
  int used = 8;  // bits of the last byte
  void bit(unsigned b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    if (b != 0) bytes.back() = static_cast<char>(bytes.back() | 1 << used);
    ++used;
  }
  void put(unsigned value, int count) {  // a number, lowest bit first
    for (int i = 0; i < count; ++i) bit(value >> i & 1);
  }
  void code(unsigned value, int count) {  // a Huffman code, first bit highest
    for (int i = count - 1; i >= 0; --i) bit(value >> i & 1);
  }
  // A dynamic block's header with these code lengths, each written as a
  // 4-bit code of the code-length code.
  void dynamic_header(bool last, const std::vector<int>& literals,
                      const std::vector<int>& distances) {
    put(last, 1);
    put(2, 2);
    put(static_cast<unsigned>(literals.size() - 257), 5);
    put(static_cast<unsigned>(distances.size() - 1), 5);
    put(15, 4);
    for (int i = 0; i < 19; ++i) put(i < 3 ? 0 : 4, 3);  // 16, 17 and 18 first: unused
    for (int length : literals) code(length, 4);
    for (int length : distances) code(length, 4);
  }
};

// Codes that zlib takes although they are incomplete: a distance code of one
// code of one bit, whose other bit pattern is damage ("invalid distance
// code"), and a literal/length code of the end-of-block code alone, with no
// distance code at all. ISA-L need not read them as zlib does; pavex reads
// them as zlib does, damaged or not.
TEST(GzipDamage, ReadsCodesZlibTakesIncomplete) {
  if (zlib_gzip_binary() == nullptr) {
    GTEST_SKIP() << "this build inflates gzip with zlib alone: nothing to compare with";
  }
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(10)));
  std::string capture = read_file(plain);
  ASSERT_LT(capture.size(), 65536u);
  // Every packet comes out, as from the plain capture.
  RunResult from_plain = run_pavex({"-I", plain, "."});
  std::string reports = after_banner(from_plain.out);
  if (from_plain.status == 0) reports.resize(reports.size() - std::string("exit\n").size());
  for (auto [damaged, empty_block_first] : cross({false, true}, {false, true})) {
    SCOPED_TRACE(std::string(damaged ? "damaged" : "whole") +
                 (empty_block_first ? ", after a block of one code" : ""));
    // The capture in a stored block, then "aaaa": a literal and a match at
    // distance 1, and with damage a match at the missing distance code.
    std::string deflate(1, '\0');
    for (size_t length : {capture.size(), capture.size() ^ 0xffff}) {
      deflate += static_cast<char>(length & 0xff);
      deflate += static_cast<char>(length >> 8 & 0xff);
    }
    deflate += capture;
    BitWriter w;
    if (empty_block_first) {
      std::vector<int> literals(257, 0);
      literals[256] = 1;
      w.dynamic_header(false, literals, {0});
      w.code(0, 1);  // end of block
    }
    std::vector<int> literals(258, 0);
    literals['a'] = 1;  // code 0
    literals[256] = 2;  // 10
    literals[257] = 2;  // 11: a length of 3
    w.dynamic_header(true, literals, {1, 0});
    w.code(0, 1);
    w.code(3, 2);
    w.code(0, 1);  // distance 1
    if (damaged) {
      w.code(3, 2);
      w.code(1, 1);  // no such distance code
    }
    w.code(2, 2);
    deflate += w.bytes;
    std::string data = capture + "aaaa";
    uint32_t trailer[2] = {
        static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))),
        static_cast<uint32_t>(data.size())};
    std::string packed = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + deflate +
                         std::string(reinterpret_cast<const char*>(trailer), 8);
    Inflated zlib = zlib_inflate(packed);
    EXPECT_EQ(zlib.reason, damaged ? "invalid distance code" : "");
    std::string path = dir.file("crafted.gz");
    write_file(path, packed);

    OneCore cores(true);
    RunResult expected = run_program(zlib_gzip_binary(), {"pavex", "-I", path, "."});
    RunResult r = run_pavex({"-I", path, "."});
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(r.out, expected.out);
    if (damaged) {
      EXPECT_EQ(r.err, path + ": damaged gzip stream: invalid distance code\n");
    }
    EXPECT_EQ(after_banner(r.out), reports);
  }
}

// A deflate block longer than pavex keeps for a second decoding (1 MiB of
// compressed bytes): damage far inside it is zlib's too, in zlib's words
// after zlib's packets, and the block whole reads as the plain capture. The
// capture goes into one block of literals in the fixed code, with damage
// near its end: a match whose distance code (30) does not exist.
TEST(GzipDamage, DeepInsideALongBlockIsZlibs) {
  if (zlib_gzip_binary() == nullptr) {
    GTEST_SKIP() << "this build inflates gzip with zlib alone: nothing to compare with";
  }
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  ASSERT_TRUE(frames::write_capture(plain, traffic(1300)));
  std::string capture = read_file(plain);
  size_t damage_at = capture.size() - 20000;
  // Beyond 1 MiB and the read of the file that goes past it (a literal takes
  // 8 bits or 9).
  ASSERT_GT(damage_at, size_t{3} << 19);
  std::string expected = search(plain);
  for (auto [one_core, damaged] : cross(kOneCoreOrAll, {false, true})) {
    SCOPED_TRACE(cores_name(one_core) + (damaged ? ", damaged" : ", whole"));
    BitWriter w;
    w.put(1, 1);  // the last block
    w.put(1, 2);  // in the fixed code
    for (size_t i = 0; i < capture.size(); ++i) {
      if (damaged && i == damage_at) {
        w.code(1, 7);   // a length of 3
        w.code(30, 5);  // no such distance code
      }
      unsigned byte = static_cast<uint8_t>(capture[i]);
      if (byte < 144) {
        w.code(0x30 + byte, 8);
      } else {
        w.code(0x190 + byte - 144, 9);
      }
    }
    w.code(0, 7);  // end of block
    uint32_t trailer[2] = {
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(capture.data()),
                                    static_cast<uInt>(capture.size()))),
        static_cast<uint32_t>(capture.size())};
    std::string packed = std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + w.bytes +
                         std::string(reinterpret_cast<const char*>(trailer), 8);
    Inflated zlib = zlib_inflate(packed);
    EXPECT_EQ(zlib.reason, damaged ? "invalid distance code" : "");
    std::string path = dir.file("long-block.gz");
    write_file(path, packed);

    OneCore cores(one_core);
    RunResult r = run_pavex({"-I", path, "GET|POST"});
    if (!damaged) {
      expect_search(r, path, expected);
      continue;
    }
    RunResult zlib_run = run_program(zlib_gzip_binary(), {"pavex", "-I", path, "GET|POST"});
    EXPECT_EQ(r.status, zlib_run.status);
    EXPECT_EQ(r.err, path + ": damaged gzip stream: invalid distance code\n");
    EXPECT_EQ(r.err, zlib_run.err);
    EXPECT_EQ(r.out, zlib_run.out);
  }
}

// zlib's levels 0 (stored blocks) and 6 (its default); -1: igzip -1.
INSTANTIATE_TEST_SUITE_P(Compressors, GzipDamage, testing::Values(0, 6, -1));

// Deflate blocks of every size, many shorter than the 32 KiB window, each
// reaching back across its start into the blocks before (a sync flush ends a
// block and keeps the window): the window pavex keeps at every block's start
// must be the output's true last 32 KiB, however the block ended within a
// read. Each file must give the reports of the plain capture, on one core and
// on all.
TEST(GzipBlocks, ShortBlocksReachBackAcrossTheirStarts) {
  TempDir dir;
  std::string plain = dir.file("capture.pcap");
  // Requests much alike, so that the blocks reach far back.
  ASSERT_TRUE(frames::write_item_requests(plain, 6000));
  std::string expected = search(plain);
  std::string bytes = read_file(plain);
  struct Pieces {
    size_t least;
    size_t most;
    int flush;
  };
  const Pieces sizes[] = {{50, 3000, Z_SYNC_FLUSH},
                          {1000, 40000, Z_SYNC_FLUSH},
                          {20000, 70000, Z_SYNC_FLUSH},
                          {10, 500, Z_BLOCK}};
  uint32_t state = 7;
  for (auto [one_core, pieces] : cross(kOneCoreOrAll, sizes)) {
    SCOPED_TRACE(cores_name(one_core) + ", pieces of " + std::to_string(pieces.least) + " to " +
                 std::to_string(pieces.most) + " bytes");
    z_stream z = {};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string packed(deflateBound(&z, bytes.size()) + bytes.size() / 4, '\0');
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    for (size_t at = 0; at < bytes.size();) {
      state = state * 1103515245 + 12345;
      size_t count = std::min(bytes.size() - at,
                              pieces.least + (state >> 8) % (pieces.most - pieces.least + 1));
      z.next_in = reinterpret_cast<Bytef*>(bytes.data() + at);
      z.avail_in = static_cast<uInt>(count);
      ASSERT_EQ(deflate(&z, pieces.flush), Z_OK);
      ASSERT_EQ(z.avail_in, 0u);
      at += count;
    }
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    std::string path = dir.file("blocks.gz");
    write_file(path, packed);
    OneCore cores(one_core);
    expect_search(run_pavex({"-I", path, "GET|POST"}), path, expected);
  }
}
