// Packet decoding (RFC 791 IPv4, RFC 8200 IPv6, RFC 793 TCP, RFC 768 UDP,
// RFC 792 ICMP, RFC 4443 ICMPv6) and the report of a chosen packet. Fields are
// read in place through ByteReader; nothing is allocated or copied on this
// path.
#include "packet/on_packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/addresses.h"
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
constexpr uint8_t kIcmpv6 = 58;
// The protocol of a later IPv6 fragment whose fragment header names an
// extension header: only the first fragment says what stands behind it.
constexpr uint8_t kUnknownProtocol = 0;

// IPv6 extension headers that the decoder walks through, and the next-header
// values that end the walk with nothing to search.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kDestinationOptions = 60;
// The extension headers other than the fragment header: each gives its own
// length, and a transport header (or another of them) may stand behind it.
bool is_chained_header(uint8_t next) {
  return next == kHopByHop || next == kRouting || next == kDestinationOptions ||
         next == kAuthentication;
}
// A chain longer than this is taken as cut short; a real one has a few.
constexpr int kMaxExtensionHeaders = 12;
constexpr size_t kIpv6HeaderLen = 40;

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

// The least header lengths, in 32-bit words, of an IPv4 header (its IHL) and
// of a TCP header (its data offset): the fixed fields alone. A smaller value
// would put the next header, or the payload, inside the fields themselves.
constexpr int kMinIpv4HeaderWords = 5;
constexpr int kMinTcpHeaderWords = 5;

DecodeStatus status_of(bool captured) {
  return captured ? DecodeStatus::ok : DecodeStatus::truncated;
}

// Reads ports, flags or type and code, and the transport header length, from
// the transport header of a packet whose header is shown.
DecodeStatus read_transport_header(ByteReader r, DecodedPacket* out, int32_t* header_len) {
  switch (out->protocol) {
    case kTcp: {
      uint8_t data_offset = 0;
      // Source port, destination port, sequence and acknowledgement numbers,
      // data offset, flags (RFC 793 section 3.1).
      if (!(r.read_be16(&out->source_port) && r.read_be16(&out->destination_port) && r.skip(8) &&
            r.read_u8(&data_offset) && r.read_u8(&out->tcp_flags))) {
        return DecodeStatus::truncated;
      }
      if ((data_offset >> 4) < kMinTcpHeaderWords) return DecodeStatus::malformed;
      *header_len = (data_offset >> 4) * 4;
      return DecodeStatus::ok;
    }
    case kUdp:
      *header_len = 8;
      return status_of(r.read_be16(&out->source_port) && r.read_be16(&out->destination_port));
    default:
      // Type, code and checksum; the rest of the message is payload.
      *header_len = 4;
      return status_of(r.read_u8(&out->icmp_type) && r.read_u8(&out->icmp_code));
  }
}

// The bytes of an IP packet whose length field gives total bytes (0: the
// packet's length was left to the link, as segmentation offload does) and
// of which captured bytes were captured.
int32_t packet_bytes(size_t total, size_t captured) {
  return static_cast<int32_t>(total == 0 ? captured : std::min(total, captured));
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |Version| Traffic Class |           Flow Label                  |
// |         Payload Length        |  Next Header  |   Hop Limit   |
// |                 Source Address (16 bytes)                     |
// |              Destination Address (16 bytes)                   |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// The extension headers behind it are walked through: hop-by-hop,
// destination and routing options (8 bytes a unit, the first not counted),
// the authentication header (4 bytes a unit, the first two not counted) and
// the fragment header (8 bytes: next header, reserved, offset in 8-byte
// units with the more-fragments flag in bit 0, identification). ESP, "no
// next header" and anything else leave nothing to search. A fragment that is
// not the first ends the walk; a first fragment's headers behind the fragment
// header are read for its ports, but as for IPv4 a fragment's payload is
// everything behind the fragment header: the fragmentable part, from whose
// start the fragment offset counts, so that each fragment's payload goes on
// where the one before it ended. A later fragment holds the continuation of
// that part and no header of its own, so when its fragment header names an
// extension header (which only the first fragment holds), its protocol is
// not known and it is reported as such.
DecodeStatus decode_ipv6(ByteReader ip_bytes, int32_t link_offset, DecodedPacket* out) {
  ByteReader r = ip_bytes;
  uint16_t payload_length = 0;
  uint8_t next = 0;
  if (!(r.skip(4) && r.read_be16(&payload_length) && r.read_u8(&next) && r.skip(1))) {
    return DecodeStatus::truncated;
  }
  out->source6 = r.p;
  if (!r.skip(16)) return DecodeStatus::truncated;
  out->destination6 = r.p;
  if (!r.skip(16)) return DecodeStatus::truncated;
  out->ipv6 = true;

  size_t header_len = kIpv6HeaderLen;
  size_t fragment_end = 0;
  for (int walked = 0; next != kTcp && next != kUdp && next != kIcmpv6; ++walked) {
    if (next != kFragment && !is_chained_header(next)) return DecodeStatus::not_handled;
    if (walked == kMaxExtensionHeaders) return DecodeStatus::truncated;
    ByteReader extension = ip_bytes.from(header_len);
    uint8_t following = 0;
    uint8_t length_field = 0;
    if (!(extension.read_u8(&following) && extension.read_u8(&length_field))) {
      return DecodeStatus::truncated;
    }
    if (next == kFragment) {
      uint16_t offset_flags = 0, id_high = 0, id_low = 0;
      if (!(extension.read_be16(&offset_flags) && extension.read_be16(&id_high) &&
            extension.read_be16(&id_low))) {
        return DecodeStatus::truncated;
      }
      out->fragment_offset = offset_flags & 0xfff8;
      out->fragmented = out->fragment_offset != 0 || (offset_flags & 1) != 0;
      out->identification = uint32_t{id_high} << 16 | id_low;
      header_len += 8;
      fragment_end = header_len;
      next = following;
      if (out->fragment_offset != 0) break;
    } else {
      header_len += next == kAuthentication ? (length_field + 2) * 4 : (length_field + 1) * 8;
      next = following;
    }
  }
  bool transport = next == kTcp || next == kUdp || next == kIcmpv6;
  if (!transport && !(out->fragment_offset != 0 && is_chained_header(next))) {
    return DecodeStatus::not_handled;
  }

  out->protocol = !transport ? kUnknownProtocol : next == kIcmpv6 ? kIcmp : next;
  out->header_shown = out->fragment_offset == 0;
  auto chain_len = static_cast<int32_t>(header_len);
  int32_t transport_len = 0;
  if (out->header_shown) {
    DecodeStatus status = read_transport_header(ip_bytes.from(header_len), out, &transport_len);
    if (status != DecodeStatus::ok) return status;
  }
  if (out->fragmented) {
    transport_len = 0;
    chain_len = static_cast<int32_t>(fragment_end);
  }

  size_t total = payload_length == 0 ? 0 : kIpv6HeaderLen + payload_length;
  int32_t available = packet_bytes(total, ip_bytes.n);
  out->payload_offset = link_offset + chain_len + transport_len;
  out->payload_length = available - chain_len - transport_len;
  return DecodeStatus::ok;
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

// The address of one end of a packet: a dotted quad, or an IPv6 address in
// brackets, so that a port can follow it.
char* add_endpoint(char* out, const DecodedPacket& packet, uint32_t address,
                   const uint8_t* address6) {
  if (!packet.ipv6) return add_address(out, address);
  *out++ = '[';
  out = add_ipv6_address(out, address6);
  *out++ = ']';
  return out;
}

// The header line, formatted by hand into one buffer and written at once
// (the time stamp, when there is one, goes out between its start and the
// addresses).
void print_header_line(const DecodedPacket& packet, const struct pcap_pkthdr* header) {
  // The longest line: "\nT " and a stamp's place, two bracketed IPv6
  // addresses with ports, eight flag letters, and a fragment's
  // "+4294967295@65528:-2147483648".
  char line[192];
  char* p = line;
  p = add_text(p, packet.protocol == kTcp    ? "\nT "
                  : packet.protocol == kUdp  ? "\nU "
                  : packet.protocol == kIcmp ? "\nI "
                                             : "\n? ");
  if (run.timestamp_printer != nullptr) {
    auto size = static_cast<size_t>(p - line);
    // localtime may change errno (looking for the zone's file).
    if (fwrite_unlocked(line, 1, size, stdout) != size) note_output_error(errno);
    p = line;
    run.timestamp_printer(header);
  }

  bool ports = packet.header_shown && packet.protocol != kIcmp;
  p = add_endpoint(p, packet, packet.source, packet.source6);
  if (ports) {
    *p++ = ':';
    p = add_decimal(p, packet.source_port);
  }
  p = add_text(p, " -> ");
  p = add_endpoint(p, packet, packet.destination, packet.destination6);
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

DecodeStatus decode_frame(const uint8_t* frame, uint32_t caplen, LinkHeader link,
                          DecodedPacket* out) {
  if (link.offset == kLinkNotIp || (link.ip_version == 6 && run.ipv6 == 0)) {
    return DecodeStatus::not_handled;
  }
  if (link.offset < 0 || caplen < static_cast<uint32_t>(link.offset)) {
    return DecodeStatus::truncated;
  }
  ByteReader ip_bytes = ByteReader{frame, caplen}.from(link.offset);
  uint8_t version_byte = 0;
  if (!ByteReader{ip_bytes}.read_u8(&version_byte)) return DecodeStatus::truncated;
  int version = version_byte >> 4;
  if (link.ip_version != 0 && version != link.ip_version) return DecodeStatus::not_handled;
  if (version == 6 && run.ipv6 != 0) return decode_ipv6(ip_bytes, link.offset, out);
  if (version != 4) return DecodeStatus::not_handled;

  IpFields ip;
  if (!read_ip_header(ip_bytes, &ip)) return DecodeStatus::truncated;
  if ((ip.version_ihl & 0x0f) < kMinIpv4HeaderWords) return DecodeStatus::malformed;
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
  if (out->header_shown) {
    DecodeStatus status = read_transport_header(ip_bytes.from(ip_header_len), out, &transport_len);
    if (status != DecodeStatus::ok) return status;
  }
  // A fragment's transport header, if it has one, belongs to its payload.
  if (out->fragmented) transport_len = 0;

  // The IP total length leaves out a short Ethernet frame's fill; the captured
  // length ends a payload that the snap length cut short.
  int32_t available = packet_bytes(ip.total_length, ip_bytes.n);
  out->payload_offset = link.offset + ip_header_len + transport_len;
  out->payload_length = available - ip_header_len - transport_len;
  return DecodeStatus::ok;
}

void on_packet(u_char* /*user*/, const struct pcap_pkthdr* header, const u_char* frame) {
  if (run.show_progress != 0) progress_packet();
  DecodedPacket packet;
  LinkHeader link = run.link_header_reader(frame, header->caplen);
  if (decode_frame(frame, header->caplen, link, &packet) == DecodeStatus::ok) {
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
