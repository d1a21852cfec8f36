// Frame builders and capture-file writing for tests.
#include "frames.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace frames {

namespace {

// Writes v in network byte order, high byte first: 0x1234 appends 0x12 then 0x34.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put_address(Bytes& b, const std::string& dotted) {
  in_addr address = {};
  inet_aton(dotted.c_str(), &address);
  const auto* p = reinterpret_cast<const uint8_t*>(&address.s_addr);
  b.insert(b.end(), p, p + 4);
}

// Ones' complement sum of 16-bit big-endian words, as IP and ICMP headers use. An odd last byte
// counts as the high half of a word, so 01 02 03 sums to 0x0102 + 0x0300 = 0x0402 and returns
// 0xfbfd. The loop below folds carries back in, e.g. 0x1fffe becomes 0xffff.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Appends value in the section's byte order.
void put(std::string& out, uint64_t value, int bytes, bool big_endian) {
  for (int i = 0; i < bytes; ++i) {
    // Big-endian puts the highest byte first: value 0x0102 with bytes 2 appends 01 02, and
    // little-endian appends 02 01.
    int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// One pcapng block: type, total length, body padded to 32 bits, total length.
std::string block(uint32_t type, const std::string& body, bool big_endian) {
  std::string padded = body;
  // Rounds the body up to a multiple of 4 bytes, e.g. 10 bytes become 12. The total then counts
  // both length words and the type, so it is 24 here.
  padded.resize((body.size() + 3) / 4 * 4, '\0');
  uint32_t total = static_cast<uint32_t>(12 + padded.size());
  std::string out;
  put(out, type, 4, big_endian);
  put(out, total, 4, big_endian);
  out += padded;
  put(out, total, 4, big_endian);
  return out;
}

}  // namespace

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The fixed part is 20 bytes, the size that a data offset of 5 words calls for.
Bytes tcp(uint16_t source_port, uint16_t destination_port, uint8_t flags, const Bytes& payload,
          uint8_t data_offset_words) {
  Bytes b;
  put16(b, source_port);
  put16(b, destination_port);
  // Sequence and acknowledgement numbers are the bytes 1 to 8, so they are nonzero and differ from
  // each other.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i + 1));  // seq, ack
  // The data offset goes in the high nibble and the reserved bits stay zero.
  b.push_back(static_cast<uint8_t>(data_offset_words << 4));
  b.push_back(flags);
  put16(b, 65535);  // window
  put16(b, 0);      // checksum
  put16(b, 0);      // urgent pointer
  // Only grows the header. With 8 words it becomes 32 bytes, and the 12 bytes of options are zero.
  // With fewer than 5 words it stays 20 bytes, while the field holds the smaller value.
  b.resize(static_cast<size_t>(data_offset_words) * 4 > b.size() ? data_offset_words * 4
                                                                 : b.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes udp(uint16_t source_port, uint16_t destination_port, const Bytes& payload) {
  Bytes b;
  put16(b, source_port);
  put16(b, destination_port);
  // The length counts the 8-byte header plus payload. The checksum stays 0.
  put16(b, static_cast<uint16_t>(8 + payload.size()));
  put16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes icmp(uint8_t type, uint8_t code, const Bytes& rest) {
  // Sized once and copied into: appending rest to a 4-byte vector trips a
  // false -Warray-bounds inside std::vector at -O3 with GCC 12.
  Bytes b(4 + rest.size(), 0);
  b[0] = type;
  b[1] = code;
  std::copy(rest.begin(), rest.end(), b.begin() + 4);
  // The sum runs while bytes 2 and 3 are still zero, so storing it makes the whole message sum to
  // 0xffff.
  uint16_t sum = checksum(b.data(), b.size());
  b[2] = static_cast<uint8_t>(sum >> 8);
  b[3] = static_cast<uint8_t>(sum);
  return b;
}

Bytes ipv4(const Ipv4& h, const Bytes& body) {
  Bytes b;
  // Options added through ihl_words are zero-filled below.
  size_t header_len = static_cast<size_t>(h.ihl_words) * 4;
  b.push_back(static_cast<uint8_t>(h.version << 4 | (h.ihl_words & 0x0f)));
  b.push_back(0);
  // By default the total is the header, never less than 20 bytes, plus body. A given value,
  // including a wrong one, is written as is.
  int total = h.total_length >= 0
                  ? h.total_length
                  : static_cast<int>(std::max<size_t>(header_len, 20) + body.size());
  put16(b, static_cast<uint16_t>(total));
  put16(b, h.identification);
  put16(b, h.flags_offset);
  // TTL 64.
  b.push_back(64);
  b.push_back(h.protocol);
  put16(b, 0);
  put_address(b, h.source);
  put_address(b, h.destination);
  // Grows the header to ihl_words * 4 with zero option bytes. With ihl_words below 5 the fixed 20
  // bytes stay.
  if (header_len > b.size()) b.resize(header_len);
  // Only the fixed 20 bytes are summed. Zero option bytes add nothing to a ones' complement sum,
  // so the result equals a sum over the whole header. The checksum field is still zero at this
  // point.
  uint16_t sum = checksum(b.data(), 20);
  b[10] = static_cast<uint8_t>(sum >> 8);
  b[11] = static_cast<uint8_t>(sum);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes ipv6(const Ipv6& h, const Bytes& body) {
  // Version 6, with traffic class and flow label zero.
  Bytes b{0x60, 0x00, 0x00, 0x00};
  // The default payload length is body.size(), which covers any extension headers the caller put
  // into body.
  put16(b, static_cast<uint16_t>(h.payload_length >= 0 ? h.payload_length : body.size()));
  b.push_back(h.next_header);
  // Hop limit 64.
  b.push_back(64);
  for (const std::string* text : {&h.source, &h.destination}) {
    in6_addr address = {};
    inet_pton(AF_INET6, text->c_str(), &address);
    b.insert(b.end(), address.s6_addr, address.s6_addr + 16);
  }
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes ipv6_extension(uint8_t type, uint8_t next_header, size_t length, const Bytes& rest) {
  Bytes b(length, 0);
  b[0] = next_header;
  // The authentication header counts its length in 4-byte units minus 2, and the others count
  // 8-byte units minus 1. So an AH of 24 bytes stores 4, and an options header of 16 bytes stores
  // 1.
  b[1] = static_cast<uint8_t>(type == 51 ? length / 4 - 2 : length / 8 - 1);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes ipv6_fragment(uint8_t next_header, uint16_t offset, bool more, uint32_t identification,
                    const Bytes& rest) {
  Bytes b{next_header, 0};
  // The offset is in bytes and must be a multiple of 8. The low three bits are masked off and
  // replaced by the more-fragments flag, so offset 1480 with more set stores 0x05c9.
  put16(b, static_cast<uint16_t>((offset & 0xfff8) | (more ? 1 : 0)));
  put16(b, static_cast<uint16_t>(identification >> 16));
  put16(b, static_cast<uint16_t>(identification));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// ethernet_frame must hold at least the 12 address bytes.
Bytes vlan_tagged(const Bytes& ethernet_frame, const std::vector<uint16_t>& tag_types) {
  Bytes b(ethernet_frame.begin(), ethernet_frame.begin() + 12);
  for (uint16_t type : tag_types) {
    put16(b, type);
    // TCI 0x4064: the top three bits give priority 2 (0x4000 >> 13), and the low twelve give VLAN
    // 100.
    put16(b, 0x4000 | 100);  // priority 2, VLAN 100
  }
  // The original type field and everything after it follow the last tag, so the innermost type
  // stays last.
  b.insert(b.end(), ethernet_frame.begin() + 12, ethernet_frame.end());
  return b;
}

Bytes ethernet(const Bytes& packet, uint16_t ethertype, bool pad) {
  // Destination then source MAC address.
  Bytes b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
  put16(b, ethertype);
  b.insert(b.end(), packet.begin(), packet.end());
  // For example, Ethernet 14 + IPv4 20 + UDP 8 with an empty payload makes 42 bytes, and 18 zero
  // bytes follow.
  if (pad && b.size() < 60) b.resize(60);
  return b;
}

Bytes ieee802_11(uint8_t control, uint8_t flags, size_t mac_header_len, const Bytes& packet,
                 uint16_t ether_type) {
  const uint8_t snap[] = {0xaa,
                          0xaa,
                          0x03,
                          0x00,
                          0x00,
                          0x00,
                          static_cast<uint8_t>(ether_type >> 8),
                          static_cast<uint8_t>(ether_type)};
  // Sized once, like icmp(), for the same warning.
  size_t header_len = std::max<size_t>(mac_header_len, 2);
  Bytes b(header_len + sizeof snap + packet.size(), 0x11);
  b[0] = control;
  b[1] = flags;
  std::copy(std::begin(snap), std::end(snap), b.data() + header_len);
  std::copy(packet.begin(), packet.end(), b.data() + header_len + sizeof snap);
  return b;
}

Bytes radiotap(uint32_t present, const Bytes& fields, const Bytes& ieee802_11_frame) {
  // The radiotap length counts its own 8-byte header and the fields, e.g. 4 bytes of fields give
  // 12. It is stored little-endian, as is present below.
  size_t length = 8 + fields.size();
  Bytes b{0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(present >> (8 * i)));
  b.insert(b.end(), fields.begin(), fields.end());
  b.insert(b.end(), ieee802_11_frame.begin(), ieee802_11_frame.end());
  return b;
}

// The header is always 20 bytes: protocol, reserved, interface index, link type, packet type,
// address length 6, then 8 address bytes.
Bytes linux_sll2(const Bytes& packet, uint16_t protocol) {
  const uint8_t header[] = {static_cast<uint8_t>(protocol >> 8),
                            static_cast<uint8_t>(protocol),
                            0,
                            0,  // reserved
                            0,
                            0,
                            0,
                            1,  // interface index
                            0x03,
                            0x04,  // ARPHRD_LOOPBACK
                            0,     // packet type: to us
                            6,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0};
  // Sized once and filled in place: GCC 12 at -O3 takes appending to a short
  // vector for a write past its end (-Wstringop-overflow).
  Bytes b(sizeof header + packet.size());
  std::copy(std::begin(header), std::end(header), b.begin());
  std::copy(packet.begin(), packet.end(), b.begin() + sizeof header);
  return b;
}

Bytes linux_sll(const Bytes& packet, uint16_t protocol) {
  // Packet type, link type, address length 6, then an 8-byte address field, making 14 bytes before
  // the protocol and 16 in all.
  Bytes b{0, 0,  // packet type: to us
          0, 1,  // ARPHRD_ETHER
          0, 6, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0};
  put16(b, protocol);
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

Bytes tcp_frame(const std::string& source, uint16_t source_port, const std::string& destination,
                uint16_t destination_port, uint8_t flags, std::string_view payload) {
  Ipv4 h{.source = source, .destination = destination, .protocol = 6};
  return ethernet(ipv4(h, tcp(source_port, destination_port, flags, bytes_of(payload))));
}

Bytes udp_frame(const std::string& source, uint16_t source_port, const std::string& destination,
                uint16_t destination_port, std::string_view payload) {
  Ipv4 h{.source = source, .destination = destination, .protocol = 17};
  return ethernet(ipv4(h, udp(source_port, destination_port, bytes_of(payload))));
}

Bytes icmp_frame(const std::string& source, const std::string& destination, uint8_t type,
                 uint8_t code, std::string_view rest) {
  Ipv4 h{.source = source, .destination = destination, .protocol = 1};
  return ethernet(ipv4(h, icmp(type, code, bytes_of(rest))));
}

bool write_item_requests(const std::string& path, int count) {
  std::vector<Record> records;
  // Record i gets the default seconds plus i, so requests are a second apart and the payload of
  // record 0 is "GET /item/0 HTTP/1.0".
  for (int i = 0; i < count; ++i) {
    std::string payload = "GET /item/" + std::to_string(i) + " HTTP/1.0";
    records.push_back(
        {tcp_frame("10.1.2.3", 1025, "10.9.8.7", 80, kAck | kPsh, payload), 1058778303 + i});
  }
  return write_capture(path, records);
}

bool write_capture(const std::string& path, const std::vector<Record>& records, int link_type,
                   int snaplen) {
  // A dead handle only carries the link type and snap length that the dump file header needs.
  pcap_t* dead = pcap_open_dead(link_type, snaplen);
  if (dead == nullptr) return false;
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    return false;
  }
  for (const Record& r : records) {
    pcap_pkthdr header = {};
    header.ts.tv_sec = r.seconds;
    header.ts.tv_usec = r.micros;
    uint32_t kept = static_cast<uint32_t>(r.bytes.size());
    // caplen only shortens. A value of 0, or one larger than the bytes held, keeps all bytes.
    if (r.caplen != 0 && r.caplen < kept) kept = r.caplen;
    header.caplen = kept;
    // A caplen cut does not change len, so the record reads as truncated.
    header.len = r.wire_length != 0 ? r.wire_length : static_cast<uint32_t>(r.bytes.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, r.bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return true;
}

bool read_capture(const std::string& path, std::vector<Record>* records, int* link_type) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* capture = pcap_open_offline(path.c_str(), error);
  if (capture == nullptr) return false;
  if (link_type != nullptr) *link_type = pcap_datalink(capture);
  records->clear();
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc;
  // pcap_next_ex returns 1 per record, PCAP_ERROR_BREAK at the end of a file and PCAP_ERROR on a
  // damaged one. Records read before an error stay in *records even though false is returned.
  while ((rc = pcap_next_ex(capture, &header, &data)) == 1) {
    Record r;
    r.bytes.assign(data, data + header->caplen);
    r.seconds = header->ts.tv_sec;
    r.micros = header->ts.tv_usec;
    r.wire_length = header->len;
    records->push_back(std::move(r));
  }
  pcap_close(capture);
  return rc == PCAP_ERROR_BREAK;  // the end of the file, not an error
}

std::string pcapng(const std::vector<Record>& records, uint16_t link_type, bool big_endian,
                   bool nanoseconds) {
  std::string shb;
  // The section header body is 16 bytes, so its block is 28 bytes.
  put(shb, 0x1A2B3C4D, 4, big_endian);    // byte-order magic
  put(shb, 1, 2, big_endian);             // major version
  put(shb, 0, 2, big_endian);             // minor version
  put(shb, ~uint64_t{0}, 8, big_endian);  // section length not given
  std::string out = block(0x0A0D0D0A, shb, big_endian);

  std::string idb;
  put(idb, link_type, 2, big_endian);
  put(idb, 0, 2, big_endian);      // reserved
  put(idb, 65535, 4, big_endian);  // snap length
  if (nanoseconds) {
    // Option code 9 with a 1-byte value of 9, then 3 pad bytes to reach 32 bits.
    put(idb, 9, 2, big_endian);           // if_tsresol
    put(idb, 1, 2, big_endian);           // option length
    idb += std::string("\x09\0\0\0", 4);  // 10^-9, padded to 32 bits
    // Option code 0 and length 0 end the option list.
    put(idb, 0, 4, big_endian);           // end of options
  }
  out += block(1, idb, big_endian);

  for (const Record& r : records) {
    // Seconds 2 and micros 5 give 2000005 µs, or 2000005000 ns. The 64-bit count is split into
    // high and low 32-bit words.
    uint64_t stamp = static_cast<uint64_t>(r.seconds) * 1000000 + r.micros;
    if (nanoseconds) stamp *= 1000;
    std::string epb;
    put(epb, 0, 4, big_endian);  // interface 0
    put(epb, stamp >> 32, 4, big_endian);
    put(epb, stamp & 0xffffffff, 4, big_endian);
    // Captured and original lengths are equal: caplen and wire_length are not used in this format.
    put(epb, r.bytes.size(), 4, big_endian);  // captured length
    put(epb, r.bytes.size(), 4, big_endian);  // original length
    epb.append(r.bytes.begin(), r.bytes.end());
    out += block(6, epb, big_endian);
  }
  return out;
}

// Reads every record and keeps only the final result, so a damaged record after good ones still
// reports its error.
std::string read_error(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  if (p == nullptr) return std::string("open: ") + error;
  struct pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result = 0;
  while ((result = pcap_next_ex(p, &header, &data)) == 1) {
  }
  // The end of file (PCAP_ERROR_BREAK) yields "".
  std::string text = result == PCAP_ERROR ? pcap_geterr(p) : "";
  pcap_close(p);
  return text;
}

}  // namespace frames
