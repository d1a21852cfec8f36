// Writes a realistic Ethernet capture for the benchmark, the same bytes for
// the same packet count on every run: about 36 % empty ACKs, 30 % HTTP text,
// 10 % TLS-like binary records, 15 % DNS, 5 % ICMP echoes, some IPv4
// fragments and a little ARP, IGMP and GRE. About 0.1 % of the HTTP payloads
// carry the header "X-Needle: 4242" and about 1 % a password, so that the
// timed searches find a few matches among many misses.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frames.h"

namespace {

using frames::Bytes;

// splitmix64: a fixed, portable sequence (the standard distributions are not
// the same on every library).
struct Random {
  // The seed and the only state; each call to next() advances it by a fixed step and mixes the
  // result, so the same seed always yields the same sequence (main seeds it with 4242).
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number from lo to hi inclusive.
  uint32_t range(uint32_t lo, uint32_t hi) {
    // The span hi - lo + 1 is computed in 64 bits, so range(0, UINT32_MAX) gives a span of 2^32
    // instead of wrapping to zero; range(0, 9999) takes next() modulo 10000.
    return lo + static_cast<uint32_t>(next() % (uint64_t{hi} - lo + 1));
  }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    // N is deduced from the array, so adding an entry to any table below changes every later pick
    // and the whole capture.
    return items[next() % N];
  }
};

const char* const kWords[] = {
    "the",     "network", "of",     "packet",  "server", "client",  "and",     "content",
    "a",       "request", "page",   "table",   "data",   "session", "welcome", "news",
    "weather", "account", "search", "results", "item",   "price",   "order",   "status",
    "image",   "script",  "style",  "footer",  "header", "menu",    "link",    "user",
};
const char* const kPaths[] = {
    "/",       "/index.html", "/api/v1/items", "/static/app.js", "/img/logo.png",
    "/search", "/login",      "/news/today"};
const char* const kAgents[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36",
    "curl/7.88.1",
};

// Gives "net.0.x.y" with y from 1 to 254, drawing two numbers from the generator on each call.
std::string address(Random& random, int net) {
  return std::to_string(net) + ".0." + std::to_string(random.range(0, 255)) + "." +
         std::to_string(random.range(1, 254));
}

void append_hex(std::string& text, Random& random, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  // One draw per digit, so 32 digits consume 32 values of the sequence.
  for (int i = 0; i < digits; ++i) text += kDigits[random.next() % 16];
}

void append_words(std::string& text, Random& random, size_t target) {
  // The target counts the whole text, headers included; when the headers are already longer than
  // the target, no words are added, and otherwise the text overshoots by at most one word and its
  // separator.
  while (text.size() < target) {
    text += random.pick(kWords);
    // About one separator in twelve is a newline, so the body has lines of varying length.
    text += random.range(0, 11) == 0 ? "\n" : " ";
  }
}

// An HTTP request or response of 200 to 1100 bytes and a little more.
std::string http_payload(Random& random) {
  std::string text;
  bool request = random.range(0, 1) == 0;
  if (request) {
    text = std::string(random.range(0, 3) == 0 ? "POST " : "GET ") + random.pick(kPaths) +
           " HTTP/1.1\r\nHost: www.site" + std::to_string(random.range(1, 400)) +
           ".test\r\nUser-Agent: " + random.pick(kAgents) +
           "\r\nAccept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.5\r\nCookie: sid=";
    append_hex(text, random, 32);
    text += "\r\n";
  } else {
    text =
        "HTTP/1.1 200 OK\r\nServer: web/2.4\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Cache-Control: max-age=600\r\nETag: \"";
    append_hex(text, random, 16);
    text += "\"\r\n";
  }
  // Of the 10000 marks, 0 to 9 (0.1 %) add the needle header and 10 to 109 (1 %) add a password,
  // even marks as a form line and odd ones as a header-like line after the blank line.
  uint32_t mark = random.range(0, 9999);
  if (mark < 10) text += "X-Needle: 4242\r\n";
  text += "\r\n";
  if (mark >= 10 && mark < 110) {
    text += mark % 2 == 0 ? "user=admin&password=hunter2&next=%2F\n" : "Password: letmein\n";
  }
  text += "<html><body><p>";
  append_words(text, random, random.range(200, 1100));
  return text;
}

Bytes binary(Random& random, size_t size) {
  Bytes bytes(size);
  // Each draw fills eight bytes, lowest byte first; the last word is cut short when size is not a
  // multiple of 8, and size 0 gives an empty vector.
  for (size_t i = 0; i < size; i += 8) {
    uint64_t value = random.next();
    for (size_t j = 0; j < 8 && i + j < size; ++j)
      bytes[i + j] = static_cast<uint8_t>(value >> 8 * j);
  }
  return bytes;
}

// A DNS query or answer for a name of the test domain.
Bytes dns_payload(Random& random, bool answer) {
  // The 12-byte DNS header: a random two-byte id, query or response flags, one question, and an
  // answer count of 1 to 4 (in byte 7) only for answers.
  Bytes b = {static_cast<uint8_t>(random.next()),
             static_cast<uint8_t>(random.next()),
             static_cast<uint8_t>(answer ? 0x81 : 0x01),
             static_cast<uint8_t>(answer ? 0x80 : 0x00),
             0,
             1,
             0,
             static_cast<uint8_t>(answer ? random.range(1, 4) : 0),
             0,
             0,
             0,
             0};
  std::string host = std::string(random.pick(kWords)) + std::to_string(random.range(1, 99));
  for (const std::string& label : {host, std::string("example"), std::string("test")}) {
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  // The zero byte ends the name; type 1 and class 1 follow.
  b.insert(b.end(), {0, 0, 1, 0, 1});
  // The answer count is read back from byte 7, so the records written always match the header;
  // each record points back to the name at offset 12 and ends with four random bytes.
  for (uint32_t i = 0; answer && i < b[7]; ++i) {
    b.insert(b.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4});
    Bytes ip = binary(random, 4);
    b.insert(b.end(), ip.begin(), ip.end());
  }
  return b;
}

Bytes next_frame(Random& random) {
  // Thresholds out of 1000: 360 empty ACKs, 300 HTTP, 100 TLS-like, 150 DNS, 50 ICMP, 25
  // fragments, 5 ARP, 5 IGMP and 10 GRE. Addresses and port are drawn before the kind branches, so
  // every kind consumes the same first draws.
  uint32_t kind = random.range(0, 999);
  std::string client = address(random, 192);
  std::string server = address(random, 10);
  uint16_t port = static_cast<uint16_t>(random.range(32768, 60999));
  if (kind < 360) {
    return frames::tcp_frame(client, port, server, 443, frames::kAck, "");
  }
  if (kind < 660) {
    std::string text = http_payload(random);
    return frames::tcp_frame(server, 80, client, port, frames::kAck | frames::kPsh, text);
  }
  if (kind < 760) {
    Bytes record = binary(random, random.range(400, 1260));
    record[0] = 0x17;
    record[1] = 0x03;
    record[2] = 0x03;
    return frames::ethernet(
        frames::ipv4({.source = server, .destination = client},
                     frames::tcp(443, port, frames::kAck | frames::kPsh, record)));
  }
  if (kind < 910) {
    bool answer = random.range(0, 1) == 1;
    Bytes body = dns_payload(random, answer);
    return frames::ethernet(
        frames::ipv4({.source = answer ? "10.0.0.53" : client,
                      .destination = answer ? client : "10.0.0.53",
                      .protocol = 17},
                     answer ? frames::udp(53, port, body) : frames::udp(port, 53, body)));
  }
  if (kind < 960) {
    Bytes rest = binary(random, 60);
    return frames::ethernet(frames::ipv4({.source = client, .destination = server, .protocol = 1},
                                         frames::icmp(8, 0, rest)));
  }
  if (kind < 985) {
    // One piece of a fragmented UDP datagram: the first (with the UDP header)
    // or a later one (offset in 8-byte units, more fragments maybe set).
    uint16_t id = static_cast<uint16_t>(random.next());
    if (random.range(0, 1) == 0) {
      // 0x2000 sets only the more-fragments bit with offset 0; the 1472 bytes plus the 8-byte UDP
      // header fill 1480 bytes.
      return frames::ethernet(frames::ipv4({.source = client,
                                            .destination = server,
                                            .protocol = 17,
                                            .identification = id,
                                            .flags_offset = 0x2000},
                                           frames::udp(port, 4789, binary(random, 1472))));
    }
    // Offsets 185, 370 or 555 in 8-byte units are 1480, 2960 or 4440 bytes; these values stay
    // below 0x2000, so the more-fragments bit is never set on these pieces.
    return frames::ethernet(
        frames::ipv4({.source = client,
                      .destination = server,
                      .protocol = 17,
                      .identification = id,
                      .flags_offset = static_cast<uint16_t>(185 * random.range(1, 3))},
                     binary(random, random.range(100, 1480))));
  }
  if (kind < 990) {
    // Eight fixed header bytes and 20 random ones make a 28-byte body under EtherType 0x0806.
    Bytes arp = {0, 1, 8, 0, 6, 4, 0, 1};
    Bytes rest = binary(random, 20);
    arp.insert(arp.end(), rest.begin(), rest.end());
    return frames::ethernet(arp, 0x0806);
  }
  if (kind < 995) {
    return frames::ethernet(frames::ipv4(
        {.source = client, .destination = "224.0.0.22", .protocol = 2}, binary(random, 16)));
  }
  Bytes inner = frames::ipv4({.source = client, .destination = server, .protocol = 17},
                             frames::udp(port, 53, dns_payload(random, false)));
  // A GRE header without options (protocol 0x0800), then the inner packet.
  Bytes gre(4 + inner.size());
  // The vector is zero-filled, so with byte 2 set the four-byte header holds no flags and protocol
  // 0x0800.
  gre[2] = 0x08;
  std::copy(inner.begin(), inner.end(), gre.begin() + 4);
  return frames::ethernet(
      frames::ipv4({.source = client, .destination = server, .protocol = 47}, gre));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: pavex_bench_capture <output.pcap> <packets>\n");
    return 2;
  }
  // A non-numeric or negative count makes the loop run zero times and writes a capture with only a
  // file header.
  long count = strtol(argv[2], nullptr, 10);
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = dead != nullptr ? pcap_dump_open(dead, argv[1]) : nullptr;
  if (dumper == nullptr) {
    fprintf(stderr, "pavex_bench_capture: cannot write %s\n", argv[1]);
    return 1;
  }
  Random random{4242};
  struct pcap_pkthdr header = {};
  header.ts.tv_sec = 1700000000;
  for (long i = 0; i < count; ++i) {
    Bytes frame = next_frame(random);
    // The gap is drawn after the frame, so reordering these two steps changes every later byte;
    // each gap is 1 to 400 microseconds, carried into seconds below.
    header.ts.tv_usec += static_cast<suseconds_t>(random.range(1, 400));
    if (header.ts.tv_usec >= 1000000) {
      header.ts.tv_usec -= 1000000;
      ++header.ts.tv_sec;
    }
    // The captured and original lengths are equal, so no record is truncated; every frame is built
    // well under the 65535-byte snapshot length given to pcap_open_dead.
    header.caplen = header.len = static_cast<uint32_t>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return 0;
}
