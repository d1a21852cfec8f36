// The per-packet callback: decodes each frame down to its payload, decides
// whether the packet is reported, and prints its header line.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>

#include "run/run_settings.h"

enum class DecodeStatus {
  ok,           // a TCP, UDP or ICMP packet over IPv4 (or, under --ipv6, a TCP,
                // UDP or ICMPv6 packet over IPv6) whose read fields were captured
  truncated,    // the captured bytes end inside a header field that is read, or
                // an IPv6 extension-header chain is longer than is walked
  not_handled,  // not IP, IPv6 without --ipv6, or another protocol
  malformed,    // a header length below its header's fixed part (an IPv4
                // header length below 20 bytes, a TCP data offset below 20
                // bytes): the fields behind it cannot be placed
};

// What the report of one packet needs, read from the frame.
struct DecodedPacket {
  uint8_t protocol = 0;         // 1 ICMP (or ICMPv6), 6 TCP, 17 UDP; 0 for a
                                // later IPv6 fragment whose fragment header
                                // names an extension header
  bool ipv6 = false;            // the addresses are IPv6 ones
  bool fragmented = false;      // more-fragments set or a non-zero offset
  int32_t fragment_offset = 0;  // in bytes
  uint32_t identification = 0;  // IP identification (IPv6: the fragment header's), host order
  uint32_t source = 0;          // IPv4 addresses in network byte order
  uint32_t destination = 0;
  const uint8_t* source6 = nullptr;  // IPv6 addresses: their 16 bytes in the frame
  const uint8_t* destination6 = nullptr;
  bool header_shown = false;  // fragment offset 0: ports, flags, type and code known
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint8_t tcp_flags = 0;
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
  int32_t payload_offset = 0;  // from the first byte of the frame
  int32_t payload_length = 0;  // before the -S cap; negative when the headers
                               // claim more than the packet holds
};

// Decodes a captured frame whose IP header begins where a link-header
// function found it: its negative offsets give truncated (kLinkTruncated) or
// not_handled (kLinkNotIp), and a version it names must be the packet's. A
// header length below its header's fixed fields gives malformed once the
// fields read are captured. An IPv4 total length (IPv6 payload length) of 0,
// which segmentation offload leaves in packets captured on the sending host,
// takes the packet to the end of the captured bytes. Never reads beyond
// caplen.
DecodeStatus decode_frame(const uint8_t* frame, uint32_t caplen, LinkHeader link,
                          DecodedPacket* out);

// libpcap's callback; user is ignored.
void on_packet(u_char* user, const struct pcap_pkthdr* header, const u_char* frame);
