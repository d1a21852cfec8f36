// The link-layer header in front of a frame's IPv4 header. Most link types
// have a header of fixed length; an IEEE 802.11 data frame's header grows
// with what its frame control field announces, so it is read from each frame.
// The function for the capture's link type is chosen once at start-up and
// called through RunSettings::link_header_reader.
#pragma once

#include <cstdint>

// Results of a link-header function that are not an offset.
inline constexpr int32_t kLinkTruncated = -1;  // the captured bytes end inside a field read
inline constexpr int32_t kLinkNotIpv4 = -2;    // the frame carries no IPv4 packet

// Gives the run's link_header_len, whatever the frame holds; decode_frame
// checks that the frame is that long.
int32_t fixed_link_header(const uint8_t* frame, uint32_t caplen);

// IEEE 802.11 without radio header: gives the offset of the IPv4 header of a
// data frame whose LLC/SNAP header names IPv4 (EtherType 0x0800),
// kLinkNotIpv4 for management, control and extension frames and for data
// frames that carry another protocol, and kLinkTruncated when the frame ends
// before its EtherType. Never reads beyond caplen.
int32_t ieee802_11_link_header(const uint8_t* frame, uint32_t caplen);
