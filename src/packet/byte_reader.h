// A small bounds-checked reader over bytes that cannot be trusted. Every read
// checks the length first and advances only on success; multi-byte values are
// built from shifts, so nothing depends on alignment or host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ByteReader {
  const uint8_t* p = nullptr;
  size_t n = 0;

  // A reader over the bytes from offset on, or an empty one when offset lies
  // beyond the end.
  ByteReader from(size_t offset) const {
    return offset <= n ? ByteReader{p + offset, n - offset} : ByteReader{p + n, 0};
  }

  bool skip(size_t count) {
    if (count > n) return false;
    p += count;
    n -= count;
    return true;
  }
  bool read_u8(uint8_t* out) {
    if (n < 1) return false;
    *out = p[0];
    return skip(1);
  }
  bool read_be16(uint16_t* out) {
    if (n < 2) return false;
    *out = static_cast<uint16_t>(p[0] << 8 | p[1]);
    return skip(2);
  }
  bool read_le16(uint16_t* out) {
    if (n < 2) return false;
    *out = static_cast<uint16_t>(p[0] | p[1] << 8);
    return skip(2);
  }
  // Four bytes kept in network byte order, as an IPv4 address is handed on.
  bool read_net32(uint32_t* out) {
    if (n < 4) return false;
    memcpy(out, p, 4);
    return skip(4);
  }
};
