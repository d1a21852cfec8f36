// The option loop. Options act in the order getopt_long returns them; a
// repeated option sets its value again and a count rises once per occurrence.
// Every letter keeps its one meaning; what is new comes as a long option.
#include "run/options.h"

#include <getopt.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "match/matchers.h"
#include "output/printers.h"
#include "packet/timestamps.h"
#include "run/finish.h"
#include "run/messages.h"
#include "run/run_settings.h"

namespace {

// The largest --buffer-size in KiB whose bytes libpcap's int still holds.
constexpr int32_t kMaxBufferSizeKib = INT32_MAX / 1024;

constexpr const char kOptionString[] = "hXViwqpevxlDtTRMs:n:c:d:A:I:O:S:P:F:W:";

// Long options. Those with a letter of their own return it; the others return
// a value past every character, one each.
enum LongOnly : int {
  kFirstLongOnly = 256,
  kHelp = kFirstLongOnly,
  kCount,
  kProgress,
  kBufferSize,  // --buffer-size=KiB
  kIpv6,
  kVlan,
};
constexpr option kLongOptions[] = {
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, kHelp},
    {"count", no_argument, nullptr, kCount},
    {"progress", no_argument, nullptr, kProgress},
    {"buffer-size", required_argument, nullptr, kBufferSize},
    {"ipv6", no_argument, nullptr, kIpv6},
    {"vlan", no_argument, nullptr, kVlan},
    {nullptr, 0, nullptr, 0},
};

// -W modes, compared whole and without regard to letter case, in this order.
struct WrapMode {
  const char* name;
  PrinterFn printer;
};
constexpr WrapMode kWrapModes[] = {
    {"normal", print_payload_normal},
    {"byline", print_payload_byline},
    {"none", print_payload_none},
};

void choose_wrap_mode(const char* mode) {
  for (const WrapMode& m : kWrapModes) {
    if (strcasecmp(mode, m.name) == 0) {
      run.payload_printer = m.printer;
      return;
    }
  }
  if (printf(msg::kUnknownWrap, mode) < 0) note_output_error(errno);
  print_usage(-1);
}

// --buffer-size: the kernel's capture ring in KiB, the unit of tcpdump's -B,
// at most what libpcap's byte count (an int) can hold. Only decimal digits
// are taken: a unit, a sign, a blank or an exponent would be read as some
// other size without a word, so each is refused.
void choose_buffer_size(const char* text) {
  const char* p = text;
  int64_t kib = 0;
  for (; isdigit(static_cast<unsigned char>(*p)) && kib <= kMaxBufferSizeKib; ++p) {
    kib = kib * 10 + (*p - '0');
  }
  if (p != text && *p == '\0' && kib >= 1 && kib <= kMaxBufferSizeKib) {
    run.buffer_size_kib = static_cast<int32_t>(kib);
    return;
  }
  if (printf(msg::kInvalidBufferSize, text) < 0) note_output_error(errno);
  print_usage(-1);
}

}  // namespace

int32_t parse_number(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  for (; isdigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;  // keeps the sum bounded
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void parse_options(int argc, char** argv) {
  int option;
  while ((option = getopt_long(argc, argv, kOptionString, kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'h':
        print_usage(0);
      case 'X':
        ++run.hex_mode;
        break;
      case 'V':
        print_version();
      case 'i':
        ++run.fold_case;
        break;
      case 'w':
        ++run.word_mode;
        break;
      case 'q':
        ++run.quiet_level;
        break;
      case 'p':
        run.promiscuous = 0;
        break;
      case 'e':
        ++run.report_empty;
        break;
      case 'v':
        ++run.invert;
        break;
      case 'x':
        ++run.hex_level;
        break;
      case 'l':
        setvbuf(stdout, nullptr, _IOLBF, 0);
        break;
      case 'D':
        run.replay_pacing = 1;
        break;
      case 't':
        run.timestamp_printer = stamp_absolute;
        break;
      case 'T':
        run.timestamp_printer = stamp_relative_first;
        break;
      case 'R':
        run.keep_privileges = 1;
        break;
      case 'M':
        run.dot_spans_lines = 0;
        break;
      case 's':
        run.snaplen = parse_number(optarg);
        break;
      case 'n':
        run.match_limit = parse_number(optarg);
        break;
      case 'c':
        run.forced_width = parse_number(optarg);
        break;
      case 'd':
        run.device_name = optarg;
        break;
      case 'A': {
        // The window counts the matching packet itself; saturate rather than
        // overflow for the largest number.
        int32_t n = parse_number(optarg);
        run.trailing_packets = n == INT32_MAX ? INT32_MAX : n + 1;
        break;
      }
      case 'I':
        run.input_path = optarg;
        break;
      case 'O':
        run.output_path = optarg;
        break;
      case 'S':
        run.limitlen = parse_number(optarg);
        break;
      case 'P':
        run.placeholder_char = static_cast<signed char>(optarg[0]);
        break;
      case 'F':
        run.filter_path = optarg;
        break;
      case 'W':
        choose_wrap_mode(optarg);
        break;
      case kHelp:
        print_help();
      case kCount:
        run.count_only = 1;
        break;
      case kProgress:
        run.show_progress = 1;
        break;
      case kBufferSize:
        choose_buffer_size(optarg);
        break;
      case kIpv6:
        run.ipv6 = 1;
        break;
      case kVlan:
        run.vlan = 1;
        break;
      default:
        print_usage(-1);  // getopt_long has already said what was wrong
    }
  }
}

void check_options() {
  if (run.hex_level != 0 && run.payload_printer != print_payload_normal) {
    if (fputs(msg::kHexDumpWithWrap, stdout) == EOF) note_output_error(errno);
    print_usage(-1);
  }
  // The count stands in for every report, banner and mark.
  if (run.count_only != 0) run.quiet_level = 2;
}

void print_usage(int status) {
  if (fputs(msg::kUsage, stdout) == EOF) note_output_error(errno);
  exit_after_output(status);
}

void print_help() {
  if (fputs(msg::kUsage, stdout) == EOF || fputs(msg::kHelpOptions, stdout) == EOF) {
    note_output_error(errno);
  }
  exit_after_output(0);
}

void print_version() {
  if (printf(msg::kVersionFormat, kVersionNumber, revision_text) < 0) note_output_error(errno);
  exit_after_output(0);
}
