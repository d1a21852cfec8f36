// Start-up and exit of the built binary: the banners and what -q leaves out,
// the "exit" line behind unreported marks, the link-type table, the -O file
// and the failures that end start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;
using frames::Bytes;

namespace {

// Replaces every "IN" and "OUT" word by the capture paths of a test.
std::string with_paths(std::string text, const std::string& in, const std::string& out) {
  for (auto [word, path] : {std::pair{"IN", in}, std::pair{"OUT", out}}) {
    for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += path.size()) {
      text.replace(at, std::string(word).size(), path);
    }
  }
  return text;
}

Bytes datagram(std::string_view payload) {
  return frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 99, payload);
}
const std::string kDatagramLine = "\nU 10.0.0.1:53 -> 10.0.0.2:99\n";

struct Scenario {
  std::vector<std::string> args;  // "IN" and "OUT" stand for the paths
  std::vector<frames::Record> records;
  std::string out;
};

void expect_scenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(testing::PrintToString(s.args));
    TempDir dir;
    std::string in = dir.file("in.pcap");
    std::string out = dir.file("out.pcap");
    ASSERT_TRUE(frames::write_capture(in, s.records));
    std::vector<std::string> args;
    for (const std::string& a : s.args) args.push_back(with_paths(a, in, out));
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, with_paths(s.out, in, out));
  }
}

}  // namespace

TEST(Startup, BannersAndQuietness) {
  const std::vector<frames::Record> one = {{datagram("GET x")}};
  const std::string report = kDatagramLine + "GET x\n";
  expect_scenarios({
      {{"-W", "none", "-I", "IN"}, one, "input: IN\n#" + report + "exit\n"},
      {{"-W", "none", "-q", "-I", "IN"}, one, "input: IN\n" + report},
      {{"-W", "none", "-I", "IN", "GET", "udp"},
       one,
       "input: IN\nfilter: ip and ( udp )\nmatch: GET\n#" + report + "exit\n"},
      {{"-W", "none", "-q", "-I", "IN", "GET", "udp"}, one, "input: IN\n" + report},
      {{"-W", "none", "-I", "IN", "-O", "OUT"},
       one,
       "input: IN\noutput: OUT\n#" + report + "exit\n"},
      {{"-W", "none", "-q", "-I", "IN", "-O", "OUT", "GET", "udp"},
       one,
       "input: IN\noutput: OUT\n" + report},
      {{"-qq", "-I", "IN", "-O", "OUT"}, one, "input: IN\noutput: OUT\n" + kDatagramLine},
      // An empty expression prints no match banner.
      {{"-W", "none", "-I", "IN", ""}, one, "input: IN\n#" + report + "exit\n"},
  });
}

TEST(Startup, ExitLineStandsBehindUnreportedMarks) {
  const frames::Record hit{datagram("hit")}, miss{datagram("miss")};
  const std::string hit_report = kDatagramLine + "hit\n";
  const std::vector<std::string> args = {"-W", "none", "-I", "IN", "hit"};
  expect_scenarios({
      {args, {hit, miss, miss}, "input: IN\nmatch: hit\n#" + hit_report + "##exit\n"},
      {args, {miss, hit}, "input: IN\nmatch: hit\n##" + hit_report + "exit\n"},
      {args, {}, "input: IN\nmatch: hit\nexit\n"},
      {{"-q", "-W", "none", "-I", "IN", "hit"}, {hit, miss}, "input: IN\n" + hit_report},
  });
}

TEST(Startup, LinkTypes) {
  const Bytes ip = frames::ipv4({.protocol = 17}, frames::udp(53, 99, frames::bytes_of("x")));
  const Bytes snap = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};  // LLC/SNAP, IPv4
  auto with_link = [&](Bytes link, const Bytes& tail = {}) {
    link.insert(link.end(), tail.begin(), tail.end());
    link.insert(link.end(), ip.begin(), ip.end());
    return link;
  };
  const Bytes address_family = {2, 0, 0, 0};  // AF_INET in the writer's byte order
  const std::pair<int, Bytes> cases[] = {
      {0 /* NULL */, with_link(address_family)},
      {1 /* EN10MB */, frames::ethernet(ip)},
      {6 /* IEEE802 */, with_link(Bytes(14, 0x10), snap)},
      {8 /* SLIP */, with_link(Bytes(16, 0))},
      {9 /* PPP */, with_link({0xff, 0x03, 0x00, 0x21})},
      {10 /* FDDI */, with_link(Bytes(13, 0x50), snap)},
      {12 /* RAW */, ip},
      {105 /* IEEE802_11 */, with_link(Bytes(24, 0x08), snap)},
      {113 /* LINUX_SLL */, with_link({0, 0, 0, 1, 0, 6, 1, 2, 3, 4, 5, 6, 0, 0, 0x08, 0x00})},
      {276 /* LINUX_SLL2 */, frames::linux_sll2(ip)},
      {228 /* IPV4 */, ip},
      {127 /* IEEE802_11_RADIO */,
       frames::radiotap(0x02, {0x00}, with_link(Bytes(24, 0x08), snap))},
  };
  for (const auto& [link_type, frame] : cases) {
    SCOPED_TRACE(link_type);
    TempDir dir;
    std::string in = dir.file("in.pcap");
    ASSERT_TRUE(frames::write_capture(in, {{frame}}, link_type));
    RunResult r = run_pavex({"-qq", "-I", in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "input: " + in + "\n" + kDatagramLine);
  }
}

// 802.11 (link type 105): each data frame's header length comes from its
// frame control field; management and control frames are passed over, and
// still take a place in the trailing window.
TEST(Startup, Ieee80211HeaderFollowsFrameControl) {
  auto datagram = [](std::string_view text) {
    return frames::ipv4({.protocol = 17}, frames::udp(53, 99, frames::bytes_of(text)));
  };
  auto wifi = [&](uint8_t control, uint8_t flags, size_t mac_header_len, std::string_view text) {
    return frames::Record{frames::ieee802_11(control, flags, mac_header_len, datagram(text))};
  };
  // Byte 0 of the frame control: 0x08 data, 0x88 QoS data, 0x80 beacon
  // (management), 0xd4 acknowledgement (control). Byte 1: ToDS 0x01, FromDS
  // 0x02, Order 0x80.
  const frames::Record plain = wifi(0x08, 0x01, 24, "plain");
  const frames::Record beacon = wifi(0x80, 0x00, 26, "beacon");
  const frames::Record ack = wifi(0xd4, 0x00, 24, "ack");
  const frames::Record qos = wifi(0x88, 0x02, 26, "qos");
  auto report = [](std::string_view text) { return kDatagramLine + std::string(text) + "\n"; };
  const struct {
    std::vector<std::string> args;
    std::vector<frames::Record> records;
    std::string out;
  } cases[] = {
      {{},
       {plain, wifi(0x08, 0x03, 30, "four addresses"), qos, wifi(0x88, 0x03, 32, "qos four"),
        wifi(0x88, 0x82, 30, "qos ht"), wifi(0x88, 0x83, 36, "qos four ht"),
        wifi(0x08, 0x80, 24, "order without qos"), beacon, ack},
       report("plain") + report("four addresses") + report("qos") + report("qos four") +
           report("qos ht") + report("qos four ht") + report("order without qos")},
      // The acknowledgement fills the window that the match opened.
      {{"-A", "1", "plain"}, {plain, qos}, report("plain") + report("qos")},
      {{"-A", "1", "plain"}, {plain, ack, qos}, report("plain")},
      {{"-A", "2", "plain"}, {plain, beacon, qos}, report("plain") + report("qos")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    std::string in = dir.file("in.pcap");
    ASSERT_TRUE(frames::write_capture(in, c.records, 105));
    std::vector<std::string> args = {"-q", "-W", "none", "-I", in};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + in + "\n" + c.out);
  }
}

// An 802.11 frame with every extra header field, captured up to every length:
// reported once its UDP ports are captured, passed over before, never read
// beyond what was captured.
TEST(Startup, Ieee80211FrameCutAtEveryLength) {
  const Bytes frame = frames::ieee802_11(
      0x88, 0x83, 36, frames::ipv4({.protocol = 17}, frames::udp(53, 99, frames::bytes_of("x"))));
  const size_t needed = 36 + 8 + 20 + 4;
  std::vector<frames::Record> records;
  for (size_t caplen = 1; caplen <= frame.size(); ++caplen) {
    records.push_back({.bytes = frame, .caplen = static_cast<uint32_t>(caplen)});
  }
  records.push_back({.bytes = Bytes{}});  // nothing captured at all
  TempDir dir;
  std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(in, records, 105));
  // -e reports the frames whose payload is cut to nothing or less.
  RunResult r = run_pavex({"-qq", "-e", "-I", in});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = "input: " + in + "\n";
  for (size_t caplen = needed; caplen <= frame.size(); ++caplen) expected += kDatagramLine;
  EXPECT_EQ(r.out, expected);
}

// Link types next to the supported ones: 3 Mb Ethernet, raw IPv6 without
// --ipv6, and 802.11 behind the Prism, AVS and PPI radio headers.
TEST(Startup, UnsupportedLinkTypeFailsAfterTheBanners) {
  for (int link_type : {2, 229, 119, 163, 192}) {
    SCOPED_TRACE(link_type);
    TempDir dir;
    std::string in = dir.file("in.pcap");
    ASSERT_TRUE(frames::write_capture(in, {{datagram("x")}}, link_type));
    RunResult r = run_pavex({"-I", in, "x"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "input: " + in + "\nmatch: x\n");
    EXPECT_EQ(r.err, "fatal: unsupported interface type " + std::to_string(link_type) + "\n");
  }
}

TEST(Startup, OutputFileHoldsExactlyTheReportedFrames) {
  Bytes long_hit = frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 99, "hit" + std::string(97, '-'));
  Bytes empty = frames::tcp_frame("10.0.0.1", 1, "10.0.0.2", 2, frames::kAck, "");
  const std::vector<frames::Record> records = {
      {datagram("hit"), 100, 1},
      {datagram("miss"), 100, 2},  // in the window of the match
      {frames::ethernet(frames::ipv4({.protocol = 2}, Bytes(8, 0))), 100, 3},  // IGMP
      {empty, 100, 4},                                                 // examined with -e, no match
      {.bytes = long_hit, .seconds = 100, .micros = 5, .caplen = 60},  // cut by the snap length
      {empty, 100, 6},                                                 // in the window
      {datagram("miss"), 100, 7},
  };
  TempDir dir;
  std::string in = dir.file("in.pcap");
  std::string out = dir.file("out.pcap");
  ASSERT_TRUE(frames::write_capture(in, records));
  RunResult r = run_pavex({"-qq", "-e", "-A", "1", "-I", in, "-O", out, "hit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "input: " + in + "\noutput: " + out + "\n" + kDatagramLine + kDatagramLine +
                       kDatagramLine + "\nT 10.0.0.1:1 -> 10.0.0.2:2 [A]\n");

  std::vector<frames::Record> written;
  int link_type = -1;
  ASSERT_TRUE(frames::read_capture(out, &written, &link_type));
  EXPECT_EQ(link_type, 1);
  const size_t reported[] = {0, 1, 4, 5};
  ASSERT_EQ(written.size(), std::size(reported));
  for (size_t i = 0; i < written.size(); ++i) {
    const frames::Record& expected = records[reported[i]];
    SCOPED_TRACE(reported[i]);
    size_t kept = expected.caplen != 0 ? expected.caplen : expected.bytes.size();
    EXPECT_EQ(written[i].bytes, Bytes(expected.bytes.begin(), expected.bytes.begin() + kept));
    EXPECT_EQ(written[i].seconds, expected.seconds);
    EXPECT_EQ(written[i].micros, expected.micros);
    EXPECT_EQ(written[i].wire_length, expected.bytes.size());
  }
}

// With -O - the capture owns standard output: it is the capture that -O
// writes to a file, and the text that the same run would print goes to
// standard error, byte for byte but for the name in the "output:" line.
TEST(Startup, CaptureOnStandardOutputMovesTheTextToStandardError) {
  TempDir dir;
  std::string in = dir.file("in.pcap");
  std::string out = dir.file("out.pcap");
  ASSERT_TRUE(frames::write_capture(
      in, {{datagram("GET one")}, {datagram("miss")}, {datagram("GET two")}}));
  const std::vector<std::string> cases[] = {{}, {"-q"}, {"-qq", "-t"}, {"-l", "-x"}};
  for (const std::vector<std::string>& options : cases) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-I", in, "-O", "OUTPUT", "GET"});
    args[args.size() - 2] = out;
    RunResult to_file = run_pavex(args);
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    args[args.size() - 2] = "-";
    RunResult to_stdout = run_pavex(args);
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, read_file(out));
    std::string text = to_file.out;
    text.replace(text.find("output: " + out), out.size() + 8, "output: -");
    EXPECT_EQ(to_stdout.err, text);
  }
}

TEST(Startup, FailuresEndWithStatus255) {
  TempDir dir;
  std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(in, {{datagram("one")}, {datagram("two")}}));
  // The second record cut short: the file ends in the middle of its bytes.
  std::string whole = read_file(in);
  std::string cut = dir.file("cut.pcap");
  write_file(cut, whole.substr(0, whole.size() - 10));
  std::string text = dir.file("text.pcap");
  write_file(text, "not a capture file at all\n");
  std::string missing_dir_out = dir.file("no/such/dir/out.pcap");

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_head;  // standard error begins with this
  };
  const Case cases[] = {
      {{"-I", dir.file("missing.pcap")}, "", dir.file("missing.pcap")},
      {{"-I", text}, "", ""},
      {{"-I", in, "-O", missing_dir_out}, "input: " + in + "\n", "fatal: " + missing_dir_out},
      {{"-d", "pavex-no-such-device", "-R"}, "", ""},
      // A read error in the capture loop ends the run; no "exit" line.
      {{"-I", cut, "-W", "none"}, "input: " + cut + "\n#" + kDatagramLine + "one\n", "pcap loop: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = run_pavex(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.rfind(c.err_head, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

TEST(Startup, ReaderGoingAwayEndsWithSigpipeStatus) {
  TempDir dir;
  std::string in = dir.file("in.pcap");
  // Far more output than a pipe holds.
  std::vector<frames::Record> records(3000, frames::Record{datagram(std::string(200, 'p'))});
  ASSERT_TRUE(frames::write_capture(in, records));
  RunResult r = run_program("/bin/bash", {"bash", "-c",
                                          "\"$0\" -I \"$1\" | head -c 1 >/dev/null; "
                                          "echo ${PIPESTATUS[0]}",
                                          pavex_binary(), in});
  EXPECT_EQ(r.out, "13\n") << r.err;
}
