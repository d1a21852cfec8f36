// The one process-wide record of a run: every setting that the command line
// fills, the strategy slots chosen once at start-up, and the state the
// run keeps while packets arrive. Every part of the program reads it directly;
// nothing receives it as an argument, because neither the capture callback nor
// the signal handlers can be handed user data.
#pragma once

#include <pcap/pcap.h>
#include <regex.h>
#include <signal.h>

#include <cstdint>

// Matcher: gives exactly 1 when the payload matches, 0 when not. It may end
// the run (match limit) and may re-open the trailing window.
using MatcherFn = int (*)(const uint8_t* payload, int32_t length);
// Payload printer: writes the payload to standard output; a length of 0 or
// less prints nothing.
using PrinterFn = void (*)(const uint8_t* payload, int32_t length);
// Time-stamp printer and replay pacer: given the packet header record.
using StampFn = void (*)(const struct pcap_pkthdr* header);
// Where a frame's IP header begins, as its link layer says: the offset, or
// one of the negative results of packet/link_header.h when there is none, and
// the IP version that the link layer's protocol field names (0 where the link
// type has no such field and the packet's own version field decides).
struct LinkHeader {
  int32_t offset;
  uint8_t ip_version;
};
// Link-header reader: reads the link header of a captured frame.
using LinkHeaderFn = LinkHeader (*)(const uint8_t* frame, uint32_t caplen);

// A capture time as seconds and microseconds.
struct Stamp {
  long seconds = 0;
  long micros = 0;
};

int match_everything(const uint8_t* payload, int32_t length);
void print_payload_normal(const uint8_t* payload, int32_t length);
void pace_first(const struct pcap_pkthdr* header);
LinkHeader fixed_link_header(const uint8_t* frame, uint32_t caplen);

struct RunSettings {
  // ---- Settings, filled by the command line before any source is opened.
  int32_t snaplen = 65535;             // -s: bytes of each packet the device delivers
  int32_t limitlen = 65535;            // -S: cap on the payload length matched and printed
  int32_t promiscuous = 1;             // -p sets 0: open the device in promiscuous mode
  int32_t read_timeout_ms = 1000;      // read time-out given to a live capture
  int32_t buffer_size_kib = 0;         // --buffer-size: the kernel's capture ring; 0 keeps
                                       // libpcap's default (2 MiB)
  int32_t report_empty = 0;            // -e (count): also match packets with an empty payload
  int32_t hex_level = 0;               // -x (count): print payloads as a hexadecimal dump
  int32_t quiet_level = 0;             // -q (count): 1 hides banners, marks, exit line and
                                       // statistics; 2 hides payloads as well
  int32_t trailing_packets = 0;        // -A num: num + 1, the window a match opens (itself
                                       // included); 0 without -A
  int32_t invert = 0;                  // -v (count): report packets whose match result
                                       // differs from this count
  int32_t hex_mode = 0;                // -X (count): the expression is hexadecimal bytes
  int32_t match_limit = 0;             // -n: stop after this many matches; 0 is no limit
  int32_t live_source = 1;             // 1 while capturing from a device, 0 for -I
  int32_t replay_pacing = 0;           // -D sets 1: replay a file at its recorded pace
  int32_t keep_privileges = 0;         // -R sets 1: keep privileges after opening the source
  signed char placeholder_char = '.';  // -P: shown in place of unprintable bytes
  int32_t word_mode = 0;               // -w (count): the expression must match a whole word
  int32_t fold_case = 0;               // -i (count): the expression ignores letter case
  int32_t dot_spans_lines = 1;         // -M sets 0: "." also matches a newline
  char* pattern_text = nullptr;        // first operand: the match expression; replaced by an
                                       // owned text under -w; cleared by the filter fallback
  const char* filter_path = nullptr;   // -F: file whose first line is the filter
  const char* device_name = nullptr;   // -d, or the device libpcap proposes
  const char* input_path = nullptr;    // -I: capture file to read instead of a device
  const char* output_path = nullptr;   // -O: capture file for the reported packets
  int32_t forced_width = 0;            // -c: output width in columns; 0 asks the terminal
  int32_t count_only = 0;              // --count: print nothing but the number of matches
  int32_t show_progress = 0;           // --progress: a meter on standard error
  int32_t ipv6 = 0;                    // --ipv6 sets 1: IPv6 packets are searched too
  int32_t vlan = 0;                    // --vlan sets 1: frames are read past VLAN tags

  // ---- Strategy slots, chosen at start-up and called for each packet.
  MatcherFn matcher = match_everything;
  PrinterFn payload_printer = print_payload_normal;
  StampFn timestamp_printer = nullptr;                  // -t or -T; none prints no stamp
  StampFn pacer = pace_first;                           // used with -D on a capture file
  LinkHeaderFn link_header_reader = fixed_link_header;  // chosen by the capture's link type

  // ---- Run state.
  pcap_t* capture = nullptr;                       // the open capture source
  pcap_dumper_t* dumper = nullptr;                 // the open -O file
  char error_text[PCAP_ERRBUF_SIZE] = {};          // libpcap's open and look-up errors
  uint32_t device_net = 0;                         // device network number, network byte order
  uint32_t device_mask = 0;                        // device net mask, network byte order; also
                                                   // the mask given to the filter compiler
  int32_t link_header_len = 0;                     // link-layer bytes in front of the IP header
                                                   // of a plain frame; link types that say
                                                   // so in each frame read their own
  struct bpf_program compiled_filter = {};         // the installed packet filter
  char* filter_text = nullptr;                     // assembled filter; released after start-up
  struct re_pattern_buffer compiled_pattern = {};  // the compiled regular expression
  uint8_t* hex_pattern = nullptr;                  // -X byte string; released by finish_run
  int32_t hex_pattern_len = 0;                     // its length in bytes
  int32_t match_total = 0;                         // matches counted while a limit is set
  uint64_t packets_matched = 0;                    // packets reported by their match result
                                                   // (--count, --progress)
  int32_t trailing_left = 0;                       // trailing packets still to be reported
  Stamp last_stamp;                                // stamp the relative printer (-T) handled last
  Stamp last_pace_stamp;                           // stamp the replay pacer (-D) handled last
  volatile sig_atomic_t terminal_width = 0;        // output width in columns; rewritten by
                                                   // the terminal-resize signal
};

// The run's settings and state.
extern RunSettings run;

inline constexpr const char kVersionNumber[] = "1.42";
inline constexpr const char revision_text[] = "$Revision: 1.46 $";
