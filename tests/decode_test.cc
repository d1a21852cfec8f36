// The frame decoder on frames cut at every length and on arbitrary bytes.
// Each frame is copied so that it ends right in front of an inaccessible
// page: a read beyond the captured bytes ends the test with a fault, with or
// without a sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "frames.h"
#include "guarded_memory.h"
#include "packet/link_header.h"
#include "packet/on_packet.h"
#include "run/run_settings.h"

using frames::Bytes;
using testing_support::guarded_arena;

namespace {

// Decodes the first caplen bytes of frame, placed right before the guard
// page. The IPv4 header begins link_header_len bytes in, or, when a
// link-header function is given, where that function finds it in the copy.
DecodeStatus decode_guarded(const Bytes& frame, size_t caplen, int32_t link_header_len,
                            DecodedPacket* out, LinkHeaderFn read_link_header = nullptr) {
  const uint8_t* copy = guarded_arena().place(frame.data(), caplen);
  auto captured = static_cast<uint32_t>(caplen);
  LinkHeader link{link_header_len, 0};
  if (read_link_header != nullptr) link = read_link_header(copy, captured);
  return decode_frame(copy, captured, link, out);
}

// Sets --ipv6 and --vlan for the life of a test.
class IpFlags {
 public:
  IpFlags(int32_t ipv6, int32_t vlan) {
    run.ipv6 = ipv6;
    run.vlan = vlan;
  }
  ~IpFlags() {
    run.ipv6 = 0;
    run.vlan = 0;
  }
};

// What a consumer of the result relies on: a positive payload lies inside
// the captured bytes.
void expect_payload_inside(const DecodedPacket& p, size_t caplen) {
  if (p.payload_length > 0) {
    EXPECT_LE(static_cast<size_t>(p.payload_offset) + static_cast<size_t>(p.payload_length),
              caplen);
  }
}

Bytes ip_packet(uint8_t protocol, uint16_t flags_offset, const Bytes& body, uint8_t ihl = 5) {
  return frames::ipv4({.protocol = protocol,
                       .identification = 4660,
                       .flags_offset = flags_offset,
                       .ihl_words = ihl},
                      body);
}

}  // namespace

TEST(DecodeDeathTest, GuardPageCatchesReadsPastTheEnd) {
  Bytes frame(20, 0x45);
  const volatile uint8_t* copy = guarded_arena().place(frame.data(), frame.size());
  EXPECT_EQ(copy[19], 0x45);
  EXPECT_DEATH((void)copy[20], "");
  // And the page in front, for strings placed right after it.
  const volatile uint8_t* front = guarded_arena().place_after_guard(frame.data(), frame.size());
  EXPECT_EQ(front[0], 0x45);
  EXPECT_DEATH((void)front[-1], "");
}

TEST(Decode, EveryTruncationOfGoodFrames) {
  const Bytes payload = frames::bytes_of("payload bytes");
  struct Case {
    const char* name;
    Bytes frame;
    int32_t link_header_len;  // where the IPv4 header begins
    size_t needed;  // bytes the decoder must read: link header, IP header, transport fields
    int32_t ip_header_len;
    int32_t transport_header_len;
    int32_t total_length;
    LinkHeaderFn link = nullptr;  // reads the link header; none: link_header_len is fixed
    int needs = 0;                // kIpv6 and kVlan: what the frame is decoded under
  };
  constexpr int kIpv6 = 1, kVlan = 2;
  const Bytes udp = ip_packet(17, 0, frames::udp(53, 99, payload));
  const Bytes icmp = ip_packet(1, 0, frames::icmp(0, 0, payload));
  const Bytes tcp = ip_packet(6, 0, frames::tcp(1025, 80, 0x18, payload));
  auto wifi = ieee802_11_link_header;
  auto radio = radiotap_link_header;
  auto qos_control = [&](uint8_t first_byte) {
    Bytes frame = frames::ieee802_11(0x88, 0x01, 26, udp);
    frame[24] = first_byte;
    return frame;
  };
  // Radiotap fields: TSFT (8 bytes), flags (1) and rate (1); then TSFT,
  // flags, rate and antenna signal with a second present word that announces
  // a signal and an antenna number (29 bytes in all, TSFT aligned to 8).
  const Bytes tsft_flags_rate = {1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x02};
  const Bytes extended = {0x20, 0x08, 0, 0, 0, 0, 0, 0,    1,    2, 3,
                          4,    5,    6, 7, 8, 0, 2, 0xc4, 0xc5, 1};
  auto eth = ethernet_link_header;
  using frames::ipv6;
  using frames::ipv6_extension;
  using frames::ipv6_fragment;
  const Bytes udp6 = ipv6({.next_header = 17}, frames::udp(53, 99, payload));
  const Bytes tcp6 = ipv6({}, frames::tcp(1025, 80, 0x18, payload));
  // Hop-by-hop (8 bytes), destination options (16), routing (24) and an
  // authentication header (12) in front of UDP.
  const Bytes chain6 = ipv6(
      {.next_header = 0},
      ipv6_extension(
          0, 60, 8,
          ipv6_extension(
              60, 43, 16,
              ipv6_extension(43, 51, 24, ipv6_extension(51, 17, 12, frames::udp(5, 6, payload))))));
  const Bytes jumbo6 = ipv6({.next_header = 0, .payload_length = 0},
                            ipv6_extension(0, 17, 8, frames::udp(5, 6, payload)));
  const Bytes first_fragment6 =
      ipv6({.next_header = 44}, ipv6_fragment(17, 0, true, 0x12345678, frames::udp(7, 8, payload)));
  // Destination options (8 bytes) behind the fragment header of a first
  // fragment: read past for the ports, but part of the fragment's payload.
  const Bytes first_fragment_options6 =
      ipv6({.next_header = 44},
           ipv6_fragment(60, 0, true, 7, ipv6_extension(60, 17, 8, frames::udp(7, 8, payload))));
  const Bytes later_fragment6 =
      ipv6({.next_header = 44}, ipv6_fragment(6, 1448, false, 0xfedcba98, payload));
  // A later fragment of a datagram whose fragmentable part begins with
  // destination options: its bytes continue that part.
  const Bytes later_fragment_options6 =
      ipv6({.next_header = 44}, ipv6_fragment(60, 1448, true, 7, payload));
  const Bytes icmp6 = ipv6({.next_header = 58}, frames::icmp(128, 0, payload));
  const Bytes zero_length =
      frames::ipv4({.protocol = 6, .total_length = 0}, frames::tcp(1, 2, 0x10, payload));
  auto with = [](Bytes front, const Bytes& packet) {
    front.insert(front.end(), packet.begin(), packet.end());
    return front;
  };
  const Bytes snap = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  const Bytes snap_8021h = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0xf8, 0x08, 0x00};
  // A mesh data frame: QoS data with four addresses, the mesh control flag
  // in the QoS control's second byte, and a mesh control field of 12 bytes
  // (address extension mode 1: one more address).
  auto mesh = [&](const Bytes& packet) {
    Bytes frame = frames::ieee802_11(0x88, 0x03, 32 + 12, packet);
    frame[30] = 0x00;
    frame[31] = 0x01;
    frame[32] = 0x01;
    return frame;
  };
  constexpr int32_t kToTheEnd = INT32_MAX;  // a length field of 0
  const Case cases[] = {
      {"TCP", frames::ethernet(ip_packet(6, 0, frames::tcp(1025, 80, 0x18, payload))), 14,
       14 + 20 + 14, 20, 20, 20 + 20 + 13, eth},
      {"TCP with IP options",
       frames::ethernet(ip_packet(6, 0, frames::tcp(1, 2, 0x02, payload), 7)), 14, 14 + 28 + 14, 28,
       20, 28 + 20 + 13, eth},
      {"TCP with TCP options",
       frames::ethernet(ip_packet(6, 0, frames::tcp(1, 2, 0x10, payload, 8))), 14, 14 + 20 + 14, 20,
       32, 20 + 32 + 13, eth},
      {"UDP", frames::ethernet(ip_packet(17, 0, frames::udp(53, 99, payload))), 14, 14 + 20 + 4, 20,
       8, 20 + 8 + 13, eth},
      {"ICMP", frames::ethernet(ip_packet(1, 0, frames::icmp(8, 0, payload))), 14, 14 + 20 + 2, 20,
       4, 20 + 4 + 13, eth},
      {"first UDP fragment", frames::ethernet(ip_packet(17, 0x2000, frames::udp(5, 6, payload))),
       14, 14 + 20 + 4, 20, 0, 20 + 8 + 13, eth},
      {"later TCP fragment", frames::ethernet(ip_packet(6, 185, payload)), 14, 14 + 20, 20, 0,
       20 + 13, eth},
      {"raw UDP", ip_packet(17, 0, frames::udp(53, 99, payload)), 0, 20 + 4, 20, 8, 20 + 8 + 13},
      {"IPv4 total length 0", frames::ethernet(zero_length), 14, 14 + 20 + 14, 20, 20, kToTheEnd,
       eth},
      // IPv6: the header is 40 bytes, extension headers count to the IP header.
      {"IPv6 TCP", frames::ethernet(tcp6, 0x86dd), 14, 14 + 40 + 14, 40, 20, 40 + 20 + 13, eth,
       kIpv6},
      {"IPv6 ICMPv6", frames::ethernet(icmp6, 0x86dd), 14, 14 + 40 + 2, 40, 4, 40 + 4 + 13, eth,
       kIpv6},
      {"IPv6 UDP behind four extension headers", frames::ethernet(chain6, 0x86dd), 14, 14 + 100 + 4,
       100, 8, 100 + 8 + 13, eth, kIpv6},
      {"IPv6 payload length 0 behind hop-by-hop", frames::ethernet(jumbo6, 0x86dd), 14, 14 + 48 + 4,
       48, 8, kToTheEnd, eth, kIpv6},
      {"IPv6 first fragment", frames::ethernet(first_fragment6, 0x86dd), 14, 14 + 48 + 4, 48, 0,
       48 + 8 + 13, eth, kIpv6},
      {"IPv6 first fragment, options behind the fragment header",
       frames::ethernet(first_fragment_options6, 0x86dd), 14, 14 + 56 + 4, 48, 0, 56 + 8 + 13, eth,
       kIpv6},
      {"IPv6 later fragment", frames::ethernet(later_fragment6, 0x86dd), 14, 14 + 48, 48, 0,
       48 + 13, eth, kIpv6},
      {"IPv6 later fragment naming destination options",
       frames::ethernet(later_fragment_options6, 0x86dd), 14, 14 + 48, 48, 0, 48 + 13, eth, kIpv6},
      {"raw IPv6", udp6, 0, 40 + 4, 40, 8, 40 + 8 + 13, nullptr, kIpv6},
      {"raw IPv6 link type", tcp6, 0, 40 + 14, 40, 20, 40 + 20 + 13, raw_ipv6_link_header, kIpv6},
      // VLAN tags: 4 bytes each after the addresses.
      {"802.1Q UDP", frames::vlan_tagged(frames::ethernet(udp), {0x8100}), 18, 18 + 20 + 4, 20, 8,
       20 + 8 + 13, eth, kVlan},
      {"802.1ad and 802.1Q, IPv6 TCP",
       frames::vlan_tagged(frames::ethernet(tcp6, 0x86dd), {0x88a8, 0x8100}), 22, 22 + 40 + 14, 40,
       20, 40 + 20 + 13, eth, kIpv6 | kVlan},
      {"QinQ 0x9100, TCP", frames::vlan_tagged(frames::ethernet(tcp), {0x9100, 0x8100}), 22,
       22 + 20 + 14, 20, 20, 20 + 20 + 13, eth, kVlan},
      {"Linux cooked v1", frames::linux_sll(udp), 16, 16 + 20 + 4, 20, 8, 20 + 8 + 13,
       linux_sll_link_header},
      {"Linux cooked v1, 802.1Q", frames::linux_sll(with({0x40, 0x64, 0x08, 0x00}, udp), 0x8100),
       20, 20 + 20 + 4, 20, 8, 20 + 8 + 13, linux_sll_link_header, kVlan},
      {"Linux cooked v2, IPv6", frames::linux_sll2(udp6, 0x86dd), 20, 20 + 40 + 4, 40, 8,
       40 + 8 + 13, linux_sll2_link_header, kIpv6},
      // BSD loopback: the address family in either byte order.
      {"loopback, little-endian AF_INET", with({2, 0, 0, 0}, udp), 4, 4 + 20 + 4, 20, 8,
       20 + 8 + 13, null_link_header},
      {"loopback, big-endian AF_INET", with({0, 0, 0, 2}, tcp), 4, 4 + 20 + 14, 20, 20,
       20 + 20 + 13, null_link_header},
      {"loopback, Darwin AF_INET6", with({30, 0, 0, 0}, udp6), 4, 4 + 40 + 4, 40, 8, 40 + 8 + 13,
       null_link_header, kIpv6},
      {"loopback, big-endian FreeBSD AF_INET6", with({0, 0, 0, 28}, udp6), 4, 4 + 40 + 4, 40, 8,
       40 + 8 + 13, null_link_header, kIpv6},
      // PPP: with and without address and control, two-byte and one-byte
      // protocols.
      {"PPP", with({0xff, 0x03, 0x00, 0x21}, udp), 4, 4 + 20 + 4, 20, 8, 20 + 8 + 13,
       ppp_link_header},
      {"PPP without address and control", with({0x00, 0x21}, udp), 2, 2 + 20 + 4, 20, 8,
       20 + 8 + 13, ppp_link_header},
      {"PPP, one-byte protocol", with({0xff, 0x03, 0x21}, tcp), 3, 3 + 20 + 14, 20, 20,
       20 + 20 + 13, ppp_link_header},
      {"PPP, one-byte protocol only", with({0x21}, udp), 1, 1 + 20 + 4, 20, 8, 20 + 8 + 13,
       ppp_link_header},
      {"PPP IPv6", with({0xff, 0x03, 0x00, 0x57}, udp6), 4, 4 + 40 + 4, 40, 8, 40 + 8 + 13,
       ppp_link_header, kIpv6},
      // Token Ring and FDDI: MAC header, then LLC/SNAP.
      {"Token Ring", with(with(Bytes(14, 0x10), snap), udp), 22, 22 + 20 + 4, 20, 8, 20 + 8 + 13,
       token_ring_link_header},
      {"FDDI, 802.1H", with(with(Bytes(13, 0x50), snap_8021h), tcp), 21, 21 + 20 + 14, 20, 20,
       20 + 20 + 13, fddi_link_header},
      // 802.11 data frames: MAC header by frame control, then 8 bytes of
      // LLC/SNAP. Byte 0 0x08 is a data frame, 0x88 and 0x98 QoS data; byte
      // 1 holds ToDS 0x01, FromDS 0x02 and Order 0x80.
      {"802.11 ICMP", frames::ieee802_11(0x08, 0x01, 24, icmp), 32, 32 + 20 + 2, 20, 4, 20 + 4 + 13,
       wifi},
      {"802.11 with Order and other flags but no QoS", frames::ieee802_11(0x08, 0xba, 24, udp), 32,
       32 + 20 + 4, 20, 8, 20 + 8 + 13, wifi},
      {"802.11 four addresses", frames::ieee802_11(0x08, 0x03, 30, tcp), 38, 38 + 20 + 14, 20, 20,
       20 + 20 + 13, wifi},
      {"802.11 QoS", frames::ieee802_11(0x88, 0x01, 26, udp), 34, 34 + 20 + 4, 20, 8, 20 + 8 + 13,
       wifi},
      {"802.11 QoS, other QoS subtype", frames::ieee802_11(0x98, 0x02, 26, udp), 34, 34 + 20 + 4,
       20, 8, 20 + 8 + 13, wifi},
      {"802.11 data with CF-Ack and CF-Poll", frames::ieee802_11(0x38, 0x01, 24, udp), 32,
       32 + 20 + 4, 20, 8, 20 + 8 + 13, wifi},
      {"802.11 QoS, all QoS control bits but A-MSDU", qos_control(0x7f), 34, 34 + 20 + 4, 20, 8,
       20 + 8 + 13, wifi},
      {"802.11 QoS, four addresses", frames::ieee802_11(0x88, 0x03, 32, udp), 40, 40 + 20 + 4, 20,
       8, 20 + 8 + 13, wifi},
      {"802.11 QoS with HT control", frames::ieee802_11(0x88, 0x82, 30, udp), 38, 38 + 20 + 4, 20,
       8, 20 + 8 + 13, wifi},
      {"802.11 QoS, four addresses, HT control", frames::ieee802_11(0x88, 0x83, 36, tcp), 44,
       44 + 20 + 14, 20, 20, 20 + 20 + 13, wifi},
      {"802.11 IPv6", frames::ieee802_11(0x08, 0x01, 24, udp6, 0x86dd), 32, 32 + 40 + 4, 40, 8,
       40 + 8 + 13, wifi, kIpv6},
      {"802.11 mesh data", mesh(udp), 52, 52 + 20 + 4, 20, 8, 20 + 8 + 13, wifi},
      {"Linux cooked v2", frames::linux_sll2(udp), 20, 20 + 20 + 4, 20, 8, 20 + 8 + 13,
       linux_sll2_link_header},
      // Radiotap: its length in bytes 2-3, then an 802.11 frame.
      {"radiotap, shortest", frames::radiotap(0, {}, frames::ieee802_11(0x08, 0x01, 24, udp)), 40,
       40 + 20 + 4, 20, 8, 20 + 8 + 13, radio},
      {"radiotap with fields, QoS",
       frames::radiotap(0x07, tsft_flags_rate, frames::ieee802_11(0x88, 0x01, 26, icmp)), 52,
       52 + 20 + 2, 20, 4, 20 + 4 + 13, radio},
      {"radiotap, two present words, four addresses, HT control",
       frames::radiotap(0xa0000027, extended, frames::ieee802_11(0x88, 0x83, 36, tcp)), 73,
       73 + 20 + 14, 20, 20, 20 + 20 + 13, radio},
  };
  auto check = [](const Case& c) {
    DecodedPacket whole;
    ASSERT_EQ(decode_guarded(c.frame, c.frame.size(), c.link_header_len, &whole, c.link),
              DecodeStatus::ok);
    for (size_t caplen = 0; caplen <= c.frame.size(); ++caplen) {
      SCOPED_TRACE(caplen);
      DecodedPacket cut;
      DecodeStatus status = decode_guarded(c.frame, caplen, c.link_header_len, &cut, c.link);
      if (caplen < c.needed) {
        EXPECT_EQ(status, DecodeStatus::truncated);
        continue;
      }
      ASSERT_EQ(status, DecodeStatus::ok);
      // Everything but the payload length is read from the headers.
      EXPECT_EQ(cut.protocol, whole.protocol);
      EXPECT_EQ(cut.source_port, whole.source_port);
      EXPECT_EQ(cut.destination_port, whole.destination_port);
      EXPECT_EQ(cut.tcp_flags, whole.tcp_flags);
      EXPECT_EQ(cut.icmp_type, whole.icmp_type);
      EXPECT_EQ(cut.identification, whole.identification);
      EXPECT_EQ(cut.fragment_offset, whole.fragment_offset);
      EXPECT_EQ(cut.payload_offset, c.link_header_len + c.ip_header_len + c.transport_header_len);
      // The payload ends with the captured bytes, or with the IP total length.
      int32_t captured_ip = static_cast<int32_t>(caplen) - c.link_header_len;
      EXPECT_EQ(cut.ipv6, (c.frame[c.link_header_len] >> 4) == 6);
      EXPECT_EQ(cut.payload_length,
                std::min(c.total_length, captured_ip) - c.ip_header_len - c.transport_header_len);
      expect_payload_inside(cut, caplen);
    }
  };
  // Each frame under every combination of --ipv6 and --vlan: one that needs
  // neither decodes the same under all, one that needs an option is passed
  // over without it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int given : {0, kIpv6, kVlan, kIpv6 | kVlan}) {
      SCOPED_TRACE(given);
      IpFlags flags(given & kIpv6, given & kVlan);
      if ((given & c.needs) == c.needs) {
        check(c);
      } else {
        DecodedPacket p;
        EXPECT_EQ(decode_guarded(c.frame, c.frame.size(), c.link_header_len, &p, c.link),
                  DecodeStatus::not_handled);
      }
    }
  }
}

// Frames that the link layer's protocol field, the IP version or the
// protocol rule out, with and without --ipv6 and --vlan, whatever bytes
// follow their link header.
TEST(Decode, FramesPassedOver) {
  const Bytes udp = frames::udp(1, 2, frames::bytes_of("data"));
  const Bytes udp4 = ip_packet(17, 0, udp);
  auto with = [](Bytes front, const Bytes& packet) {
    front.insert(front.end(), packet.begin(), packet.end());
    return front;
  };
  using frames::ipv6;
  using frames::ipv6_extension;
  // A chain of n destination-options headers in front of UDP.
  auto chain = [&](int n) {
    Bytes body = udp;
    for (int i = 0; i < n; ++i) body = ipv6_extension(60, i == 0 ? 17 : 60, 8, body);
    return ipv6({.next_header = 60}, body);
  };
  // An Ethernet frame of a later IPv6 fragment whose fragment header names
  // next_header.
  auto later_fragment = [&](uint8_t next_header) {
    return frames::ethernet(
        ipv6({.next_header = 44}, frames::ipv6_fragment(next_header, 1448, false, 7, udp)), 0x86dd);
  };
  auto eth = ethernet_link_header;
  struct Case {
    const char* name;
    Bytes frame;
    DecodeStatus status;  // with --ipv6 and --vlan; without them always not_handled
    LinkHeaderFn link = ethernet_link_header;
  };
  const Case cases[] = {
      {"IPv6 behind EtherType IPv4",
       frames::ethernet(frames::ipv4({.protocol = 17, .version = 6}, udp)),
       DecodeStatus::not_handled},
      {"IPv4 behind EtherType IPv6", frames::ethernet(udp4, 0x86dd), DecodeStatus::not_handled},
      {"version 0", frames::ethernet(frames::ipv4({.protocol = 17, .version = 0}, udp)),
       DecodeStatus::not_handled},
      {"IGMP", frames::ethernet(ip_packet(2, 0, udp)), DecodeStatus::not_handled},
      {"GRE", frames::ethernet(ip_packet(47, 0, udp)), DecodeStatus::not_handled},
      {"ARP", frames::ethernet(Bytes(28, 1), 0x0806), DecodeStatus::not_handled},
      // An IPv4 packet behind another EtherType, or an 802.3 length field
      // (as a spanning-tree BPDU has), is not IPv4.
      {"EtherType 0x0700", frames::ethernet(udp4, 0x0700), DecodeStatus::not_handled},
      {"802.3 length field", frames::ethernet(udp4, 48), DecodeStatus::not_handled},
      {"VLAN tag around ARP", frames::vlan_tagged(frames::ethernet(Bytes(28, 1), 0x0806), {0x8100}),
       DecodeStatus::not_handled},
      {"three VLAN tags", frames::vlan_tagged(frames::ethernet(udp4), {0x88a8, 0x8100, 0x8100}),
       DecodeStatus::not_handled},
      {"IPv6 ESP", frames::ethernet(ipv6({.next_header = 50}, udp), 0x86dd),
       DecodeStatus::not_handled},
      {"IPv6 no next header", frames::ethernet(ipv6({.next_header = 59}, udp), 0x86dd),
       DecodeStatus::not_handled},
      {"IPv6 OSPF", frames::ethernet(ipv6({.next_header = 89}, udp), 0x86dd),
       DecodeStatus::not_handled},
      {"IPv6 hop-by-hop then ESP",
       frames::ethernet(ipv6({.next_header = 0}, ipv6_extension(0, 50, 8, udp)), 0x86dd),
       DecodeStatus::not_handled},
      // A later fragment whose fragment header names an extension header
      // that a transport header may follow is examined, its protocol
      // unknown; one that names another protocol, ESP, a second fragment
      // header or no next header is not.
      {"IPv6 later fragment naming routing", later_fragment(43), DecodeStatus::ok},
      {"IPv6 later fragment naming authentication", later_fragment(51), DecodeStatus::ok},
      {"IPv6 later fragment naming hop-by-hop", later_fragment(0), DecodeStatus::ok},
      {"IPv6 later fragment naming ESP", later_fragment(50), DecodeStatus::not_handled},
      {"IPv6 later fragment naming mobility", later_fragment(135), DecodeStatus::not_handled},
      {"IPv6 later fragment naming a fragment header", later_fragment(44),
       DecodeStatus::not_handled},
      {"IPv6 later fragment naming no next header", later_fragment(59), DecodeStatus::not_handled},
      {"IPv6 first fragment naming destination options, then mobility",
       frames::ethernet(
           ipv6({.next_header = 44},
                frames::ipv6_fragment(60, 0, true, 7, ipv6_extension(60, 135, 8, udp))),
           0x86dd),
       DecodeStatus::not_handled},
      {"IPv6 chain of 12 headers", frames::ethernet(chain(12), 0x86dd), DecodeStatus::ok},
      {"IPv6 chain of 13 headers", frames::ethernet(chain(13), 0x86dd), DecodeStatus::truncated},
      {"IPv6 header length beyond the frame",
       frames::ethernet(ipv6({.next_header = 0}, ipv6_extension(0, 17, 2048, udp)), 0x86dd, false),
       DecodeStatus::ok},
      {"loopback AF_APPLETALK", with({16, 0, 0, 0}, udp4), DecodeStatus::not_handled,
       null_link_header},
      {"loopback Linux AF_INET6", with({10, 0, 0, 0}, ipv6({.next_header = 17}, udp)),
       DecodeStatus::not_handled, null_link_header},
      {"PPP LCP", with({0xff, 0x03, 0xc0, 0x21}, udp4), DecodeStatus::not_handled, ppp_link_header},
      {"PPP with another control byte", with({0xff, 0x13, 0x00, 0x21}, udp4),
       DecodeStatus::not_handled, ppp_link_header},
      {"FDDI with SNAP for ARP",
       with(with(Bytes(13, 0x50), {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x06}), udp4),
       DecodeStatus::not_handled, fddi_link_header},
      {"FDDI, other organisation code",
       with(with(Bytes(13, 0x50), {0xaa, 0xaa, 0x03, 0, 0x0c, 0, 0x08, 0x00}), udp4),
       DecodeStatus::not_handled, fddi_link_header},
      {"Token Ring, LLC without SNAP",
       with(with(Bytes(14, 0x10), {0x42, 0x42, 0x03, 0, 0, 0, 0x08, 0x00}), udp4),
       DecodeStatus::not_handled, token_ring_link_header},
      {"Linux cooked v1 with protocol 0x0004 (802.2)", frames::linux_sll(udp4, 0x0004),
       DecodeStatus::not_handled, linux_sll_link_header},
      {"IPv4 in a raw IPv6 capture", udp4, DecodeStatus::not_handled, raw_ipv6_link_header},
      {"IPv6 in a raw IPv4 capture", ipv6({.next_header = 17}, udp), DecodeStatus::not_handled,
       raw_ipv4_link_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t options : {0, 1}) {
      IpFlags flags(options, options);
      DecodedPacket p;
      EXPECT_EQ(decode_guarded(c.frame, c.frame.size(), 0, &p, c.link),
                options != 0 ? c.status : DecodeStatus::not_handled)
          << options;
    }
  }
  // An IP header length of 60 puts the UDP ports beyond the captured bytes.
  Bytes long_header = frames::ethernet(frames::ipv4({.protocol = 17}, udp), 0x0800, false);
  long_header[14] = 0x4f;
  DecodedPacket p;
  EXPECT_EQ(decode_guarded(long_header, long_header.size(), 14, &p, eth), DecodeStatus::truncated);
}

// Header lengths below the fixed part of their header: an IPv4 header
// length (IHL) of 0 to 4 words and a TCP data offset of 0 to 4 words, for
// TCP, UDP and ICMP, fragments, and TCP over IPv6. Cut at every length, each
// is truncated while the fields read are not all captured and malformed from
// then on: its ports, flags and payload would be read from inside the
// headers.
TEST(Decode, HeaderLengthsBelowTheMinimum) {
  IpFlags flags(1, 0);
  const Bytes payload = frames::bytes_of("payload bytes");
  using frames::ipv6;
  using frames::ipv6_extension;
  using frames::ipv6_fragment;
  struct Case {
    std::string name;
    Bytes frame;
    size_t needed;  // Ethernet header, IP header, transport fields
  };
  std::vector<Case> cases;
  for (uint8_t words = 0; words < 5; ++words) {
    std::string n = std::to_string(words);
    cases.push_back({"IHL " + n + ", TCP",
                     frames::ethernet(ip_packet(6, 0, frames::tcp(1, 2, 0x18, payload), words)),
                     14 + 20});
    cases.push_back({"IHL " + n + ", UDP",
                     frames::ethernet(ip_packet(17, 0, frames::udp(1, 2, payload), words)),
                     14 + 20});
    cases.push_back({"IHL " + n + ", ICMP",
                     frames::ethernet(ip_packet(1, 0, frames::icmp(8, 0, payload), words)),
                     14 + 20});
    cases.push_back({"IHL " + n + ", later fragment",
                     frames::ethernet(ip_packet(6, 185, payload, words)), 14 + 20});
    cases.push_back({"TCP data offset " + n,
                     frames::ethernet(ip_packet(6, 0, frames::tcp(1, 2, 0x18, payload, words))),
                     14 + 20 + 14});
    cases.push_back(
        {"TCP data offset " + n + ", first fragment",
         frames::ethernet(ip_packet(6, 0x2000, frames::tcp(1, 2, 0x18, payload, words))),
         14 + 20 + 14});
    cases.push_back({"IPv6, TCP data offset " + n,
                     frames::ethernet(ipv6({}, frames::tcp(1, 2, 0x18, payload, words)), 0x86dd),
                     14 + 40 + 14});
    cases.push_back(
        {"IPv6, hop-by-hop, first fragment, TCP data offset " + n,
         frames::ethernet(
             ipv6({.next_header = 0},
                  ipv6_extension(
                      0, 44, 8,
                      ipv6_fragment(6, 0, true, 7, frames::tcp(1, 2, 0x18, payload, words)))),
             0x86dd),
         14 + 56 + 14});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t caplen = 0; caplen <= c.frame.size(); ++caplen) {
      SCOPED_TRACE(caplen);
      DecodedPacket p;
      EXPECT_EQ(decode_guarded(c.frame, caplen, 14, &p, ethernet_link_header),
                caplen < c.needed ? DecodeStatus::truncated : DecodeStatus::malformed);
    }
  }
}

// 802.11 frames without an IPv4 packet, with and without radiotap header,
// cut at every length: truncated while the fields that tell are not all
// captured, passed over from then on.
TEST(Decode, Ieee80211FramesWithoutIpv4) {
  const Bytes udp = ip_packet(17, 0, frames::udp(1, 2, frames::bytes_of("data")));
  auto radiotap_length = [&](uint16_t length) {
    Bytes frame = frames::radiotap(0, {}, frames::ieee802_11(0x08, 0x01, 24, udp));
    frame[2] = static_cast<uint8_t>(length);
    frame[3] = static_cast<uint8_t>(length >> 8);
    return frame;
  };
  // A QoS data frame whose QoS control field, qos_at bytes in, has the
  // A-MSDU flag.
  auto amsdu = [&](uint8_t flags, size_t mac_header_len, size_t qos_at) {
    Bytes frame = frames::ieee802_11(0x88, flags, mac_header_len, udp);
    frame[qos_at] |= 0x80;
    return frame;
  };
  auto radio = radiotap_link_header;
  struct Case {
    const char* name;
    Bytes frame;
    size_t needed;  // frame control, or for a data frame up to what tells
    LinkHeaderFn link = ieee802_11_link_header;
  };
  // Each holds a whole IPv4 packet behind LLC/SNAP, as if it were a data frame.
  const Case cases[] = {
      {"beacon (management, subtype 8)", frames::ieee802_11(0x80, 0x00, 26, udp), 2},
      {"association request (management)", frames::ieee802_11(0x00, 0x01, 24, udp), 2},
      {"acknowledgement (control)", frames::ieee802_11(0xd4, 0x00, 24, udp), 2},
      {"clear to send (control)", frames::ieee802_11(0xc4, 0x03, 32, udp), 2},
      {"extension type 3", frames::ieee802_11(0x0c, 0x00, 24, udp), 2},
      {"data frame with ARP", frames::ieee802_11(0x08, 0x01, 24, Bytes(28, 1), 0x0806), 32},
      {"QoS data frame with IPv6", frames::ieee802_11(0x88, 0x02, 26, udp, 0x86dd), 34},
      {"data frame with an IPv4 packet but EtherType 0", frames::ieee802_11(0x08, 0x00, 24, udp, 0),
       32},
      // Flag 0x40: protected; the body would read 08 00 at its bytes 6-7.
      {"protected data frame", frames::ieee802_11(0x08, 0x41, 24, udp), 2},
      {"protected QoS data frame, four addresses", frames::ieee802_11(0x88, 0x43, 32, udp), 2},
      // Subtype bit 0x40: no data, whatever bytes follow the header.
      {"Null with trailing bytes", frames::ieee802_11(0x48, 0x01, 24, udp), 2},
      {"CF-Ack without data", frames::ieee802_11(0x58, 0x01, 24, udp), 2},
      {"CF-Poll without data", frames::ieee802_11(0x68, 0x02, 24, udp), 2},
      {"CF-Ack+CF-Poll without data", frames::ieee802_11(0x78, 0x01, 24, udp), 2},
      {"QoS Null with trailing bytes", frames::ieee802_11(0xc8, 0x01, 26, udp), 2},
      {"QoS CF-Poll without data", frames::ieee802_11(0xe8, 0x02, 26, udp), 2},
      {"QoS CF-Ack+CF-Poll without data", frames::ieee802_11(0xf8, 0x01, 26, udp), 2},
      // QoS control bit 0x80: an A-MSDU, told by the first QoS control byte.
      {"A-MSDU", amsdu(0x01, 26, 24), 25},
      {"A-MSDU, four addresses and HT control", amsdu(0x83, 36, 30), 31},
      // Radiotap: up to its length field, then as above behind it. A length
      // beyond the captured bytes leaves the frame truncated at every length.
      {"radiotap length 0", radiotap_length(0), 4, radio},
      {"radiotap length 7, shorter than its fixed fields", radiotap_length(7), 4, radio},
      {"radiotap length beyond the frame", radiotap_length(200), SIZE_MAX, radio},
      {"radiotap length 0xffff", radiotap_length(0xffff), SIZE_MAX, radio},
      {"radiotap length in big-endian order", radiotap_length(0x0800), SIZE_MAX, radio},
      {"radiotap, beacon", frames::radiotap(0, {}, frames::ieee802_11(0x80, 0x00, 26, udp)), 8 + 2,
       radio},
      {"radiotap, protected data frame",
       frames::radiotap(0, {}, frames::ieee802_11(0x08, 0x41, 24, udp)), 8 + 2, radio},
      {"radiotap, data frame with ARP",
       frames::radiotap(0, {}, frames::ieee802_11(0x08, 0x01, 24, Bytes(28, 1), 0x0806)), 8 + 32,
       radio},
      // Flags 0x20: two bytes of padding after the 26-byte QoS header, which
      // the manual says are not looked past.
      {"radiotap, QoS data frame with the data-pad flag",
       frames::radiotap(0x02, {0x20}, frames::ieee802_11(0x88, 0x01, 28, udp)), 9 + 34, radio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t caplen = 0; caplen <= c.frame.size(); ++caplen) {
      SCOPED_TRACE(caplen);
      DecodedPacket p;
      EXPECT_EQ(decode_guarded(c.frame, caplen, 0, &p, c.link),
                caplen < c.needed ? DecodeStatus::truncated : DecodeStatus::not_handled);
    }
  }
}

TEST(Decode, ArbitraryBytes) {
  std::mt19937 random(20031);  // fixed seed: the same frames on every run
  const int32_t link_lengths[] = {0, 4, 14, 16, 21, 22, 32};
  // 802.11 data frames: frame control and the MAC header length it calls for.
  const struct {
    uint8_t control, flags;
    int32_t mac_header_len;
  } wifi_shapes[] = {{0x08, 0x00, 24}, {0x88, 0x01, 26}, {0x08, 0x03, 30},
                     {0x88, 0x82, 30}, {0x98, 0x03, 32}, {0x88, 0x83, 36}};
  for (int i = 0; i < 20000; ++i) {
    Bytes frame(random() % 120);
    for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
    int32_t link = link_lengths[random() % std::size(link_lengths)];
    LinkHeaderFn read_link_header = nullptr;
    if (random() % 4 == 0) {
      // An 802.11 frame, mostly a data frame whose LLC/SNAP header names
      // IPv4 where its MAC header ends.
      read_link_header = ieee802_11_link_header;
      const auto& shape = wifi_shapes[random() % std::size(wifi_shapes)];
      link = shape.mac_header_len + 8;
      if (frame.size() >= static_cast<size_t>(link) && random() % 4 != 0) {
        frame[0] = shape.control;
        frame[1] = shape.flags;
        frame[link - 2] = 0x08;
        frame[link - 1] = 0x00;
      }
    }
    // Make most of them look like IPv4 TCP, UDP or ICMP so that the decoder
    // goes past its first checks.
    if (frame.size() > static_cast<size_t>(link) + 9 && random() % 4 != 0) {
      frame[link] = static_cast<uint8_t>(0x40 | (frame[link] & 0x0f));
      const uint8_t protocols[] = {1, 6, 17};
      frame[link + 9] = protocols[random() % 3];
    }
    DecodedPacket p;
    DecodeStatus status = decode_guarded(frame, frame.size(), link, &p, read_link_header);
    if (status == DecodeStatus::ok) expect_payload_inside(p, frame.size());
  }
}
