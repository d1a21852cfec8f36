// IPv6 address text against the C library's inet_ntop, which writes the same
// RFC 5952 form, over addresses with every pattern of zero groups.
#include "output/addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string shown(const uint8_t* address) {
  char text[kIpv6TextMax + 1];
  char* end = add_ipv6_address(text, address);
  return std::string(text, end);
}

std::string by_inet_ntop(const uint8_t* address) {
  char text[INET6_ADDRSTRLEN];
  EXPECT_NE(inet_ntop(AF_INET6, address, text, sizeof text), nullptr);
  return text;
}

}  // namespace

TEST(Ipv6Address, AgreesWithInetNtop) {
  std::mt19937 random(5952);  // fixed seed: the same addresses on every run
  // Each of the 256 patterns of zero and non-zero groups, with group values
  // that have leading zeros or not, and the embedded-IPv4 forms.
  for (int pattern = 0; pattern < 256; ++pattern) {
    for (int round = 0; round < 4; ++round) {
      uint8_t address[16];
      for (int group = 0; group < 8; ++group) {
        uint16_t value = 0;
        if ((pattern >> group & 1) != 0) {
          const uint16_t shapes[] = {static_cast<uint16_t>(random() % 0xffff + 1), 0x0001, 0x00a0,
                                     0x0b00, 0xffff};
          value = shapes[random() % std::size(shapes)];
        }
        address[2 * group] = static_cast<uint8_t>(value >> 8);
        address[2 * group + 1] = static_cast<uint8_t>(value);
      }
      if (round == 3) {  // IPv4-mapped
        for (int i = 0; i < 10; ++i) address[i] = 0;
        address[10] = address[11] = 0xff;
      }
      SCOPED_TRACE(by_inet_ntop(address));
      EXPECT_EQ(shown(address), by_inet_ntop(address));
    }
  }
  // The longest text.
  uint8_t longest[16];
  for (int i = 0; i < 16; ++i) longest[i] = 0xab;
  EXPECT_EQ(shown(longest).size(), 39u);
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255};
  EXPECT_EQ(shown(mapped), "::ffff:255.255.255.255");
}
