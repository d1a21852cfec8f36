// Payload printers (normal rows or a hexadecimal dump, by line, on one line)
// and the output width they use.
#pragma once

#include <cstdint>

// Rows of terminal_width - 5 characters, or with -x a 16-byte hexadecimal
// dump; every row is printed at full width, the last one filled with blanks.
void print_payload_normal(const uint8_t* payload, int32_t length);

// The payload as text, with a newline wherever the payload has a line feed,
// then one closing newline.
void print_payload_byline(const uint8_t* payload, int32_t length);

// The whole payload on one line.
void print_payload_none(const uint8_t* payload, int32_t length);

// Sets terminal_width: the -c width at start-up (signo 0), otherwise the
// column count of the terminal on standard input, or 80 when it is not a
// terminal or reports 0 columns. Also the SIGWINCH handler: async-signal-safe (one ioctl and one
// store), and a forced width is not changed by a resize.
void refresh_terminal_width(int signo);
