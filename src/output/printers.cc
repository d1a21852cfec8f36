// Payload printers. Bytes go one at a time to the buffered standard output
// with the unlocked stdio calls (the program has one thread); nothing is
// assembled in memory and nothing is allocated.
#include "output/printers.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "run/run_settings.h"

namespace {

constexpr int32_t kHexBytesPerRow = 16;
constexpr int kDefaultWidth = 80;

// The bytes 0x20 to 0x7E, which isprint accepts in the POSIX locale.
inline bool printable(uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7e;
}

inline void put(char c) {
  putc_unlocked(c, stdout);
}

inline void put_shown(uint8_t byte) {
  put(printable(byte) ? static_cast<char>(byte) : static_cast<char>(run.placeholder_char));
}

void put_hex_slot(const uint8_t* payload, int32_t length, int32_t at) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (at < length) {
    put(kDigits[payload[at] >> 4]);
    put(kDigits[payload[at] & 0x0f]);
    put(' ');
  } else {
    fputs_unlocked("   ", stdout);
  }
}

}  // namespace

void print_payload_normal(const uint8_t* payload, int32_t length) {
  if (length <= 0) return;
  bool hex = run.hex_level != 0;
  // Read the width once: a resize during the print must not change the rows.
  // Below 6 columns the plain layout still shows one byte a row; testing the
  // columns first keeps the subtraction from overflowing at the most
  // negative -c widths.
  int32_t columns = run.terminal_width;
  int32_t width = hex ? kHexBytesPerRow : columns > 5 ? columns - 5 : 1;
  for (int32_t row = 0; row < length; row += width) {
    fputs_unlocked("  ", stdout);
    if (hex) {
      for (int32_t j = 0; j < kHexBytesPerRow; ++j) {
        put_hex_slot(payload, length, row + j);
        if (j % 8 == 7) fputs_unlocked("   ", stdout);
      }
    }
    for (int32_t i = 0; i < width; ++i) {
      if (row + i < length) {
        put_shown(payload[row + i]);
      } else {
        put(' ');
      }
    }
    put('\n');
    if (width > length - row) break;  // last row; also keeps row + width from overflowing
  }
}

void print_payload_byline(const uint8_t* payload, int32_t length) {
  if (length <= 0) return;
  for (int32_t i = 0; i < length; ++i) {
    if (payload[i] == '\n') {
      put('\n');
    } else {
      put_shown(payload[i]);
    }
  }
  put('\n');
}

void print_payload_none(const uint8_t* payload, int32_t length) {
  if (length <= 0) return;
  for (int32_t i = 0; i < length; ++i) put_shown(payload[i]);
  put('\n');
}

void refresh_terminal_width(int signo) {
  if (run.forced_width != 0) {
    if (signo == 0) run.terminal_width = run.forced_width;
    return;
  }
  int saved_errno = errno;  // a handler must not disturb the interrupted code's errno
  struct winsize size = {};
  run.terminal_width = ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : kDefaultWidth;
  errno = saved_errno;
}
