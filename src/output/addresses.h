// IPv6 addresses as text for the header line, written into a caller's buffer
// without allocating.
#pragma once

#include <cstdint>

// The longest text of an IPv6 address (eight groups of four digits and seven
// colons, or six groups and a dotted quad), without a terminating NUL.
inline constexpr int kIpv6TextMax = 45;

// The 16 bytes at address (network byte order) in the text form of RFC 5952:
// lowercase hexadecimal groups without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) written as "::", and an
// IPv4-mapped address (::ffff:0:0/96) as "::ffff:" and a dotted quad, an
// IPv4-compatible one (::/96 with a non-zero seventh group) as "::" and a
// dotted quad, as inet_ntop writes them. Writes at out and returns the end.
char* add_ipv6_address(char* out, const uint8_t* address);
