// Writes a small sample capture (a short HTTP exchange, a DNS query and an
// ICMP echo) so that a newcomer can try pavex without capturing anything.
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
  if (!write_capture(argv[1], records)) {
    fprintf(stderr, "pavex_sample: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
