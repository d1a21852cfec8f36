// Frame builders and capture-file writing for tests.
#include "frames.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstring>

namespace frames {

namespace {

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

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes tcp(uint16_t source_port, uint16_t destination_port, uint8_t flags, const Bytes& payload,
          uint8_t data_offset_words) {
  Bytes b;
  put16(b, source_port);
  put16(b, destination_port);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i + 1));  // seq, ack
  b.push_back(static_cast<uint8_t>(data_offset_words << 4));
  b.push_back(flags);
  put16(b, 65535);  // window
  put16(b, 0);      // checksum
  put16(b, 0);      // urgent pointer
  b.resize(static_cast<size_t>(data_offset_words) * 4 > b.size() ? data_offset_words * 4
                                                                 : b.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes udp(uint16_t source_port, uint16_t destination_port, const Bytes& payload) {
  Bytes b;
  put16(b, source_port);
  put16(b, destination_port);
  put16(b, static_cast<uint16_t>(8 + payload.size()));
  put16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes icmp(uint8_t type, uint8_t code, const Bytes& rest) {
  Bytes b{type, code, 0, 0};
  b.insert(b.end(), rest.begin(), rest.end());
  uint16_t sum = checksum(b.data(), b.size());
  b[2] = static_cast<uint8_t>(sum >> 8);
  b[3] = static_cast<uint8_t>(sum);
  return b;
}

Bytes ipv4(const Ipv4& h, const Bytes& body) {
  Bytes b;
  size_t header_len = static_cast<size_t>(h.ihl_words) * 4;
  b.push_back(static_cast<uint8_t>(h.version << 4 | (h.ihl_words & 0x0f)));
  b.push_back(0);
  int total = h.total_length >= 0
                  ? h.total_length
                  : static_cast<int>(std::max<size_t>(header_len, 20) + body.size());
  put16(b, static_cast<uint16_t>(total));
  put16(b, h.identification);
  put16(b, h.flags_offset);
  b.push_back(64);
  b.push_back(h.protocol);
  put16(b, 0);
  put_address(b, h.source);
  put_address(b, h.destination);
  if (header_len > b.size()) b.resize(header_len);
  uint16_t sum = checksum(b.data(), 20);
  b[10] = static_cast<uint8_t>(sum >> 8);
  b[11] = static_cast<uint8_t>(sum);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes ethernet(const Bytes& packet, uint16_t ethertype, bool pad) {
  Bytes b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
  put16(b, ethertype);
  b.insert(b.end(), packet.begin(), packet.end());
  if (pad && b.size() < 60) b.resize(60);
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

bool write_capture(const std::string& path, const std::vector<Record>& records, int link_type,
                   int snaplen) {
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
    if (r.caplen != 0 && r.caplen < kept) kept = r.caplen;
    header.caplen = kept;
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

std::string read_error(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  if (p == nullptr) return std::string("open: ") + error;
  struct pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result = 0;
  while ((result = pcap_next_ex(p, &header, &data)) == 1) {
  }
  std::string text = result == PCAP_ERROR ? pcap_geterr(p) : "";
  pcap_close(p);
  return text;
}

}  // namespace frames
