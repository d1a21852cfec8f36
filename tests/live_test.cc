// Live capture on the loopback device of a private network namespace: real
// UDP datagrams to 127.0.0.1 are reported while pavex runs, and SIGINT ends
// the run with the "exit" line, the capture statistics and status 2.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

// GCC 12 reports false maybe-uninitialized warnings inside <regex> in
// sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

// Runs in a fresh network namespace: brings lo up, runs $SETUP, starts pavex with
// line-buffered output, waits for the line $READY (printed once the filter
// is installed), sends $COUNT datagrams "hello-N" to 127.0.0.1:9999, waits
// for the report of the last one (unless $EARLY is set: then the interrupt
// comes before libpcap would hand the datagrams over), waits $IDLE seconds,
// then interrupts pavex and waits for it to end. Writes pavex's exit status
// to $1/status. The script waits for events only; a pavex that never shows
// a line or never ends is ended by the test's time-out, with the script.
constexpr char kScript[] = R"(
pavex=$0 dir=$1
shift
ip link set lo up || exit 90
eval "${SETUP:-}" || exit 93
"$pavex" -l "$@" >"$dir/out" 2>"$dir/err" &
pid=$!
wait_for() {
  until grep -q -- "$1" "$dir/out"; do
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.02
  done
}
if ! wait_for "$READY"; then kill -KILL "$pid"; wait "$pid"; exit 91; fi
for n in $(seq "$COUNT"); do printf 'hello-%s' "$n" >/dev/udp/127.0.0.1/9999; done
if [ "$COUNT" -gt 0 ] && [ -z "$EARLY" ] && ! wait_for "^hello-$COUNT\$"; then exit 92; fi
sleep "$IDLE"
kill -INT "$pid"
wait "$pid"
echo $? >"$dir/status"
)";

struct LiveRun {
  int script_status = -1;
  int pavex_status = -1;
  std::string out, err;
};

LiveRun run_live(const TempDir& dir, const std::vector<std::string>& pavex_args,
                 const std::string& ready, int count, const std::string& idle_seconds,
                 const std::string& setup, bool early) {
  std::vector<std::string> args{"env", "unshare", "-n",           "bash",
                                "-c",  kScript,   pavex_binary(), dir.path()};
  args.insert(args.end(), pavex_args.begin(), pavex_args.end());
  RunOptions options{
      .env = {"READY=" + ready, "COUNT=" + std::to_string(count), "IDLE=" + idle_seconds,
              "SETUP=" + setup, std::string("EARLY=") + (early ? "1" : ""), "TZ=UTC"},
      .timeout_seconds = 90};
  RunResult r = run_program("/usr/bin/env", args, options);
  LiveRun live;
  live.script_status = r.status;
  std::string status = read_file(dir.file("status"));
  if (!status.empty()) live.pavex_status = std::stoi(status);
  live.out = read_file(dir.file("out"));
  live.err = read_file(dir.file("err"));
  return live;
}

// Why live capture cannot be tested here, or "" when it can: a network
// namespace of its own needs CAP_SYS_ADMIN, a packet socket CAP_NET_RAW.
std::string live_capture_missing() {
  return missing_capabilities({kCapSysAdmin, kCapNetRaw});
}

const std::string kReport = R"(U 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:9999\n)";
const std::string kLoBanner = "interface: lo \\(127\\.0\\.0\\.0/255\\.0\\.0\\.0\\)\n";

}  // namespace

// Runs of pavex on lo while datagrams arrive, each ended by SIGINT with
// status 2. "@DUMP@" in the arguments and the expected output stands for
// an -O file in the test's folder.
TEST(Live, InterruptedRuns) {
  if (std::string missing = live_capture_missing(); !missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* ready;        // the line that shows the filter is installed
    int count;                // datagrams sent
    const char* idle;         // seconds without traffic before the interrupt
    const char* setup;        // shell commands run in the namespace first
    std::string out;          // standard output, a regular expression
    int least_received;       // when not 0: the least "received" count (group 1 of out)
    std::string err;          // standard error, a regular expression
    bool dump_holds_reports;  // the -O file holds the reported datagrams
    bool early = false;       // interrupted before the datagrams are reported
  };
  const Case cases[] = {
      {"interrupt prints exit and statistics",
       {"-d", "lo", "-W", "byline", "hello", "udp", "port", "9999"},
       "^match: hello$",
       3,
       "0",
       "",
       kLoBanner +
           "filter: ip and \\( udp port 9999 \\)\n"
           "match: hello\n"
           "#\n" +
           kReport + "hello-1\n#\n" + kReport + "hello-2\n#\n" + kReport +
           "hello-3\n"
           "exit\n(\\d+) received, (\\d+) dropped\n",
       3,
       "",
       false},
      // A kernel ring of 64 MiB (in KiB) instead of libpcap's 2 MiB captures
      // the same.
      {"a larger kernel ring",
       {"--buffer-size=65536", "-d", "lo", "-W", "byline", "hello", "udp", "port", "9999"},
       "^match: hello$",
       2,
       "0",
       "",
       kLoBanner +
           "filter: ip and \\( udp port 9999 \\)\n"
           "match: hello\n"
           "#\n" +
           kReport + "hello-1\n#\n" + kReport +
           "hello-2\n"
           "exit\n(\\d+) received, (\\d+) dropped\n",
       2,
       "",
       false},
      // The output banner and the reports only: no banners, marks, exit line
      // or statistics.
      {"quiet interrupt prints no exit line",
       {"-q", "-d", "lo", "-W", "byline", "-O", "@DUMP@", "hello", "udp"},
       "^output: ",
       3,
       "0",
       "",
       "output: @DUMP@\n\n" + kReport + "hello-1\n\n" + kReport + "hello-2\n\n" + kReport +
           "hello-3\n",
       0,
       "",
       true},
      // Nothing arrives for a second; the interrupt must still end the run
      // (or the test's time-out ends the script).
      {"interrupt on an idle device",
       {"-d", "lo", "hello", "udp", "port", "9999"},
       "^match: hello$",
       0,
       "1",
       "",
       kLoBanner + "filter: ip and \\( udp port 9999 \\)\n"
                   "match: hello\n"
                   "exit\n0 received, 0 dropped\n",
       0,
       "",
       false},
      // The network look-up fails: its error goes to standard error, the
      // banner has no network part, and the filter compiles against net mask
      // 0.
      {"device without an IPv4 address",
       {"-d", "lo", "hello", "udp", "port", "9999"},
       "^match: hello$",
       0,
       "0",
       "ip addr flush dev lo",
       "interface: lo\n"
       "filter: ip and \\( udp port 9999 \\)\n"
       "match: hello\n"
       "exit\n\\d+ received, \\d+ dropped\n",
       0,
       "lo: no IPv4 address assigned\n",
       false},
      // The interrupt comes long before the capture's read time-out would hand
      // the datagram over: it is still searched, reported and written.
      {"datagram received just before the interrupt",
       {"-d", "lo", "-W", "byline", "-O", "@DUMP@", "hello", "udp", "port", "9999"},
       "^output: ",
       1,
       "0.05",
       "",
       kLoBanner +
           "filter: ip and \\( udp port 9999 \\)\n"
           "match: hello\n"
           "output: @DUMP@\n#\n" +
           kReport + "hello-1\nexit\n(\\d+) received, (\\d+) dropped\n",
       1,
       "",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string dump = dir.file("dump.pcap");
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "@DUMP@") a = dump;
    }
    std::string out = c.out;
    if (size_t at = out.find("@DUMP@"); at != std::string::npos) out.replace(at, 6, dump);
    LiveRun live = run_live(dir, args, c.ready, c.count, c.idle, c.setup, c.early);
    ASSERT_EQ(live.script_status, 0) << live.out << live.err;
    EXPECT_EQ(live.pavex_status, 2);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(live.out, m, std::regex(out))) << live.out;
    if (c.least_received != 0 && m.size() > 1) {
      EXPECT_GE(std::stoi(m[1]), c.least_received);
    }
    EXPECT_TRUE(std::regex_match(live.err, std::regex(c.err))) << live.err;
    if (!c.dump_holds_reports) continue;
    // The reported datagrams went to the output file, on the loopback link
    // type.
    std::vector<frames::Record> written;
    int link_type = -1;
    ASSERT_TRUE(frames::read_capture(dump, &written, &link_type));
    EXPECT_EQ(link_type, 1);
    ASSERT_EQ(written.size(), static_cast<size_t>(c.count));
    for (size_t i = 0; i < written.size(); ++i) {
      std::string frame(written[i].bytes.begin(), written[i].bytes.end());
      EXPECT_TRUE(frame.ends_with("hello-" + std::to_string(i + 1)));
    }
  }
}

// A SIGINT that arrives while the device is being opened is acted on once the
// open has returned; the capture was not open when it came, so the run prints
// no statistics. strace delivers the signal at a fixed system call: the first
// socket of the open, or, for comparison, the open of the filter file, which
// comes after the device open.
TEST(Live, InterruptDuringTheDeviceOpenPrintsNoStatistics) {
  if (std::string missing = live_capture_missing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is missing (scripts/install-deps.sh)";
  TempDir dir;
  std::string filter_file = dir.file("filter");
  write_file(filter_file, "udp\n");
  struct Case {
    std::vector<std::string> strace;
    std::vector<std::string> pavex;
    std::string expected;
  };
  const Case cases[] = {
      {{"-e", "trace=socket", "-e", "inject=socket:signal=SIGINT:when=1"},
       {"-d", "lo", "hello"},
       "exit\n"},
      {{"-P", filter_file, "-e", "trace=openat", "-e", "inject=openat:signal=SIGINT"},
       {"-d", "lo", "-F", filter_file, "hello"},
       "interface: lo \\(127\\.0\\.0\\.0/255\\.0\\.0\\.0\\)\n"
       "filter: ip and \\( udp \\)\n"
       "exit\n\\d+ received, \\d+ dropped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strace.back());
    std::vector<std::string> args{
        "env",  "unshare", "-n",  "bash", "-c",       "ip link set lo up && exec \"$@\"",
        "bash", "strace",  "-qq", "-o",   "/dev/null"};
    args.insert(args.end(), c.strace.begin(), c.strace.end());
    args.push_back(pavex_binary());
    args.insert(args.end(), c.pavex.begin(), c.pavex.end());
    // The leak check of a sanitizer build cannot run in a traced process.
    RunResult r = run_program("/usr/bin/env", args,
                              RunOptions{.env = {"TZ=UTC", "ASAN_OPTIONS=detect_leaks=0"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expected))) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A device that cannot be opened ends the run with libpcap's message alone,
// which names the reason: a loopback device that is down (as in a fresh
// network namespace), and a device that does not exist, whose message here is
// the one libpcap gives this test for it.
TEST(Live, DeviceThatCannotBeOpened) {
  if (std::string missing = live_capture_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string absent = "nosuchdev0";
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* capture = pcap_open_live(absent.c_str(), 65535, 0, 1000, error);
  ASSERT_EQ(capture, nullptr) << absent << " exists here";
  const std::pair<std::string, std::string> cases[] = {
      {"lo", "lo: " + std::string(pcap_statustostr(PCAP_ERROR_IFACE_NOT_UP)) + "\n"},
      {absent, std::string(error) + "\n"},
  };
  for (const auto& [device, err] : cases) {
    SCOPED_TRACE(device);
    RunResult r =
        run_program("/usr/bin/unshare", {"unshare", "-n", pavex_binary(), "-d", device, "hello"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}
