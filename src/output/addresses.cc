// IPv6 address text (RFC 5952 section 4, and section 5 for addresses with an
// embedded IPv4 address).
#include "output/addresses.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

char* add_group(char* out, unsigned group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (group >> shift) & 0x0f;
    if (digit != 0 || started || shift == 0) {
      *out++ = kHexDigits[digit];
      started = true;
    }
  }
  return out;
}

char* add_byte_decimal(char* out, unsigned value) {
  if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
  if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

}  // namespace

char* add_ipv6_address(char* out, const uint8_t* address) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned{address[2 * i]} << 8 | address[2 * i + 1];

  // IPv4-mapped (::ffff:a.b.c.d) and the deprecated IPv4-compatible
  // (::a.b.c.d, other than :: and ::1-like ones) addresses end in a dotted
  // quad, as inet_ntop and tshark show them.
  bool zeros =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0;
  bool mapped = zeros && groups[5] == 0xffff;
  bool compatible = zeros && groups[5] == 0 && groups[6] != 0;
  if (mapped || compatible) {
    const char* prefix = mapped ? "::ffff:" : "::";
    for (const char* p = prefix; *p != '\0'; ++p) *out++ = *p;
    for (int i = 12; i < 16; ++i) {
      if (i != 12) *out++ = '.';
      out = add_byte_decimal(out, address[i]);
    }
    return out;
  }

  // The longest run of zero groups; a single zero group is not shortened.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }

  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *out++ = ':';
      *out++ = ':';
      i += best_length - 1;
      continue;
    }
    if (i != 0 && i != best_start + best_length) *out++ = ':';
    out = add_group(out, groups[i]);
  }
  return out;
}
