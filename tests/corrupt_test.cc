// Damaged capture files: the packets in front of the damage are reported,
// then the read error ends the run with libpcap's own text and status 255.
// The loop is not called again after the error, since libpcap would then
// read whatever follows the damaged record header as the next record.
#include <gtest/gtest.h>

#include <string>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

constexpr size_t kRecordHeader = 16;

void put_le32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

TEST(CorruptCapture, ReportsPacketsBeforeDamageThenReadError) {
  // Two good packets, then a third whose record is damaged. The third frame
  // is a complete record of its own, so a loop that went on after the error
  // would find a matching packet in the damaged record's data.
  frames::Bytes first =
      frames::tcp_frame("10.0.0.1", 1025, "10.0.0.2", 80, frames::kAck, "GET /first HTTP/1.0");
  frames::Bytes second =
      frames::udp_frame("10.0.0.3", 53, "10.0.0.4", 5353, "GET second by datagram");
  frames::Bytes third = frames::tcp_frame("10.0.0.5", 4000, "10.0.0.6", 80, frames::kAck,
                                          "GET /garbage-if-delivered");
  TempDir dir;
  std::string good_path = dir.file("good.pcap");
  ASSERT_TRUE(frames::write_capture(good_path, {{first}, {second}}));
  std::string good = read_file(good_path);
  std::string with_third_path = dir.file("three.pcap");
  ASSERT_TRUE(frames::write_capture(with_third_path, {{first}, {second}, {third}}));
  std::string third_record = read_file(with_third_path).substr(good.size());
  ASSERT_EQ(third_record.size(), kRecordHeader + third.size());

  struct Case {
    const char* name;
    std::string tail;  // what follows the two good records
  };
  std::string absurd_header = third_record.substr(0, kRecordHeader);
  put_le32(&absurd_header, 8, 0x7fffffff);  // captured length
  put_le32(&absurd_header, 12, 0x7fffffff);
  const Case cases[] = {
      {"record cut inside its data", third_record.substr(0, third_record.size() - 7)},
      {"record cut inside its header", third_record.substr(0, 9)},
      {"absurd captured length", absurd_header + third_record},
  };

  RunResult clean = run_pavex({"-I", good_path, "GET"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_EQ(clean.out.substr(clean.out.size() - 5), "exit\n");
  std::string reports = clean.out.substr(0, clean.out.size() - 5);
  ASSERT_NE(reports.find("GET second"), std::string::npos);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("damaged.pcap");
    write_file(path, good + c.tail);
    std::string libpcap_text = frames::read_error(path);
    ASSERT_NE(libpcap_text, "");
    // The same reports, under the damaged file's input banner.
    std::string expected = reports;
    expected.replace(7, good_path.size(), path);

    RunResult r = run_pavex({"-I", path, "GET"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "pcap loop: " + libpcap_text + "\n");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.find("garbage"), std::string::npos);
  }
}
