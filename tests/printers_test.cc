// Payload layouts byte for byte: rows at the output width, the hexadecimal
// dump, by line and on one line, and the placeholder for unprintable bytes.
#include "output/printers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "frames.h"
#include "process.h"
#include "run_guard.h"

using namespace std::string_literals;
using namespace testing_support;

namespace {

enum class Layout { normal, hex, byline, none };

const char* name_of(Layout layout) {
  switch (layout) {
    case Layout::normal:
      return "normal";
    case Layout::hex:
      return "hex";
    case Layout::byline:
      return "byline";
    case Layout::none:
      return "none";
  }
  return "?";
}

// Prints payload (with the given length, or its size) in a layout at a
// terminal width with a placeholder, and returns the output.
std::string print(Layout layout, int width, char placeholder, const std::string& payload,
                  std::optional<int32_t> length = std::nullopt) {
  RunGuard guard;
  run.hex_level = layout == Layout::hex ? 1 : 0;
  run.terminal_width = width;
  run.placeholder_char = static_cast<signed char>(placeholder);
  PrinterFn printer = layout == Layout::byline ? print_payload_byline
                      : layout == Layout::none ? print_payload_none
                                               : print_payload_normal;
  StdoutCapture out;
  printer(reinterpret_cast<const uint8_t*>(payload.data()),
          length.value_or(static_cast<int32_t>(payload.size())));
  return out.take();
}

const std::string kExample = "Hello, world!\r\nSecond line\r\n\r\n";

const char kExampleHex[] =
    "  48 65 6c 6c 6f 2c 20 77    6f 72 6c 64 21 0d 0a 53    Hello, world!..S\n"
    "  65 63 6f 6e 64 20 6c 69    6e 65 0d 0a 0d 0a          econd line....  \n";
const char kExampleNormal24[] =
    "  Hello, world!..Seco\n"
    "  nd line....        \n";
const char kExampleByline[] = "Hello, world!.\nSecond line.\n.\n\n";
const char kExampleNone[] = "Hello, world!..Second line....\n";

}  // namespace

TEST(Printers, LayoutsByteForByte) {
  struct Case {
    Layout layout;
    int width;
    char placeholder;
    std::string payload;
    std::string expected;
  };
  const std::string odd = "\x7f\x80\xff\t\r \x1f~\n";
  std::string every_byte, every_byte_shown;
  for (int b = 0; b < 256; ++b) {
    every_byte += static_cast<char>(b);
    every_byte_shown += b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.';
  }
  const Case cases[] = {
      {Layout::hex, 80, '.', kExample, kExampleHex},
      {Layout::hex, 24, '.', kExample, kExampleHex},  // the dump ignores the width
      {Layout::normal, 24, '.', kExample, kExampleNormal24},
      {Layout::byline, 80, '.', kExample, kExampleByline},
      {Layout::none, 80, '.', kExample, kExampleNone},
      // At 80 columns a row holds 75 bytes; the last row is filled with blanks.
      {Layout::normal, 80, '.', std::string(75, 'a'), "  " + std::string(75, 'a') + "\n"},
      {Layout::normal, 80, '.', std::string(76, 'a'),
       "  " + std::string(75, 'a') + "\n  a" + std::string(74, ' ') + "\n"},
      {Layout::hex, 80, '.', "abcdefgh",
       "  61 62 63 64 65 66 67 68    " + std::string(8 * 3, ' ') + "   abcdefgh        \n"},
      {Layout::hex, 80, '.', "0123456789abcdef",
       "  30 31 32 33 34 35 36 37    38 39 61 62 63 64 65 66    0123456789abcdef\n"},
      // Every byte outside 0x20-0x7e is the placeholder, a line feed too,
      // except where byline breaks the line.
      {Layout::none, 80, '.', every_byte, every_byte_shown + "\n"},
      {Layout::none, 80, '*', odd, "***** *~*\n"},
      {Layout::byline, 80, '*', odd, "***** *~\n\n"},
      {Layout::normal, 15, '*', odd, "  ***** *~* \n"},
      {Layout::hex, 80, '*', odd,
       "  7f 80 ff 09 0d 20 1f 7e    0a " + std::string(7 * 3, ' ') + "   ***** *~*       \n"},
      {Layout::byline, 80, '.', "a\r\n", "a.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.layout)) + " at width " + std::to_string(c.width) +
                 " payload '" + c.payload + "'");
    EXPECT_EQ(print(c.layout, c.width, c.placeholder, c.payload), c.expected);
  }
}

TEST(Printers, NothingForEmptyOrNegativeLength) {
  for (Layout layout : {Layout::normal, Layout::hex, Layout::byline, Layout::none}) {
    for (int32_t length : {0, -1, INT32_MIN}) {
      EXPECT_EQ(print(layout, 80, '.', "abc", length), "")
          << name_of(layout) << " with length " << length;
    }
  }
}

// Through the binary: the options choose the layout, -c sets the width (but
// not the dump's), and an empty -P writes NUL bytes.
TEST(Printers, OptionsChooseLayout) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, kExample)},
                {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "a\tb")}}));
  const std::string header = "\nU 10.0.0.1:1000 -> 10.0.0.2:2000\n";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"-x", "-c", "24", "Hello"}, header + kExampleHex},
      {{"-c", "24", "Hello"}, header + kExampleNormal24},
      {{"-W", "byline", "Hello"}, header + kExampleByline},
      {{"-W", "none", "Hello"}, header + kExampleNone},
      {{"-W", "none", "-P", "", "a.b"}, header + "a\0b\n"s},
      {{"-W", "none", "-P", "#?", "a.b"}, header + "a#b\n"},
      // Of a character of two bytes (é in UTF-8), the first byte.
      {{"-W", "none", "-P", "\xc3\xa9", "a.b"}, header + "a\xc3\x62\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-q", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_pavex(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "input: " + capture + "\n" + c.expected);
  }
}

// Below 6 columns the rows still hold one byte each, so every byte is shown
// and the printer ends. Run with a cap on the output file, so that a printer
// that never ends fails fast instead of filling the disk.
TEST(Printers, NarrowWidthShowsOneByteARow) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "abc")}}));
  struct Case {
    const char* columns;
    const char* rows;
  };
  const Case cases[] = {
      {"7", "  ab\n  c \n"},    {"6", "  a\n  b\n  c\n"},  {"5", "  a\n  b\n  c\n"},
      {"1", "  a\n  b\n  c\n"}, {"-3", "  a\n  b\n  c\n"},
  };
  RunOptions options;
  options.before_exec = [] {
    rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  for (const Case& c : cases) {
    Started started = start_pavex({"-q", "-c", c.columns, "-I", capture, "b"}, dir.path(), options);
    RunResult r = wait_started(started);
    SCOPED_TRACE(std::string("-c ") + c.columns);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "input: " + capture + "\n\nU 10.0.0.1:1000 -> 10.0.0.2:2000\n" + c.rows);
  }
}
