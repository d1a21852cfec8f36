// The long options: --help and --version, the count of --count with its exit
// statuses, and the meter of --progress: on a terminal, which leaves standard
// output as it is without the option, and its plain lines elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "process.h"
#include "run/messages.h"

using namespace testing_support;

namespace {

const std::string kUsage = msg::kUsage;
const std::string kVersion = "pavex: V1.42, $Revision: 1.46 $\n";

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Five datagrams, three of whose payloads hold "hit".
std::vector<frames::Record> five_datagrams() {
  std::vector<frames::Record> records;
  const char* payloads[] = {"a hit", "miss", "hit again", "nothing", "last hit"};
  long second = 1058778303;
  for (const char* payload : payloads) {
    records.push_back(
        {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, payload), second++, 0});
  }
  return records;
}

int records_in(const std::string& path) {
  std::vector<frames::Record> records;
  if (!frames::read_capture(path, &records)) return -1;
  return static_cast<int>(records.size());
}

// The state letter of a process (R, S, ...), from /proc.
char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2] : '?';
}

}  // namespace

TEST(LongOptions, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_tail;
    int status;
  };
  const std::string help = kUsage + msg::kHelpOptions;
  const Case cases[] = {
      {{"--help"}, help, "", 0},
      {{"--he"}, help, "", 0},
      {{"--version"}, kVersion, "", 0},
      {{"--vers"}, kVersion, "", 0},
      {{"GET", "--help", "-V"}, help, "", 0},
      // -h keeps printing the usage text alone.
      {{"-h", "--help"}, kUsage, "", 0},
      {{"--bogus"}, kUsage, "unrecognized option '--bogus'\n", 255},
      {{"--help=yes"}, kUsage, "option '--help' doesn't allow an argument\n", 255},
      {{"--count=1"}, kUsage, "option '--count' doesn't allow an argument\n", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = run_pavex(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err_tail.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(ends_with(r.err, c.err_tail)) << r.err;
    }
  }
  // Every line of the help names an option, and every option letter of the
  // usage text has its line.
  std::string options = msg::kHelpOptions;
  for (char letter : std::string("hXViwqpevxlDtTRMsncdAIOSPFW")) {
    EXPECT_NE(options.find(std::string("\n  -") + letter), std::string::npos) << letter;
  }
}

TEST(LongOptions, CountPrintsTheNumberAndSaysWhetherThereWasAny) {
  TempDir dir;
  const std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(in, five_datagrams()));
  // The -O file goes where the account nobody may write.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string hits = dir.file("hits.pcap");
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    int stdout_fd = -1;
    int records = -1;  // in the -O file, when there is one
  };
  const Case cases[] = {
      {{"--count", "-I", in, "hit"}, "3\n", "", 0},
      {{"--count", "-I", in, "absent"}, "0\n", "", 1},
      {{"--count", "-v", "-I", in, "hit"}, "2\n", "", 0},
      {{"--count", "-v", "-I", in, "."}, "0\n", "", 1},
      {{"--count", "-n", "2", "-I", in, "hit"}, "2\n", "", 0},
      {{"--count", "-q", "-x", "-I", in, "hit", "udp"}, "3\n", "", 0},
      // -A reports more packets, but they did not match.
      {{"--count", "-A", "1", "-I", in, "hit"}, "3\n", "", 0},
      {{"--count", "-O", hits, "-I", in, "hit"}, "3\n", "", 0, -1, 3},
      {{"--count", "-O", hits, "-I", in, "absent"}, "0\n", "", 1, -1, 0},
      // Failures keep their statuses and messages, and print no number.
      {{"--count", "-I", dir.file("missing.pcap"), "hit"},
       "",
       dir.file("missing.pcap") + ": No such file or directory\n",
       255},
      {{"--count", "-O", "/dev/full", "-I", in, "hit"},
       "",
       "fatal: /dev/full: No space left on device\n",
       255},
      {{"--count", "-I", in, "hit"},
       "",
       "fatal: standard output: No space left on device\n",
       255,
       full},
      {{"--count", "-I", in, "absent"},
       "",
       "fatal: standard output: No space left on device\n",
       255,
       full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    unlink(hits.c_str());
    RunOptions options;
    options.stdout_fd = c.stdout_fd;
    RunResult r = run_pavex(c.args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.records >= 0) {
      EXPECT_EQ(records_in(hits), c.records);
    }
  }
  close(full);

  // With -O - the capture takes standard output and the number goes with
  // the text, to standard error.
  RunResult r = run_program("/bin/sh", {"sh", "-c", "\"$0\" --count -O - -I \"$1\" hit > \"$2\"",
                                        pavex_binary(), in, hits});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "3\n");
  EXPECT_EQ(records_in(hits), 3);
}

// A signal ends a counting run with its own status, and the number counted
// so far is printed: here the packets of a FIFO whose writer stays open.
TEST(LongOptions, CountEndedBySignalKeepsTheSignalsStatus) {
  TempDir dir;
  const std::string fifo = dir.file("feed");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(frames::write_capture(dir.file("in.pcap"), five_datagrams()));
  Started started = start_pavex({"-R", "--count", "-I", fifo, "hit"}, dir.path());
  ASSERT_TRUE(started.child.started());
  int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::string bytes = read_file(dir.file("in.pcap"));
  ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Every byte taken from the FIFO and pavex asleep again, waiting for more:
  // the five packets are searched.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int unread = 1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ioctl(writer, FIONREAD, &unread) == 0 && unread == 0 &&
        process_state(started.child.pid()) == 'S') {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(unread, 0);
  // Asleep may still be on the way there; a second look after a pause that
  // only makes the check stricter, never looser.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(process_state(started.child.pid()), 'S');
  ASSERT_TRUE(started.child.signal(SIGINT));
  RunResult r = wait_started(started);
  close(writer);
  EXPECT_EQ(r.status, SIGINT);
  EXPECT_EQ(r.out, "3\n");
  EXPECT_EQ(r.err, "");
}

namespace {

// A pseudo-terminal for standard error, in raw mode.
class ErrorTerminal {
 public:
  ErrorTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode = {};
    if (slave_ >= 0 && tcgetattr(slave_, &mode) == 0) {
      cfmakeraw(&mode);
      tcsetattr(slave_, TCSANOW, &mode);
    }
    current = slave_;
  }
  ~ErrorTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  // Everything the terminal received, up to a quiet second.
  std::string read_all() {
    std::string text;
    pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0) {
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  // Run in the child: standard error to the terminal.
  static void redirect() { dup2(current, STDERR_FILENO); }

 private:
  int master_ = -1;
  int slave_ = -1;
  static int current;
};
int ErrorTerminal::current = -1;

// The meter as the terminal last shows it: what follows the last carriage
// return before the final newline, without the blanks that clear a longer
// line before it.
std::string last_meter(const std::string& text) {
  std::string line = text.substr(0, text.size() - 1);
  line = line.substr(line.rfind('\r') + 1);
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace

TEST(LongOptions, ProgressMeterOnTerminalLeavesStandardOutputAlone) {
  TempDir dir;
  const std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(in, five_datagrams()));
  const std::vector<std::string> search = {"-I", in, "-c", "40", "hit"};
  RunResult plain = run_pavex(search);
  ASSERT_EQ(plain.status, 0);
  RunResult plain_piped = run_pavex_fed_by_pipe(in, {"-I", "-", "-c", "40", "hit"});
  ASSERT_EQ(plain_piped.status, 0);

  const struct {
    const char* name;
    bool piped;
    std::string meter;  // an ECMAScript expression for the last meter
  } cases[] = {
      {"file", false, R"(0\.0 of 0\.0 MB \(100%\), 5 packets, 3 matches, 0:00 left)"},
      {"pipe", true, R"(0\.0 MB, 5 packets \([0-9]+/s\), 3 matches)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    RunOptions options;
    options.before_exec = ErrorTerminal::redirect;
    std::vector<std::string> args = {"--progress"};
    if (c.piped) {
      args.insert(args.end(), {"-I", "-", "-c", "40", "hit"});
    } else {
      args.insert(args.end(), search.begin(), search.end());
    }
    RunResult r = c.piped ? run_pavex_fed_by_pipe(in, args, options) : run_pavex(args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.piped ? plain_piped.out : plain.out);
    std::string shown = terminal.read_all();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), '\r') << shown;
    EXPECT_EQ(shown.back(), '\n') << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
    EXPECT_TRUE(std::regex_match(last_meter(shown), std::regex(c.meter))) << shown;
  }
}

// A message on standard error starts on a line of its own, and the meter
// still ends with a newline: a capture cut short in its last record.
TEST(LongOptions, ProgressMeterGivesWayToMessages) {
  TempDir dir;
  const std::string whole = dir.file("whole.pcap");
  ASSERT_TRUE(frames::write_capture(whole, five_datagrams()));
  std::string bytes = read_file(whole);
  const std::string cut = dir.file("cut.pcap");
  write_file(cut, bytes.substr(0, bytes.size() - 3));
  RunResult plain = run_pavex({"-I", cut, "hit"});
  ASSERT_EQ(plain.status, 255);
  ASSERT_FALSE(plain.err.empty());

  ErrorTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  RunOptions options;
  options.before_exec = ErrorTerminal::redirect;
  RunResult r = run_pavex({"--progress", "-I", cut, "hit"}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, plain.out);
  std::string shown = terminal.read_all();
  size_t message = shown.find(plain.err);
  ASSERT_NE(message, std::string::npos) << shown;
  ASSERT_GT(message, 0u);
  EXPECT_EQ(shown[message - 1], '\n') << shown;
  EXPECT_EQ(shown.back(), '\n') << shown;
}

namespace {

// Datagrams whose payloads do not compress (bytes of a fixed pseudo-random
// sequence), so that a compressed copy is about as large as the capture.
std::vector<frames::Record> incompressible_datagrams(int count) {
  std::vector<frames::Record> records;
  uint32_t state = 12345;
  for (int i = 0; i < count; ++i) {
    std::string payload(1000, '\0');
    for (char& c : payload) {
      state = state * 1103515245 + 12345;
      c = static_cast<char>(state >> 24);
    }
    records.push_back(
        {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, payload), 1058778303 + i, 0});
  }
  return records;
}

// A size in megabytes as the meter shows it.
std::string megabytes(const std::string& path) {
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) return "?";
  char text[32];
  snprintf(text, sizeof text, "%.1f", static_cast<double>(status.st_size) / 1e6);
  return text;
}

}  // namespace

// Where standard error is no terminal (a log file, here a pipe), the meter
// writes plain lines, no carriage return: for a short run only the last one.
// A count of one is "packet" or "match"; read from a pipe, the line begins
// with the megabytes read from it, compressed bytes for a compressed capture.
TEST(LongOptions, ProgressLinesWhereStandardErrorIsNoTerminal) {
  TempDir dir;
  const std::string five = dir.file("five.pcap");
  ASSERT_TRUE(frames::write_capture(five, five_datagrams()));
  const std::string one = dir.file("one.pcap");
  ASSERT_TRUE(frames::write_capture(one, {five_datagrams().front()}));
  const std::string large = dir.file("large.pcap");
  ASSERT_TRUE(frames::write_capture(large, incompressible_datagrams(150)));
  const std::string packed = large + ".gz";
  RunResult gzip =
      run_program("/bin/sh", {"sh", "-c", "gzip -c \"$1\" > \"$2\"", "sh", large, packed});
  ASSERT_EQ(gzip.status, 0) << gzip.err;
  ASSERT_NE(megabytes(large), "0.0");
  ASSERT_NE(megabytes(packed), "0.0");

  const struct {
    const char* name;
    std::string piped;  // the capture fed through a pipe, or ""
    std::vector<std::string> args;
    std::string line;  // an ECMAScript expression for all of standard error
  } cases[] = {
      {"file",
       "",
       {"-I", five, "hit"},
       R"(0\.0 of 0\.0 MB \(100%\), 5 packets, 3 matches, 0:00 left\n)"},
      {"one of each",
       "",
       {"-I", one, "hit"},
       R"(0\.0 of 0\.0 MB \(100%\), 1 packet, 1 match, 0:00 left\n)"},
      {"pipe",
       large,
       {"-I", "-", "hit"},
       megabytes(large) + R"( MB, 150 packets \([0-9]+/s\), 0 matches\n)"},
      {"compressed pipe",
       packed,
       {"-I", "-", "hit"},
       megabytes(packed) + R"( MB, 150 packets \([0-9]+/s\), 0 matches\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--progress", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = c.piped.empty() ? run_pavex(args) : run_pavex_fed_by_pipe(c.piped, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.line))) << r.err;
  }
}

// A run that lasts writes a line now and then: one at the first packet ten
// seconds after the meter started, the last at the end. The second record
// is held back until the first has been reported, and ten seconds more.
TEST(LongOptions, ProgressLineNowAndThenWhereStandardErrorIsNoTerminal) {
  TempDir dir;
  std::vector<frames::Record> records;
  for (int i = 1; i <= 3; ++i) {
    records.push_back(
        {frames::udp_frame("10.0.0.1", 1000, "10.0.0.2", 2000, "hit-" + std::to_string(i)),
         1058778303 + i, 0});
  }
  const std::string in = dir.file("in.pcap");
  ASSERT_TRUE(frames::write_capture(in, records));
  const size_t first_record_end = 24 + 16 + records[0].bytes.size();
  constexpr char kScript[] = R"sh(
pavex=$0 in=$1 dir=$2 head=$3
{
  head -c "$head" "$in"
  until grep -q '^U ' "$dir/out"; do sleep 0.05; done
  sleep 10.2
  tail -c +"$((head + 1))" "$in"
} | "$pavex" -l --progress -I - hit >"$dir/out" 2>"$dir/err"
)sh";
  RunOptions options;
  options.timeout_seconds = 90;
  RunResult r = run_program(
      "/bin/sh",
      {"sh", "-c", kScript, pavex_binary(), in, dir.path(), std::to_string(first_record_end)},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string err = read_file(dir.file("err"));
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(0\.0 MB, 2 packets \([0-9]+/s\), 1 match\n)"
                                               R"(0\.0 MB, 3 packets \([0-9]+/s\), 3 matches\n)")))
      << err;
}
