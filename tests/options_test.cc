// The command line: the exits of the option loop and of the check after it,
// the payload layouts that -W and -x accept, options placed after operands,
// and what each option letter does to the run's settings.
#include "run/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "frames.h"
#include "output/printers.h"
#include "packet/timestamps.h"
#include "process.h"
#include "run/run_settings.h"

using namespace testing_support;

namespace {

const std::string kUsage =
    "usage: pavex <-hXViwqpevxlDtTRM> <-IO pcap_dump> <-n num> <-d dev> <-A num>\n"
    "                <-s snaplen> <-S limitlen> <-W normal|byline|none> <-c cols>\n"
    "                <-P char> <-F file> <match expression> <bpf filter>\n";
const std::string kVersion = "pavex: V1.42, $Revision: 1.46 $\n";
const std::string kIncompatible =
    "fatal: -x (hex dump) is incompatible with -W (alternate format)\n";

// A capture of one UDP datagram whose payload holds a newline, so that the
// three layouts differ.
std::string write_one_datagram(const TempDir& dir) {
  std::string path = dir.file("in.pcap");
  EXPECT_TRUE(
      frames::write_capture(path, {{frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 99, "ab\ncd")}}));
  return path;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const std::string kBadBufferSize =
    "fatal: --buffer-size takes a number of KiB from 1 to 2097151, not ";

TEST(Options, ExitsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_tail;  // getopt's own words end standard error
    int status;
  };
  const Case cases[] = {
      {{"-h"}, kUsage, "", 0},
      {{"-V"}, kVersion, "", 0},
      {{"-y"}, kUsage, "invalid option -- 'y'\n", 255},
      {{"-A"}, kUsage, "option requires an argument -- 'A'\n", 255},
      {{"-W", "bogus"}, "fatal: unknown wrap method 'bogus'\n" + kUsage, "", 255},
      {{"-W", "norm"}, "fatal: unknown wrap method 'norm'\n" + kUsage, "", 255},
      {{"-W", ""}, "fatal: unknown wrap method ''\n" + kUsage, "", 255},
      {{"-x", "-W", "byline"}, kIncompatible + kUsage, "", 255},
      {{"-W", "none", "-x"}, kIncompatible + kUsage, "", 255},
      {{"-W", "BYLINE", "-x"}, kIncompatible + kUsage, "", 255},
      // Options act in command-line order.
      {{"-V", "-W", "bad"}, kVersion, "", 0},
      {{"-W", "bad", "-V"}, "fatal: unknown wrap method 'bad'\n" + kUsage, "", 255},
      // Only decimal digits in range: a unit, a sign, a blank, an exponent or
      // trailing text would be read as some other size.
      {{"--buffer-size=0"}, kBadBufferSize + "'0'\n" + kUsage, "", 255},
      {{"--buffer-size", "2097152"}, kBadBufferSize + "'2097152'\n" + kUsage, "", 255},
      {{"--buffer-size=99999999999999999999"},
       kBadBufferSize + "'99999999999999999999'\n" + kUsage,
       "",
       255},
      {{"--buffer-size=lots"}, kBadBufferSize + "'lots'\n" + kUsage, "", 255},
      {{"--buffer-size=64k"}, kBadBufferSize + "'64k'\n" + kUsage, "", 255},
      {{"--buffer-size=5x"}, kBadBufferSize + "'5x'\n" + kUsage, "", 255},
      {{"--buffer-size=1e3"}, kBadBufferSize + "'1e3'\n" + kUsage, "", 255},
      {{"--buffer-size=+5"}, kBadBufferSize + "'+5'\n" + kUsage, "", 255},
      {{"--buffer-size=-5"}, kBadBufferSize + "'-5'\n" + kUsage, "", 255},
      {{"--buffer-size", " 5"}, kBadBufferSize + "' 5'\n" + kUsage, "", 255},
      {{"--buffer-size="}, kBadBufferSize + "''\n" + kUsage, "", 255},
      // An option behind an operand is still an option.
      {{"GET", "-h"}, kUsage, "", 0},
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
}

TEST(Options, WrapModesInAnyCaseAndHexDumpWithNormal) {
  TempDir dir;
  std::string in = write_one_datagram(dir);
  const std::string head = "input: " + in + "\n\nU 10.0.0.1:53 -> 10.0.0.2:99\n";
  // A dump row is 72 characters: two blanks, 16 slots of three with a gap of
  // three after each eight, then 16 characters.
  const std::string kHexRow =
      "  61 62 0a 63 64 " + std::string(39, ' ') + "ab.cd" + std::string(11, ' ') + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string payload;
  };
  const Case cases[] = {
      {{"-W", "BYLINE"}, "ab\ncd\n"},
      {{"-W", "None"}, "ab.cd\n"},
      {{"-W", "NoRmAl", "-c", "12"}, "  ab.cd  \n"},
      {{"-x", "-W", "normal"}, kHexRow},
      {{"-W", "normal", "-x"}, kHexRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"-q", "-I", in};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, head + c.payload);
  }
}

TEST(Options, OptionAfterOperandUnlessPosixlyCorrect) {
  TempDir dir;
  std::string in = write_one_datagram(dir);
  // -q between the match expression and the filter words makes the run quiet.
  RunResult mixed = run_pavex({"-I", in, "cd", "-q", "udp", "-W", "none"});
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(mixed.out, "input: " + in + "\n\nU 10.0.0.1:53 -> 10.0.0.2:99\nab.cd\n");

  // With POSIXLY_CORRECT the options end at "cd": "-q" is a filter word, and
  // neither "-q udp" nor "cd -q udp" compiles.
  RunResult strict =
      run_pavex({"-I", in, "cd", "-q", "udp"}, RunOptions{.env = {"POSIXLY_CORRECT=1"}});
  EXPECT_EQ(strict.status, 255);
  EXPECT_EQ(strict.out, "input: " + in + "\n");
  EXPECT_EQ(strict.err.rfind("pcap compile: ", 0), 0u) << strict.err;
}

TEST(Options, NumbersReadLikeAtoiButSaturated) {
  const std::pair<const char*, int32_t> cases[] = {
      {"42", 42},
      {"  -7x", -7},
      {"+5", 5},
      {"abc", 0},
      {"", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_number(text), value) << '"' << text << '"';
  }
}

namespace {

// Runs the option loop in this process on a fresh settings record, and puts
// the previous record back afterwards.
class OptionLoop : public testing::Test {
 protected:
  void SetUp() override { saved_ = run; }
  void TearDown() override { run = saved_; }

  // The settings borrow the argument texts, so they live until the next call.
  void parse(std::vector<std::string> args) {
    run = RunSettings{};
    args_ = std::move(args);
    args_.insert(args_.begin(), "pavex");
    std::vector<char*> argv;
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0;  // GNU getopt starts afresh
    parse_options(static_cast<int>(args_.size()), argv.data());
  }

 private:
  RunSettings saved_;
  std::vector<std::string> args_;
};

}  // namespace

TEST_F(OptionLoop, LettersSetTheirFields) {
  struct Case {
    std::vector<std::string> args;
    int32_t RunSettings::*field;
    int32_t value;
  };
  const Case cases[] = {
      {{}, &RunSettings::snaplen, 65535},
      {{}, &RunSettings::limitlen, 65535},
      {{}, &RunSettings::promiscuous, 1},
      {{}, &RunSettings::read_timeout_ms, 1000},
      {{}, &RunSettings::dot_spans_lines, 1},
      {{}, &RunSettings::trailing_packets, 0},
      {{"-A", "2"}, &RunSettings::trailing_packets, 3},
      {{"-A", "0"}, &RunSettings::trailing_packets, 1},
      {{"-A", "x"}, &RunSettings::trailing_packets, 1},
      {{"-A", "99999999999"}, &RunSettings::trailing_packets, INT32_MAX},
      {{"-q", "-q"}, &RunSettings::quiet_level, 2},
      {{"-v", "-v"}, &RunSettings::invert, 2},
      {{"-e", "-x", "-e"}, &RunSettings::report_empty, 2},
      {{"-X"}, &RunSettings::hex_mode, 1},
      {{"-i"}, &RunSettings::fold_case, 1},
      {{"-w", "-w"}, &RunSettings::word_mode, 2},
      {{"-s", "abc"}, &RunSettings::snaplen, 0},
      {{"-S", "10", "-S", "20"}, &RunSettings::limitlen, 20},
      {{"-n", "-5"}, &RunSettings::match_limit, -5},
      {{"-c", "0"}, &RunSettings::forced_width, 0},
      {{"-c", "33"}, &RunSettings::forced_width, 33},
      {{"-p"}, &RunSettings::promiscuous, 0},
      {{"-M"}, &RunSettings::dot_spans_lines, 0},
      {{"-D"}, &RunSettings::replay_pacing, 1},
      {{"-R"}, &RunSettings::keep_privileges, 1},
      // --buffer-size counts KiB, as tcpdump's -B does, up to the KiB whose
      // bytes an int holds.
      {{}, &RunSettings::buffer_size_kib, 0},
      {{"--buffer-size=1"}, &RunSettings::buffer_size_kib, 1},
      {{"--buffer-size=65536"}, &RunSettings::buffer_size_kib, 65536},
      {{"--buffer-size", "2097151"}, &RunSettings::buffer_size_kib, 2097151},
      {{"--buffer-size=0064"}, &RunSettings::buffer_size_kib, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    parse(c.args);
    EXPECT_EQ(run.*c.field, c.value);
  }
}

TEST_F(OptionLoop, TextsCharactersAndSlots) {
  parse({"-P", "", "-d", "eth7", "-I", "in", "-O", "out", "-F", "filt", "-W", "none"});
  EXPECT_EQ(run.placeholder_char, 0);
  EXPECT_STREQ(run.device_name, "eth7");
  EXPECT_STREQ(run.input_path, "in");
  EXPECT_STREQ(run.output_path, "out");
  EXPECT_STREQ(run.filter_path, "filt");
  EXPECT_EQ(run.payload_printer, print_payload_none);

  parse({"-P", "xyz", "-t", "-T", "-W", "byline"});
  EXPECT_EQ(run.placeholder_char, 'x');
  EXPECT_EQ(run.timestamp_printer, stamp_relative_first);
  EXPECT_EQ(run.payload_printer, print_payload_byline);

  parse({"-T", "-t"});
  EXPECT_EQ(run.placeholder_char, '.');
  EXPECT_EQ(run.timestamp_printer, stamp_absolute);
  EXPECT_EQ(run.payload_printer, print_payload_normal);
  EXPECT_EQ(run.matcher, match_everything);
  EXPECT_EQ(run.pacer, pace_first);
}
