// Link types with a header of their own (Linux cooked capture v2, raw IPv4,
// 802.11 with and without a radiotap header): the built binary's reports on
// captures written with libpcap compared with tshark's decode of the same
// files, with and without filter words, and on a capture that tcpdump makes
// of the "any" device.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;
using frames::Bytes;

namespace {

constexpr int kLinuxSll2 = 276, kIpv4 = 228, kIpv6 = 229, kIeee80211 = 105, kRadiotap = 127;
constexpr int kNull = 0, kTokenRing = 6, kPpp = 9, kFddi = 10, kLinuxSll = 113;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// tshark's hexadecimal bytes (with or without colons) as text.
std::string from_hex(const std::string& hex) {
  std::string text;
  std::string digits;
  for (char c : hex) {
    if (c != ':') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    text += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return text;
}

// The reports pavex gives with -q -W none for the frames of a capture, as
// tshark decodes them: the header line and payload of each UDP and TCP packet
// over IPv4 or IPv6, behind VLAN tags or not, of each ICMPv6 echo, and of
// IPv6 fragments of UDP (tshark's reassembly turned off) (the frames of
// these tests carry printable payloads, on ports that tshark decodes no
// further). display_filter narrows tshark's decode.
std::string reports_by_tshark(const std::string& path, const std::string& display_filter = "") {
  const char* fields[] = {"ip.src",
                          "ip.dst",
                          "ipv6.src",
                          "ipv6.dst",
                          "tcp.srcport",
                          "tcp.dstport",
                          "tcp.flags",
                          "udp.srcport",
                          "udp.dstport",
                          "udp.length",
                          "udp.checksum",
                          "icmpv6.type",
                          "icmpv6.code",
                          "ipv6.fraghdr.offset",
                          "ipv6.fraghdr.more",
                          "ipv6.fraghdr.ident",
                          "tcp.payload",
                          "data.data",
                          "icmpv6.echo.identifier",
                          "icmpv6.echo.sequence_number",
                          "ipv6.fraghdr.nxt"};
  std::vector<std::string> args = {
      "env", "tshark", "-r", path,         "-o", "ipv6.defragment:FALSE",
      "-T",  "fields", "-E", "separator=|"};
  for (const char* field : fields) {
    args.push_back("-e");
    args.push_back(field);
  }
  if (!display_filter.empty()) {
    args.push_back("-Y");
    args.push_back(display_filter);
  }
  RunResult r = run_program("/usr/bin/env", args);
  EXPECT_EQ(r.status, 0) << "tshark (a test dependency) failed: " << r.err;
  // TCP flag bits in the order of pavex's letters.
  const std::pair<int, char> letters[] = {{0x10, 'A'}, {0x02, 'S'}, {0x04, 'R'}, {0x01, 'F'},
                                          {0x20, 'U'}, {0x08, 'P'}, {0x40, 'E'}, {0x80, 'C'}};
  auto hex16 = [](const std::string& number) {
    char text[5];
    snprintf(text, sizeof text, "%04x", static_cast<unsigned>(std::stoul(number, nullptr, 0)));
    return std::string(text);
  };
  std::string reports;
  for (const std::string& line : split(r.out, '\n')) {
    std::vector<std::string> f = split(line, '|');
    if (f.size() != std::size(fields)) continue;
    bool v6 = f[0].empty();
    if (v6 && f[2].empty()) continue;
    std::string source = v6 ? "[" + f[2] + "]" : f[0];
    std::string destination = v6 ? "[" + f[3] + "]" : f[1];
    bool fragment = !f[13].empty() && (f[13] != "0" || f[14] == "1");
    std::string payload;
    if (!f[4].empty()) {
      int flags = std::stoi(f[6], nullptr, 16);
      std::string shown;
      for (auto [bit, letter] : letters) {
        if ((flags & bit) != 0) shown += letter;
      }
      reports +=
          "\nT " + source + ":" + f[4] + " -> " + destination + ":" + f[5] + " [" + shown + "]";
      payload = from_hex(f[16]);
    } else if (!f[7].empty()) {
      reports += "\nU " + source + ":" + f[7] + " -> " + destination + ":" + f[8];
      payload = from_hex(f[17]);
      // A first fragment's payload begins with its UDP header.
      if (fragment) {
        payload = from_hex(hex16(f[7]) + hex16(f[8]) + hex16(f[9]) + hex16(f[10])) + payload;
      }
    } else if (!f[11].empty()) {
      reports += "\nI " + source + " -> " + destination + " " + f[11] + ":" + f[12];
      payload = from_hex(hex16(f[18]) + hex16(f[19])) + from_hex(f[17]);
    } else if (fragment && f[13] != "0") {
      // The protocol is known when the fragment header names it; behind an
      // extension header that only the first fragment holds, it is not.
      reports += std::string(f[20] == "6"    ? "\nT "
                             : f[20] == "17" ? "\nU "
                             : f[20] == "58" ? "\nI "
                                             : "\n? ") +
                 source + " -> " + destination;
      payload = from_hex(f[17]);
    } else {
      continue;
    }
    if (fragment) {
      int offset = std::stoi(f[13]) * 8;
      reports += std::string(offset != 0 ? " +" : " ") +
                 std::to_string(std::stoul(f[15], nullptr, 16)) + "@" + std::to_string(offset) +
                 ":" + std::to_string(payload.size());
    }
    // pavex shows a byte outside 0x20-0x7E as its placeholder '.'.
    for (char& c : payload) {
      if (c < 0x20 || c > 0x7e) c = '.';
    }
    reports += "\n" + payload + "\n";
  }
  return reports;
}

// pavex's standard output without the marks of examined packets, which
// tshark has no counterpart of.
std::string without_marks(std::string out) {
  out.erase(std::remove(out.begin(), out.end(), '#'), out.end());
  return out;
}

// A UDP or TCP packet from 10.0.0.1 to 10.0.0.2 whose source port and
// payload tell it from the others; no port has a protocol of its own that
// tshark would decode.
Bytes udp_packet(uint16_t n) {
  uint16_t port = 41000 + n;
  return frames::ipv4(
      {.protocol = 17},
      frames::udp(port, 40000, frames::bytes_of("udp from " + std::to_string(port))));
}
Bytes tcp_packet(uint16_t n) {
  uint16_t port = 41000 + n;
  return frames::ipv4({}, frames::tcp(port, 40000, frames::kAck | frames::kPsh,
                                      frames::bytes_of("tcp from " + std::to_string(port))));
}
// An IPv6 header where the IPv4 header would be.
Bytes ipv6_packet(uint16_t port) {
  return frames::ipv4({.protocol = 17, .version = 6}, frames::udp(port, 40000, Bytes(8, 'x')));
}

// IPv6 packets between addresses that show RFC 5952's shortening, numbered
// like the IPv4 ones.
const char* const kSources6[] = {"2001:db8::1", "2001:db8:0:0:1:0:0:1", "fe80::a:0:0:0:1",
                                 "::ffff:10.0.0.1", "2001:db8:1:2:3:4:5:6"};
Bytes udp6_packet(uint16_t n, uint8_t first_header = 17, const Bytes& headers = {}) {
  uint16_t port = 41000 + n;
  Bytes body = headers;
  Bytes udp = frames::udp(port, 40000, frames::bytes_of("udp6 from " + std::to_string(port)));
  body.insert(body.end(), udp.begin(), udp.end());
  return frames::ipv6({.source = kSources6[n % std::size(kSources6)], .next_header = first_header},
                      body);
}
Bytes tcp6_packet(uint16_t n, uint8_t first_header = 6, const Bytes& headers = {}) {
  uint16_t port = 41000 + n;
  Bytes body = headers;
  Bytes tcp = frames::tcp(port, 40000, frames::kAck | frames::kPsh,
                          frames::bytes_of("tcp6 from " + std::to_string(port)));
  body.insert(body.end(), tcp.begin(), tcp.end());
  return frames::ipv6({.source = kSources6[n % std::size(kSources6)], .next_header = first_header},
                      body);
}

struct Capture {
  const char* name;
  int link_type;
  std::vector<Bytes> frames;
  // A tshark display filter for the frames that libpcap's "ip" test finds,
  // where that is not every IPv4 frame pavex reads.
  std::string ip_test = "";
};

Bytes with_byte(Bytes frame, size_t at, uint8_t value) {
  frame[at] = value;
  return frame;
}

// 802.11 frames of every header shape that carries IPv4, and some that do
// not (management, ARP, protected, no data); first the shapes that libpcap's
// filter code finds the IPv4 EtherType in. Packet numbers count up from base.
std::vector<Bytes> wifi_frames(uint16_t base) {
  return {
      frames::ieee802_11(0x08, 0x01, 24, udp_packet(base)),
      frames::ieee802_11(0x88, 0x02, 26, tcp_packet(base + 1)),
      frames::ieee802_11(0x18, 0x01, 24, udp_packet(base + 2)),  // data with CF-Ack
      frames::ieee802_11(0x08, 0x03, 30, udp_packet(base + 3)),  // four addresses
      frames::ieee802_11(0x88, 0x82, 30, udp_packet(base + 4)),  // QoS with HT control
      frames::ieee802_11(0x88, 0x83, 36, tcp_packet(base + 5)),  // both
      frames::ieee802_11(0x80, 0x00, 24, udp_packet(base + 6)),  // beacon
      frames::ieee802_11(0x08, 0x01, 24, Bytes(28, 1), 0x0806),  // ARP
      // Protected (flag 0x40): the body is encrypted, though it reads like
      // LLC/SNAP and IPv4.
      frames::ieee802_11(0x08, 0x41, 24, udp_packet(base + 7)),
      frames::ieee802_11(0x88, 0x42, 26, tcp_packet(base + 8)),
      // Subtypes without data (bit 0x40), with bytes after the header: Null,
      // QoS Null, CF-Ack, QoS CF-Poll.
      frames::ieee802_11(0x48, 0x01, 24, udp_packet(base + 9)),
      frames::ieee802_11(0xc8, 0x01, 26, udp_packet(base + 10)),
      frames::ieee802_11(0x58, 0x01, 24, udp_packet(base + 11)),
      frames::ieee802_11(0xe8, 0x02, 26, udp_packet(base + 12)),
      // A data frame of protocol version 1, and one whose LLC header is not
      // SNAP (DSAP 0x42), each with an IPv4 packet where version 0 and SNAP
      // would have it.
      frames::ieee802_11(0x09, 0x01, 24, udp_packet(base + 13)),
      with_byte(frames::ieee802_11(0x08, 0x01, 24, udp_packet(base + 14)), 24, 0x42),
      // A mesh data frame: QoS data with four addresses, the mesh control
      // flag in the QoS control, and a mesh control field with one address
      // (12 bytes) before LLC/SNAP.
      with_byte(with_byte(with_byte(frames::ieee802_11(0x88, 0x03, 32 + 12, udp_packet(base + 15)),
                                    30, 0x00),
                          31, 0x01),
                32, 0x01),
  };
}

// bytes in front of packet.
Bytes front(Bytes bytes, const Bytes& packet) {
  bytes.insert(bytes.end(), packet.begin(), packet.end());
  return bytes;
}
// A MAC header followed by an RFC 1042 LLC/SNAP header for ether_type.
Bytes snap(Bytes mac, uint16_t ether_type) {
  return front(std::move(mac), {0xaa, 0xaa, 0x03, 0, 0, 0, static_cast<uint8_t>(ether_type >> 8),
                                static_cast<uint8_t>(ether_type)});
}

std::vector<Capture> captures() {
  std::vector<Capture> all = {
      {"Linux cooked v2",
       kLinuxSll2,
       {frames::linux_sll2(udp_packet(1)), frames::linux_sll2(tcp_packet(2)),
        frames::linux_sll2(ipv6_packet(3), 0x86dd), frames::linux_sll2(Bytes(28, 1), 0x0806),
        frames::linux_sll2(udp_packet(5))}},
      {"raw IPv4", kIpv4, {udp_packet(1), tcp_packet(2), ipv6_packet(3), udp_packet(4)}},
      // Link types whose protocol field names IPv4, or something else in
      // front of bytes that read like IPv4.
      {"BSD loopback",
       kNull,
       {front({2, 0, 0, 0}, udp_packet(1)), front({0, 0, 0, 2}, tcp_packet(2)),
        front({24, 0, 0, 0}, udp_packet(3)), front({7, 0, 0, 0}, udp_packet(4))},
       // The family in the byte order of the file only.
       "frame[0:4] == 02:00:00:00"},
      {"PPP",
       kPpp,
       {front({0xff, 0x03, 0x00, 0x21}, udp_packet(1)), front({0x00, 0x21}, tcp_packet(2)),
        front({0xff, 0x03, 0x21}, udp_packet(3)), front({0x21}, udp_packet(4)),
        front({0xff, 0x03, 0xc0, 0x21}, udp_packet(5)),
        front({0xff, 0x03, 0x00, 0x57}, udp_packet(6))},
       // The protocol at its place behind address and control only.
       "frame[0:4] == ff:03:00:21"},
      {"FDDI",
       kFddi,
       {front(snap(Bytes{0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0800), udp_packet(1)),
        front(snap(Bytes{0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0806), udp_packet(2)),
        front(snap(Bytes{0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0800), tcp_packet(3))}},
      {"Token Ring",
       kTokenRing,
       {front(snap(Bytes{0x10, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0800),
              udp_packet(1)),
        front(snap(Bytes{0x10, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0806),
              udp_packet(2)),
        front(snap(Bytes{0x10, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0x0800),
              tcp_packet(3))}},
      {"Linux cooked v1",
       kLinuxSll,
       {frames::linux_sll(udp_packet(1)), frames::linux_sll(tcp_packet(2), 0x0806),
        frames::linux_sll(tcp_packet(3)), frames::linux_sll(udp_packet(4), 0x0004)}},
      {"802.11", kIeee80211, wifi_frames(1)},
      {"802.11 with radiotap", kRadiotap, {}},
  };
  // Radiotap headers: the shortest; flags and rate; and TSFT, flags, rate
  // and signal with a second present word (signal and antenna), TSFT
  // aligned to 8 bytes.
  const std::pair<uint32_t, Bytes> radio_headers[] = {
      {0, {}},
      {0x06, {0x00, 0x02}},
      {0xa0000027,
       {0x20, 0x08, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x02, 0xc4, 0xc5, 1}},
  };
  uint16_t base = 1;
  for (const auto& [present, fields] : radio_headers) {
    for (const Bytes& wifi : wifi_frames(base)) {
      all.back().frames.push_back(frames::radiotap(present, fields, wifi));
    }
    base += 20;
  }
  return all;
}

std::string write_capture(const TempDir& dir, const Capture& c) {
  std::string path = dir.file("in.pcap");
  std::vector<frames::Record> records;
  for (const Bytes& frame : c.frames) records.push_back({frame});
  EXPECT_TRUE(frames::write_capture(path, records, c.link_type));
  return path;
}

}  // namespace

TEST(LinkTypes, ReportsAgreeWithTshark) {
  for (const Capture& c : captures()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string in = write_capture(dir, c);
    std::string expected = reports_by_tshark(in);
    ASSERT_NE(expected, "");
    RunResult r = run_pavex({"-q", "-W", "none", "-I", in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + in + "\n" + expected);
  }
}

// Filter words on these link types: libpcap's "ip" test and the offsets of
// the transport fields. libpcap reads BSD loopback's family in the file's
// byte order only, and PPP's protocol only behind address and control. On 802.11, with or without
// radiotap, libpcap looks for the IPv4 EtherType where a three-address frame without HT control has
// it, so frames with a fourth address or HT control pass no filter.
TEST(LinkTypes, FilterWordsAgreeWithTshark) {
  const std::string tshark_filter = "(udp.srcport == 41001 || tcp)";
  for (const Capture& c : captures()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string in = write_capture(dir, c);
    bool wifi = c.link_type == kIeee80211 || c.link_type == kRadiotap;
    std::string filter =
        wifi ? tshark_filter + " && !(wlan.fc.ds == 3 || wlan.htc)" : tshark_filter;
    if (!c.ip_test.empty()) filter += " && " + c.ip_test;
    std::string expected = reports_by_tshark(in, filter);
    ASSERT_NE(expected, "");
    RunResult r = run_pavex({"-q", "-W", "none", "-I", in, "", "udp src port 41001 or tcp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + in + "\n" + expected);
  }
}

// Raw IPv6 (link type 229) carries nothing but IPv6: read under --ipv6, with
// and without filter words (the wrapper's "ip6" compiles on it), against
// tshark; an IPv4 packet in it is passed over, and a later fragment behind
// destination options is reported. Without --ipv6 nothing of it
// would be searched, and the run ends as for a link type it cannot read.
TEST(LinkTypes, RawIpv6UnderIpv6AgreesWithTshark) {
  using frames::ipv6_extension;
  TempDir dir;
  const Bytes echo = {0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g', ' ', 'v', '6'};
  std::string in = write_capture(
      dir, {"raw IPv6",
            kIpv6,
            {udp6_packet(1), tcp6_packet(2),
             udp6_packet(3, 0, ipv6_extension(0, 60, 8, ipv6_extension(60, 17, 16, {}))),
             frames::ipv6({.next_header = 58}, frames::icmp(128, 0, echo)), udp_packet(5),
             frames::ipv6({.next_header = 44},
                          frames::ipv6_fragment(17, 1448, false, 0x12345678,
                                                frames::bytes_of("udp6 tail 41006"))),
             udp6_packet(7),
             // A later fragment of a datagram that begins with destination
             // options.
             frames::ipv6({.next_header = 44},
                          frames::ipv6_fragment(60, 1448, true, 0x9abc,
                                                frames::bytes_of("options tail 41008")))}});
  const std::string words = "udp src port 41001 or tcp";
  struct Case {
    std::vector<std::string> words;
    std::string tshark_filter;
    std::string banner;
  } cases[] = {
      {{}, "", ""},
      {{words}, "udp.srcport == 41001 || tcp", "filter: (ip or ip6) and ( " + words + " )\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banner);
    std::string expected = reports_by_tshark(in, c.tshark_filter);
    ASSERT_NE(expected, "");
    std::vector<std::string> args = {"--ipv6", "-W", "none", "-I", in, ""};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_marks(r.out), "input: " + in + "\n" + c.banner + expected + "exit\n");
  }
  RunResult without = run_pavex({"-W", "none", "-I", in, ""});
  EXPECT_EQ(without.status, 255);
  EXPECT_EQ(without.out, "input: " + in + "\n");
  EXPECT_EQ(without.err, "fatal: unsupported interface type 229\n");
}

namespace {

// Runs in a fresh network namespace: brings lo up, starts tcpdump on the
// "any" device writing its first two datagrams to 127.0.0.1:40000 into
// $0/any.pcap, waits until it listens, and sends such datagrams until
// tcpdump has them and ends. No budget of its own: the test's time-out ends
// the whole script on a machine where nothing comes.
constexpr char kCaptureScript[] = R"(
dir=$0
ip link set lo up || exit 90
tcpdump -i any -U -c 2 -w "$dir/any.pcap" udp dst port 40000 2>"$dir/tcpdump.err" &
pid=$!
until grep -q listening "$dir/tcpdump.err"; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.02
done
while kill -0 "$pid" 2>/dev/null; do
  printf 'datagram on any' >/dev/udp/127.0.0.1/40000
  sleep 0.05
done
wait "$pid"
)";

}  // namespace

// tcpdump writes Linux cooked capture v2 for the "any" device; pavex reads
// such a capture through a pipe, as from "tcpdump -i any -w - | pavex -I -".
TEST(LinkTypes, TcpdumpCaptureOfTheAnyDevice) {
  if (std::string missing = missing_capabilities({kCapSysAdmin, kCapNetRaw}); !missing.empty()) {
    GTEST_SKIP() << missing << " (a capture in a network namespace)";
  }
  TempDir dir;
  RunOptions options;
  options.timeout_seconds = 120;
  RunResult script = run_program(
      "/usr/bin/env", {"env", "unshare", "-n", "bash", "-c", kCaptureScript, dir.path()}, options);
  ASSERT_EQ(script.status, 0) << script.err << read_file(dir.file("tcpdump.err"));
  std::string in = dir.file("any.pcap");
  std::vector<frames::Record> records;
  int link_type = -1;
  ASSERT_TRUE(frames::read_capture(in, &records, &link_type));
  ASSERT_EQ(link_type, kLinuxSll2);
  ASSERT_EQ(records.size(), 2u);

  std::string expected = reports_by_tshark(in);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 6) << expected;
  RunResult r = run_pavex_fed_by_pipe(in, {"-q", "-W", "none", "-I", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "input: -\n" + expected);
}

namespace {

// Ethernet frames of IPv4 and IPv6, untagged and behind one or two VLAN tags,
// with extension headers, fragments and ICMPv6, and frames that only look
// like IPv4 behind a protocol field that says otherwise.
std::vector<Bytes> ethernet_ip_frames() {
  using frames::ethernet;
  using frames::ipv6_extension;
  using frames::vlan_tagged;
  constexpr uint16_t kIpv6 = 0x86dd;
  Bytes fragment_payload = frames::udp(41007, 40000, frames::bytes_of("udp6 from 41007"));
  Bytes echo = {0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g', ' ', 'v', '6'};
  // A spanning-tree BPDU: an 802.3 length field and LLC 0x42 0x42 0x03; its
  // byte 14 reads like an IPv4 version and header length, and its byte 23
  // like the ICMP protocol.
  Bytes bpdu = {0x01, 0x80, 0xc2, 0,    0,    0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                0x00, 0x26, 0x42, 0x42, 0x03, 0, 0,    0,    0x80, 0x00, 0x00, 0x01};
  bpdu.resize(60, 0x20);
  return {
      ethernet(udp_packet(1)),
      ethernet(udp6_packet(2), kIpv6),
      ethernet(tcp6_packet(3), kIpv6),
      // Hop-by-hop and destination options; routing and authentication.
      ethernet(udp6_packet(4, 0, ipv6_extension(0, 60, 8, ipv6_extension(60, 17, 16, {}))), kIpv6),
      ethernet(tcp6_packet(5, 43, ipv6_extension(43, 51, 24, ipv6_extension(51, 6, 16, {}))),
               kIpv6),
      ethernet(frames::ipv6({.source = "fe80::1", .destination = "ff02::1", .next_header = 58},
                            frames::icmp(128, 0, echo)),
               kIpv6),
      ethernet(frames::ipv6({.next_header = 44},
                            frames::ipv6_fragment(17, 0, true, 0x12345678, fragment_payload)),
               kIpv6),
      ethernet(frames::ipv6({.next_header = 44},
                            frames::ipv6_fragment(17, 1448, false, 0x12345678,
                                                  frames::bytes_of("udp6 tail 41008"))),
               kIpv6),
      // Total length 0, as segmentation offload leaves it.
      ethernet(frames::ipv4(
          {.total_length = 0},
          frames::tcp(41009, 40000, frames::kAck, frames::bytes_of("tcp from 41009, offloaded")))),
      vlan_tagged(ethernet(udp_packet(10)), {0x8100}),
      vlan_tagged(ethernet(tcp6_packet(11), kIpv6), {0x8100}),
      vlan_tagged(ethernet(tcp_packet(12)), {0x88a8, 0x8100}),
      vlan_tagged(ethernet(udp6_packet(13), kIpv6), {0x88a8, 0x8100}),
      vlan_tagged(ethernet(udp_packet(14)), {0x9100, 0x8100}),
      bpdu,
      ethernet(udp_packet(16), 0x0700),
      ethernet(tcp_packet(17), 48),  // an 802.3 length field
      vlan_tagged(ethernet(Bytes(28, 1), 0x0806), {0x8100}),
  };
}

// The option sets and the frames tshark must show for each: IPv4 only and
// untagged without options.
struct OptionSet {
  std::vector<std::string> options;
  std::string tshark_filter;
};
const OptionSet kOptionSets[] = {
    {{}, "ip && !vlan"},
    {{"--ipv6"}, "!vlan"},
    {{"--vlan"}, "ip"},
    {{"--ipv6", "--vlan"}, ""},
};

}  // namespace

// IPv6 and tagged frames under --ipv6 and --vlan, alone and together, and
// without them, against tshark's decode of the same file.
TEST(LinkTypes, Ipv6AndVlanAgreeWithTshark) {
  TempDir dir;
  std::string in = write_capture(dir, {"Ethernet", 1, ethernet_ip_frames()});
  for (const OptionSet& set : kOptionSets) {
    SCOPED_TRACE(::testing::PrintToString(set.options));
    std::string expected = reports_by_tshark(in, set.tshark_filter);
    ASSERT_NE(expected, "");
    std::vector<std::string> args = set.options;
    args.insert(args.end(), {"-q", "-W", "none", "-I", in});
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + in + "\n" + expected);
  }
}

// Filter words under the options: the wrapper's banner, and the packets it
// passes, against tshark. libpcap's tcp and udp tests do not walk IPv6
// extension headers, so packets behind them do not pass.
TEST(LinkTypes, Ipv6AndVlanFilterWordsAgreeWithTshark) {
  TempDir dir;
  std::string in = write_capture(dir, {"Ethernet", 1, ethernet_ip_frames()});
  const std::string words = "udp src port 41002 or tcp ";
  const std::string plain = "ip and ( " + words + ")";
  const std::string both = "(ip or ip6) and ( " + words + ")";
  const std::string banners[] = {
      plain,
      both,
      plain + " or (vlan and (" + plain + " or (vlan and (" + plain + "))))",
      both + " or (vlan and (" + both + " or (vlan and (" + both + "))))",
  };
  for (size_t i = 0; i < std::size(kOptionSets); ++i) {
    const OptionSet& set = kOptionSets[i];
    SCOPED_TRACE(::testing::PrintToString(set.options));
    std::string filter = "(udp.srcport == 41002 || tcp) && !(ipv6.nxt != 6 && ipv6.nxt != 17)";
    if (!set.tshark_filter.empty()) filter += " && " + set.tshark_filter;
    std::string expected = reports_by_tshark(in, filter);
    ASSERT_NE(expected, "");
    std::vector<std::string> args = set.options;
    args.insert(args.end(),
                {"-W", "none", "-I", in, "", "udp", "src", "port", "41002", "or", "tcp"});
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string marks_removed = r.out;
    marks_removed.erase(std::remove(marks_removed.begin(), marks_removed.end(), '#'),
                        marks_removed.end());
    EXPECT_EQ(marks_removed,
              "input: " + in + "\nfilter: " + banners[i] + "\n" + expected + "exit\n");
  }
}

// The nesting that the wrapper uses, proved with tcpdump on the same file:
// "vlan" moves the offsets of the rest of the whole expression, so the flat
// form misses the double-tagged frames that the nested one selects, and
// pavex reports exactly the frames that tcpdump selects with the nested form.
TEST(LinkTypes, VlanNestingAgreesWithTcpdump) {
  TempDir dir;
  std::string in = write_capture(dir, {"Ethernet", 1, ethernet_ip_frames()});
  auto tcpdump_count = [&](const std::string& expression) {
    RunResult r = run_program("/usr/bin/env", {"env", "tcpdump", "-nn", "-r", in, expression});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::count(r.out.begin(), r.out.end(), '\n');
  };
  const std::string nested = "udp or (vlan and (udp or (vlan and udp)))";
  const std::string flat = "udp or (vlan and udp) or (vlan and vlan and udp)";
  auto selected = tcpdump_count(nested);
  EXPECT_LT(tcpdump_count(flat), selected);
  RunResult r = run_pavex({"--ipv6", "--vlan", "-q", "-W", "none", "-I", in, "", "udp"});
  // Every UDP frame of the file but the one behind EtherType 0x0700 and the
  // one behind a hop-by-hop header; both fragments of UDP are among them
  // (libpcap's udp test looks past one fragment header).
  EXPECT_EQ(selected, 7);
  // The input line, then an empty line, a header line and a payload each.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3 * selected + 1) << r.out;
}

namespace {

// An Ethernet frame behind tags of the given types and VLAN numbers, the
// outermost first.
Bytes tagged(const Bytes& frame, const std::vector<std::pair<uint16_t, uint16_t>>& tags) {
  std::vector<uint16_t> types;
  for (const auto& tag : tags) types.push_back(tag.first);
  Bytes b = frames::vlan_tagged(frame, types);
  for (size_t i = 0; i < tags.size(); ++i) {
    b[14 + 4 * i] = static_cast<uint8_t>(tags[i].second >> 8);
    b[15 + 4 * i] = static_cast<uint8_t>(tags[i].second);
  }
  return b;
}

// Untagged frames and frames behind one, two and three tags of each type
// and of VLANs 6 and 7, of TCP, UDP and ICMP over IPv4, UDP and TCP over
// IPv6, and ARP behind a tag.
std::vector<Bytes> frames_of_two_vlans() {
  using frames::ethernet;
  constexpr uint16_t kIpv6 = 0x86dd;
  Bytes echo =
      frames::ipv4({.protocol = 1},
                   frames::icmp(8, 0, {0x12, 0x34, 0x00, 0x01, 'e', 'c', 'h', 'o', ' ', 'v', '7'}));
  return {
      ethernet(udp_packet(1)),
      ethernet(tcp6_packet(2), kIpv6),
      tagged(ethernet(udp_packet(3)), {{0x8100, 6}}),
      tagged(ethernet(tcp_packet(4)), {{0x8100, 7}}),
      tagged(ethernet(udp6_packet(5), kIpv6), {{0x8100, 6}}),
      tagged(ethernet(tcp_packet(6)), {{0x88a8, 6}, {0x8100, 7}}),
      tagged(ethernet(udp6_packet(7), kIpv6), {{0x9100, 7}, {0x8100, 6}}),
      tagged(ethernet(echo), {{0x88a8, 6}, {0x8100, 7}}),
      tagged(ethernet(echo), {{0x8100, 7}}),
      tagged(ethernet(udp_packet(10)), {{0x8100, 6}, {0x8100, 6}, {0x8100, 6}}),
      tagged(ethernet(Bytes(28, 1), 0x0806), {{0x8100, 6}}),
  };
}

}  // namespace

// Filter words that test tags select under --vlan what tcpdump selects with
// the same words, confined to the IP frames that pavex reads behind the
// tags: the reports equal those of a run without filter on the frames that
// tcpdump writes out.
TEST(LinkTypes, VlanWordsSelectAsTcpdump) {
  TempDir dir;
  std::string in = dir.file("in.pcap");
  std::vector<frames::Record> records;
  for (const Bytes& frame : frames_of_two_vlans()) records.push_back({frame});
  ASSERT_TRUE(frames::write_capture(in, records, 1));
  const char* const word_sets[] = {
      "vlan",
      "vlan 6",
      "vlan 7 and tcp",
      "vlan and udp",
      "vlan 6 and vlan 7",
      "vlan and vlan and tcp",
      "udp or vlan 7",
      "!vlan",
      "(vlan) and icmp",
  };
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--vlan"}, std::vector<std::string>{"--vlan", "--ipv6"}}) {
    for (const char* words : word_sets) {
      SCOPED_TRACE(::testing::PrintToString(options) + " " + words);
      std::string selected = dir.file("selected.pcap");
      RunResult by_tcpdump =
          run_program("/usr/bin/env", {"env", "tcpdump", "-r", in, "-w", selected, words});
      ASSERT_EQ(by_tcpdump.status, 0) << by_tcpdump.err;
      std::vector<std::string> args = options;
      args.insert(args.end(), {"-q", "-W", "none", "-I", selected});
      RunResult expected = run_pavex(args);
      ASSERT_EQ(expected.status, 0) << expected.err;
      std::string reports = expected.out.substr(expected.out.find('\n') + 1);
      ASSERT_NE(reports, "");
      args.back() = in;
      args.push_back("");
      std::istringstream split_words(words);
      for (std::string word; split_words >> word;) args.push_back(word);
      RunResult r = run_pavex(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "input: " + in + "\n" + reports);
    }
  }
}

// libpcap has "vlan" on Ethernet but not on Linux cooked captures: there the
// wrapper stays as it is under --vlan, and tagged frames are read past only
// without filter words.
TEST(LinkTypes, VlanWrapperOnlyWhereLibpcapReadsTags) {
  TempDir dir;
  Bytes tag = {0x40, 0x64, 0x08, 0x00};  // priority 2, VLAN 100, then IPv4
  Bytes tagged = tag;
  Bytes packet = udp_packet(2);
  tagged.insert(tagged.end(), packet.begin(), packet.end());
  std::string in =
      write_capture(dir, {"Linux cooked v2",
                          kLinuxSll2,
                          {frames::linux_sll2(udp_packet(1)), frames::linux_sll2(tagged, 0x8100)}});
  RunResult with_words = run_pavex({"--vlan", "-W", "none", "-I", in, "", "udp"});
  EXPECT_EQ(with_words.out, "input: " + in +
                                "\nfilter: ip and ( udp )\n#\nU 10.0.0.1:41001 -> 10.0.0.2:40000\n"
                                "udp from 41001\nexit\n");
  RunResult without = run_pavex({"--vlan", "-q", "-W", "none", "-I", in});
  EXPECT_EQ(without.out, "input: " + in + "\n" + reports_by_tshark(in));
  EXPECT_NE(without.out.find("udp from 41002"), std::string::npos);
}
