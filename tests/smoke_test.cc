// A first end-to-end check that the binary reads a capture and reports.
#include <gtest/gtest.h>

#include "frames.h"
#include "process.h"

using namespace testing_support;

// Runs pavex on a two-frame capture with the pattern GET and checks the whole standard output: the
// banners, a "#" mark before the matching TCP frame's report, and the "#exit" line after the UDP
// frame that does not match.
TEST(Smoke, ReportsMatchingPacketFromCaptureFile) {
  TempDir dir;
  std::string path = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      path, {{frames::tcp_frame("192.168.1.5", 1025, "10.0.0.80", 80, frames::kAck | frames::kPsh,
                                "GET / HTTP/1.0")},
             {frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 32768, "nothing here")}}));
  RunResult r = run_pavex({"-I", path, "GET"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The expected payload line ends with 80 - 5 - 14 = 61 spaces after the 14-character payload.
  EXPECT_EQ(r.out, "input: " + path +
                       "\nmatch: GET\n#\nT 192.168.1.5:1025 -> 10.0.0.80:80 [AP]\n"
                       "  GET / HTTP/1.0" +
                       std::string(80 - 5 - 14, ' ') + "\n#exit\n");
  EXPECT_EQ(r.err, "");
}
