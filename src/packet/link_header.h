// The link-layer header in front of a frame's IP header. Each link type that
// has a protocol field (Ethernet's EtherType, the protocol of a Linux cooked
// capture, the address family of BSD loopback, PPP's protocol, the LLC/SNAP
// header of Token Ring, FDDI and 802.11) is read from each frame, and only a
// frame whose field names IPv4 or IPv6 gets an offset: nothing else is
// decoded as IP, whatever its bytes look like. Link types without such a
// field have a header of fixed length and leave the version to the packet.
// The function for the capture's link type is chosen once at start-up from
// the table below and called through RunSettings::link_header_reader.
#pragma once

#include <pcap/dlt.h>

#include <cstdint>

#include "run/run_settings.h"

// Offsets of a link-header function that are not an offset.
inline constexpr int32_t kLinkTruncated = -1;  // the captured bytes end inside a field read
inline constexpr int32_t kLinkNotIp = -2;      // the frame carries no IP packet

// The most VLAN tags (802.1Q, 802.1ad, or the older QinQ type 0x9100) that
// --vlan reads past in one frame; the filter wrapper nests as deep.
inline constexpr int kMaxVlanTags = 2;

// Gives the run's link_header_len, whatever the frame holds, and leaves the
// IP version to the packet (raw IP, SLIP); decode_frame checks that the frame
// is that long.
LinkHeader fixed_link_header(const uint8_t* frame, uint32_t caplen);

// Raw IPv4 (link type 228): no header, and only IPv4.
LinkHeader raw_ipv4_link_header(const uint8_t* frame, uint32_t caplen);

// Raw IPv6 (link type 229): no header, and only IPv6.
LinkHeader raw_ipv6_link_header(const uint8_t* frame, uint32_t caplen);

// Ethernet, and Linux cooked captures version 1 and 2: the EtherType (or
// protocol) names IPv4 (0x0800) or IPv6 (0x86DD); under --vlan up to
// kMaxVlanTags tags (types 0x8100, 0x88A8, 0x9100, each followed by its tag
// control and the next type) are read past. Anything else, 802.3 length
// fields included, is not IP.
LinkHeader ethernet_link_header(const uint8_t* frame, uint32_t caplen);
LinkHeader linux_sll_link_header(const uint8_t* frame, uint32_t caplen);
LinkHeader linux_sll2_link_header(const uint8_t* frame, uint32_t caplen);

// BSD loopback: a 4-byte address family in the byte order of the machine that
// captured, so both orders are taken: AF_INET (2) for IPv4, the AF_INET6 of
// the BSDs (24 on NetBSD and OpenBSD, 28 on FreeBSD, 30 on Darwin) for IPv6.
LinkHeader null_link_header(const uint8_t* frame, uint32_t caplen);

// PPP (link type 9): the address and control bytes 0xFF 0x03 when the frame
// has them, then the protocol, one byte when its value is odd (protocol-field
// compression), two otherwise: 0x21 or 0x0021 for IPv4, 0x57 or 0x0057 for
// IPv6.
LinkHeader ppp_link_header(const uint8_t* frame, uint32_t caplen);

// Token Ring and FDDI: the MAC header (14 and 13 bytes), then an LLC/SNAP
// header checked whole: DSAP and SSAP 0xAA, control 0x03, organisation code
// 00-00-00 (RFC 1042) or 00-00-F8 (802.1H), and the EtherType.
LinkHeader token_ring_link_header(const uint8_t* frame, uint32_t caplen);
LinkHeader fddi_link_header(const uint8_t* frame, uint32_t caplen);

// IEEE 802.11 without radio header: the offset of the IP header of a data
// frame of protocol version 0 whose LLC/SNAP header (checked whole, as above)
// names IPv4 or IPv6; a mesh data frame is read past its mesh control field.
// kLinkNotIp for other versions, for management, control and extension
// frames, for data frames without a body, protected data frames and A-MSDUs,
// and for data frames that carry another protocol; kLinkTruncated when the
// frame ends before the end of its LLC/SNAP header. Never reads beyond caplen.
LinkHeader ieee802_11_link_header(const uint8_t* frame, uint32_t caplen);

// IEEE 802.11 behind a radiotap header, which gives its own length
// (little-endian, bytes 2-3): the 802.11 frame after it is read as above and
// the offset counts the radiotap header. A header that says it is shorter
// than radiotap's fixed 8 bytes gives kLinkNotIp, one longer than the
// captured bytes kLinkTruncated.
LinkHeader radiotap_link_header(const uint8_t* frame, uint32_t caplen);

// The supported link types, by libpcap link type. Token Ring, FDDI and 802.11
// count the 8-byte LLC/SNAP header that stands between their own header and
// the IP header. The length given here is that of a frame without VLAN tags,
// of a PPP frame with address, control and a two-byte protocol, of a plain
// 802.11 data frame, and behind the shortest radiotap header for radiotap.
// The fuzz target and its seeds take their link types from this table too,
// so every row is fuzzed. A link type that carries nothing but IPv6 is read
// only under --ipv6: without it, nothing of the capture would be searched.
struct LinkType {
  int type;
  int32_t header_len;
  LinkHeaderFn header_reader;
  bool needs_ipv6 = false;
};
inline constexpr LinkType kLinkTypes[] = {
    {DLT_NULL, 4, null_link_header},
    {DLT_EN10MB, 14, ethernet_link_header},
    {DLT_IEEE802, 22, token_ring_link_header},
    {DLT_SLIP, 16, fixed_link_header},
    {DLT_PPP, 4, ppp_link_header},
    {DLT_FDDI, 21, fddi_link_header},
    {DLT_RAW, 0, fixed_link_header},
    {DLT_IEEE802_11, 32, ieee802_11_link_header},
    {DLT_LINUX_SLL, 16, linux_sll_link_header},
    {DLT_LINUX_SLL2, 20, linux_sll2_link_header},
    {DLT_IPV4, 0, raw_ipv4_link_header},
    {DLT_IPV6, 0, raw_ipv6_link_header, true},
    {DLT_IEEE802_11_RADIO, 8 + 32, radiotap_link_header},
};

// Sets link_header_len and link_header_reader for a libpcap link type.
// Returns false, changing nothing, when the type is not supported (or needs
// --ipv6 and run.ipv6 is not set).
bool use_link_type(int link_type);
