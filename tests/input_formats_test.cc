// Capture input beyond the classic pcap file: pcapng files (written here
// block by block, since libpcap's writer only writes pcap) and captures read
// from standard input with -I -, redirected and through a real pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

// Appends value in the section's byte order.
void put(std::string& out, uint64_t value, int bytes, bool big_endian) {
  for (int i = 0; i < bytes; ++i) {
    int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// One pcapng block: type, total length, body padded to 32 bits, total length.
std::string block(uint32_t type, const std::string& body, bool big_endian) {
  std::string padded = body;
  padded.resize((body.size() + 3) / 4 * 4, '\0');
  uint32_t total = static_cast<uint32_t>(12 + padded.size());
  std::string out;
  put(out, type, 4, big_endian);
  put(out, total, 4, big_endian);
  out += padded;
  put(out, total, 4, big_endian);
  return out;
}

// A pcapng file: a section header, one interface of link_type, and one
// enhanced packet per record. Time stamps count microseconds (the default
// resolution) or, when nanoseconds is set, nanoseconds (if_tsresol 9).
std::string pcapng(const std::vector<frames::Record>& records, uint16_t link_type, bool big_endian,
                   bool nanoseconds = false) {
  std::string shb;
  put(shb, 0x1A2B3C4D, 4, big_endian);    // byte-order magic
  put(shb, 1, 2, big_endian);             // major version
  put(shb, 0, 2, big_endian);             // minor version
  put(shb, ~uint64_t{0}, 8, big_endian);  // section length not given
  std::string out = block(0x0A0D0D0A, shb, big_endian);

  std::string idb;
  put(idb, link_type, 2, big_endian);
  put(idb, 0, 2, big_endian);      // reserved
  put(idb, 65535, 4, big_endian);  // snap length
  if (nanoseconds) {
    put(idb, 9, 2, big_endian);           // if_tsresol
    put(idb, 1, 2, big_endian);           // option length
    idb += std::string("\x09\0\0\0", 4);  // 10^-9, padded to 32 bits
    put(idb, 0, 4, big_endian);           // end of options
  }
  out += block(1, idb, big_endian);

  for (const frames::Record& r : records) {
    uint64_t stamp = static_cast<uint64_t>(r.seconds) * 1000000 + r.micros;
    if (nanoseconds) stamp *= 1000;
    std::string epb;
    put(epb, 0, 4, big_endian);  // interface 0
    put(epb, stamp >> 32, 4, big_endian);
    put(epb, stamp & 0xffffffff, 4, big_endian);
    put(epb, r.bytes.size(), 4, big_endian);  // captured length
    put(epb, r.bytes.size(), 4, big_endian);  // original length
    epb.append(r.bytes.begin(), r.bytes.end());
    out += block(6, epb, big_endian);
  }
  return out;
}

// Two packets, one of which matches GET, captured at 09:05:03.000250 and
// 09:05:04.500000 UTC.
std::vector<frames::Record> two_packets(bool ethernet) {
  frames::Bytes request = frames::ipv4(
      {.source = "192.168.1.5", .destination = "10.0.0.80"},
      frames::tcp(1025, 80, frames::kAck | frames::kPsh, frames::bytes_of("GET / HTTP/1.0")));
  frames::Bytes answer =
      frames::ipv4({.source = "10.0.0.53", .destination = "192.168.1.5", .protocol = 17},
                   frames::udp(53, 32768, frames::bytes_of("no match here")));
  if (ethernet) {
    request = frames::ethernet(request);
    answer = frames::ethernet(answer);
  }
  return {{request, 1058778303, 250}, {answer, 1058778304, 500000}};
}

const std::string kReport =
    "\nT 2003/07/21 09:05:03.000250 192.168.1.5:1025 -> 10.0.0.80:80 [AP]\n"
    "GET / HTTP/1.0\n#exit\n";

TEST(InputFormats, ReadsPcapngFiles) {
  struct Case {
    const char* name;
    uint16_t link_type;  // pcapng link type number
    bool ethernet;
    bool big_endian;
    bool nanoseconds;
  };
  const Case cases[] = {
      {"ethernet, little-endian section", 1, true, false, false},
      {"ethernet, big-endian section", 1, true, true, false},
      {"raw IPv4, no link header", 101, false, false, false},
      {"nanosecond time stamps", 1, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("in.pcapng");
    write_file(path, pcapng(two_packets(c.ethernet), c.link_type, c.big_endian, c.nanoseconds));
    RunResult r = run_pavex({"-I", path, "-t", "-W", "none", "GET"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + path + "\nmatch: GET\n#" + kReport);
  }
}

// A pcapng input gives the same -O file as the same frames in a pcap file:
// the whole frames, their time stamps and the link type.
TEST(InputFormats, WritesPcapngMatchesAsPcap) {
  TempDir dir;
  std::string in = dir.file("in.pcapng");
  std::string out = dir.file("out.pcap");
  std::vector<frames::Record> records = two_packets(true);
  write_file(in, pcapng(records, 1, false));
  RunResult r = run_pavex({"-R", "-q", "-I", in, "-O", out, "GET"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<frames::Record> written;
  int link_type = -1;
  ASSERT_TRUE(frames::read_capture(out, &written, &link_type));
  EXPECT_EQ(link_type, 1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].bytes, records[0].bytes);
  EXPECT_EQ(written[0].seconds, records[0].seconds);
  EXPECT_EQ(written[0].micros, records[0].micros);
}

TEST(InputFormats, ReadsCaptureFromStandardInput) {
  TempDir dir;
  std::string pcap = dir.file("in.pcap");
  std::string ng = dir.file("in.pcapng");
  ASSERT_TRUE(frames::write_capture(pcap, two_packets(true)));
  write_file(ng, pcapng(two_packets(true), 1, false));
  const std::string expected = "input: -\nmatch: GET\n#" + kReport;

  // Standard input redirected from a file.
  for (const std::string& path : {pcap, ng}) {
    SCOPED_TRACE(path);
    RunOptions options;
    options.stdin_path = path;
    RunResult r = run_pavex({"-I", "-", "-t", "-W", "none", "GET"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }

  // Through a pipe, which libpcap cannot seek in.
  for (const std::string& path : {pcap, ng}) {
    SCOPED_TRACE("pipe from " + path);
    RunOptions options;
    options.env = {"TZ=UTC"};
    RunResult r = run_program(
        "/bin/sh",
        {"sh", "-c", "cat \"$1\" | \"$2\" -I - -t -W none GET", "sh", path, pavex_binary()},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
}

TEST(InputFormats, RefusesStandardInputThatIsNoCapture) {
  TempDir dir;
  std::string text = dir.file("notes.txt");
  write_file(text, "GET / HTTP/1.0\r\n");
  const struct {
    const char* name;
    std::string stdin_path;
    const char* reason;  // part of libpcap's error text
  } cases[] = {{"empty", "/dev/null", "truncated dump file"},
               {"text", text, "unknown file format"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stdin_path = c.stdin_path;
    RunResult r = run_pavex({"-I", "-", "GET"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
