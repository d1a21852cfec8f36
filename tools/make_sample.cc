// Writes a small sample capture so that a newcomer can try pavex without
// capturing anything: a short HTTP exchange, a DNS query, an ICMP echo, a
// login form posted a second later, a syslog datagram split into two IP
// fragments, and at the end two IPv6 packets (a TLS record and a neighbour
// solicitation) that only --ipv6 searches. The README and the manual page
// show real runs on this file, so changing it means running those examples
// again.
#include <cstdio>
#include <vector>

#include "frames.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pavex_sample <output.pcap>\n");
    return 2;
  }
  using namespace frames;
  const std::string client = "192.168.1.5";
  const std::string server = "10.0.0.80";
  std::vector<Record> records;
  long t = 1058778303;
  auto add = [&](Bytes bytes, long micros) { records.push_back({std::move(bytes), t, micros}); };
  add(tcp_frame(client, 40312, server, 80, kSyn, ""), 0);
  add(tcp_frame(server, 80, client, 40312, kSyn | kAck, ""), 120);
  add(tcp_frame(client, 40312, server, 80, kAck, ""), 250);
  add(tcp_frame(client, 40312, server, 80, kAck | kPsh,
                "GET /index.html HTTP/1.1\r\nHost: example.test\r\nUser-Agent: demo/1.0\r\n"
                "Cookie: session=42; password=hunter2\r\n\r\n"),
      400);
  add(tcp_frame(server, 80, client, 40312, kAck | kPsh,
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 26\r\n\r\n"
                "<html>Hello, world!</html>"),
      90000);
  // A DNS query for www.example.test (type A).
  const char dns[] =
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03www\x07"
      "example\x04test\x00\x00\x01\x00\x01";
  add(udp_frame(client, 53001, "10.0.0.53", 53, std::string_view(dns, sizeof dns - 1)), 500000);
  add(icmp_frame(client, server, 8, 0,
                 std::string_view("\x00\x01\x00\x01"
                                  "ping payload",
                                  16)),
      750000);
  add(tcp_frame(client, 40312, server, 80, kAck | kFin, ""), 800000);
  // A second client posts a login form one second later.
  t += 1;
  const std::string laptop = "192.168.1.7";
  add(tcp_frame(laptop, 51000, server, 80, kAck | kPsh,
                "POST /login HTTP/1.1\r\nHost: example.test\r\nContent-Length: 30\r\n\r\n"
                "user=alice&Password=opensesame"),
      100000);
  add(tcp_frame(server, 80, laptop, 51000, kAck | kPsh,
                "HTTP/1.1 302 Found\r\nLocation: /welcome\r\n\r\n"),
      180000);
  // A syslog datagram sent in two fragments: the first carries the UDP
  // header and 24 bytes of the message, the second the rest (offset 32).
  Ipv4 fragment;
  fragment.source = "192.168.1.9";
  fragment.destination = "10.0.0.5";
  fragment.protocol = 17;
  fragment.identification = 4660;
  Bytes datagram =
      udp(514, 514, bytes_of("<13>Jul 21 09:05:04 backup: disk /dev/sda1 is 91% full"));
  const size_t first_part = 32;
  fragment.flags_offset = 0x2000;  // more fragments, offset 0
  add(ethernet(ipv4(fragment, Bytes(datagram.begin(), datagram.begin() + first_part))), 400000);
  fragment.flags_offset = first_part / 8;
  add(ethernet(ipv4(fragment, Bytes(datagram.begin() + first_part, datagram.end()))), 400050);
  // IPv6: a TLS application data record from a server, and a neighbour
  // solicitation (ICMPv6 type 135) for fe80::2 sent to every node.
  const uint16_t kIpv6Type = 0x86dd;
  Bytes record = bytes_of(std::string_view("\x17\x03\x03\x00\x08secret!!", 13));
  add(ethernet(ipv6(Ipv6{}, tcp(443, 51000, kAck | kPsh, record)), kIpv6Type), 500000);
  Ipv6 solicitation;
  solicitation.source = "fe80::1";
  solicitation.destination = "ff02::1";
  solicitation.next_header = 58;
  // Four reserved bytes, then the target address.
  const Bytes target = {0, 0, 0, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
  add(ethernet(ipv6(solicitation, icmp(135, 0, target)), kIpv6Type), 600000);
  if (!write_capture(argv[1], records)) {
    fprintf(stderr, "pavex_sample: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
