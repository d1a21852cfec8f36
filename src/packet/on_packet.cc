// Packet decoding (RFC 791 IPv4, RFC 793 TCP, RFC 768 UDP, RFC 792 ICMP) and
// the report of a chosen packet. Fields are read in place through ByteReader;
// nothing is allocated or copied on this path.
#include "packet/on_packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "packet/byte_reader.h"
#include "packet/link_header.h"
#include "run/capture_output.h"
#include "run/finish.h"
#include "run/progress.h"
#include "run/run_settings.h"

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// TCP flag letters in the order the header line shows them.
struct FlagLetter {
  uint8_t bit;
  char letter;
};
constexpr FlagLetter kTcpFlags[] = {
    {0x10, 'A'}, {0x02, 'S'}, {0x04, 'R'}, {0x01, 'F'},
    {0x20, 'U'}, {0x08, 'P'}, {0x40, 'E'}, {0x80, 'C'},
};

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |Version|  IHL  |Type of Service|          Total Length         |
// |         Identification        |Flags|      Fragment Offset    |
// |  Time to Live |    Protocol   |         Header Checksum       |
// |                       Source Address                          |
// |                    Destination Address                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct IpFields {
  uint8_t version_ihl = 0;
  uint16_t total_length = 0;
  uint16_t identification = 0;
  uint16_t flags_offset = 0;
  uint8_t protocol = 0;
  uint32_t source = 0;
  uint32_t destination = 0;
};

bool read_ip_header(ByteReader r, IpFields* ip) {
  return r.read_u8(&ip->version_ihl) && r.skip(1) && r.read_be16(&ip->total_length) &&
         r.read_be16(&ip->identification) && r.read_be16(&ip->flags_offset) && r.skip(1) &&
         r.read_u8(&ip->protocol) && r.skip(2) && r.read_net32(&ip->source) &&
         r.read_net32(&ip->destination);
}

// Reads ports, flags or type and code, and the transport header length, from
// the transport header of a packet whose header is shown.
bool read_transport_header(ByteReader r, DecodedPacket* out, int32_t* header_len) {
  switch (out->protocol) {
    case kTcp: {
      uint8_t data_offset = 0;
      // Source port, destination port, sequence and acknowledgement numbers,
      // data offset, flags (RFC 793 section 3.1).
      if (!(r.read_be16(&out->source_port) && r.read_be16(&out->destination_port) && r.skip(8) &&
            r.read_u8(&data_offset) && r.read_u8(&out->tcp_flags))) {
        return false;
      }
      *header_len = (data_offset >> 4) * 4;
      return true;
    }
    case kUdp:
      *header_len = 8;
      return r.read_be16(&out->source_port) && r.read_be16(&out->destination_port);
    default:
      // Type, code and checksum; the rest of the message is payload.
      *header_len = 4;
      return r.read_u8(&out->icmp_type) && r.read_u8(&out->icmp_code);
  }
}

// The decimal digits of value, with a minus sign when negative, at out;
// returns the end. Every number of the line fits in 32 bits with its sign.
char* add_decimal(char* out, int64_t value) {
  if (value < 0) *out++ = '-';
  auto magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
  int digits = 1;
  for (uint64_t bound = 10; bound <= magnitude; bound *= 10) ++digits;
  char* end = out + digits;
  do {
    *--end = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  return out + digits;
}

// An address in network byte order as a dotted quad, at out; returns the end.
char* add_address(char* out, uint32_t address) {
  uint8_t bytes[4];
  memcpy(bytes, &address, sizeof bytes);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *out++ = '.';
    out = add_decimal(out, bytes[i]);
  }
  return out;
}

char* add_text(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

// The header line, formatted by hand into one buffer and written at once
// (the time stamp, when there is one, goes out between its start and the
// addresses).
void print_header_line(const DecodedPacket& packet, const struct pcap_pkthdr* header) {
  // The longest line: "\nT " and a stamp's place, two addresses with
  // ports, eight flag letters, and a fragment's "+65535@65528:-2147483648".
  char line[128];
  char* p = line;
  p = add_text(p, packet.protocol == kTcp ? "\nT " : packet.protocol == kUdp ? "\nU " : "\nI ");
  if (run.timestamp_printer != nullptr) {
    auto size = static_cast<size_t>(p - line);
    // localtime may change errno (looking for the zone's file).
    if (fwrite_unlocked(line, 1, size, stdout) != size) note_output_error(errno);
    p = line;
    run.timestamp_printer(header);
  }

  bool ports = packet.header_shown && packet.protocol != kIcmp;
  p = add_address(p, packet.source);
  if (ports) {
    *p++ = ':';
    p = add_decimal(p, packet.source_port);
  }
  p = add_text(p, " -> ");
  p = add_address(p, packet.destination);
  if (ports) {
    *p++ = ':';
    p = add_decimal(p, packet.destination_port);
  }

  if (packet.header_shown && packet.protocol == kTcp) {
    p = add_text(p, " [");
    for (const FlagLetter& flag : kTcpFlags) {
      if ((packet.tcp_flags & flag.bit) != 0) *p++ = flag.letter;
    }
    *p++ = ']';
  } else if (packet.header_shown && packet.protocol == kIcmp) {
    *p++ = ' ';
    p = add_decimal(p, packet.icmp_type);
    *p++ = ':';
    p = add_decimal(p, packet.icmp_code);
  }

  if (packet.fragmented) {
    p = add_text(p, packet.fragment_offset != 0 ? " +" : " ");
    p = add_decimal(p, packet.identification);
    *p++ = '@';
    p = add_decimal(p, packet.fragment_offset);
    *p++ = ':';
    p = add_decimal(p, packet.payload_length);
  }
  *p++ = '\n';
  fwrite_unlocked(line, 1, static_cast<size_t>(p - line), stdout);
}

// Marks, matches and, when chosen, reports one decoded packet.
void handle_packet(DecodedPacket& packet, const struct pcap_pkthdr* header, const u_char* frame) {
  if (run.quiet_level == 0) {
    putc_unlocked('#', stdout);
    // The reason is kept now: matching, pacing and time stamps may change errno.
    if (fflush_unlocked(stdout) == EOF) note_output_error(errno);
  }
  if (packet.payload_length > run.limitlen) packet.payload_length = run.limitlen;
  int32_t length = packet.payload_length;
  // A negative length means the headers reach past the captured bytes; the
  // pointer then stays inside the frame and no consumer reads through it.
  const uint8_t* payload = frame + std::min<uint32_t>(packet.payload_offset, header->caplen);

  bool reported = false;
  if (length != 0 || run.report_empty != 0) reported = run.matcher(payload, length) != run.invert;
  run.packets_matched += reported ? 1 : 0;
  if (!reported && run.trailing_left == 0) return;

  if (run.live_source == 0 && run.replay_pacing != 0) {
    run.pacer(header);
    if (pending_signal != 0) return;  // interrupted while waiting: end the run now
  }
  if (run.count_only == 0) print_header_line(packet, header);
  // At the first lost record; errno still holds the reason.
  if (run.dumper != nullptr && !write_capture_record(header, frame)) {
    finish_after_dump_error(errno);
  }
  if (run.quiet_level < 2) run.payload_printer(payload, length);
}

}  // namespace

DecodeStatus decode_frame(const uint8_t* frame, uint32_t caplen, int32_t link_header_len,
                          DecodedPacket* out) {
  if (link_header_len == kLinkNotIpv4) return DecodeStatus::not_handled;
  if (link_header_len < 0 || caplen < static_cast<uint32_t>(link_header_len)) {
    return DecodeStatus::truncated;
  }
  ByteReader ip_bytes = ByteReader{frame, caplen}.from(link_header_len);
  IpFields ip;
  if (!read_ip_header(ip_bytes, &ip)) return DecodeStatus::truncated;
  if ((ip.version_ihl >> 4) != 4) return DecodeStatus::not_handled;
  if (ip.protocol != kTcp && ip.protocol != kUdp && ip.protocol != kIcmp) {
    return DecodeStatus::not_handled;
  }

  int32_t ip_header_len = (ip.version_ihl & 0x0f) * 4;
  out->protocol = ip.protocol;
  out->fragmented = (ip.flags_offset & 0x3fff) != 0;  // the don't-fragment bit is ignored
  out->fragment_offset = (ip.flags_offset & 0x1fff) * 8;
  out->identification = ip.identification;
  out->source = ip.source;
  out->destination = ip.destination;
  out->header_shown = out->fragment_offset == 0;

  int32_t transport_len = 0;
  if (out->header_shown &&
      !read_transport_header(ip_bytes.from(ip_header_len), out, &transport_len)) {
    return DecodeStatus::truncated;
  }
  // A fragment's transport header, if it has one, belongs to its payload.
  if (out->fragmented) transport_len = 0;

  // The IP total length leaves out a short Ethernet frame's fill; the captured
  // length ends a payload that the snap length cut short.
  auto available = static_cast<int32_t>(std::min<size_t>(ip.total_length, ip_bytes.n));
  out->payload_offset = link_header_len + ip_header_len + transport_len;
  out->payload_length = available - ip_header_len - transport_len;
  return DecodeStatus::ok;
}

void on_packet(u_char* /*user*/, const struct pcap_pkthdr* header, const u_char* frame) {
  if (run.show_progress != 0) progress_packet();
  DecodedPacket packet;
  int32_t link_header_len = run.link_header_reader(frame, header->caplen);
  if (decode_frame(frame, header->caplen, link_header_len, &packet) == DecodeStatus::ok) {
    handle_packet(packet, header, frame);
    // A mark or report that could not be written ends the run now, while
    // errno still holds the reason.
    if (ferror_unlocked(stdout)) finish_after_output_error(errno);
  }
  // Every frame, of any protocol, reported or not, uses up a place in the
  // trailing window. A window made negative by a negative -A number never
  // reaches 0 on its own, so the countdown wraps rather than overflows.
  if (run.trailing_packets != 0 && run.trailing_left != 0) {
    run.trailing_left = static_cast<int32_t>(static_cast<uint32_t>(run.trailing_left) - 1u);
  }
}
