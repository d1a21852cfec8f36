// Which packets a run reports: matches, -v, the trailing window of -A and the
// match limit of -n, through the binary on a capture file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

const char* const kPayloads[] = {
    "hit one",  "miss two",   "hit three", "miss four", nullptr /* not IPv4 */,
    "miss six", "miss seven", "hit eight"};

std::vector<frames::Record> sample_records() {
  std::vector<frames::Record> records;
  for (const char* payload : kPayloads) {
    if (payload == nullptr) {
      // An ARP frame: no mark and no report, but it takes a place in the window.
      records.push_back({frames::ethernet(frames::Bytes(28, 0x01), 0x0806)});
    } else {
      records.push_back({frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, payload)});
    }
  }
  return records;
}

// Expands a transcript with one character per IPv4 packet the run examined:
// '.' for a packet only marked, a digit for a packet marked and reported
// (the digit is its place in the capture, counting from 1).
std::string expand(const std::string& transcript) {
  std::string out;
  for (char c : transcript) {
    out += '#';
    if (c != '.') {
      out += "\nU 10.0.0.1:1000 -> 10.0.0.2:2000\n";
      out += kPayloads[c - '1'];
      out += '\n';
    }
  }
  return out;
}

}  // namespace

TEST(MatchRun, ReportsChosenPackets) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(capture, sample_records()));
  struct Case {
    std::vector<std::string> args;
    std::string banner;
    std::string transcript;
  };
  const Case cases[] = {
      {{"hit"}, "match: hit\n", "1.3...8"},
      {{"-X", "686974"}, "match: 0x686974\n", "1.3...8"},
      {{""}, "", "1234678"},
      {{"-v", "hit"}, "don't match: hit\n", ".2.467."},
      // A count of 2 never equals a match result: everything is reported.
      {{"-vv", "hit"}, "don't match: hit\n", "1234678"},
      // Without an expression every packet matches, so -v reports nothing,
      // and no window opens.
      {{"-v"}, "", "......."},
      {{"-v", "-A", "2"}, "", "......."},
      {{"-A", "0", "hit"}, "match: hit\n", "1.3...8"},
      {{"-A", "1", "hit"}, "match: hit\n", "1234..8"},
      // The match at 3 restarts the window; the ARP frame uses up its last place.
      {{"-A", "2", "hit"}, "match: hit\n", "1234..8"},
      {{"-A", "3", "hit"}, "match: hit\n", "12346.8"},
      // A match re-arms the window before -v is applied, so it is reported too.
      {{"-v", "-A", "1", "hit"}, "don't match: hit\n", "1234678"},
      // The (N+1)-th match ends the run after its mark, before its report.
      {{"-n", "1", "hit"}, "match: hit\n", "1.."},
      {{"-n", "2", "hit"}, "match: hit\n", "1.3...."},
      {{"-n", "3", "hit"}, "match: hit\n", "1.3...8"},
      {{"-n", "0", "hit"}, "match: hit\n", "1.3...8"},
      {{"-n", "-1", "hit"}, "match: hit\n", "."},
      // The limit counts matches, not reported packets.
      {{"-v", "-n", "1", "hit"}, "don't match: hit\n", ".2."},
      {{"-n", "2"}, "", "12."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-W", "none", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_pavex(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "input: " + capture + "\n" + c.banner + expand(c.transcript) + "exit\n");
  }
}

TEST(MatchRun, PacketPastTheLimitIsNotWritten) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  std::string written = dir.file("out.pcap");
  std::vector<frames::Record> records = sample_records();
  ASSERT_TRUE(frames::write_capture(capture, records));
  RunResult r = run_pavex({"-W", "none", "-n", "2", "-I", capture, "-O", written, "hit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "input: " + capture + "\nmatch: hit\noutput: " + written + "\n" +
                       expand("1.3....") + "exit\n");
  std::vector<frames::Record> kept;
  ASSERT_TRUE(frames::read_capture(written, &kept));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].bytes, records[0].bytes);
  EXPECT_EQ(kept[1].bytes, records[2].bytes);
}

// A packet with an empty payload reaches the matcher only with -e; then it
// matches what matches the empty string, and its report has no payload line.
TEST(MatchRun, EmptyPayloadIsMatchedOnlyWithE) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(
      capture, {{frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "")},
                {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "x")}}));
  const std::string empty = "#\nU 10.0.0.1:1000 -> 10.0.0.2:2000\n";
  const std::string x = "#\nU 10.0.0.1:1000 -> 10.0.0.2:2000\nx\n";
  struct Case {
    std::vector<std::string> args;
    std::string banner;
    std::string reports;
  };
  const Case cases[] = {
      {{""}, "", "#" + x},
      {{"-e", ""}, "", empty + x},
      {{"-e"}, "", empty + x},
      {{"-e", "-X", "0x"}, "match: 0x\n", empty + x},
      {{"-e", "x"}, "match: x\n", "#" + x},
      {{"-v", "x"}, "don't match: x\n", "##"},
      {{"-v", "-e", "x"}, "don't match: x\n", empty + "#"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-W", "none", "-I", capture};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_pavex(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "input: " + capture + "\n" + c.banner + c.reports + "exit\n");
  }
}

// A back-reference search that recurses until the stack is gone (glibc's,
// on this expression and any payload with a 'Z'): the run ends as when the
// search fails, after the report and the -O record of the packet before,
// never by the signal of the fault.
TEST(MatchRun, SearchOutOfStackEndsRunWith254) {
  TempDir dir;
  std::string capture = dir.file("in.pcap");
  std::string written = dir.file("out.pcap");
  std::vector<frames::Record> records = {
      {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "ok")},
      {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "xZ")},
      {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "ok")}};
  ASSERT_TRUE(frames::write_capture(capture, records));
  const std::string expression = "ok|(|)(\\1\\1)*Z";
  // The search given up leaves the library's allocations behind, which the
  // leak check of the sanitizer build would report at the exit.
  RunResult r = run_pavex({"-W", "none", "-I", capture, "-O", written, expression},
                          {.env = {"ASAN_OPTIONS=detect_leaks=0"}});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err, "she's dead, jim\n: Cannot allocate memory\n");
  EXPECT_EQ(r.out, "input: " + capture + "\nmatch: " + expression + "\noutput: " + written +
                       "\n#\nU 10.0.0.1:1000 -> 10.0.0.2:2000\nok\n#");
  std::vector<frames::Record> kept;
  ASSERT_TRUE(frames::read_capture(written, &kept));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].bytes, records[0].bytes);
}
