// The link-layer header in front of a frame's IPv4 header. Most link types
// have a header of fixed length; an IEEE 802.11 data frame's header grows
// with what its frame control field announces, so it is read from each frame.
// The function for the capture's link type is chosen once at start-up from
// the table below and called through RunSettings::link_header_reader.
#pragma once

#include <pcap/dlt.h>

#include <cstdint>

#include "run/run_settings.h"

// Results of a link-header function that are not an offset.
inline constexpr int32_t kLinkTruncated = -1;  // the captured bytes end inside a field read
inline constexpr int32_t kLinkNotIpv4 = -2;    // the frame carries no IPv4 packet

// Gives the run's link_header_len, whatever the frame holds; decode_frame
// checks that the frame is that long.
int32_t fixed_link_header(const uint8_t* frame, uint32_t caplen);

// IEEE 802.11 without radio header: gives the offset of the IPv4 header of a
// data frame whose LLC/SNAP header names IPv4 (EtherType 0x0800),
// kLinkNotIpv4 for management, control and extension frames, for data
// frames without a body, protected data frames and A-MSDUs, and for data
// frames that carry another protocol, and kLinkTruncated when the frame ends
// before its EtherType. Never reads beyond caplen.
int32_t ieee802_11_link_header(const uint8_t* frame, uint32_t caplen);

// IEEE 802.11 behind a radiotap header, which gives its own length
// (little-endian, bytes 2-3): the 802.11 frame after it is read as above and
// the offset counts the radiotap header. A header that says it is shorter
// than radiotap's fixed 8 bytes gives kLinkNotIpv4, one longer than the
// captured bytes kLinkTruncated.
int32_t radiotap_link_header(const uint8_t* frame, uint32_t caplen);

// The supported link types, by libpcap link type. Token Ring, FDDI and 802.11
// count the 8-byte LLC/SNAP header that stands between their own header and
// the IPv4 header. An 802.11 data frame's header grows with its frame control
// field and a radiotap header gives its own length, so their functions read
// each frame; the length given here is that of a plain data frame, behind
// the shortest radiotap header for radiotap. The fuzz target and its seeds
// take their link types from this table too, so every row is fuzzed.
struct LinkType {
  int type;
  int32_t header_len;
  LinkHeaderFn header_reader;
};
inline constexpr LinkType kLinkTypes[] = {
    {DLT_NULL, 4, fixed_link_header},       {DLT_EN10MB, 14, fixed_link_header},
    {DLT_IEEE802, 22, fixed_link_header},   {DLT_SLIP, 16, fixed_link_header},
    {DLT_PPP, 4, fixed_link_header},        {DLT_FDDI, 21, fixed_link_header},
    {DLT_RAW, 0, fixed_link_header},        {DLT_IEEE802_11, 32, ieee802_11_link_header},
    {DLT_LINUX_SLL, 16, fixed_link_header}, {DLT_LINUX_SLL2, 20, fixed_link_header},
    {DLT_IPV4, 0, fixed_link_header},       {DLT_IEEE802_11_RADIO, 8 + 32, radiotap_link_header},
};

// Sets link_header_len and link_header_reader for a libpcap link type.
// Returns false, changing nothing, when the type is not supported.
bool use_link_type(int link_type);
