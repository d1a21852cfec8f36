// The packet filter: how its text is assembled from words or a filter file,
// and how the real binary compiles, announces and installs it, falls back to
// reading the first operand as a filter word, and fails.
#include "run/filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "docs.h"
#include "frames.h"
#include "process.h"
#include "run/messages.h"
#include "run/run_settings.h"

using namespace testing_support;

namespace {

// Takes ownership of a heap text from the filter builders; "(none)" for none.
std::string owned(char* text) {
  if (text == nullptr) return "(none)";
  std::string result = text;
  free(text);
  return result;
}

// filter_from_args of words, which it must leave unchanged.
std::string from_words(const std::vector<std::string>& words) {
  std::vector<std::string> copy = words;
  std::vector<char*> list;
  for (std::string& w : copy) list.push_back(w.data());
  list.push_back(nullptr);
  std::string filter = owned(filter_from_args(list.data()));
  EXPECT_EQ(copy, words) << "the words must be left unchanged";
  return filter;
}

struct Compiled {
  int result = -1;
  std::string error;  // libpcap's message when the compile failed
  std::vector<bpf_insn> code;
};

// Compiles expression the way the program does (no optimisation, net mask 0
// as for a capture file) on handle.
Compiled compile_on(pcap_t* handle, const char* expression) {
  Compiled c;
  bpf_program program = {};
  c.result = pcap_compile(handle, &program, expression, 0, 0);
  if (c.result == 0) {
    c.code.assign(program.bf_insns, program.bf_insns + program.bf_len);
    pcap_freecode(&program);
  } else {
    c.error = pcap_geterr(handle);
  }
  return c;
}

// A first compile of expression on a fresh handle.
Compiled compile_fresh(const char* expression) {
  pcap_t* handle = pcap_open_dead(DLT_EN10MB, 65535);
  Compiled c = compile_on(handle, expression);
  pcap_close(handle);
  return c;
}

bool same_code(const std::vector<bpf_insn>& a, const std::vector<bpf_insn>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].code != b[i].code || a[i].jt != b[i].jt || a[i].jf != b[i].jf || a[i].k != b[i].k) {
      return false;
    }
  }
  return true;
}

// The capture every end-to-end case reads: one TCP and one UDP packet whose
// payloads both hold "hit".
constexpr char kTcpReport[] = "#\nT 10.0.0.1:1025 -> 10.0.0.2:80 [A]\nhit one\n";
constexpr char kUdpReport[] = "#\nU 10.0.0.1:53 -> 10.0.0.2:5353\nhit two\n";

class FilterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(frames::write_capture(
        capture_, {{frames::tcp_frame("10.0.0.1", 1025, "10.0.0.2", 80, frames::kAck, "hit one")},
                   {frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 5353, "hit two")}}));
  }

  // Runs pavex on the capture with the payloads on one line each.
  RunResult run_on_capture(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-W", "none", "-I", capture_};
    all.insert(all.end(), args.begin(), args.end());
    return run_pavex(all);
  }

  std::string input_banner() const { return "input: " + capture_ + "\n"; }

  TempDir dir_;
  std::string capture_ = dir_.file("in.pcap");
};

// A filter file and what a run with it prints.
struct FilterFileCase {
  std::string file;
  std::string out;  // after the input banner
  std::string err;
  int status;
};

}  // namespace

TEST(FilterFromText, WrapsTextAndTurnsLineEndsIntoBlanks) {
  struct Case {
    const char* text;
    const char* filter;
    const char* rewritten;  // the argument after the call
  } cases[] = {
      {"tcp port 80", "ip and ( tcp port 80)", "tcp port 80"},
      {"tcp port 80\n", "ip and ( tcp port 80 )", "tcp port 80 "},
      {"tcp port 80\r\n", "ip and ( tcp port 80  )", "tcp port 80  "},
      {"\n", "ip and (  )", " "},
      {"udp\ror\ntcp", "ip and ( udp or tcp)", "udp or tcp"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(owned(filter_from_text(text.data())), c.filter) << c.text;
    EXPECT_EQ(text, c.rewritten);
  }
}

TEST(FilterFromText, NoTextGivesNoFilter) {
  char empty[] = "";
  EXPECT_EQ(owned(filter_from_text(empty)), "(none)");
  EXPECT_EQ(owned(filter_from_text(nullptr)), "(none)");
}

TEST(FilterFromText, KeepsALongTextWhole) {
  std::string text = "udp" + std::string(2000, ' ');
  EXPECT_EQ(owned(filter_from_text(text.data())), "ip and ( " + text + ")");
}

TEST(FilterFromArgs, JoinsEveryWordWithATrailingBlank) {
  struct Case {
    std::vector<std::string> words;
    const char* filter;
  } cases[] = {
      {{}, "(none)"},
      {{"tcp"}, "ip and ( tcp )"},
      {{"tcp", "port", "80"}, "ip and ( tcp port 80 )"},
      {{""}, "ip and (  )"},
      {{"host", "10.0.0.1", "and", "not", "udp"}, "ip and ( host 10.0.0.1 and not udp )"},
  };
  for (const Case& c : cases) EXPECT_EQ(from_words(c.words), c.filter);
}

// Under --vlan on Ethernet, words that hold libpcap's keyword "vlan" are
// read at the untagged offsets behind a test of the EtherTypes at fixed
// places; all other words get the wrapper nested behind "vlan", and "vlan"
// inside a longer name or behind a backslash is no keyword.
TEST(FilterFromArgs, UnderVlanWordsThatTestTagsStayAtTheUntaggedOffsets) {
  pcap_t* ethernet = pcap_open_dead(DLT_EN10MB, 65535);
  ASSERT_NE(ethernet, nullptr);
  run.capture = ethernet;
  run.vlan = 1;
  const std::string tags_then_ip =
      "(ether[12:2] = 0x0800 or ((ether[12:2] = 0x8100 or ether[12:2] = 0x88a8 or "
      "ether[12:2] = 0x9100) and (ether[16:2] = 0x0800 or ((ether[16:2] = 0x8100 or "
      "ether[16:2] = 0x88a8 or ether[16:2] = 0x9100) and ether[20:2] = 0x0800)))) and ( ";
  auto nested = [](const std::string& inner) {
    std::string one = "ip and ( " + inner + ")";
    return one + " or (vlan and (" + one + " or (vlan and (" + one + "))))";
  };
  struct Case {
    std::vector<std::string> words;
    std::string filter;
  } cases[] = {
      {{"vlan"}, tags_then_ip + "vlan )"},
      {{"vlan", "6", "and", "tcp"}, tags_then_ip + "vlan 6 and tcp )"},
      {{"!vlan"}, tags_then_ip + "!vlan )"},
      {{"udp", "or", "(vlan", "7)"}, tags_then_ip + "udp or (vlan 7) )"},
      {{"tcp", "and", "vlan-"}, tags_then_ip + "tcp and vlan- )"},
      {{"tcp", "port", "80"}, nested("tcp port 80 ")},
      {{"host", "vlan-gw"}, nested("host vlan-gw ")},
      {{"host", "vlan.example"}, nested("host vlan.example ")},
      {{"host", "my.vlan"}, nested("host my.vlan ")},
      {{"host", "vlan6"}, nested("host vlan6 ")},
      {{"ether", "proto", "\\vlan"}, nested("ether proto \\vlan ")},
      {{"VLAN"}, nested("VLAN ")},
  };
  for (const Case& c : cases) EXPECT_EQ(from_words(c.words), c.filter);
  // A filter file's line gets the same choice.
  std::string line = "vlan 6\n";
  EXPECT_EQ(owned(filter_from_text(line.data())), tags_then_ip + "vlan 6 )");
  // With --ipv6 the EtherType tests take IPv6 as well.
  run.ipv6 = 1;
  std::string words = "vlan";
  EXPECT_EQ(owned(filter_from_text(words.data())),
            "(ether[12:2] = 0x0800 or ether[12:2] = 0x86dd or ((ether[12:2] = 0x8100 or "
            "ether[12:2] = 0x88a8 or ether[12:2] = 0x9100) and (ether[16:2] = 0x0800 or "
            "ether[16:2] = 0x86dd or ((ether[16:2] = 0x8100 or ether[16:2] = 0x88a8 or "
            "ether[16:2] = 0x9100) and (ether[20:2] = 0x0800 or ether[20:2] = 0x86dd))))) and ( "
            "vlan)");
  run.ipv6 = 0;
  run.vlan = 0;
  run.capture = nullptr;
  pcap_close(ethernet);
}

// The fallback compiles a second expression on the handle whose compile has
// just failed. It must come out exactly as a first compile would, whatever
// state the failure left the compiler in.
TEST(FilterCompile, RetryAfterAFailureBehavesAsAFirstCompile) {
  const char* retry = "ip and ( tcp and port 80 )";
  Compiled first = compile_fresh(retry);
  ASSERT_EQ(first.result, 0) << first.error;
  ASSERT_FALSE(first.code.empty());
  const char* failures[] = {
      "ip and ( and port 80 )",     // the words behind a filter-only command line
      "ip and ( hit port 99999 )",  // a syntax error
      "ip and ( port 99999 )",      // a value the code generator refuses
      "ip and ( ( tcp )",           // unbalanced
      "ip and ( tcp[ )",            // cut inside an accessor
      "ip and ( host 1.2.3.4.5 )",  // a bad address
      "ip and ( net 10.0.0.1/8 )",  // host bits in a network
  };
  for (const char* failure : failures) {
    pcap_t* handle = pcap_open_dead(DLT_EN10MB, 65535);
    ASSERT_NE(handle, nullptr);
    Compiled failed = compile_on(handle, failure);
    EXPECT_NE(failed.result, 0) << failure;
    Compiled again = compile_on(handle, retry);
    EXPECT_EQ(again.result, 0) << "after " << failure << ": " << again.error;
    EXPECT_TRUE(same_code(again.code, first.code)) << "after " << failure;
    pcap_close(handle);
  }
}

TEST_F(FilterRun, WordsAfterTheMatchExpression) {
  Compiled short_typo = compile_fresh("ip and ( port 99999 )");
  Compiled long_typo = compile_fresh("ip and ( hit port 99999 )");
  ASSERT_NE(long_typo.result, 0);
  // Proves below that the message is the retry's, not the first compile's.
  ASSERT_NE(short_typo.error, long_typo.error);

  struct Case {
    std::vector<std::string> args;
    std::string out;  // after the input banner
    std::string err;
    int status;
  } cases[] = {
      // No operands: no filter, every packet reaches the decoder.
      {{}, std::string(kTcpReport) + kUdpReport + "exit\n", "", 0},
      // The filter is installed: the UDP packet gets no mark at all.
      {{"hit", "tcp"},
       std::string("filter: ip and ( tcp )\nmatch: hit\n") + kTcpReport + "exit\n",
       "",
       0},
      {{"hit", "udp", "and", "port", "53"},
       std::string("filter: ip and ( udp and port 53 )\nmatch: hit\n") + kUdpReport + "exit\n",
       "",
       0},
      // Words that compile on their own keep the first operand as the expression.
      {{"udp", "port", "53"}, "filter: ip and ( port 53 )\nmatch: udp\n#exit\n", "", 0},
      // Only filter words: the retry takes the first one in, and there is no
      // match expression left.
      {{"tcp", "and", "port", "80"},
       std::string("filter: ip and ( tcp and port 80 )\n") + kTcpReport + "exit\n",
       "",
       0},
      // One word is the match expression, and there is no filter.
      {{"tcp"}, "match: tcp\n##exit\n", "", 0},
      {{"hit", "port", "99999"},
       "",
       "pcap compile: " + long_typo.error +
           "\nthe filter 'port 99999' does not compile with 'hit' as the match expression, nor "
           "does 'hit port 99999' without one\n",
       255},
      // --ipv6 widens the wrapper, --vlan nests it behind "vlan" on Ethernet;
      // the fallback works the same with them.
      {{"--ipv6", "hit", "tcp"},
       std::string("filter: (ip or ip6) and ( tcp )\nmatch: hit\n") + kTcpReport + "exit\n",
       "",
       0},
      {{"--ipv6", "tcp", "and", "port", "80"},
       std::string("filter: (ip or ip6) and ( tcp and port 80 )\n") + kTcpReport + "exit\n",
       "",
       0},
      {{"--vlan", "hit", "udp"},
       std::string("filter: ip and ( udp ) or (vlan and (ip and ( udp ) or (vlan and (ip and ( "
                   "udp )))))\nmatch: hit\n") +
           kUdpReport + "exit\n",
       "",
       0},
      // Quiet: no banner, no marks, but the filter still holds.
      {{"-q", "hit", "tcp"}, "\nT 10.0.0.1:1025 -> 10.0.0.2:80 [A]\nhit one\n", "", 0},
      // Words that test tags are read at the untagged offsets under --vlan;
      // these frames carry no tag.
      {{"--vlan", "hit", "vlan"},
       "filter: (ether[12:2] = 0x0800 or ((ether[12:2] = 0x8100 or ether[12:2] = 0x88a8 or "
       "ether[12:2] = 0x9100) and (ether[16:2] = 0x0800 or ((ether[16:2] = 0x8100 or "
       "ether[16:2] = 0x88a8 or ether[16:2] = 0x9100) and ether[20:2] = 0x0800)))) and ( vlan "
       ")\nmatch: hit\nexit\n",
       "",
       0},
      // A filter that no packet can pass is run, with a warning, quiet or not.
      {{"hit", "vlan"}, "filter: ip and ( vlan )\nmatch: hit\nexit\n", msg::kFilterRejectsAll, 0},
      {{"-q", "hit", "tcp", "and", "udp"}, "", msg::kFilterRejectsAll, 0},
  };
  for (const Case& c : cases) {
    std::string shown = ::testing::PrintToString(c.args);
    RunResult r = run_on_capture(c.args);
    EXPECT_EQ(r.out, input_banner() + c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.status, c.status) << shown;
  }
}

TEST_F(FilterRun, FirstLineOfAFilterFile) {
  std::string padded_udp = "udp" + std::string(1019, ' ');  // 1022 bytes
  Compiled lone_line_feed = compile_fresh("ip and (  )");
  ASSERT_NE(lone_line_feed.result, 0);

  const FilterFileCase cases[] = {
      {"tcp\n", std::string("filter: ip and ( tcp )\nmatch: hit\n") + kTcpReport + "exit\n", "", 0},
      {"tcp", std::string("filter: ip and ( tcp)\nmatch: hit\n") + kTcpReport + "exit\n", "", 0},
      {"tcp\r\n", std::string("filter: ip and ( tcp  )\nmatch: hit\n") + kTcpReport + "exit\n", "",
       0},
      {"udp\ntcp\n", std::string("filter: ip and ( udp )\nmatch: hit\n") + kUdpReport + "exit\n",
       "", 0},
      // A line that starts with NUL is no filter at all.
      {std::string("\0tcp\n", 5), std::string("match: hit\n") + kTcpReport + kUdpReport + "exit\n",
       "", 0},
      {"\n", "",
       "pcap compile: " + lone_line_feed.error + "\nthe filter '' from @FILE@ does not compile " +
           "('hit' is the match expression)\n",
       255},
      {"tcp and udp\n", "filter: ip and ( tcp and udp )\nmatch: hit\nexit\n",
       msg::kFilterRejectsAll, 0},
  };
  std::string path = dir_.file("filter");
  for (const FilterFileCase& c : cases) {
    write_file(path, c.file);
    // The words after the match expression are ignored under -F.
    RunResult r = run_on_capture({"-F", path, "hit", "icmp"});
    std::string err = c.err;
    replace_all(err, "@FILE@", path);
    EXPECT_EQ(r.out, input_banner() + c.out) << c.file;
    EXPECT_EQ(r.err, err) << c.file;
    EXPECT_EQ(r.status, c.status) << c.file;
  }
}

// A filter that does not compile: libpcap's reason, unchanged, and then the
// text that failed and the operand taken as the match expression, so that a
// word meant for an option of tcpdump (-i eth0, -w file) or a capture file
// named as an operand shows where it went.
TEST_F(FilterRun, CompileFailureNamesTheTextAndTheMatchExpression) {
  const std::string path = dir_.file("filter");
  write_file(path, "tcp port http-nope\r\nudp\n");
  struct Case {
    std::vector<std::string> args;
    const char* failed;  // the expression libpcap's reason is about
    std::string explanation;
  } cases[] = {
      {{"-i", "eth0", "GET"},
       "ip and ( eth0 GET )",
       "the filter 'GET' does not compile with 'eth0' as the match expression, nor does "
       "'eth0 GET' without one"},
      {{"GET", "sample.pcap"},
       "ip and ( GET sample.pcap )",
       "the filter 'sample.pcap' does not compile with 'GET' as the match expression, nor does "
       "'GET sample.pcap' without one"},
      {{"-w", "out.pcap", "GET", "and", "tcp"},
       "ip and ( out.pcap GET and tcp )",
       "the filter 'GET and tcp' does not compile with 'out.pcap' as the match expression, nor "
       "does 'out.pcap GET and tcp' without one"},
      {{"", "port", "99999"},
       "ip and (  port 99999 )",
       "the filter 'port 99999' does not compile with '' as the match expression, nor does "
       "' port 99999' without one"},
      {{"-F", path, "GET"},
       "ip and ( tcp port http-nope  )",
       "the filter 'tcp port http-nope' from " + path +
           " does not compile ('GET' is the match expression)"},
      {{"-F", path},
       "ip and ( tcp port http-nope  )",
       "the filter 'tcp port http-nope' from " + path + " does not compile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Compiled failed = compile_fresh(c.failed);
    ASSERT_NE(failed.result, 0);
    RunResult r = run_on_capture(c.args);
    EXPECT_EQ(r.out, input_banner());
    EXPECT_EQ(r.err, "pcap compile: " + failed.error + "\n" + c.explanation + "\n");
    EXPECT_EQ(r.status, 255);
  }
}

// A first line holds at most 1022 bytes besides its line end. A longer one
// is refused, never cut, since the cut filter selects other packets: here
// "udp" alone instead of "udp ... or tcp". A file and a pipe are read alike.
TEST_F(FilterRun, FilterLineLongerThanTheLimitIsRefused) {
  const std::string padded_udp = "udp" + std::string(1019, ' ');  // 1022 bytes
  const std::string udp_only =
      "filter: ip and ( " + padded_udp + ")\nmatch: hit\n" + kUdpReport + "exit\n";
  const std::string path = dir_.file("filter");
  const std::string refused = "fatal: the first line of " + path +
                              " is longer than the 1022 bytes a filter line may hold\n";
  const FilterFileCase cases[] = {
      // The longest line, whatever its line end; the line end is then left
      // out, as it always was.
      {padded_udp, udp_only, "", 0},
      {padded_udp + "\n", udp_only, "", 0},
      {padded_udp + "\r\n", udp_only, "", 0},
      {padded_udp + "\ntcp\n", udp_only, "", 0},
      // One byte more, or a filter that goes on.
      {padded_udp + " ", msg::kUsage, refused, 255},
      {padded_udp + " \n", msg::kUsage, refused, 255},
      {padded_udp + "\r \n", msg::kUsage, refused, 255},
      {padded_udp + "or tcp\n", msg::kUsage, refused, 255},
      {padded_udp + std::string(5000, ' ') + "or tcp\n", msg::kUsage, refused, 255},
  };
  for (const FilterFileCase& c : cases) {
    write_file(path, c.file);
    SCOPED_TRACE(c.file.substr(padded_udp.size()));
    RunResult from_file = run_on_capture({"-F", path, "hit"});
    // The same line through a pipe, which is read piece by piece (-R: the
    // pipe is root's when the test runs as root).
    RunResult from_pipe = run_program(
        "/bin/sh", {"sh", "-c", "cat \"$0\" | \"$1\" -R -W none -I \"$2\" -F /dev/stdin hit", path,
                    pavex_binary(), capture_});
    for (RunResult* r : {&from_file, &from_pipe}) {
      std::string err = c.err;
      if (r == &from_pipe) replace_all(err, path, "/dev/stdin");
      EXPECT_EQ(r->out, input_banner() + c.out);
      EXPECT_EQ(r->err, err);
      EXPECT_EQ(r->status, c.status);
    }
  }
}

TEST_F(FilterRun, UnreadableFilterFileEndsWithUsage) {
  std::string missing = dir_.file("missing");
  std::string empty = dir_.file("empty");
  write_file(empty, "");
  std::string prefix = "fatal: unable to get filter from ";
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, prefix + missing + ": No such file or directory\n"},
      // No read failed: no system error text belongs here.
      {empty, prefix + empty + ": file is empty\n"},
      {dir_.path(), prefix + dir_.path() + ": Is a directory\n"},
      {"/dev/null", prefix + "/dev/null: file is empty\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_on_capture({"-F", c.path, "hit"});
    EXPECT_EQ(r.out, input_banner() + msg::kUsage) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    EXPECT_EQ(r.status, 255) << c.path;
  }
}

// The filter file is opened with the identity the program dropped to, so a
// file that only root may read is out of reach unless -R keeps root.
TEST_F(FilterRun, FilterFileIsOpenedAfterPrivilegesAreDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string path = dir_.file("root-only");
  write_file(path, "tcp\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  RunResult dropped = run_on_capture({"-F", path, "hit"});
  EXPECT_EQ(dropped.out, input_banner() + msg::kUsage);
  EXPECT_EQ(dropped.err, "fatal: unable to get filter from " + path + ": Permission denied\n");
  EXPECT_EQ(dropped.status, 255);

  RunResult kept = run_on_capture({"-R", "-F", path, "hit"});
  EXPECT_EQ(kept.out,
            input_banner() + "filter: ip and ( tcp )\nmatch: hit\n" + kTcpReport + "exit\n");
  EXPECT_EQ(kept.err, "");
  EXPECT_EQ(kept.status, 0);
}
