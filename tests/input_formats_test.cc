// Capture input beyond the classic pcap file: pcapng files and captures read
// from standard input with -I -, redirected and through a real pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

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
    write_file(path,
               frames::pcapng(two_packets(c.ethernet), c.link_type, c.big_endian, c.nanoseconds));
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
  write_file(in, frames::pcapng(records, 1, false));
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
  write_file(ng, frames::pcapng(two_packets(true), 1, false));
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
    RunResult r = run_pavex_fed_by_pipe(path, {"-I", "-", "-t", "-W", "none", "GET"});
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
