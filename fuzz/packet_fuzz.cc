// libFuzzer target for the per-packet path: decode_frame and on_packet with
// the matchers, payload printers, time stamps and the -O writer behind them.
//
// An input is a small settings block followed by captured frames:
//
//   byte  0      link type, an index into the table of supported link types
//                (packet/link_header.h), taken modulo its size
//   byte  1      bits 0-1 matcher (everything, regex, hex, everything)
//                bits 2-3 payload printer (normal, byline, none, normal)
//                bit 4 -x, bit 5 -v, bit 6 -e, bit 7 -t
//   byte  2      bits 0-1 -q level (0, 1, 2, 0), bit 2 -T, bit 3 -O,
//                bit 4 --ipv6, bit 5 --vlan
//   bytes 3-6    -A number, little-endian int32 (window = number + 1)
//   bytes 7-10   -S number, little-endian int32
//   bytes 11-14  -c number, little-endian int32, taken modulo 300: the
//                normal layout pads every row to the full width, so a width
//                in the millions spends the run writing blanks
//   then frames: a little-endian 16-bit captured length and that many
//   bytes (fewer when the input ends first), repeated.
//
// Every frame is copied into a buffer of exactly its captured length, so an
// address sanitizer sees any read past what libpcap would have handed over.
// No match limit is set, so no matcher can end the process.
//
// Build and run:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DPAVEX_FUZZ=ON -DPAVEX_BUILD_TESTS=OFF
//   cmake --build build-fuzz --target pavex_packet_fuzz pavex_fuzz_seeds
//   mkdir -p build-fuzz/seeds build-fuzz/corpus
//   build-fuzz/pavex_fuzz_seeds build-fuzz/seeds
//   build-fuzz/pavex_packet_fuzz -runs=10000000 -max_len=4096 build-fuzz/corpus build-fuzz/seeds
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "match/matchers.h"
#include "match/pattern.h"
#include "output/printers.h"
#include "packet/link_header.h"
#include "packet/on_packet.h"
#include "packet/timestamps.h"
#include "run/run_settings.h"

namespace {

constexpr size_t kSettingsSize = 15;

const MatcherFn kMatchers[] = {match_everything, match_regex, match_hex_bytes, match_everything};
const PrinterFn kPrinters[] = {print_payload_normal, print_payload_byline, print_payload_none,
                               print_payload_normal};

pcap_t* dead_capture = nullptr;
pcap_dumper_t* dumper = nullptr;
// The expressions stay referenced by the settings record for the whole run.
char regex_text[] = "get|pass.*word|\x01[^a]+z$";
char hex_text[] = "0d0a0d0a";

int32_t read_le32(const uint8_t* p) {
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return static_cast<int32_t>(v);
}

// Prepares one expression the way start-up does (banner to /dev/null).
void prepare(char* text, int hex_mode, int fold_case) {
  run.pattern_text = text;
  run.hex_mode = hex_mode;
  run.fold_case = fold_case;
  prepare_pattern();
}

void set_up_once() {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  setenv("TZ", "UTC", 1);
  // The compiled regular expression and the hex byte string live in separate
  // fields, so both can be prepared and either chosen per input.
  prepare(regex_text, 0, 1);
  prepare(hex_text, 1, 0);
  dead_capture = pcap_open_dead(DLT_EN10MB, 65535);
  dumper = pcap_dump_open(dead_capture, "/dev/null");
  if (dumper == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    set_up_once();
    ready = true;
  }
  if (size < kSettingsSize) return 0;

  run.ipv6 = (data[2] >> 4) & 1;
  // A link type that needs --ipv6 is refused without it, as at start-up.
  if (!use_link_type(kLinkTypes[data[0] % std::size(kLinkTypes)].type)) return 0;
  run.matcher = kMatchers[data[1] & 3];
  run.payload_printer = kPrinters[(data[1] >> 2) & 3];
  run.hex_level = (data[1] >> 4) & 1;
  run.invert = (data[1] >> 5) & 1;
  run.report_empty = (data[1] >> 6) & 1;
  run.quiet_level = (data[2] & 3) == 3 ? 0 : data[2] & 3;
  run.timestamp_printer = (data[1] & 0x80) != 0   ? stamp_absolute
                          : (data[2] & 0x04) != 0 ? stamp_relative_first
                                                  : nullptr;
  run.dumper = (data[2] & 0x08) != 0 ? dumper : nullptr;
  run.vlan = (data[2] >> 5) & 1;
  int32_t after = read_le32(data + 3);
  run.trailing_packets = after == INT32_MAX ? INT32_MAX : after + 1;
  run.limitlen = read_le32(data + 7);
  run.forced_width = read_le32(data + 11) % 300;
  refresh_terminal_width(0);
  run.match_limit = 0;
  run.match_total = 0;
  run.trailing_left = 0;
  run.live_source = 1;  // no replay pacing: it would sleep

  size_t at = kSettingsSize;
  while (at + 2 <= size) {
    size_t claimed = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    size_t caplen = claimed < size - at ? claimed : size - at;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[caplen]);
    memcpy(frame.get(), data + at, caplen);
    at += caplen;
    struct pcap_pkthdr header = {};
    header.ts.tv_sec = static_cast<time_t>(at * 7919);
    header.ts.tv_usec = static_cast<suseconds_t>((at * 104729) % 1000000);
    header.caplen = static_cast<uint32_t>(caplen);
    header.len = static_cast<uint32_t>(claimed);
    on_packet(nullptr, &header, frame.get());
  }
  fflush(stdout);
  return 0;
}
