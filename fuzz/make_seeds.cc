// Writes the seed inputs of the packet fuzz target into a directory: the
// frames the tests build (TCP, UDP and ICMP over IPv4, IP options, fragments,
// a long TCP header, short and non-IPv4 frames) behind the link header of
// each row of the link-type table, 802.11 in each of its header shapes, under
// several settings blocks. The layout of an input is described in
// packet_fuzz.cc.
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

// The packet behind the link header of a link type; the n-th packet of an
// 802.11 seed, with or without radiotap, takes the n-th frame shape. Other
// link headers are zeros of the table's length, which is all the decoder
// reads of them.
Bytes link_frame(const LinkType& link, size_t n, const Bytes& packet) {
  if (link.type == DLT_IEEE802_11 || link.type == DLT_IEEE802_11_RADIO) {
    const WifiShape& shape = kWifiShapes[n % std::size(kWifiShapes)];
    Bytes frame = frames::ieee802_11(shape.control, shape.flags, shape.mac_header_len, packet);
    if (link.type == DLT_IEEE802_11) return frame;
    return frames::radiotap(kRadiotapPresent[n % 2], kRadiotapFields[n % 2], frame);
  }
  Bytes frame(link.header_len, 0);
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
  const Settings kSettings[] = {
      {0x00, 0x00, -1, 65535, 80},       {0x01, 0x08, 2, 65535, 80}, {0x12, 0x0c, 0, 16, 20},
      {0x05, 0x00, 1, 65535, 1},         {0x2a, 0x01, -1, 4, 0},     {0xc1, 0x02, 3, 0, 6},
      {0x09, 0x00, 2147483647, 100, -3},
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
