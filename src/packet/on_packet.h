// The per-packet callback: decodes each frame down to its payload, decides
// whether the packet is reported, and prints its header line.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>

enum class DecodeStatus {
  ok,           // an IPv4 TCP, UDP or ICMP packet whose read fields were captured
  truncated,    // the captured bytes end inside a header field that is read
  not_handled,  // not IPv4, or another protocol
};

// What the report of one packet needs, read from the frame.
struct DecodedPacket {
  uint8_t protocol = 0;         // 1 ICMP, 6 TCP, 17 UDP
  bool fragmented = false;      // more-fragments set or a non-zero offset
  int32_t fragment_offset = 0;  // in bytes
  uint16_t identification = 0;  // IP identification, host order
  uint32_t source = 0;          // addresses in network byte order
  uint32_t destination = 0;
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

// Decodes a captured frame whose IPv4 header begins link_header_len bytes in,
// as a link-header function found it: its negative results give truncated
// (kLinkTruncated) or not_handled (kLinkNotIpv4). Never reads beyond caplen.
DecodeStatus decode_frame(const uint8_t* frame, uint32_t caplen, int32_t link_header_len,
                          DecodedPacket* out);

// libpcap's callback; user is ignored.
void on_packet(u_char* user, const struct pcap_pkthdr* header, const u_char* frame);
