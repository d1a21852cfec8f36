// The frame decoder on frames cut at every length and on arbitrary bytes.
// Each frame is copied so that it ends right in front of an inaccessible
// page: a read beyond the captured bytes ends the test with a fault, with or
// without a sanitizer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "frames.h"
#include "packet/on_packet.h"

using frames::Bytes;

namespace {

// Room for frames that end at a page boundary followed by a page without
// access. One region serves every test: mapping a region per frame would make
// the arbitrary-bytes test slow.
class GuardedArena {
 public:
  static constexpr size_t kCapacity = 8192;

  GuardedArena() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    data_pages_ = (kCapacity + page_ - 1) / page_;
    void* base = mmap(nullptr, (data_pages_ + 1) * page_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) abort();
    end_ = static_cast<uint8_t*>(base) + data_pages_ * page_;
    if (mprotect(end_, page_, PROT_NONE) != 0) abort();
  }

  // Copies the first n bytes so that they end right before the guard page.
  const uint8_t* place(const uint8_t* bytes, size_t n) {
    if (n > kCapacity) abort();
    uint8_t* at = end_ - n;
    if (n != 0) memcpy(at, bytes, n);
    return at;
  }

 private:
  size_t page_ = 0;
  size_t data_pages_ = 0;
  uint8_t* end_ = nullptr;
};

GuardedArena& arena() {
  static GuardedArena instance;
  return instance;
}

DecodeStatus decode_guarded(const Bytes& frame, size_t caplen, int32_t link_header_len,
                            DecodedPacket* out) {
  const uint8_t* copy = arena().place(frame.data(), caplen);
  return decode_frame(copy, static_cast<uint32_t>(caplen), link_header_len, out);
}

// What a consumer of the result relies on: a positive payload lies inside
// the captured bytes.
void expect_payload_inside(const DecodedPacket& p, size_t caplen) {
  if (p.payload_length > 0) {
    EXPECT_LE(static_cast<size_t>(p.payload_offset) + static_cast<size_t>(p.payload_length),
              caplen);
  }
}

Bytes ip_packet(uint8_t protocol, uint16_t flags_offset, const Bytes& body, uint8_t ihl = 5) {
  return frames::ipv4({.protocol = protocol,
                       .identification = 4660,
                       .flags_offset = flags_offset,
                       .ihl_words = ihl},
                      body);
}

}  // namespace

TEST(DecodeDeathTest, GuardPageCatchesReadsPastTheEnd) {
  Bytes frame(20, 0x45);
  const volatile uint8_t* copy = arena().place(frame.data(), frame.size());
  EXPECT_EQ(copy[19], 0x45);
  EXPECT_DEATH((void)copy[20], "");
}

TEST(Decode, EveryTruncationOfGoodFrames) {
  const Bytes payload = frames::bytes_of("payload bytes");
  struct Case {
    const char* name;
    Bytes frame;
    int32_t link_header_len;
    size_t needed;  // bytes the decoder must read: link header, IP header, transport fields
    int32_t ip_header_len;
    int32_t transport_header_len;
    int32_t total_length;
  };
  const Case cases[] = {
      {"TCP", frames::ethernet(ip_packet(6, 0, frames::tcp(1025, 80, 0x18, payload))), 14,
       14 + 20 + 14, 20, 20, 20 + 20 + 13},
      {"TCP with IP options", frames::ethernet(ip_packet(6, 0, frames::tcp(1, 2, 0x02, payload), 7)),
       14, 14 + 28 + 14, 28, 20, 28 + 20 + 13},
      {"TCP with TCP options",
       frames::ethernet(ip_packet(6, 0, frames::tcp(1, 2, 0x10, payload, 8))), 14, 14 + 20 + 14,
       20, 32, 20 + 32 + 13},
      {"UDP", frames::ethernet(ip_packet(17, 0, frames::udp(53, 99, payload))), 14, 14 + 20 + 4, 20,
       8, 20 + 8 + 13},
      {"ICMP", frames::ethernet(ip_packet(1, 0, frames::icmp(8, 0, payload))), 14, 14 + 20 + 2, 20,
       4, 20 + 4 + 13},
      {"first UDP fragment", frames::ethernet(ip_packet(17, 0x2000, frames::udp(5, 6, payload))),
       14, 14 + 20 + 4, 20, 0, 20 + 8 + 13},
      {"later TCP fragment", frames::ethernet(ip_packet(6, 185, payload)), 14, 14 + 20, 20, 0,
       20 + 13},
      {"raw UDP", ip_packet(17, 0, frames::udp(53, 99, payload)), 0, 20 + 4, 20, 8, 20 + 8 + 13},
      {"802.11 ICMP", [&] {
         Bytes f(32, 0xaa);
         Bytes p = ip_packet(1, 0, frames::icmp(0, 0, payload));
         f.insert(f.end(), p.begin(), p.end());
         return f;
       }(),
       32, 32 + 20 + 2, 20, 4, 20 + 4 + 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPacket whole;
    ASSERT_EQ(decode_guarded(c.frame, c.frame.size(), c.link_header_len, &whole), DecodeStatus::ok);
    for (size_t caplen = 0; caplen <= c.frame.size(); ++caplen) {
      SCOPED_TRACE(caplen);
      DecodedPacket cut;
      DecodeStatus status = decode_guarded(c.frame, caplen, c.link_header_len, &cut);
      if (caplen < c.needed) {
        EXPECT_EQ(status, DecodeStatus::truncated);
        continue;
      }
      ASSERT_EQ(status, DecodeStatus::ok);
      // Everything but the payload length is read from the headers.
      EXPECT_EQ(cut.protocol, whole.protocol);
      EXPECT_EQ(cut.source_port, whole.source_port);
      EXPECT_EQ(cut.destination_port, whole.destination_port);
      EXPECT_EQ(cut.tcp_flags, whole.tcp_flags);
      EXPECT_EQ(cut.icmp_type, whole.icmp_type);
      EXPECT_EQ(cut.identification, whole.identification);
      EXPECT_EQ(cut.fragment_offset, whole.fragment_offset);
      EXPECT_EQ(cut.payload_offset, c.link_header_len + c.ip_header_len + c.transport_header_len);
      // The payload ends with the captured bytes, or with the IP total length.
      int32_t captured_ip = static_cast<int32_t>(caplen) - c.link_header_len;
      EXPECT_EQ(cut.payload_length,
                std::min(c.total_length, captured_ip) - c.ip_header_len - c.transport_header_len);
      expect_payload_inside(cut, caplen);
    }
  }
}

TEST(Decode, FramesPassedOver) {
  const Bytes udp = frames::udp(1, 2, frames::bytes_of("data"));
  struct Case {
    const char* name;
    Bytes frame;
    DecodeStatus status;
  };
  const Case cases[] = {
      {"IPv6", frames::ethernet(frames::ipv4({.protocol = 17, .version = 6}, udp)),
       DecodeStatus::not_handled},
      {"version 0", frames::ethernet(frames::ipv4({.protocol = 17, .version = 0}, udp)),
       DecodeStatus::not_handled},
      {"IGMP", frames::ethernet(ip_packet(2, 0, udp)), DecodeStatus::not_handled},
      {"GRE", frames::ethernet(ip_packet(47, 0, udp)), DecodeStatus::not_handled},
      {"ARP", frames::ethernet(Bytes(28, 1), 0x0806), DecodeStatus::not_handled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPacket p;
    EXPECT_EQ(decode_guarded(c.frame, c.frame.size(), 14, &p), c.status);
  }
  // An IP header length of 60 puts the UDP ports beyond the captured bytes.
  Bytes long_header = frames::ethernet(frames::ipv4({.protocol = 17}, udp), 0x0800, false);
  long_header[14] = 0x4f;
  DecodedPacket p;
  EXPECT_EQ(decode_guarded(long_header, long_header.size(), 14, &p), DecodeStatus::truncated);
}

TEST(Decode, ArbitraryBytes) {
  std::mt19937 random(20031);  // fixed seed: the same frames on every run
  const int32_t link_lengths[] = {0, 4, 14, 16, 21, 22, 32};
  for (int i = 0; i < 20000; ++i) {
    Bytes frame(random() % 120);
    for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
    int32_t link = link_lengths[random() % std::size(link_lengths)];
    // Make most of them look like IPv4 TCP, UDP or ICMP so that the decoder
    // goes past its first checks.
    if (frame.size() > static_cast<size_t>(link) + 9 && random() % 4 != 0) {
      frame[link] = static_cast<uint8_t>(0x40 | (frame[link] & 0x0f));
      const uint8_t protocols[] = {1, 6, 17};
      frame[link + 9] = protocols[random() % 3];
    }
    DecodedPacket p;
    DecodeStatus status = decode_guarded(frame, frame.size(), link, &p);
    if (status == DecodeStatus::ok) expect_payload_inside(p, frame.size());
  }
}
