// Writes the seed inputs of the packet fuzz target into a directory: the
// frames the tests build (TCP, UDP and ICMP over IPv4, IP options, fragments,
// a long TCP header, short and non-IPv4 frames, a total length of 0, header
// lengths below the minimum; TCP, UDP and ICMPv6 over IPv6 behind extension
// headers, IPv6 fragments and ESP) behind the link header of each row of the
// link-type table, with the protocol field that names their version, VLAN
// tags on Ethernet and Linux cooked captures, 802.11 in each of its header
// shapes, under several settings blocks, with and without --ipv6 and --vlan.
// The layout of an input is described in packet_fuzz.cc.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "frames.h"
#include "packet/link_header.h"

namespace {

using frames::Bytes;

// 802.11 frame controls and the MAC header lengths they call for: data,
// four-address data, QoS data, QoS with four addresses, QoS with HT control,
// QoS with both; then a beacon, an acknowledgement, a protected data frame
// and a QoS Null, which carry no IP.
struct WifiShape {
  uint8_t control, flags;
  size_t mac_header_len;
};
constexpr WifiShape kWifiShapes[] = {
    {0x08, 0x01, 24}, {0x08, 0x03, 30}, {0x88, 0x02, 26}, {0x88, 0x03, 32}, {0x88, 0x82, 30},
    {0x88, 0x83, 36}, {0x80, 0x00, 24}, {0xd4, 0x00, 24}, {0x08, 0x41, 24}, {0xc8, 0x01, 26},
};

// Radiotap headers: the shortest, and one with TSFT, flags and rate.
const Bytes kRadiotapFields[] = {{}, {1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x02}};
constexpr uint32_t kRadiotapPresent[] = {0, 0x07};

// The packet behind the link header of a link type, whose protocol field
// (where it has one) names the packet's IP version. The n-th packet of an
// 802.11 seed, with or without radiotap, takes the n-th frame shape; Ethernet
// and Linux cooked frames take none, one or two VLAN tags, PPP frames each
// form of its header, loopback frames either byte order.
Bytes link_frame(const LinkType& link, size_t n, const Bytes& packet) {
  bool v6 = !packet.empty() && (packet[0] >> 4) == 6;
  uint16_t ether_type = v6 ? 0x86dd : 0x0800;
  if (link.type == DLT_IEEE802_11 || link.type == DLT_IEEE802_11_RADIO) {
    const WifiShape& shape = kWifiShapes[n % std::size(kWifiShapes)];
    Bytes frame =
        frames::ieee802_11(shape.control, shape.flags, shape.mac_header_len, packet, ether_type);
    if (link.type == DLT_IEEE802_11) return frame;
    return frames::radiotap(kRadiotapPresent[n % 2], kRadiotapFields[n % 2], frame);
  }
  const Bytes snap = {0xaa,
                      0xaa,
                      0x03,
                      0,
                      0,
                      0,
                      static_cast<uint8_t>(ether_type >> 8),
                      static_cast<uint8_t>(ether_type)};
  // VLAN tags in front of the EtherType, for the types that --vlan reads.
  Bytes tags;
  for (size_t t = 0; t < n % 3; ++t) {
    tags.insert(tags.end(), {static_cast<uint8_t>(t == 0 && n % 3 == 2 ? 0x88 : 0x81),
                             static_cast<uint8_t>(t == 0 && n % 3 == 2 ? 0xa8 : 0x00), 0x40, 0x64});
  }
  Bytes frame;
  switch (link.type) {
    case DLT_NULL:
      frame = n % 2 == 0 ? Bytes{static_cast<uint8_t>(v6 ? 30 : 2), 0, 0, 0}
                         : Bytes{0, 0, 0, static_cast<uint8_t>(v6 ? 28 : 2)};
      break;
    case DLT_EN10MB:
      frame = Bytes(12, 0x02);
      frame.insert(frame.end(), tags.begin(), tags.end());
      frame.insert(frame.end(),
                   {static_cast<uint8_t>(ether_type >> 8), static_cast<uint8_t>(ether_type)});
      break;
    case DLT_IEEE802:
      frame = Bytes(14, 0x10);
      frame.insert(frame.end(), snap.begin(), snap.end());
      break;
    case DLT_FDDI:
      frame = Bytes(13, 0x50);
      frame.insert(frame.end(), snap.begin(), snap.end());
      break;
    case DLT_PPP: {
      uint8_t protocol = v6 ? 0x57 : 0x21;
      const Bytes forms[] = {{0xff, 0x03, 0x00, protocol}, {0x00, protocol}, {protocol}};
      frame = forms[n % 3];
      break;
    }
    case DLT_LINUX_SLL:
      frame = Bytes(14, 0x00);
      if (!tags.empty()) {
        frame.insert(frame.end(), tags.begin(), tags.end());
      }
      frame.insert(frame.end(),
                   {static_cast<uint8_t>(ether_type >> 8), static_cast<uint8_t>(ether_type)});
      break;
    case DLT_LINUX_SLL2:
      frame = {static_cast<uint8_t>(ether_type >> 8), static_cast<uint8_t>(ether_type)};
      frame.resize(20, 0x00);
      break;
    default:  // SLIP, raw IP: no protocol field
      frame = Bytes(link.header_len, 0);
  }
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

void put_le32(Bytes* out, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<Bytes> ip_packets() {
  using namespace frames;
  std::vector<Bytes> packets;
  packets.push_back(ipv4({}, tcp(1025, 80, kAck | kPsh, bytes_of("GET / HTTP/1.0\r\n\r\n"))));
  packets.push_back(ipv4({}, tcp(80, 1025, kSyn | kAck, {}, 8)));
  Ipv4 udp_header;
  udp_header.protocol = 17;
  packets.push_back(ipv4(udp_header, udp(53, 32768, bytes_of("password\nline two\n"))));
  Ipv4 icmp_header;
  icmp_header.protocol = 1;
  packets.push_back(ipv4(icmp_header, icmp(8, 0, bytes_of("\x01\x02ping payload z"))));
  Ipv4 with_options;
  with_options.ihl_words = 7;
  packets.push_back(ipv4(with_options, tcp(22, 2222, kAck, bytes_of("SSH-2.0\r\n\r\n"))));
  Ipv4 first_fragment = udp_header;
  first_fragment.identification = 4660;
  first_fragment.flags_offset = 0x2000;
  packets.push_back(ipv4(first_fragment, udp(514, 514, bytes_of("first part of a message"))));
  Ipv4 later_fragment = first_fragment;
  later_fragment.flags_offset = 4;
  packets.push_back(ipv4(later_fragment, bytes_of("rest of it")));
  Ipv4 long_total;
  long_total.total_length = 1500;
  packets.push_back(ipv4(long_total, tcp(1, 2, kFin, bytes_of("short"))));
  Ipv4 version6;
  version6.version = 6;
  packets.push_back(ipv4(version6, tcp(1, 2, kRst, bytes_of("not v4"))));
  Ipv4 offloaded;
  offloaded.total_length = 0;
  packets.push_back(ipv4(offloaded, tcp(1, 2, kAck, bytes_of("segmentation offload"))));
  // Header lengths below the fixed fields: malformed.
  Ipv4 short_header;
  short_header.ihl_words = 4;
  packets.push_back(ipv4(short_header, tcp(1, 2, kAck, bytes_of("IHL 4"))));
  packets.push_back(ipv4({}, tcp(1, 2, kAck | kPsh, bytes_of("data offset 3"), 3)));
  // IPv6: plain, behind a chain of extension headers, ICMPv6, fragments, a
  // payload length of 0, and ESP.
  packets.push_back(ipv6({}, tcp(443, 51000, kAck | kPsh, bytes_of("GET /v6 HTTP/1.1\r\n"))));
  Ipv6 chained;
  chained.next_header = 0;
  packets.push_back(ipv6(
      chained,
      ipv6_extension(
          0, 60, 8,
          ipv6_extension(
              60, 43, 16,
              ipv6_extension(43, 51, 24,
                             ipv6_extension(51, 17, 12, udp(53, 5353, bytes_of("password6"))))))));
  Ipv6 icmp6;
  icmp6.next_header = 58;
  packets.push_back(ipv6(icmp6, icmp(135, 0, bytes_of("neighbour solicitation"))));
  Ipv6 fragment6;
  fragment6.next_header = 44;
  packets.push_back(
      ipv6(fragment6, ipv6_fragment(17, 0, true, 0x12345678, udp(7, 8, bytes_of("first v6")))));
  packets.push_back(
      ipv6(fragment6, ipv6_fragment(6, 1448, false, 0x12345678, bytes_of("later v6 fragment"))));
  packets.push_back(ipv6(fragment6, ipv6_fragment(60, 1448, true, 9, bytes_of("behind options"))));
  Ipv6 jumbo;
  jumbo.next_header = 0;
  jumbo.payload_length = 0;
  packets.push_back(ipv6(jumbo, ipv6_extension(0, 17, 8, udp(9, 10, bytes_of("jumbo")))));
  Ipv6 esp;
  esp.next_header = 50;
  packets.push_back(ipv6(esp, bytes_of("encrypted bytes of ESP")));
  return packets;
}

bool write_seed(const std::string& path, const Bytes& settings, const std::vector<Bytes>& frames) {
  Bytes input = settings;
  for (const Bytes& frame : frames) {
    input.push_back(static_cast<uint8_t>(frame.size()));
    input.push_back(static_cast<uint8_t>(frame.size() >> 8));
    input.insert(input.end(), frame.begin(), frame.end());
  }
  FILE* f = fopen(path.c_str(), "wb");
  bool written = f != nullptr && fwrite(input.data(), 1, input.size(), f) == input.size();
  if (f != nullptr && fclose(f) != 0) written = false;
  if (!written) perror(path.c_str());
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pavex_fuzz_seeds <directory>\n");
    return 2;
  }
  std::string dir = argv[1];
  // Settings: matcher, printer and flag bits; quiet and -T/-O bits; -A; -S; -c.
  struct Settings {
    uint8_t flags, more;
    int32_t after, limit, width;
  };
  // The second byte's bits 4 and 5 are --ipv6 and --vlan.
  const Settings kSettings[] = {
      {0x00, 0x30, -1, 65535, 80},       {0x01, 0x08, 2, 65535, 80},  {0x12, 0x1c, 0, 16, 20},
      {0x05, 0x20, 1, 65535, 1},         {0x2a, 0x31, -1, 4, 0},      {0xc1, 0x02, 3, 0, 6},
      {0x09, 0x30, 2147483647, 100, -3}, {0x01, 0x00, -1, 65535, 80},
  };
  std::vector<Bytes> packets = ip_packets();
  int count = 0;
  bool all_written = true;
  for (size_t index = 0; index < std::size(kLinkTypes); ++index) {
    const LinkType& link = kLinkTypes[index];
    std::vector<Bytes> frames;
    for (size_t n = 0; n < packets.size(); ++n) {
      Bytes frame = link_frame(link, n, packets[n]);
      frames.push_back(frame);
      // The same frame cut short inside its headers.
      size_t link_header_len = frame.size() - packets[n].size();
      frames.push_back(Bytes(frame.begin(), frame.begin() + link_header_len + 22));
    }
    if (link.type == DLT_IEEE802_11 || link.type == DLT_IEEE802_11_RADIO) {
      // Every shape once more, behind the first packet.
      for (size_t n = 0; n < std::size(kWifiShapes); ++n) {
        frames.push_back(link_frame(link, n, packets[0]));
      }
    }
    const Settings& s = kSettings[index % std::size(kSettings)];
    Bytes settings{static_cast<uint8_t>(index), s.flags, s.more};
    put_le32(&settings, s.after);
    put_le32(&settings, s.limit);
    put_le32(&settings, s.width);
    all_written &= write_seed(dir + "/seed-" + std::to_string(count++), settings, frames);
    for (const Settings& other : kSettings) {
      Bytes alternative{static_cast<uint8_t>(index), other.flags, other.more};
      put_le32(&alternative, other.after);
      put_le32(&alternative, other.limit);
      put_le32(&alternative, other.width);
      all_written &= write_seed(dir + "/seed-" + std::to_string(count++), alternative,
                                {frames[0], frames[4], frames[10], frames[12]});
    }
  }
  if (!all_written) return 1;
  printf("%d seeds written to %s\n", count, dir.c_str());
  return 0;
}
