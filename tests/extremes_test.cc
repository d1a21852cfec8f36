// Numbers at the ends of their range on the per-packet path: the window of a
// negative -A, a payload cut to a negative length by -S and the most negative
// -c widths must behave like their ordinary neighbours, without any arithmetic
// overflowing (a sanitizer build ends the run on the first overflow).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

TEST(Extremes, BehaveLikeOrdinaryNumbers) {
  TempDir dir;
  std::string path = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      path, {{frames::tcp_frame("10.0.0.1", 1025, "10.0.0.2", 80, frames::kAck, "GET / HTTP/1.0")},
             {frames::udp_frame("10.0.0.3", 53, "10.0.0.4", 53, "no match here")},
             {frames::udp_frame("10.0.0.5", 53, "10.0.0.6", 53, "nor here")}}));
  struct Case {
    std::vector<std::string> extreme;
    std::vector<std::string> ordinary;
    size_t reports;
  };
  const Case cases[] = {
      // A negative window never closes: every packet after the match is shown.
      {{"-A", "-2147483648", "GET"}, {"-A", "5", "GET"}, 3},
      {{"-A", "-3", "GET"}, {"-A", "5", "GET"}, 3},
      {{"-A", "2147483647", "GET"}, {"-A", "5", "GET"}, 3},
      // A negative payload length holds nothing to search or print.
      {{"-S", "-2147483648", "-X", "474554"}, {"-S", "-1", "-X", "474554"}, 0},
      {{"-S", "-2147483648", "-e", "-v", "GET"}, {"-S", "-1", "-e", "-v", "GET"}, 3},
      // Every width below 6 columns shows one byte a row, down to the most
      // negative number and the numbers the parser saturates there.
      {{"-c", "-2147483644", "GET"}, {"-c", "1", "GET"}, 1},
      {{"-c", "-2147483648", "GET"}, {"-c", "1", "GET"}, 1},
      {{"-c", "-99999999999", "GET"}, {"-c", "1", "GET"}, 1},
  };
  // A width gone wrong would print rows of gigabytes: stop such a run early.
  RunOptions options;
  options.max_output = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extreme[0] + " " + c.extreme[1]);
    std::vector<std::string> extreme{"-I", path};
    extreme.insert(extreme.end(), c.extreme.begin(), c.extreme.end());
    std::vector<std::string> ordinary{"-I", path};
    ordinary.insert(ordinary.end(), c.ordinary.begin(), c.ordinary.end());
    RunResult r = run_pavex(extreme, options);
    RunResult expected = run_pavex(ordinary, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected.out);
    size_t reports = 0;
    for (char letter : {'T', 'U'}) {
      std::string line_start = std::string("\n") + letter + " ";
      for (size_t at = r.out.find(line_start); at != std::string::npos;
           at = r.out.find(line_start, at + 1)) {
        ++reports;
      }
    }
    EXPECT_EQ(reports, c.reports);
  }
}
