// Builders of captured frames for tests, the sample capture and benchmarks:
// IPv4 with TCP, UDP or ICMP behind an Ethernet (or other) link header, and a
// writer that stores them with libpcap's own capture-file writer.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text);

// TCP flag bits.
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10,
                         kUrg = 0x20, kEce = 0x40, kCwr = 0x80;

// A TCP header (with data_offset_words * 4 bytes, options zero-filled) and payload.
Bytes tcp(uint16_t source_port, uint16_t destination_port, uint8_t flags, const Bytes& payload,
          uint8_t data_offset_words = 5);
// A UDP header and payload.
Bytes udp(uint16_t source_port, uint16_t destination_port, const Bytes& payload);
// An ICMP header (type, code, checksum) and the rest of the message.
Bytes icmp(uint8_t type, uint8_t code, const Bytes& rest);

struct Ipv4 {
  std::string source = "10.0.0.1";
  std::string destination = "10.0.0.2";
  uint8_t protocol = 6;
  uint16_t identification = 0;
  uint16_t flags_offset = 0;  // flags and fragment offset (8-byte units)
  int total_length = -1;      // -1: header plus body
  uint8_t ihl_words = 5;      // header length in 32-bit words; options zero-filled
  uint8_t version = 4;
};
// An IPv4 header followed by body (the transport header and payload).
Bytes ipv4(const Ipv4& header, const Bytes& body);

struct Ipv6 {
  std::string source = "2001:db8::1";
  std::string destination = "2001:db8::2";
  uint8_t next_header = 6;
  int payload_length = -1;  // -1: the length of body
};
// An IPv6 header followed by body (extension headers, transport header and
// payload).
Bytes ipv6(const Ipv6& header, const Bytes& body);
// IPv6 extension headers in front of rest: an options or routing header (type
// 0, 60 or 43) of length bytes (a multiple of 8, zero-filled), an
// authentication header (type 51) of length bytes (a multiple of 4), or a
// fragment header (type 44; offset in bytes, more-fragments flag,
// identification).
Bytes ipv6_extension(uint8_t type, uint8_t next_header, size_t length, const Bytes& rest);
Bytes ipv6_fragment(uint8_t next_header, uint16_t offset, bool more, uint32_t identification,
                    const Bytes& rest);

// An Ethernet frame with VLAN tags (each tag type of tag_types, in order, with
// VLAN id 100 and priority 2) between the addresses and the frame's type.
Bytes vlan_tagged(const Bytes& ethernet_frame, const std::vector<uint16_t>& tag_types);

// An Ethernet II header (type 0x0800 unless given) in front of packet, padded
// with zeros to the 60-byte minimum unless pad is false.
Bytes ethernet(const Bytes& packet, uint16_t ethertype = 0x0800, bool pad = true);

// An IEEE 802.11 frame: frame control (control, then flags), the rest of a
// MAC header of mac_header_len bytes filled with 0x11, an RFC 1042 LLC/SNAP
// header with ether_type, then packet. The caller gives the header length
// that the frame control calls for.
Bytes ieee802_11(uint8_t control, uint8_t flags, size_t mac_header_len, const Bytes& packet,
                 uint16_t ether_type = 0x0800);

// A radiotap header in front of an IEEE 802.11 frame: version 0, its length,
// the present flags word, then fields, which must hold the fields that
// present announces with their alignment.
Bytes radiotap(uint32_t present, const Bytes& fields, const Bytes& ieee802_11_frame);

// A Linux cooked capture header, version 2 (20 bytes: protocol, interface
// index 1, ARPHRD_LOOPBACK, packet type, an address of 6 bytes), in front of
// packet.
Bytes linux_sll2(const Bytes& packet, uint16_t protocol = 0x0800);
// A Linux cooked capture header, version 1 (16 bytes: packet type, ARPHRD_ETHER,
// an address of 6 bytes, protocol), in front of packet.
Bytes linux_sll(const Bytes& packet, uint16_t protocol = 0x0800);

// Whole Ethernet frames of the common kinds.
Bytes tcp_frame(const std::string& source, uint16_t source_port, const std::string& destination,
                uint16_t destination_port, uint8_t flags, std::string_view payload);
Bytes udp_frame(const std::string& source, uint16_t source_port, const std::string& destination,
                uint16_t destination_port, std::string_view payload);
Bytes icmp_frame(const std::string& source, const std::string& destination, uint8_t type,
                 uint8_t code, std::string_view rest);

struct Record {
  Bytes bytes;
  long seconds = 1058778303;  // 2003-07-21 09:05:03 UTC
  long micros = 0;
  uint32_t wire_length = 0;  // 0: the captured length
  uint32_t caplen = 0;       // 0: all bytes; otherwise the record keeps only this many
};

// Writes records to path with pcap_open_dead + pcap_dump_open. Returns false
// on failure.
bool write_capture(const std::string& path, const std::vector<Record>& records,
                   int link_type = 1 /* DLT_EN10MB */, int snaplen = 65535);

// Writes count HTTP requests, "GET /item/<i> HTTP/1.0" from 10.1.2.3:1025 to
// 10.9.8.7:80, a second apart, to path. Returns false on failure.
bool write_item_requests(const std::string& path, int count);

// A pcapng file (written block by block, since libpcap's writer only writes
// pcap): a section header, one interface of link_type, and one enhanced
// packet per record. Time stamps count microseconds (the default resolution)
// or, when nanoseconds is set, nanoseconds (if_tsresol 9).
std::string pcapng(const std::vector<Record>& records, uint16_t link_type, bool big_endian,
                   bool nanoseconds = false);

// Reads a capture file back: its records and link type. Returns false when
// libpcap cannot open it.
bool read_capture(const std::string& path, std::vector<Record>* records, int* link_type = nullptr);

// The error text libpcap gives when it reads path record by record, or ""
// when it reads to the end without one.
std::string read_error(const std::string& path);

}  // namespace frames
