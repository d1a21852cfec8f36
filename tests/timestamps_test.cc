// Time stamps in the header line (-t, -T) and the replay pacing of a capture
// file (-D), checked on the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

constexpr long kJuly21 = 1058778303;  // 2003-07-21 09:05:03 UTC

struct Stamped {
  long seconds;
  long micros;
  bool hit = true;  // whether the payload matches the expression "hit"
};

std::string write_stamped(const TempDir& dir, const std::vector<Stamped>& stamps) {
  std::vector<frames::Record> records;
  for (const Stamped& s : stamps) {
    frames::Record r;
    r.bytes =
        frames::tcp_frame("10.0.0.1", 1025, "10.0.0.2", 80, frames::kAck, s.hit ? "hit" : "other");
    r.seconds = s.seconds;
    r.micros = s.micros;
    records.push_back(r);
  }
  std::string path = dir.file("stamped.pcap");
  EXPECT_TRUE(frames::write_capture(path, records));
  return path;
}

// The standard output of a quiet run (-qq) that reports packets whose time
// stamps are shown as given.
std::string quiet_reports(const std::string& path, const std::vector<std::string>& shown) {
  std::string out = "input: " + path + "\n";
  for (const std::string& s : shown) out += "\nT " + s + "10.0.0.1:1025 -> 10.0.0.2:80 [A]\n";
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(RelativeStamp, TimeSincePreviousReportedPacket) {
  struct Case {
    const char* what;
    std::vector<Stamped> stamps;
    std::vector<std::string> shown;
  } cases[] = {
      {"first", {{10, 0}}, {"+0.000000 "}},
      {"later", {{10, 0}, {11, 250000}}, {"+0.000000 ", "+1.250000 "}},
      {"borrow", {{10, 900000}, {12, 100000}}, {"+0.000000 ", "+1.200000 "}},
      // A packet stamped before the previous one shows the signed gap, and
      // becomes the reference for the next.
      {"backwards", {{10, 500000}, {9, 400000}}, {"+0.000000 ", "-1.100000 "}},
      {"backwards within a second", {{10, 500000}, {10, 200000}}, {"+0.000000 ", "-0.300000 "}},
      {"backwards by whole seconds", {{12, 0}, {10, 0}}, {"+0.000000 ", "-2.000000 "}},
      {"backwards and on again",
       {{10, 0}, {9, 999999}, {10, 1}},
       {"+0.000000 ", "-0.000001 ", "+0.000002 "}},
      {"equal", {{10, 500000}, {10, 500000}}, {"+0.000000 ", "+0.000000 "}},
      {"unreported between", {{10, 0}, {10, 700000, false}, {11, 0}}, {"+0.000000 ", "+1.000000 "}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = write_stamped(dir, c.stamps);
    RunResult r = run_pavex({"-qq", "-T", "-I", path, "hit"});
    EXPECT_EQ(r.out, quiet_reports(path, c.shown)) << c.what;
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
  }
}

TEST(AbsoluteStamp, LocalDateAndTimeInTheProcessZone) {
  // Each zone and the moment that is 2003/07/21 09:05:03.000250 there.
  struct Case {
    const char* tz;
    long seconds;
  } cases[] = {
      {"TZ=UTC", kJuly21},
      {"TZ=EST5EDT,M3.2.0,M11.1.0", kJuly21 + 4 * 3600},  // summer time, UTC-4
      {"TZ=XYZ-3", kJuly21 - 3 * 3600},
      {"TZ=IST-5:30", kJuly21 - 5 * 3600 - 30 * 60},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = write_stamped(dir, {{c.seconds, 250}});
    RunOptions options;
    options.env = {c.tz};
    RunResult r = run_pavex({"-qq", "-t", "-I", path}, options);
    EXPECT_EQ(r.out, quiet_reports(path, {"2003/07/21 09:05:03.000250 "})) << c.tz;
    EXPECT_EQ(r.status, 0) << c.tz << ": " << r.err;
  }
}

TEST(StampOptions, TheLaterOfMinusTAndMinusCapitalTDecides) {
  TempDir dir;
  std::string path = write_stamped(dir, {{kJuly21, 250}, {kJuly21 + 1, 250}});
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> shown;
  } cases[] = {
      {{"-t", "-T"}, {"+0.000000 ", "+1.000000 "}},
      {{"-T", "-t"}, {"2003/07/21 09:05:03.000250 ", "2003/07/21 09:05:04.000250 "}},
      {{"-t", "-T", "-t"}, {"2003/07/21 09:05:03.000250 ", "2003/07/21 09:05:04.000250 "}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-qq", "-I", path});
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.out, quiet_reports(path, c.shown)) << c.options.size();
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Each report waits for the whole gap to the previous reported packet, and
// no longer.
TEST(ReplayPacing, WaitsForTheGapToThePreviousReportedPacket) {
  struct Case {
    const char* what;
    std::vector<Stamped> stamps;
    std::vector<std::string> shown;
    double least_seconds;  // what the waits add up to
  } cases[] = {
      // The first report is not delayed (its stamp lies decades after the
      // start of the clock), and the wait before the next is the whole gap
      // to the previous reported packet: the unreported packet between does
      // not shorten it. -T keeps its own reference alongside.
      {"unreported packet between",
       {{kJuly21, 500000}, {kJuly21 + 1, 400000, false}, {kJuly21 + 1, 700000}},
       {"+0.000000 ", "+1.200000 "},
       1.2},
      // A stamp earlier than the previous one waits not at all (the run
      // would time out if it waited for the 100 seconds), and becomes the
      // reference for the next.
      {"backwards stamp",
       {{kJuly21, 0}, {kJuly21 - 100, 0}, {kJuly21 - 100, 500000}},
       {"+0.000000 ", "-100.000000 ", "+0.500000 "},
       0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = write_stamped(dir, c.stamps);
    auto start = std::chrono::steady_clock::now();
    RunOptions options;
    options.timeout_seconds = 60;
    RunResult r = run_pavex({"-qq", "-T", "-D", "-I", path, "hit"}, options);
    double elapsed = seconds_since(start);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, quiet_reports(path, c.shown));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(elapsed, c.least_seconds);
  }
}

// An interrupt during a minute-long wait ends the run at once with its usual
// output and status. It is sent as soon as the second packet's mark shows,
// which is right before that packet's wait begins.
TEST(ReplayPacing, InterruptDuringAWaitEndsTheRun) {
  TempDir dir;
  std::string path = write_stamped(dir, {{kJuly21, 0}, {kJuly21 + 60, 0}});
  Started started = start_pavex({"-W", "none", "-D", "-I", path, "hit"}, dir.path());
  std::string before_wait =
      "input: " + path + "\nmatch: hit\n#\nT 10.0.0.1:1025 -> 10.0.0.2:80 [A]\nhit\n#";
  auto start = std::chrono::steady_clock::now();
  while (read_file(started.out_path) != before_wait && seconds_since(start) < 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (read_file(started.out_path) != before_wait) {
    RunResult r = wait_started(started, 0);
    FAIL() << "never reached the wait: " << r.out << r.err;
  }
  ASSERT_TRUE(started.child.signal(SIGINT));
  // Far less than the minute the wait would last.
  RunResult r = wait_started(started, 10);
  ASSERT_FALSE(r.timed_out) << "the interrupt did not end the wait";
  EXPECT_EQ(r.out, before_wait + "exit\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 2);
}
