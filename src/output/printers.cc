// Payload printers. A payload's rows are assembled in a fixed buffer and go
// to the buffered standard output in large pieces with the unlocked stdio
// calls (the program has one thread); nothing is allocated.
#include "output/printers.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/run_settings.h"

namespace {

constexpr int32_t kHexBytesPerRow = 16;
constexpr int kDefaultWidth = 80;

// The bytes 0x20 to 0x7E, which isprint accepts in the POSIX locale.
inline bool printable(uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7e;
}

// The placeholder is passed in, read once per payload: the compiler cannot
// keep a setting in a register across stores through a char pointer.
inline char shown(uint8_t byte, char placeholder) {
  return printable(byte) ? static_cast<char>(byte) : placeholder;
}

// Output assembled in memory and written with one call whenever the buffer
// fills and at the end of each payload, so that a payload costs a few large
// writes into stdio instead of one call per byte.
class Assembly {
 public:
  static constexpr size_t kSize = 16384;

  // Room for n more bytes (n <= kSize) at the returned place; call used(n)
  // after filling it.
  char* room(size_t n) {
    if (kSize - used_ < n) flush();
    return bytes_ + used_;
  }
  void used(size_t n) { used_ += n; }
  // Room for between 1 and n more bytes; returns how many in *granted.
  char* some_room(size_t n, size_t* granted) {
    if (used_ == kSize) flush();
    *granted = n < kSize - used_ ? n : kSize - used_;
    return bytes_ + used_;
  }
  void flush() {
    fwrite_unlocked(bytes_, 1, used_, stdout);
    used_ = 0;
  }

 private:
  char bytes_[kSize];
  size_t used_ = 0;
};
Assembly assembly;

// The bytes as shown, a line feed kept as one when keep_line_feeds.
void add_shown(const uint8_t* bytes, size_t n, bool keep_line_feeds) {
  auto placeholder = static_cast<char>(run.placeholder_char);
  while (n > 0) {
    size_t granted = 0;
    char* out = assembly.some_room(n, &granted);
    for (size_t i = 0; i < granted; ++i) {
      out[i] = keep_line_feeds && bytes[i] == '\n' ? '\n' : shown(bytes[i], placeholder);
    }
    assembly.used(granted);
    bytes += granted;
    n -= granted;
  }
}

void add_blanks(size_t n) {
  while (n > 0) {
    size_t granted = 0;
    char* out = assembly.some_room(n, &granted);
    memset(out, ' ', granted);
    assembly.used(granted);
    n -= granted;
  }
}

void add_char(char c) {
  *assembly.room(1) = c;
  assembly.used(1);
}

// Each byte value's two hexadecimal digits and a blank, with a fourth byte
// that lets one 4-byte store write them (the row's next store covers it).
struct HexSlot {
  char text[4];
};
constexpr auto kHexSlots = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<HexSlot, 256> slots{};
  for (int b = 0; b < 256; ++b) slots[b] = {{kDigits[b >> 4], kDigits[b & 0x0f], ' ', ' '}};
  return slots;
}();

// One row of the hexadecimal dump: the 16 bytes from at (blanks past the
// end), in two groups of 8, then the bytes as shown.
void add_hex_row(const uint8_t* payload, int32_t length, int32_t at) {
  static constexpr size_t kRowSize = 2 + kHexBytesPerRow * 3 + 2 * 3 + kHexBytesPerRow + 1;
  auto placeholder = static_cast<char>(run.placeholder_char);
  char* out = assembly.room(kRowSize);
  char* p = out;
  *p++ = ' ';
  *p++ = ' ';
  int32_t count = length - at < kHexBytesPerRow ? length - at : kHexBytesPerRow;
  for (int32_t j = 0; j < kHexBytesPerRow; ++j) {
    memcpy(p, j < count ? kHexSlots[payload[at + j]].text : "    ", 4);
    p += 3;
    if (j % 8 == 7) p = static_cast<char*>(memset(p, ' ', 3)) + 3;
  }
  for (int32_t j = 0; j < kHexBytesPerRow; ++j) {
    *p++ = j < count ? shown(payload[at + j], placeholder) : ' ';
  }
  *p++ = '\n';
  assembly.used(static_cast<size_t>(p - out));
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
    if (hex) {
      add_hex_row(payload, length, row);
    } else {
      int32_t shown_count = width < length - row ? width : length - row;
      add_char(' ');
      add_char(' ');
      add_shown(payload + row, static_cast<size_t>(shown_count), false);
      add_blanks(static_cast<size_t>(width - shown_count));
      add_char('\n');
    }
    if (width > length - row) break;  // last row; also keeps row + width from overflowing
  }
  assembly.flush();
}

void print_payload_byline(const uint8_t* payload, int32_t length) {
  if (length <= 0) return;
  add_shown(payload, static_cast<size_t>(length), true);
  add_char('\n');
  assembly.flush();
}

void print_payload_none(const uint8_t* payload, int32_t length) {
  if (length <= 0) return;
  add_shown(payload, static_cast<size_t>(length), false);
  add_char('\n');
  assembly.flush();
}

namespace {

// The -c width as the handler reads it: copied from the settings at
// start-up (signo 0), so that the handler reads nothing but signal-safe data.
volatile sig_atomic_t forced_columns = 0;

}  // namespace

void refresh_terminal_width(int signo) {
  if (signo == 0) forced_columns = run.forced_width;
  if (forced_columns != 0) {
    if (signo == 0) run.terminal_width = forced_columns;
    return;
  }
  int saved_errno = errno;  // a handler must not disturb the interrupted code's errno
  struct winsize size = {};
  // A terminal without a window size (a pty nobody sized) reports 0 columns:
  // that width is unknown too.
  bool known = ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0;
  run.terminal_width = known ? size.ws_col : kDefaultWidth;
  errno = saved_errno;
}
