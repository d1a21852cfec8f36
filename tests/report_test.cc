// Report lines of the built binary on captures written with libpcap: every
// form of the header line, the payload length rules, the decision whether a
// packet is reported and the trailing window, and agreement with tcpdump's
// decode of the same packets.
#include <gtest/gtest.h>

#include <algorithm>
// GCC 12 reports false maybe-uninitialized warnings inside <regex> in
// sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;
using frames::Bytes;
using namespace std::literals;

namespace {

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  std::vector<frames::Record> records;
  std::string out;  // standard output after the "input: " line
};

// Writes the records, runs pavex on them and compares standard output.
void expect_scenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    std::string in = dir.file("in.pcap");
    ASSERT_TRUE(frames::write_capture(in, s.records));
    std::vector<std::string> args{"-I", in};
    args.insert(args.end(), s.args.begin(), s.args.end());
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + in + "\n" + s.out);
  }
}

Bytes filled(size_t n, char c = 'a') {
  return Bytes(n, static_cast<uint8_t>(c));
}

Bytes packet(uint8_t protocol, uint16_t identification, uint16_t flags_offset, const Bytes& body,
             int total_length = -1) {
  frames::Ipv4 h{.protocol = protocol,
                 .identification = identification,
                 .flags_offset = flags_offset,
                 .total_length = total_length};
  return frames::ethernet(frames::ipv4(h, body));
}

Bytes tcp_flags(uint8_t flags) {
  return frames::tcp_frame("10.0.0.1", 1025, "10.0.0.2", 23, flags, "x");
}

// Between two TCP packets: the header line of the packets of these tests.
Bytes tcp_text(std::string_view payload) {
  return frames::tcp_frame("10.0.0.1", 1, "10.0.0.2", 2, frames::kAck | frames::kPsh, payload);
}
const std::string kTcpLine = "\nT 10.0.0.1:1 -> 10.0.0.2:2 [AP]\n";

constexpr uint16_t kMoreFragments = 0x2000;

}  // namespace

TEST(Report, HeaderLineForms) {
  using frames::kAck, frames::kSyn, frames::kFin, frames::kPsh, frames::kUrg, frames::kRst,
      frames::kEce, frames::kCwr;
  const Bytes later_fragment_body = filled(528);
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {tcp_flags(0), "T 10.0.0.1:1025 -> 10.0.0.2:23 []"},
      {tcp_flags(kAck | kPsh), "T 10.0.0.1:1025 -> 10.0.0.2:23 [AP]"},
      {tcp_flags(kFin | kPsh | kUrg), "T 10.0.0.1:1025 -> 10.0.0.2:23 [FUP]"},
      {tcp_flags(kSyn | kAck), "T 10.0.0.1:1025 -> 10.0.0.2:23 [AS]"},
      {tcp_flags(kRst), "T 10.0.0.1:1025 -> 10.0.0.2:23 [R]"},
      {tcp_flags(kCwr | kEce), "T 10.0.0.1:1025 -> 10.0.0.2:23 [EC]"},
      {tcp_flags(0xff), "T 10.0.0.1:1025 -> 10.0.0.2:23 [ASRFUPEC]"},
      {frames::tcp_frame("192.168.1.5", 1025, "10.0.0.80", 80, kAck | kPsh, "GET"),
       "T 192.168.1.5:1025 -> 10.0.0.80:80 [AP]"},
      {frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 32768, "x"),
       "U 10.0.0.1:53 -> 10.0.0.2:32768"},
      {frames::icmp_frame("10.0.0.1", "10.0.0.2", 8, 0, "abcd"), "I 10.0.0.1 -> 10.0.0.2 8:0"},
      {frames::icmp_frame("10.0.0.1", "10.0.0.2", 3, 13, "abcd"), "I 10.0.0.1 -> 10.0.0.2 3:13"},
      // Options in the IP header move the transport header.
      {frames::ethernet(frames::ipv4({.ihl_words = 7}, frames::tcp(7, 8, kSyn, filled(1)))),
       "T 10.0.0.1:7 -> 10.0.0.2:8 [S]"},
      // Don't-fragment alone is no fragment.
      {packet(17, 4660, 0x4000, frames::udp(53, 99, filled(4))), "U 10.0.0.1:53 -> 10.0.0.2:99"},
      // First fragments: the header is shown and the payload begins with it.
      {packet(17, 4660, kMoreFragments, frames::udp(5000, 6000, filled(1472))),
       "U 10.0.0.1:5000 -> 10.0.0.2:6000 4660@0:1480"},
      {packet(6, 4660, kMoreFragments, frames::tcp(1025, 80, kAck | kPsh, filled(5))),
       "T 10.0.0.1:1025 -> 10.0.0.2:80 [AP] 4660@0:25"},
      {packet(1, 9, kMoreFragments, frames::icmp(8, 0, filled(4))),
       "I 10.0.0.1 -> 10.0.0.2 8:0 9@0:8"},
      // Later fragments: no ports, flags, type or code; "+" before the id.
      {packet(17, 4660, 185, later_fragment_body), "U 10.0.0.1 -> 10.0.0.2 +4660@1480:528"},
      {packet(6, 4660, 185, later_fragment_body), "T 10.0.0.1 -> 10.0.0.2 +4660@1480:528"},
      {packet(6, 65535, kMoreFragments | 185, later_fragment_body),
       "T 10.0.0.1 -> 10.0.0.2 +65535@1480:528"},
      {packet(1, 9, 1, filled(12)), "I 10.0.0.1 -> 10.0.0.2 +9@8:12"},
  };
  std::vector<Scenario> scenarios;
  for (const auto& [frame, line] : cases) {
    scenarios.push_back({line.c_str(), {"-qq"}, {{frame}}, "\n" + line + "\n"});
  }
  // The time stamp stands between the line start and the addresses, and the
  // fragment suffix still ends the line.
  scenarios.push_back({"time stamp",
                       {"-qq", "-t"},
                       {{packet(17, 4660, 185, later_fragment_body), 1058778303, 250}},
                       "\nU 2003/07/21 09:05:03.000250 10.0.0.1 -> 10.0.0.2 +4660@1480:528\n"});
  expect_scenarios(scenarios);
}

TEST(Report, PayloadLength) {
  const Bytes ack = frames::tcp_frame("10.0.0.1", 1, "10.0.0.2", 2, frames::kAck, "");
  const std::string ack_line = "\nT 10.0.0.1:1 -> 10.0.0.2:2 [A]\n";
  // IP total length 1500: 20 bytes of IP and of TCP header and 1460 of payload.
  const Bytes big = packet(6, 0, 0, frames::tcp(1, 2, frames::kAck | frames::kPsh, filled(1460)));
  Bytes counted;
  for (int i = 0; i < 100; ++i) counted.push_back(static_cast<uint8_t>('0' + i % 10));
  const Bytes first_fragment = packet(17, 4660, kMoreFragments, frames::udp(5000, 6000, counted));

  expect_scenarios({
      // A 60-byte Ethernet frame: its fill is not payload, so L is 0 and the
      // packet is examined only with -e.
      {"empty acknowledgement", {"-q"}, {{ack}}, ""},
      {"empty acknowledgement with -e", {"-q", "-e"}, {{ack}}, ack_line},
      {"short datagram in a filled frame",
       {"-q", "-W", "none"},
       {{frames::udp_frame("10.0.0.1", 1, "10.0.0.2", 2, "abc")}},
       "\nU 10.0.0.1:1 -> 10.0.0.2:2\nabc\n"},
      // The snap length cut the packet: the payload ends with the captured bytes.
      {"snap length 100",
       {"-q", "-W", "none"},
       {{.bytes = big, .caplen = 100}},
       kTcpLine + std::string(46, 'a') + "\n"},
      {"snap length 1510",
       {"-q", "-W", "none"},
       {{.bytes = big, .caplen = 1510}},
       kTcpLine + std::string(1456, 'a') + "\n"},
      {"-S 10",
       {"-q", "-W", "none", "-S", "10"},
       {{packet(6, 0, 0, frames::tcp(1, 2, frames::kAck | frames::kPsh, counted))}},
       kTcpLine + "0123456789\n"},
      {"-S 10 in a fragment suffix",
       {"-q", "-W", "none", "-S", "10"},
       {{first_fragment}},
       // The UDP header (5000, 6000, length 108, checksum 0) leads the payload.
       "\nU 10.0.0.1:5000 -> 10.0.0.2:6000 4660@0:10\n...p.l..01\n"},
      // A total length below the header lengths gives a negative L: shown in
      // the suffix, matched by the default matcher, no payload printed.
      {"negative length in a fragment",
       {"-q"},
       {{packet(17, 4660, kMoreFragments, frames::udp(5000, 6000, filled(8)), 10)}},
       "\nU 10.0.0.1:5000 -> 10.0.0.2:6000 4660@0:-10\n"},
      {"negative length",
       {"-q"},
       {{packet(6, 0, 0, frames::tcp(1, 2, frames::kAck, filled(8)), 30)}},
       ack_line},
      {"negative length and an expression",
       {"-q", "a"},
       {{packet(6, 0, 0, frames::tcp(1, 2, frames::kAck, filled(8)), 30)}},
       ""},
  });
}

TEST(Report, DecisionAndTrailingWindow) {
  const Bytes hit = tcp_text("hit");
  const Bytes miss = tcp_text("miss");
  const Bytes empty = frames::tcp_frame("10.0.0.1", 1, "10.0.0.2", 2, frames::kAck, "");
  const std::string hit_report = "#" + kTcpLine + "hit\n";
  const std::string miss_report = "#" + kTcpLine + "miss\n";
  const std::string empty_report = "#\nT 10.0.0.1:1 -> 10.0.0.2:2 [A]\n";
  const std::string head = "match: hit\n";
  const std::string inverted = "don't match: hit\n";
  const std::vector<std::string> a2{"-W", "none", "-A", "2", "hit"};

  // Frames that are not TCP, UDP or ICMP over IPv4: passed over without a
  // mark, but each takes a place in the window.
  Bytes arp = frames::ethernet(filled(28, '\1'), 0x0806);
  Bytes ipv6 =
      frames::ethernet(frames::ipv4({.protocol = 17, .version = 6}, frames::udp(1, 2, {})));
  const std::pair<const char*, frames::Record> others[] = {
      {"IGMP", {packet(2, 0, 0, filled(8))}},
      {"GRE", {packet(47, 0, 0, filled(8))}},
      {"ARP", {arp}},
      {"IPv6", {ipv6}},
      {"cut inside the IP header", {.bytes = miss, .caplen = 30}},
      {"cut inside the TCP header", {.bytes = miss, .caplen = 40}},
      {"cut inside the link header", {.bytes = miss, .caplen = 10}},
      // Header lengths below the fixed part of the header: malformed, so
      // neither searched nor reported, even where the match would be found.
      {"IPv4 header length 16 bytes",
       {frames::ethernet(frames::ipv4({.ihl_words = 4},
                                      frames::tcp(1, 2, frames::kAck, frames::bytes_of("hit"))))}},
      {"TCP data offset 16 bytes",
       {frames::ethernet(
           frames::ipv4({}, frames::tcp(1, 2, frames::kAck, frames::bytes_of("hit"), 4)))}},
  };
  std::vector<Scenario> scenarios;
  for (const auto& [name, other] : others) {
    scenarios.push_back(
        {name, a2, {{hit}, other, {miss}, {miss}}, head + hit_report + miss_report + "#exit\n"});
  }
  expect_scenarios(scenarios);

  expect_scenarios({
      {"window of three without other frames",
       a2,
       {{hit}, {miss}, {miss}, {miss}},
       head + hit_report + miss_report + miss_report + "#exit\n"},
      {"a match inside the window re-arms it",
       a2,
       {{hit}, {miss}, {hit}, {miss}, {miss}, {miss}},
       head + hit_report + miss_report + hit_report + miss_report + miss_report + "#exit\n"},
      // -A 0: the window that a match opens is used up by the same packet.
      {"-A 0", {"-W", "none", "-A", "0", "hit"}, {{hit}, {miss}}, head + hit_report + "#exit\n"},
      // An empty payload is reported inside the window, but the matcher is not
      // called for it, so it does not re-arm the window.
      {"empty payload in the window",
       {"-W", "none", "-A", "1", "hit"},
       {{hit}, {empty}, {miss}},
       head + hit_report + empty_report + "#exit\n"},
      {"empty payload with -e is matched",
       {"-W", "none", "-e", "-v", "hit"},
       {{empty}, {hit}},
       inverted + empty_report + "#exit\n"},
      {"-v", {"-W", "none", "-v", "hit"}, {{hit}, {miss}}, inverted + "#" + miss_report + "exit\n"},
      // At 2, -v equals neither result: every examined packet is reported.
      {"-v -v",
       {"-W", "none", "-v", "-v", "hit"},
       {{hit}, {empty}, {miss}},
       inverted + hit_report + "#" + miss_report + "exit\n"},
      // The match arms the window before the window test.
      {"-v with -A",
       {"-W", "none", "-v", "-A", "1", "hit"},
       {{hit}, {miss}},
       inverted + hit_report + miss_report + "exit\n"},
  });
}

// IPv6 fragments under --ipv6: a fragment's payload is everything behind its
// fragment header, so the first one's length is where the next one's offset
// begins, destination options included. A later fragment whose fragment
// header names destination options (only the first fragment holds them) is
// searched and reported with "?" for its unknown protocol.
TEST(Report, Ipv6FragmentsBehindDestinationOptions) {
  using frames::bytes_of;
  // Destination options (8 bytes), the UDP header (8) and 16 bytes of data.
  const Bytes options_and_udp =
      frames::ipv6_extension(60, 17, 8, frames::udp(7, 8, bytes_of("first part of it")));
  const Bytes first = frames::ethernet(
      frames::ipv6({.next_header = 44}, frames::ipv6_fragment(60, 0, true, 7, options_and_udp)),
      0x86dd);
  const Bytes later = frames::ethernet(
      frames::ipv6({.next_header = 44}, frames::ipv6_fragment(60, 32, false, 7, bytes_of("rest"))),
      0x86dd);
  const std::string first_line = "\nU [2001:db8::1]:7 -> [2001:db8::2]:8 7@0:32\n";
  const std::string later_line = "\n? [2001:db8::1] -> [2001:db8::2] +7@32:4\n";
  expect_scenarios({
      {"every fragment", {"--ipv6", "-qq"}, {{first}, {later}}, first_line + later_line},
      {"the later fragment's data searched",
       {"--ipv6", "-q", "-W", "byline", "rest"},
       {{first}, {later}},
       later_line + "rest\n"},
      {"without --ipv6", {"-qq"}, {{first}, {later}}, ""},
  });
}

// Packets whose IPv4 header length or TCP data offset is below the 20 bytes
// of the header's fixed fields, over IPv4 and under --ipv6 over IPv6, among
// good ones: without a match expression every packet would be reported, but
// these get no mark, no line and no record in the -O file.
TEST(Report, MalformedHeaderLengthsArePassedOver) {
  using frames::bytes_of, frames::kAck, frames::kPsh;
  auto tcp = [](std::string_view text, uint8_t data_offset_words) {
    return frames::tcp(1, 2, kAck | kPsh, bytes_of(text), data_offset_words);
  };
  const Bytes good = frames::ethernet(frames::ipv4({}, tcp("good v4", 5)));
  const Bytes good6 = frames::ethernet(frames::ipv6({}, tcp("good v6", 5)), 0x86dd);
  const std::vector<frames::Record> records = {
      {good},
      {frames::ethernet(frames::ipv4({.ihl_words = 0}, tcp("IHL 0", 5)))},
      {frames::ethernet(
          frames::ipv4({.protocol = 17, .ihl_words = 4}, frames::udp(1, 2, bytes_of("IHL 4"))))},
      {frames::ethernet(frames::ipv4({.ihl_words = 3}, bytes_of("IHL 3, later fragment")))},
      {frames::ethernet(frames::ipv4({}, tcp("offset 0", 0)))},
      {frames::ethernet(
          frames::ipv4({.flags_offset = kMoreFragments}, tcp("offset 4, fragment", 4)))},
      {frames::ethernet(frames::ipv6({}, tcp("IPv6 offset 2", 2)), 0x86dd)},
      {good6},
  };
  TempDir dir;
  std::string in = dir.file("in.pcap");
  std::string out = dir.file("out.pcap");
  ASSERT_TRUE(frames::write_capture(in, records));
  RunResult r = run_pavex({"--ipv6", "-W", "byline", "-I", in, "-O", out, ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "input: " + in + "\noutput: " + out +
                       "\n#\nT 10.0.0.1:1 -> 10.0.0.2:2 [AP]\ngood v4\n"
                       "#\nT [2001:db8::1]:1 -> [2001:db8::2]:2 [AP]\ngood v6\nexit\n");
  std::vector<frames::Record> written;
  ASSERT_TRUE(frames::read_capture(out, &written));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].bytes, good);
  EXPECT_EQ(written[1].bytes, good6);
}

namespace {

// One packet's header as pavex or tcpdump shows it.
struct Shown {
  std::string source, destination;
  int source_port = -1, destination_port = -1;
  std::string flags = "-";  // TCP flag letters in pavex's order; "-" when not shown
  int icmp_type = -1, icmp_code = -1;
  bool fragmented = false;
  int identification = -1, offset = -1;  // only for fragments

  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << s.source << ':' << s.source_port << " > " << s.destination << ':'
            << s.destination_port << " flags " << s.flags << " icmp " << s.icmp_type << ':'
            << s.icmp_code << " fragment " << s.fragmented << ' ' << s.identification << '@'
            << s.offset;
}

std::vector<Shown> parse_pavex(const std::string& out) {
  static const std::regex line(
      R"(^[TUI] ([\d.]+)(?::(\d+))? -> ([\d.]+)(?::(\d+))?(?: \[([A-Z]*)\])?(?: (\d+):(\d+))?)"
      R"((?: \+?(\d+)@(\d+):-?\d+)?$)");
  std::vector<Shown> shown;
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    Shown s;
    s.source = m[1];
    s.destination = m[3];
    if (m[2].matched) s.source_port = std::stoi(m[2]);
    if (m[4].matched) s.destination_port = std::stoi(m[4]);
    if (m[5].matched) s.flags = m[5];
    if (m[6].matched) s.icmp_type = std::stoi(m[6]), s.icmp_code = std::stoi(m[7]);
    if (m[8].matched) {
      s.fragmented = true;
      s.identification = std::stoi(m[8]);
      s.offset = std::stoi(m[9]);
    }
    shown.push_back(s);
  }
  return shown;
}

// "a.b.c.d.port" or "a.b.c.d".
void split_endpoint(const std::string& text, std::string* address, int* port) {
  if (std::count(text.begin(), text.end(), '.') == 4) {
    size_t dot = text.rfind('.');
    *address = text.substr(0, dot);
    *port = std::stoi(text.substr(dot + 1));
  } else {
    *address = text;
  }
}

// tcpdump -nn -v prints two lines for each IPv4 packet: the IP header
// (identification, offset in bytes, flags, protocol), then the endpoints and
// the transport decode. An ICMP error adds the quoted header, indented.
std::vector<Shown> parse_tcpdump(const std::string& out) {
  static const std::regex ip_line(
      R"(^\S+ IP \(.*\bid (\d+), offset (\d+), flags \[([^\]]*)\], proto)");
  static const std::regex endpoints(R"(^\s+(\S+) > (\S+?): (.*)$)");
  static const std::regex tcp_flags(R"(Flags \[([^\]]*)\])");
  // tcpdump names the ICMP messages that these tests send.
  static const std::vector<std::tuple<std::regex, int, int>> icmp_kinds = {
      {std::regex("^ICMP echo request"), 8, 0},
      {std::regex("^ICMP echo reply"), 0, 0},
      {std::regex("^ICMP \\S+ udp port \\d+ unreachable"), 3, 3},
  };
  std::vector<Shown> shown;
  std::istringstream lines(out);
  std::string text;
  while (std::getline(lines, text)) {
    std::smatch ip;
    if (!std::regex_search(text, ip, ip_line)) continue;
    Shown s;
    int offset = std::stoi(ip[2]);
    bool more = ip[3].str().find('+') != std::string::npos;
    if (more || offset != 0) {
      s.fragmented = true;
      s.identification = std::stoi(ip[1]);
      s.offset = offset;
    }
    std::smatch ends;
    if (!std::getline(lines, text) || !std::regex_match(text, ends, endpoints)) break;
    split_endpoint(ends[1], &s.source, &s.source_port);
    split_endpoint(ends[2], &s.destination, &s.destination_port);
    std::string rest = ends[3];
    std::smatch flags;
    if (offset == 0 && std::regex_search(rest, flags, tcp_flags)) {
      // tcpdump's letters: "." ACK, S, R, F, U, P, E (ECE), W (CWR); "none".
      const std::pair<char, char> order[] = {{'.', 'A'}, {'S', 'S'}, {'R', 'R'}, {'F', 'F'},
                                             {'U', 'U'}, {'P', 'P'}, {'E', 'E'}, {'W', 'C'}};
      s.flags.clear();
      for (auto [theirs, ours] : order) {
        if (flags[1].str().find(theirs) != std::string::npos) s.flags += ours;
      }
    }
    for (const auto& [kind, type, code] : icmp_kinds) {
      if (offset == 0 && std::regex_search(rest, kind)) s.icmp_type = type, s.icmp_code = code;
    }
    shown.push_back(s);
  }
  return shown;
}

}  // namespace

TEST(Report, HeaderLinesAgreeWithTcpdump) {
  using frames::kAck, frames::kSyn, frames::kFin, frames::kPsh, frames::kUrg, frames::kRst,
      frames::kEce, frames::kCwr;
  std::vector<frames::Record> records;
  for (int flags : std::initializer_list<int>{0, kSyn, kSyn | kAck, kAck, kAck | kPsh, kFin | kAck,
                                              kRst, kUrg | kPsh | kFin, kSyn | kEce | kCwr, 0xff}) {
    records.push_back({frames::tcp_frame("192.168.1.5", 40312, "10.0.0.80", 80,
                                         static_cast<uint8_t>(flags), "GET / HTTP/1.0")});
  }
  records.push_back({frames::udp_frame("10.1.2.3", 5353, "224.0.0.251", 5353, "query")});
  records.push_back({frames::icmp_frame("10.0.0.1", "10.0.0.2", 8, 0, "\0\1\0\1pingdata"sv)});
  records.push_back({frames::icmp_frame("10.0.0.2", "10.0.0.1", 0, 0, "\0\1\0\1pingdata"sv)});
  Bytes quoted = frames::ipv4({.source = "10.0.0.2", .destination = "10.0.0.9", .protocol = 17},
                              frames::udp(4000, 53, {}));
  quoted.insert(quoted.begin(), 4, 0);  // unused word of the unreachable message
  records.push_back({frames::ethernet(
      frames::ipv4({.source = "10.0.0.9", .destination = "10.0.0.2", .protocol = 1},
                   frames::icmp(3, 3, quoted)))});
  const Bytes udp_body = frames::udp(5000, 6000, filled(1472));
  records.push_back({packet(17, 4660, kMoreFragments, udp_body)});
  records.push_back({packet(17, 4660, 185, filled(528))});
  records.push_back(
      {packet(6, 77, kMoreFragments, frames::tcp(1025, 80, kAck | kPsh, filled(60)))});
  records.push_back({packet(6, 77, 10, filled(40))});

  TempDir dir;
  std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(in, records));
  RunResult ours = run_pavex({"-qq", "-I", in});
  ASSERT_EQ(ours.status, 0) << ours.err;
  RunResult theirs = run_program("/usr/bin/env", {"env", "tcpdump", "-nn", "-v", "-r", in});
  ASSERT_EQ(theirs.status, 0) << "tcpdump (a test dependency) failed: " << theirs.err;

  std::vector<Shown> pavex_shown = parse_pavex(ours.out);
  std::vector<Shown> tcpdump_shown = parse_tcpdump(theirs.out);
  ASSERT_EQ(pavex_shown.size(), records.size()) << ours.out;
  ASSERT_EQ(tcpdump_shown.size(), records.size()) << theirs.out;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(pavex_shown[i], tcpdump_shown[i]) << "packet " << i << "\n" << theirs.out;
  }
}
