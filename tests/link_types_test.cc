// Link types with a header of their own (Linux cooked capture v2, raw IPv4,
// 802.11 with and without a radiotap header): the built binary's reports on
// captures written with libpcap compared with tshark's decode of the same
// files, with and without filter words, and on a capture that tcpdump makes
// of the "any" device.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;
using frames::Bytes;

namespace {

constexpr int kLinuxSll2 = 276, kIpv4 = 228, kIeee80211 = 105, kRadiotap = 127;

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
// over IPv4 (the frames of these tests carry printable payloads, on ports
// that tshark decodes no further). display_filter narrows tshark's decode.
std::string reports_by_tshark(const std::string& path, const std::string& display_filter = "") {
  std::vector<std::string> args = {"env", "tshark",      "-r", path,          "-T", "fields",
                                   "-E",  "separator=|", "-e", "ip.src",      "-e", "ip.dst",
                                   "-e",  "ip.proto",    "-e", "tcp.srcport", "-e", "tcp.dstport",
                                   "-e",  "tcp.flags",   "-e", "udp.srcport", "-e", "udp.dstport",
                                   "-e",  "tcp.payload", "-e", "data.data"};
  if (!display_filter.empty()) {
    args.push_back("-Y");
    args.push_back(display_filter);
  }
  RunResult r = run_program("/usr/bin/env", args);
  EXPECT_EQ(r.status, 0) << "tshark (a test dependency) failed: " << r.err;
  // TCP flag bits in the order of pavex's letters.
  const std::pair<int, char> letters[] = {{0x10, 'A'}, {0x02, 'S'}, {0x04, 'R'}, {0x01, 'F'},
                                          {0x20, 'U'}, {0x08, 'P'}, {0x40, 'E'}, {0x80, 'C'}};
  std::string reports;
  for (const std::string& line : split(r.out, '\n')) {
    std::vector<std::string> f = split(line, '|');
    if (f.size() != 10 || f[0].empty()) continue;
    if (f[2] == "17") {
      reports += "\nU " + f[0] + ":" + f[6] + " -> " + f[1] + ":" + f[7] + "\n" + from_hex(f[9]);
    } else if (f[2] == "6") {
      int flags = std::stoi(f[5], nullptr, 16);
      std::string shown;
      for (auto [bit, letter] : letters) {
        if ((flags & bit) != 0) shown += letter;
      }
      reports += "\nT " + f[0] + ":" + f[3] + " -> " + f[1] + ":" + f[4] + " [" + shown + "]\n" +
                 from_hex(f[8]);
    } else {
      continue;
    }
    reports += "\n";
  }
  return reports;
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

struct Capture {
  const char* name;
  int link_type;
  std::vector<Bytes> frames;
};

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
  };
}

std::vector<Capture> captures() {
  std::vector<Capture> all = {
      {"Linux cooked v2",
       kLinuxSll2,
       {frames::linux_sll2(udp_packet(1)), frames::linux_sll2(tcp_packet(2)),
        frames::linux_sll2(ipv6_packet(3), 0x86dd), frames::linux_sll2(Bytes(28, 1), 0x0806),
        frames::linux_sll2(udp_packet(5))}},
      {"raw IPv4", kIpv4, {udp_packet(1), tcp_packet(2), ipv6_packet(3), udp_packet(4)}},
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
// the transport fields. On 802.11, with or without radiotap, libpcap looks
// for the IPv4 EtherType where a three-address frame without HT control
// has it, so frames with a fourth address or HT control pass no filter.
TEST(LinkTypes, FilterWordsAgreeWithTshark) {
  const std::string tshark_filter = "(udp.srcport == 41001 || tcp)";
  for (const Capture& c : captures()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string in = write_capture(dir, c);
    bool wifi = c.link_type == kIeee80211 || c.link_type == kRadiotap;
    std::string expected = reports_by_tshark(
        in, wifi ? tshark_filter + " && !(wlan.fc.ds == 3 || wlan.htc)" : tshark_filter);
    ASSERT_NE(expected, "");
    RunResult r = run_pavex({"-q", "-W", "none", "-I", in, "", "udp src port 41001 or tcp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + in + "\n" + expected);
  }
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
